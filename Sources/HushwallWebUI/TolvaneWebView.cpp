/*
 * Shows a local web page in a GTK widget through WebKitGTK and ties it to native code. The
 * constructor fills in missing options and calls build(), which prepares the message handler, the
 * document-start scripts, the web context and the view, then loads the page or an error page.
 * Messages from the page pass through Signals::scriptMessage to the coordinator; evaluateScript()
 * carries scripts the other way. Window events set iconified_, covered_ and unmappedByServer_,
 * from which the view's mapping and the visibility told to the coordinator follow. Signal handlers
 * hold a raw pointer to the object, so the destructor disconnects them before it releases the
 * view.
 */
#include "HushwallWebUI/TolvaneWebView.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <system_error>

#include "HushwallWebUI/TolvaneWebStore.hpp"
#include "HushwallWebUI/WebAssetSchemeHandler.hpp"
#include "HushwallWebUI/WebAssetsLocator.hpp"
#include "Platform/Desktop/GLibPtr.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/UnicodeText.hpp"

namespace hushwall {

namespace fs = std::filesystem;
using json::Json;
using json::OrderedJson;

namespace {

// Translation and manual files larger than this are skipped.
constexpr size_t kMaxAssetTextBytes = 4 * 1024 * 1024;
// Seconds between the web processes' memory measurements (WebKit's default is 30).
constexpr double kMemoryPollSeconds = 300;

// None means the directory could not be opened; a directory without matching files gives an empty
// list. The order is the file system's, which is enough here because both callers collect into a
// map keyed by stem. The extension is compared exactly, so ".JSON" does not match ".json".
std::optional<std::vector<fs::path>> entriesWithExtension(const fs::path& dir, const char* extension) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    std::vector<fs::path> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        if (it->path().extension() == extension) out.push_back(it->path());
    }
    return out;
}

// A failed read becomes none, and the callers then skip that one file, so an unreadable
// translation does not cost the others.
std::optional<std::string> readText(const fs::path& file) {
    fileio::ReadOptions options;
    options.maxBytes = kMaxAssetTextBytes;
    fileio::ReadResult r = fileio::readRegularFile(file, options);
    if (!r.ok()) return std::nullopt;
    return std::move(r.bytes);
}

// Builds one assignment: name X and a map with key "en" give window.X = {"en":...}; on a single
// line. The name goes in unescaped, so it must be a valid JavaScript identifier. A value that
// cannot be encoded costs the whole line, not just its own entry.
template <typename Map>
std::optional<std::string> scriptLine(const char* name, const Map& map) {
    OrderedJson object = OrderedJson::object();
    for (const auto& [key, value] : map) object[key] = value;
    try {
        return std::string("window.") + name + " = " + json::encodeCompact(object) + ";";
    } catch (const json::EncodingError&) {
        return std::nullopt;
    }
}

bool hasScheme(std::string_view uri, std::string_view scheme) {
    return uri.size() > scheme.size() && uri.substr(0, scheme.size()) == scheme && uri[scheme.size()] == ':';
}

// The two null lists mean no restriction by address. The caller owns the returned reference and
// must release it.
WebKitUserScript* documentStartScript(const std::string& source) {
    return webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
}

}  // namespace

