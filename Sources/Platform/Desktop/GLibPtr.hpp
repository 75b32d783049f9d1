#pragma once
// Owners of GLib pointers that release them when they go, as g_autoptr does
// in C: GObjectPtr<T> (one reference), GVariantPtr, GErrorPtr, GCharPtr.
//
//   GErrorPtr error;
//   GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
//   if (!bus) Log::line("no session bus: " + errorText(error));
#include <glib-object.h>
#include <glib.h>

#include <string>
#include <utility>

namespace hushwall {

template <typename T, auto Free>
class GLibPtr {
public:
    GLibPtr() = default;
    // Takes over the pointer (a reference the caller owns); null is empty.
    explicit GLibPtr(T* adopted) noexcept : pointer_(adopted) {}
    GLibPtr(GLibPtr&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
    GLibPtr& operator=(GLibPtr&& other) noexcept {
        reset(std::exchange(other.pointer_, nullptr));
        return *this;
    }
    GLibPtr(const GLibPtr&) = delete;
    GLibPtr& operator=(const GLibPtr&) = delete;
    ~GLibPtr() { reset(); }

    T* get() const noexcept { return pointer_; }
    T* operator->() const noexcept { return pointer_; }
    explicit operator bool() const noexcept { return pointer_ != nullptr; }

    // Gives the pointer back to the caller, who then owns it.
    [[nodiscard]] T* release() noexcept { return std::exchange(pointer_, nullptr); }
    // Releases what it holds and takes over `adopted`.
    void reset(T* adopted = nullptr) noexcept {
        if (T* old = std::exchange(pointer_, adopted)) Free(old);
    }
    // For a call's out-parameter (GError**, gchar**): released first, so the
    // call finds it empty, as GLib asks.
    T** out() noexcept {
        reset();
        return &pointer_;
    }

private:
    T* pointer_ = nullptr;
};

template <typename T>
using GObjectPtr = GLibPtr<T, g_object_unref>;
using GVariantPtr = GLibPtr<GVariant, g_variant_unref>;
using GErrorPtr = GLibPtr<GError, g_error_free>;
using GCharPtr = GLibPtr<char, g_free>;

// The error's message, or `fallback` when there is none.
inline std::string errorText(const GErrorPtr& error, const char* fallback = "unknown error") {
    return error && error->message ? error->message : fallback;
}

}  // namespace hushwall
