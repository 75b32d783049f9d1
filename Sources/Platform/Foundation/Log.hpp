#pragma once
// One sink for the program's diagnostic lines. Lines go to standard output
// unless a test has captured them.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace hushwall {

class Log {
public:
    using Sink = std::function<void(std::string_view)>;

    // Writes one diagnostic line (a newline is added).
    static void line(std::string_view text);

    // Replaces the sink; an empty function restores standard output.
    // Returns the previous sink.
    static Sink setSink(Sink sink);
};

// Collects every line logged while it lives (for tests).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    bool contains(std::string_view fragment) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    Log::Sink previous_;
};

}  // namespace hushwall