// The GTK and WebKit callbacks. Where they use their data argument, it is the TolvaneWebView given
// at connection time, so none of them may stay connected once that object is gone.
struct TolvaneWebView::Signals {
    // Takes a message while the view's address has the asset scheme, so one arriving with the
    // error page is dropped. The JavaScript value is turned into JSON text and parsed again as a
    // native value; one with no JSON form (undefined, for example) gives no text and ends here.
    static void scriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* self = static_cast<TolvaneWebView*>(data);
        const char* uri = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
        if (!uri || !hasScheme(uri, WebAssetSchemeHandler::scheme)) return;
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        char* text = value ? jsc_value_to_json(value, 0) : nullptr;
        if (!text) return;
        // A message wraps the settings document one level down; this runs on
        // the main thread, whose stack holds a document of the full depth.
        std::optional<Json> body = json::parse(text, json::kMaxDocumentDepth + 1);
        g_free(text);
        if (body) self->coordinator_->userContentController(TolvaneWebViewCoordinator::handlerName, *body);
    }

    // TRUE tells WebKit that the decision was made here; FALSE leaves other kinds, such as
    // responses, to its default. A new-window request is refused even for an asset address, since
    // both accepting branches ask for an ordinary navigation.
    static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
        auto* self = static_cast<TolvaneWebView*>(data);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return FALSE;
        }
        // This cast holds because of the type test above: a response decision is another class and
        // has no navigation action.
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string target = uri ? uri : "";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && allowsNavigation(target)) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        // Loading HTML without a base address navigates to about:blank, which allowsNavigation()
        // refuses. The exception lasts only while the error page is what the view shows.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && self->showingErrorPage_ && target == "about:blank") {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        // The view stays where it is in every remaining case. A clicked https link is refused here
        // and then opened outside; a script that goes to the same address without a user gesture
        // is just refused.
        webkit_policy_decision_ignore(decision);
        bool fromUser = webkit_navigation_action_is_user_gesture(action) ||
                        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
        if (fromUser && (hasScheme(target, "http") || hasScheme(target, "https") || hasScheme(target, "mailto"))) {
            self->openExternal(target);
        }
        return TRUE;
    }

    // Returning no widget means that no second view is made, so a page's request for a new window
    // ends here at the latest.
    static GtkWidget* create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    // Returning TRUE keeps WebKit from showing its own dialog, so the answer must be set before
    // the return. The parent is null while the view is not inside a window.
    static gboolean scriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
        auto* self = static_cast<TolvaneWebView*>(data);
        GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
        GtkWindow* parent = GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
        const char* message = webkit_script_dialog_get_message(dialog);
        std::string text = message ? message : "";
        switch (webkit_script_dialog_get_dialog_type(dialog)) {
            case WEBKIT_SCRIPT_DIALOG_ALERT:
                self->options_.dialogs->alert(parent, text);
                break;
            case WEBKIT_SCRIPT_DIALOG_CONFIRM:
                webkit_script_dialog_confirm_set_confirmed(dialog, self->options_.dialogs->confirm(parent, text));
                break;
            case WEBKIT_SCRIPT_DIALOG_PROMPT: {
                const char* given = webkit_script_dialog_prompt_get_default_text(dialog);
                std::optional<std::string> answer = self->options_.dialogs->prompt(parent, text, given ? given : "");
                // No answer leaves the prompt's text unset, which differs from an empty answer:
                // that one is set as an empty string.
                if (answer) webkit_script_dialog_prompt_set_text(dialog, answer->c_str());
                break;
            }
            case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
                // Leaving the page is agreed to without asking, so a page's unload handler cannot
                // hold it up with a question.
                webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
                break;
        }
        return TRUE;
    }

    // The property changes on both gaining and losing focus; only the gain is passed on.
    static void activeChanged(GtkWindow* window, GParamSpec*, gpointer data) {
        if (gtk_window_is_active(window)) static_cast<TolvaneWebView*>(data)->coordinator_->applicationDidBecomeActive();
    }

    // Runs when the view's chain of parents changes. While the view sits in a container that has
    // no window yet, the topmost widget is not a window and nothing is connected; a later change
    // brings the window.
    static void hierarchyChanged(GtkWidget* widget, GtkWidget*, gpointer data) {
        GtkWidget* top = gtk_widget_get_toplevel(widget);
        if (!GTK_IS_WINDOW(top)) return;
        auto match = GSignalMatchType(G_SIGNAL_MATCH_FUNC | G_SIGNAL_MATCH_DATA);
        // The same window can turn up again after a further change. Finding activeChanged with
        // this data stands for the whole set of handlers below; without the test each event would
        // be handled twice.
        if (g_signal_handler_find(top, match, 0, 0, nullptr, reinterpret_cast<gpointer>(activeChanged), data) != 0) return;
        g_signal_connect(top, "notify::is-active", G_CALLBACK(activeChanged), data);
        // Whether the window can be seen: minimized, and covered whole
        // (the X server says so where no compositor draws the windows).
        g_signal_connect(top, "window-state-event", G_CALLBACK(windowState), data);
        g_signal_connect(top, "visibility-notify-event", G_CALLBACK(visibilityNotify), data);
        g_signal_connect(top, "map-event", G_CALLBACK(serverMapped), data);
        g_signal_connect(top, "unmap-event", G_CALLBACK(serverUnmapped), data);
        // GDK delivers visibility events only if the event mask asks for them. A realized window
        // already has a GdkWindow, whose mask is extended with the present bits kept; otherwise
        // the widget remembers the request until it is realized.
        if (GdkWindow* window = gtk_widget_get_window(top)) {
            gdk_window_set_events(window, GdkEventMask(gdk_window_get_events(window) | GDK_VISIBILITY_NOTIFY_MASK));
        } else {
            gtk_widget_add_events(top, GDK_VISIBILITY_NOTIFY_MASK);
        }
    }

    // Keeps only the minimized bit of the new state. FALSE lets GTK's own handling of the event go
    // on, as in the other event handlers here.
    static gboolean windowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        auto* self = static_cast<TolvaneWebView*>(data);
        self->iconified_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        self->updateVisibility();
        return FALSE;
    }

    // A window covered whole takes its page out of sight: the web view is
    // unmapped, so the engine counts the page as hidden (it does so by
    // itself only for a minimized window) and draws nothing until the
    // window shows again.
    static gboolean visibilityNotify(GtkWidget*, GdkEventVisibility* event, gpointer data) {
        auto* self = static_cast<TolvaneWebView*>(data);
        // A partly covered window still counts as seen. Going from unobscured to partly obscured
        // therefore leaves the flag false, and the comparison below ends the call without touching
        // the view.
        const bool covered = event->state == GDK_VISIBILITY_FULLY_OBSCURED;
        if (covered == self->covered_) return FALSE;
        self->covered_ = covered;
        self->outOfSightChanged();
        return FALSE;
    }

    // A window moved to another workspace is unmapped by the window manager
    // while GTK still counts it mapped (a window manager that has a hidden
    // state says nothing else), so it is taken out of sight the same way.
    static gboolean serverMapped(GtkWidget*, GdkEvent*, gpointer data) {
        // The map event of an ordinary first showing finds the flag false and changes nothing;
        // only an unmap recorded by serverUnmapped() is undone.
        auto* self = static_cast<TolvaneWebView*>(data);
        if (!self->unmappedByServer_) return FALSE;
        self->unmappedByServer_ = false;
        self->outOfSightChanged();
        return FALSE;
    }

    // GTK's visible flag tells the two causes apart: hiding through GTK clears it, while an unmap
    // by the window manager leaves it set.
    static gboolean serverUnmapped(GtkWidget* top, GdkEvent*, gpointer data) {
        auto* self = static_cast<TolvaneWebView*>(data);
        // Hidden by the application itself: GTK unmaps the view as well.
        if (!gtk_widget_get_visible(top) || self->unmappedByServer_) return FALSE;
        self->unmappedByServer_ = true;
        self->outOfSightChanged();
        return FALSE;
    }

    // Serves both "map" and "unmap": the direction need not be passed, because updateVisibility()
    // reads the mapped state itself.
    static void mapChanged(GtkWidget*, gpointer data) { static_cast<TolvaneWebView*>(data)->updateVisibility(); }

    // Once the page has loaded (its script has run), every state goes to it
    // again: pushes made while it was loading may have found no page function.
    static void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        // Earlier load events (started, redirected, committed) are ignored. A reload finishes
        // again and so repeats the push.
        if (event == WEBKIT_LOAD_FINISHED) static_cast<TolvaneWebView*>(data)->coordinator_->pageLoaded();
    }

    // A container may destroy the widget before this object goes. The coordinator is detached so
    // that it stops using the view; view_ itself stays a valid pointer through the reference taken
    // in build().
    static void destroyed(GtkWidget*, gpointer data) {
        auto* self = static_cast<TolvaneWebView*>(data);
        self->coordinator_->setWebView(nullptr);
    }
};

