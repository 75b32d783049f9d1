#pragma once
// Top-level windows of the X11 display through libwnck (EWMH), kept as a
// plain list that any thread may copy. libwnck is used on the main thread
// only: the list is rebuilt there when libwnck reports a change, and
// actions asked for on another thread are posted to the GLib default main
// context.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Desktop/WindowSource.hpp"

namespace hushwall {

class WnckWindowSource final : public WindowSource, public std::enable_shared_from_this<WnckWindowSource> {
public:
    // Attaches to the GDK default display. Main thread only; null unless GTK
    // is initialised on an X11 display.
    static std::shared_ptr<WnckWindowSource> attach();
    ~WnckWindowSource();

    WindowState state() const override;
    void setChangeHandler(std::function<void()> handler) override;
    void refresh() override;
    void minimize(const std::vector<uint64_t>& windowIDs) override;
    void close(const std::vector<uint64_t>& windowIDs) override;
    void activate(uint64_t windowID) override;
    std::string name() const override { return "X11"; }

    struct Native;

private:
    friend class WnckWindowSourceAccess;
    WnckWindowSource() = default;
    void rebuild();
    void scheduleRebuild();

    std::unique_ptr<Native> native_;
    mutable std::mutex mutex_;
    WindowState state_;
    std::function<void()> onChange_;
    bool rebuildScheduled_ = false;
    uint64_t lastApplicationActiveID_ = 0;  // main thread
};

}  // namespace hushwall
