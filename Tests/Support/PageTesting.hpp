#pragma once
// The settings page in the real web engine, for tests: one private display
// and GTK for the program, the main loop run while a test waits, scripts run
// in the page with their values as JSON, and the page's dialogs answered
// from a script.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HushwallWebUI/PageDialogs.hpp"
#include "Platform/Foundation/JsonCoding.hpp"
#include "Support/SpawnedProcess.hpp"
#include "Support/XvfbSession.hpp"

namespace hushwall::test {

// One display and one GTK for the whole program (GTK starts once).
inline bool startPageDisplay() {
    static std::unique_ptr<XvfbSession> session;
    static bool ok = [] {
        if (!XvfbSession::available()) return false;
        session = std::make_unique<XvfbSession>();
        if (!session->ok()) return false;
        session->exportDisplay();
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        setenv("GDK_BACKEND", "x11", 1);
        return gtk_init_check(nullptr, nullptr) != FALSE;
    }();
    return ok;
}

// Runs `script` at the start of each load of the view's top frame, before
// the page's own scripts; the view loads again so that it runs now.
inline void runAtEachLoad(WebKitWebView* view, const char* script) {
    WebKitUserScript* user = webkit_user_script_new(script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), user);
    webkit_user_script_unref(user);
    webkit_web_view_reload(view);
}

// A shown top-level window of a main window's usual size holding `child`.
inline GtkWidget* shownInWindow(GtkWidget* child) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1180, 820);
    gtk_container_add(GTK_CONTAINER(window), child);
    gtk_widget_show_all(window);
    return window;
}

// Runs the default main context for the span.
inline void pumpFor(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Pumps in steps of 20 ms until the condition holds or the limit passes;
// the condition's last value.
template <typename F>
bool pumpUntilTrue(F condition, std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        pumpFor(std::chrono::milliseconds(20));
    }
    return condition();
}

namespace detail {

struct PageOutcome {
    bool done = false;
    json::Json value;
};

// The value of a finished script as JSON: null for undefined,
// {"error": text} when it threw.
inline void settle(PageOutcome& out, JSCValue* value, GError* error) {
    if (error) {
        out.value = json::Json{{"error", error->message}};
        g_error_free(error);
    } else {
        char* text = value ? jsc_value_to_json(value, 0) : nullptr;
        out.value = text ? json::parse(text).value_or(json::Json()) : json::Json();
        g_free(text);
    }
    if (value) g_object_unref(value);
    out.done = true;
}

}  // namespace detail

// Runs a script in the page and returns its value as JSON (null for
// undefined; {"error": text} when it threw).
inline json::Json evaluateInPage(WebKitWebView* view, const std::string& script) {
    detail::PageOutcome outcome;
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            detail::settle(*static_cast<detail::PageOutcome*>(data), value, error);
        },
        &outcome);
    pumpUntilTrue([&] { return outcome.done; });
    return outcome.value;
}

// As evaluateInPage, and a promise the expression gives is awaited.
inline json::Json awaitInPage(WebKitWebView* view, const std::string& expression) {
    detail::PageOutcome outcome;
    const std::string body = "return await (async () => (" + expression + "))();";
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            detail::settle(*static_cast<detail::PageOutcome*>(data), value, error);
        },
        &outcome);
    pumpUntilTrue([&] { return outcome.done; });
    return outcome.value;
}

// A script that clicks the element the selector finds; true when there was one.
inline std::string clickScript(const std::string& selector) {
    return "(() => { const e = document.querySelector(" + json::Json(selector).dump() +
           "); if (!e) return false; e.click(); return true; })()";
}

// The test program's "artifacts" directory (made when missing), where
// screenshots go.
inline std::filesystem::path artifactsDirectory() {
    const auto dir = std::filesystem::path(currentExecutable()).parent_path() / "artifacts";
    std::filesystem::create_directories(dir);
    return dir;
}

struct PageSnapshot {
    bool done = false;  // the engine answered within the limit
    cairo_surface_t* surface = nullptr;  // the caller destroys it
};

// The region of the page as drawn, pumping until the engine answers. An
// answer that comes after the limit is thrown away.
inline PageSnapshot snapshotOfPage(WebKitWebView* view, WebKitSnapshotRegion region) {
    auto shot = std::make_shared<PageSnapshot>();
    webkit_web_view_get_snapshot(
        view, region, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<PageSnapshot>> held(static_cast<std::shared_ptr<PageSnapshot>*>(data));
            PageSnapshot& s = **held;
            s.surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            s.done = true;
            if (held->use_count() == 1 && s.surface) cairo_surface_destroy(s.surface);
        },
        new std::shared_ptr<PageSnapshot>(shot));
    pumpUntilTrue([&] { return shot->done; });
    return *shot;
}

// The page's dialogs answered from a script, each request recorded: confirm
// takes the next of `confirms` (false when none is left), prompt the next of
// `prompts` (none when none is left).
class ScriptedDialogs : public PageDialogs {
public:
    void alert(GtkWindow*, const std::string& message) override { asked.push_back("alert: " + message); }
    bool confirm(GtkWindow*, const std::string& message) override {
        asked.push_back("confirm: " + message);
        if (confirms.empty()) return false;
        const bool answer = confirms.front();
        confirms.pop_front();
        return answer;
    }
    std::optional<std::string> prompt(GtkWindow*, const std::string& message, const std::string&) override {
        asked.push_back("prompt: " + message);
        if (prompts.empty()) return std::nullopt;
        std::optional<std::string> answer = prompts.front();
        prompts.pop_front();
        return answer;
    }
    std::vector<std::string> asked;
    std::deque<bool> confirms;
    std::deque<std::optional<std::string>> prompts;
};

}  // namespace hushwall::test