// The options are completed before build(), which reads the assets directory to choose the
// scripts, the scheme and the page.
TolvaneWebView::TolvaneWebView(const TolvaneWebPanel& panel, MainLoop& loop, Options options)
    : options_(std::move(options)),
      coordinator_(std::make_unique<Coordinator>(panel.store, panel.actions, panel.providers, loop)) {
    if (!options_.dialogs) options_.dialogs = std::make_shared<GtkPageDialogs>();
    // Three cases: unset asks the locator, an empty path means deliberately no assets and becomes
    // none, and another path is used as given. None, also when it comes from the locator, leads to
    // the error page.
    if (!options_.assetsDirectory) {
        options_.assetsDirectory = WebAssetsLocator::assetsDirectory();
    } else if (options_.assetsDirectory->empty()) {
        options_.assetsDirectory = std::nullopt;
    }
    build(panel);
}

// The order matters: the content manager and context must exist before the view that is
// constructed with them, and the load comes last, when scripts, scheme and handlers are in place.
void TolvaneWebView::build(const TolvaneWebPanel& panel) {
    // The message handler.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The part after the two colons is the handler's name and must equal the handlerName
    // registered next, or messages do not reach scriptMessage. Connecting before registering
    // leaves no moment in which a message has no receiver.
    g_signal_connect(content, "script-message-received::mgBridge", G_CALLBACK(Signals::scriptMessage), this);
    webkit_user_content_manager_register_script_message_handler(content, TolvaneWebViewCoordinator::handlerName);

    // The document-start scripts: handover, store, bootstrap.
    std::vector<std::string> scripts{storeHandoverScript()};
    std::optional<std::string> document = panel.store ? panel.store->loadRawJSON() : std::nullopt;
    // Must come after the handover script, which defines the function this one calls. Without a
    // store or a readable document it is left out, and the page starts with nothing handed over.
    if (document) scripts.push_back(storeScript(*document));
    if (std::optional<std::string> bootstrap = nativeAssetBootstrapScript(options_.assetsDirectory)) {
        scripts.push_back(*bootstrap);
    }
    // WebKit runs the scripts in the order they are added, on each load of the top frame. Their
    // text is fixed here, so a reload hands over the document as it was at build time.
    for (const std::string& source : scripts) {
        WebKitUserScript* script = documentStartScript(source);
        webkit_user_content_manager_add_script(content, script);
        // The content manager keeps its own reference, so the one from creation is given back.
        webkit_user_script_unref(script);
    }

    // The context with the asset scheme.
    // Each poll of the memory pressure handler has a web process walk its
    // own memory map: one local page needs that seldom.
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(memory, kMemoryPollSeconds);
    // This static setting reaches the network process and has to be made before a data manager
    // exists; the context property below does the same for the web processes.
    webkit_website_data_manager_set_memory_pressure_settings(memory);
    // The settings can be given to a context only at construction, hence g_object_new instead of
    // the plain constructor function. The context copies them, so they can be freed right after.
    WebKitWebContext* context =
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr));
    webkit_memory_pressure_settings_free(memory);
    // One local page: no memory kept for pages and resources to come back to.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The scheme must be known to the context before its index address is loaded at the end.
    // Without a directory it is not registered, and that address is not loaded either.
    if (options_.assetsDirectory) {
        schemeHandler_ = std::make_shared<WebAssetSchemeHandler>(*options_.assetsDirectory, panel.providers.appInventoryJSON);
        WebAssetSchemeHandler::registerOn(context, schemeHandler_);
    }

    // The view.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                         nullptr));
    // A new widget has a floating reference; sinking it makes this object an owner, so the view
    // survives removal from its container until the destructor's unref. The view holds its own
    // references to the context and content manager, so the local ones are dropped.
    g_object_ref_sink(view_);
    g_object_unref(context);
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    // Blocks windows that scripts open without a user gesture; those with a gesture still meet
    // decidePolicy and create, which make none.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    gtk_widget_set_hexpand(GTK_WIDGET(view_), TRUE);
    gtk_widget_set_vexpand(GTK_WIDGET(view_), TRUE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(Signals::decidePolicy), this);
    g_signal_connect(view_, "create", G_CALLBACK(Signals::create), this);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(Signals::scriptDialog), this);
    g_signal_connect(view_, "hierarchy-changed", G_CALLBACK(Signals::hierarchyChanged), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(Signals::loadChanged), this);
    g_signal_connect(view_, "map", G_CALLBACK(Signals::mapChanged), this);
    g_signal_connect(view_, "unmap", G_CALLBACK(Signals::mapChanged), this);
    g_signal_connect(view_, "destroy", G_CALLBACK(Signals::destroyed), this);
    // Set before the usage push starts and the page loads, so that the coordinator has a view to
    // send scripts to.
    coordinator_->setWebView(this);

    // The refresh.
    coordinator_->startUsagePush();

    // The page.
    if (!options_.assetsDirectory) {
        // Set before the load, because decidePolicy reads it when the resulting about:blank
        // navigation is put to it.
        showingErrorPage_ = true;
        webkit_web_view_load_html(view_, missingAssetsPage().c_str(), nullptr);
    } else {
        webkit_web_view_load_uri(view_, WebAssetSchemeHandler::indexURL);
    }
}

