#pragma once
// One call at a time between a process and a helper process it started.
// The question and its answer go through memory both of them map; the side
// that waits looks for the other's message for a moment before it sleeps on
// a socket pair, which also tells either side that the other is gone. A
// call that is answered within the moment costs no system call and no
// wake-up on either side.
//
// The caller makes the channel and hands memoryFd() and its end of the
// socket pair to the helper, which attaches to them. The memory's size is
// sealed, so the helper can neither shrink it under the caller nor grow it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Platform/Foundation/FileDescriptor.hpp"

namespace hushwall {

class CallChannel {
public:
    using Clock = std::chrono::steady_clock;
    enum class Wait { done, timedOut, closed };

    // The caller's side, for messages of up to `capacity` bytes; `socket`
    // is the caller's end of the socket pair (the channel does not own it).
    static std::unique_ptr<CallChannel> create(size_t capacity, int socket);
    // The helper's side, from the memory and socket it was given.
    static std::unique_ptr<CallChannel> attach(int memoryFd, int socket);
    ~CallChannel();
    CallChannel(const CallChannel&) = delete;
    CallChannel& operator=(const CallChannel&) = delete;

    int memoryFd() const { return memory_.get(); }
    size_t capacity() const { return capacity_; }
    // Where the next message is written before it is sent.
    char* area() { return area_; }

    // Caller: sends the `size` bytes written to area() as the next question.
    void ask(size_t size);
    // Caller: the answer to the last question, copied out, once it comes
    // before `deadline`.
    Wait awaitAnswer(std::string& answer, Clock::time_point deadline);

    // Helper: the next question, in area(), valid until answer() is called.
    Wait awaitQuestion(std::string_view& question);
    // Helper: sends the `size` bytes written to area() as the answer.
    void answer(size_t size);

    // How long a side looks for a message before it sleeps (the caller only
    // when its last answer came within that time); nothing where the two
    // would share one processor.
    static std::chrono::microseconds spinFor(bool caller);

private:
    struct Header;
    enum Side { caller = 0, helper = 1 };
    CallChannel(FileDescriptor memory, int socket, void* mapping, size_t mappingBytes);
    // Spins, then sleeps on the socket, until `ready` holds or the deadline passes.
    template <class Ready>
    Wait await(Ready ready, Side side, Clock::time_point deadline);
    // Wakes the other side if it sleeps.
    void wake(Side other);
    // Gives back the pages a large message left behind.
    void release();

    FileDescriptor memory_;
    int socket_;
    void* mapping_;
    size_t mappingBytes_;
    size_t capacity_;
    Header* header_;
    char* area_;
    std::uint32_t sequence_ = 0;
    bool spinning_ = true;
    size_t largest_ = 0;
};

}  // namespace hushwall
