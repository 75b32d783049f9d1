#pragma once
// A published value of an overlay model: every publish replaces the value
// and tells the one observer (the model's window).
#include <cstdint>
#include <functional>
#include <utility>

namespace hushwall {

template <class T>
class OverlayPublished {
public:
    const T& get() const { return value_; }

    void publish(T value) {
        value_ = std::move(value);
        ++publishCount_;
        if (observer_) observer_();
    }

    // How often publish() ran (the cost of redrawing is paid per publish).
    std::uint64_t publishCount() const { return publishCount_; }

    void setObserver(std::function<void()> observer) { observer_ = std::move(observer); }

private:
    T value_{};
    std::uint64_t publishCount_ = 0;
    std::function<void()> observer_;
};

}  // namespace hushwall