// The coordinator is detached first, then the handlers are removed, and the reference is released
// last: releasing it may destroy the widget, whose signals must no longer reach this
// half-destroyed object.
TolvaneWebView::~TolvaneWebView() {
    coordinator_->setWebView(nullptr);
    if (view_) {
        GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view_));
        // The window, the view and the content manager each have handlers with this object as
        // data, so each is cleared separately. The window matters most, as it can outlive the
        // view.
        if (top) g_signal_handlers_disconnect_by_data(top, this);
        g_signal_handlers_disconnect_by_data(view_, this);
        WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
        g_signal_handlers_disconnect_by_data(content, this);
        webkit_user_content_manager_unregister_script_message_handler(content, TolvaneWebViewCoordinator::handlerName);
        g_object_unref(view_);
    }
}

// The pointer is borrowed: a container that takes the widget adds its own reference.
GtkWidget* TolvaneWebView::widget() const { return GTK_WIDGET(view_); }

// Both flags must be clear for the view to be mapped: a covered window that is also unmapped by
// the server stays out of sight until both end. Child visibility unmaps the view without changing
// its own visible flag. The minimized state is left out, since the engine notices that by itself.
void TolvaneWebView::outOfSightChanged() {
    if (view_) gtk_widget_set_child_visible(GTK_WIDGET(view_), !covered_ && !unmappedByServer_);
    updateVisibility();
}

void TolvaneWebView::updateVisibility() {
    // A minimized window can leave the view mapped, so iconified_ is tested separately.
    // unmappedByServer_ needs no test, because outOfSightChanged() has already unmapped the view
    // for it.
    const bool visible = view_ && gtk_widget_get_mapped(GTK_WIDGET(view_)) && !iconified_ && !covered_;
    coordinator_->setPageVisible(visible);
}

// A callback in the options replaces the desktop's opener entirely; otherwise the view's window,
// if it has one, becomes the parent.
void TolvaneWebView::openExternal(const std::string& uri) {
    if (options_.openExternal) {
        options_.openExternal(uri);
        return;
    }
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view_));
    gtk_show_uri_on_window(GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, uri.c_str(), GDK_CURRENT_TIME, nullptr);
}

// Returns at once; the completion runs later from the main loop. It gets a value only for a
// JavaScript boolean: a script ending in true gives true, one ending in 1 or throwing gives none.
void TolvaneWebView::evaluateScript(const std::string& script, std::function<void(std::optional<bool>)> completion) {
    if (!view_) return;
    using Completion = std::function<void(std::optional<bool>)>;
    // The C callback carries a single pointer, so the completion moves to the heap and is deleted
    // after its one call. Null stands for no completion.
    auto* held = completion ? new Completion(std::move(completion)) : nullptr;
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            GObjectPtr<JSCValue> value(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result,
                                                                                  nullptr));
            std::optional<bool> answer;
            if (value && jsc_value_is_boolean(value.get())) answer = jsc_value_to_boolean(value.get()) != FALSE;
            if (auto* done = static_cast<Completion*>(data)) {
                (*done)(answer);
                delete done;
            }
        },
        held);
}

// Relies on a JSON string also being a JavaScript string literal: a"b becomes "a\"b" with its
// quotes. Text that is not UTF-8 or cannot be encoded gives an empty literal, so the surrounding
// script still parses.
std::string TolvaneWebView::javaScriptStringLiteral(std::string_view text) {
    if (!text::isValidUtf8(text)) return "\"\"";
    try {
        std::string literal = json::encodeCompact(Json(std::string(text)));
        // Line and paragraph separators, escaped for engines that end a
        // string literal at them.
        std::string out;
        // A starting size only: a separator grows from 3 bytes to 6, so the string may still have
        // to grow.
        out.reserve(literal.size());
        for (size_t i = 0; i < literal.size(); ++i) {
            // Near the end, compare() looks at the bytes that remain, so a shorter rest simply
            // does not match. In UTF-8 these three bytes cannot begin inside another character.
            if (literal.compare(i, 3, "\xE2\x80\xA8") == 0) {
                out += "\\u2028";
                // With the loop's own step this passes the three bytes of the separator: found at
                // 5, copying goes on at 8.
                i += 2;
            } else if (literal.compare(i, 3, "\xE2\x80\xA9") == 0) {
                out += "\\u2029";
                i += 2;
            } else {
                out += literal[i];
            }
        }
        return out;
    } catch (const json::EncodingError&) {
        return "\"\"";
    }
}

// Bridges the time before the page has defined its function. Until then, reading the property
// gives a function that queues the text; assigning the real one empties the queue into it in
// order, and later reads return it directly. Each queued call has its own catch, so one that
// throws does not stop the rest.
const char* TolvaneWebView::storeHandoverScript() {
    return R"JS((function () {
  var held = [];
  var installed;
  Object.defineProperty(window, '__mgApplyNativeStore', {
    configurable: true,
    get: function () { return installed || function (text) { held.push(text); }; },
    set: function (fn) {
      installed = fn;
      if (typeof fn !== 'function') return;
      var pending = held;
      held = [];
      pending.forEach(function (text) {
        try { fn(text); } catch (e) { console.error(e); }
      });
    }
  });
})();)JS";
}

// The document travels as a string, not as script: {"a":1} becomes the argument "{\"a\":1}".
// Quotes inside it therefore cannot end the call, and the page's function receives text.
std::string TolvaneWebView::storeScript(const std::string& documentText) {
    return "window.__mgApplyNativeStore(" + javaScriptStringLiteral(documentText) + ");";
}

// Keys are file names without the last extension: en.json gives "en". An unreadable or malformed
// file is skipped alone; none comes back when the directory cannot be opened or no file was
// usable.
std::optional<std::map<std::string, OrderedJson>> TolvaneWebView::jsonObjects(const fs::path& dir) {
    std::optional<std::vector<fs::path>> files = entriesWithExtension(dir, ".json");
    if (!files) return std::nullopt;
    std::map<std::string, OrderedJson> out;
    for (const fs::path& file : *files) {
        std::optional<std::string> text = readText(file);
        if (!text) continue;
        std::optional<OrderedJson> value = json::parseOrdered(*text);
        // Valid JSON of another kind, such as an array or a string, is skipped too.
        if (!value || !value->is_object()) continue;
        out[file.stem().string()] = std::move(*value);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// Like jsonObjects() for Markdown files, kept as plain text. UTF-8 is checked file by file here,
// because an encoding error in scriptLine() would drop all the manuals together.
std::optional<std::map<std::string, std::string>> TolvaneWebView::textFiles(const fs::path& dir) {
    std::optional<std::vector<fs::path>> files = entriesWithExtension(dir, ".md");
    if (!files) return std::nullopt;
    std::map<std::string, std::string> out;
    for (const fs::path& file : *files) {
        std::optional<std::string> text = readText(file);
        if (!text || !text::isValidUtf8(*text)) continue;
        out[file.stem().string()] = std::move(*text);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// The two folders are independent: if one yields nothing, the other's line is still sent. None,
// when both are empty or there is no directory, makes build() add no script.
std::optional<std::string> TolvaneWebView::nativeAssetBootstrapScript(const std::optional<fs::path>& assets) {
    if (!assets) return std::nullopt;
    std::vector<std::string> lines;
    if (auto messages = jsonObjects(*assets / "translation")) {
        if (auto line = scriptLine("MARROWGATE_INLINE_MESSAGES", *messages)) lines.push_back(*line);
    }
    if (auto manuals = textFiles(*assets / "manual")) {
        if (auto line = scriptLine("MARROWGATE_INLINE_MANUALS", *manuals)) lines.push_back(*line);
    }
    if (lines.empty()) return std::nullopt;
    std::string out = lines[0];
    for (size_t i = 1; i < lines.size(); ++i) out += "\n" + lines[i];
    return out;
}

// The title and text are inserted without escaping, so they must already be valid HTML.
std::string TolvaneWebView::missingAssetsPage() {
    return std::string("<!DOCTYPE html>\n<html>\n<body style=\"font-family:system-ui,sans-serif;padding:24px\">\n<h2>") +
           missingAssetsTitle + "</h2>\n<p>" + missingAssetsText + "</p>\n</body>\n</html>\n";
}

// Judges by the scheme alone. The error page's about:blank does not pass here and has its own case
// in decidePolicy.
bool TolvaneWebView::allowsNavigation(std::string_view uri) { return hasScheme(uri, WebAssetSchemeHandler::scheme); }

// Each call makes a separate view, owned by the caller.
std::unique_ptr<TolvaneWebView> TolvaneWebPanel::body(MainLoop& loop) const {
    return std::make_unique<TolvaneWebView>(*this, loop);
}

}  // namespace hushwall
