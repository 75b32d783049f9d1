#include "HushwallMacControl/Overlays/GtkOverlayWindow.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "HushwallMacControl/Overlays/GtkOverlayWindowFactory.hpp"

namespace hushwall::gtkoverlay {

namespace {

int emissionDepth = 0;

void makeClickThrough(GtkWidget* widget, gpointer) {
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (!gdk) return;
    cairo_region_t* empty = cairo_region_create();
    gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
    cairo_region_destroy(empty);
}

void keepActiveLook(GtkWidget* widget, GtkStateFlags, gpointer) {
    if (gtk_widget_get_state_flags(widget) & GTK_STATE_FLAG_BACKDROP) {
        gtk_widget_unset_state_flags(widget, GTK_STATE_FLAG_BACKDROP);
    }
}

int pixels(double v) {
    if (!std::isfinite(v)) return 0;
    return static_cast<int>(std::lround(std::clamp(v, -32000.0, 32000.0)));
}

}  // namespace

EmissionScope::EmissionScope() { ++emissionDepth; }
EmissionScope::~EmissionScope() { --emissionDepth; }
bool EmissionScope::active() { return emissionDepth > 0; }

bool composited() {
    GdkScreen* screen = gdk_screen_get_default();
    return screen && gdk_screen_is_composited(screen) && gdk_screen_get_rgba_visual(screen);
}

GtkWindowBase::GtkWindowBase(WindowKind kind, int initialWidth) : kind_(kind) {
    installOverlayStyle();
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(window_);
    GtkWindow* w = GTK_WINDOW(window_);
    // The role must be set before the window is realized.
    gtk_window_set_role(w, kOverlayWindowRole);
    gtk_window_set_title(w, "Hushwall overlay");
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_keep_above(w, TRUE);
    gtk_window_stick(w);
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    gtk_window_set_skip_pager_hint(w, TRUE);
    gtk_window_set_focus_on_map(w, FALSE);
    gtk_window_set_default_size(w, initialWidth, 40);
    gtk_window_set_gravity(w, GDK_GRAVITY_NORTH_WEST);
    if (kind == WindowKind::panel) {
        gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
        gtk_window_set_accept_focus(w, TRUE);
        // Controls keep their active look whether or not the panel has the
        // focus: GTK marks an unfocused window's widgets "backdrop".
        g_signal_connect(window_, "state-flags-changed", G_CALLBACK(keepActiveLook), nullptr);
    } else {
        gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
        gtk_window_set_accept_focus(w, FALSE);
        g_signal_connect_after(window_, "realize", G_CALLBACK(makeClickThrough), nullptr);
    }
    if (composited()) {
        gtk_widget_set_visual(window_, gdk_screen_get_rgba_visual(gdk_screen_get_default()));
        gtk_widget_set_app_paintable(window_, TRUE);
        addClass(window_, "hushwall-composited");
    }
    addClass(window_, "hushwall-overlay");
}

GtkWindowBase::~GtkWindowBase() {
    *alive_ = false;
    if (onDestroy) onDestroy();
    if (deferredRebuild_) g_source_remove(deferredRebuild_);
    if (!EmissionScope::active()) {
        content_.reset();
        gtk_widget_destroy(window_);
        g_object_unref(window_);
        return;
    }
    // Dropped from inside one of its controls' signal handlers: destroy the
    // widgets once that handler has returned.
    gtk_widget_hide(window_);
    struct Remains {
        std::unique_ptr<Content> content;
        GtkWidget* window;
    };
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            auto* r = static_cast<Remains*>(data);
            r->content.reset();
            gtk_widget_destroy(r->window);
            g_object_unref(r->window);
            return G_SOURCE_REMOVE;
        },
        new Remains{std::move(content_), window_}, [](gpointer data) { delete static_cast<Remains*>(data); });
}

void GtkWindowBase::setContent(std::unique_ptr<Content> content) {
    content_ = std::move(content);
    gtk_container_add(GTK_CONTAINER(window_), content_->widget());
    content_->rebuild();
    gtk_widget_show(content_->widget());
    fittingDirty_ = true;
}

void GtkWindowBase::modelChanged() {
    fittingDirty_ = true;
    if (!EmissionScope::active()) {
        rebuildNow();
        return;
    }
    // A control is inside its own signal handler: rebuilding could destroy
    // it there. Rebuild before the next default-priority work instead.
    if (deferredRebuild_) return;
    struct Deferred {
        GtkWindowBase* self;
        std::weak_ptr<bool> alive;
    };
    deferredRebuild_ = g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            auto* d = static_cast<Deferred*>(data);
            if (auto a = d->alive.lock(); a && *a) {
                d->self->deferredRebuild_ = 0;
                d->self->rebuildNow();
            }
            return G_SOURCE_REMOVE;
        },
        new Deferred{this, alive_}, [](gpointer data) { delete static_cast<Deferred*>(data); });
}

void GtkWindowBase::rebuildNow() {
    if (content_) content_->rebuild();
    fittingDirty_ = true;
}

OverlaySize GtkWindowBase::fittingSize() {
    if (!fittingDirty_ || !content_) return fitting_;
    // The height that the natural width needs (wrapping labels grow taller
    // when narrower).
    int minWidth = 0, width = 0, minHeight = 0, height = 0;
    gtk_widget_get_preferred_width(content_->measured(), &minWidth, &width);
    gtk_widget_get_preferred_height_for_width(content_->measured(), width, &minHeight, &height);
    fitting_ = OverlaySize{static_cast<double>(width), static_cast<double>(height)};
    fittingDirty_ = false;
    return fitting_;
}

void GtkWindowBase::apply(const OverlayRect& frame, bool move) {
    if (frameApplied_ && frame == frame_) return;
    frame_ = frame;
    frameApplied_ = true;
    if (move) gtk_window_move(GTK_WINDOW(window_), pixels(frame.x), pixels(frame.y));
    gtk_window_resize(GTK_WINDOW(window_), std::max(1, pixels(frame.width)), std::max(1, pixels(frame.height)));
}

void GtkWindowBase::setFrame(const OverlayRect& frame) { apply(frame, true); }

void GtkWindowBase::setContentSize(OverlaySize size) { apply(OverlayRect{frame_.x, frame_.y, size.width, size.height}, false); }

void GtkWindowBase::orderFrontRegardless() {
    visible_ = true;
    // Shown, never presented: presenting would take the keyboard focus.
    gtk_widget_show(window_);
    if (GdkWindow* gdk = gtk_widget_get_window(window_)) gdk_window_raise(gdk);
}

void GtkWindowBase::orderOut() {
    if (!visible_) return;
    visible_ = false;
    gtk_widget_hide(window_);
}

std::string cssNumber(double value) {
    if (!std::isfinite(value)) value = 0;
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 3);
    std::string s(buf, r.ptr);
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s.empty() || s == "-" ? "0" : s;
}

std::string cssColor(const Color& c) {
    auto byte = [](double v) {
        if (!std::isfinite(v)) return 0;
        return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
    };
    double a = std::isfinite(c.opacity) ? std::clamp(c.opacity, 0.0, 1.0) : 1.0;
    return "rgba(" + std::to_string(byte(c.red)) + "," + std::to_string(byte(c.green)) + "," +
           std::to_string(byte(c.blue)) + "," + cssNumber(a) + ")";
}

void setWidgetCss(GtkWidget* widget, const std::string& css) {
    static GQuark key = g_quark_from_static_string("hushwall-css");
    GtkStyleContext* context = gtk_widget_get_style_context(widget);
    auto* previous = static_cast<GtkCssProvider*>(g_object_get_qdata(G_OBJECT(widget), key));
    if (previous) gtk_style_context_remove_provider(context, GTK_STYLE_PROVIDER(previous));
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), static_cast<gssize>(css.size()), nullptr);
    gtk_style_context_add_provider(context, GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
    g_object_set_qdata_full(G_OBJECT(widget), key, provider, g_object_unref);
}

void installOverlayStyle() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    const bool round = composited();
    auto radius = [&](int r) { return std::string("border-radius: ") + (round ? std::to_string(r) : "0") + "px;"; };
    std::string css =
        "window.hushwall-overlay { background-color: " +
        std::string(round ? "transparent" : "rgb(15,23,42)") +
        "; }\n"
        ".hushwall-timer { background-color: rgba(15,23,42,0.86); " + radius(10) +
        " padding: 8px 10px; }\n"
        ".hushwall-timer label { font-family: monospace; font-size: 13px; font-weight: normal; color: "
        "rgb(248,250,252); }\n"
        ".hushwall-toast-card { " + radius(6) + " }\n"
        ".hushwall-toast-text { padding: 8px 10px; }\n"
        ".hushwall-toast-meta { font-size: 10px; font-weight: 500; letter-spacing: 0.4px; }\n"
        ".hushwall-toast-message { font-size: 13px; }\n"
        ".hushwall-card { " + radius(14) + " padding: 12px; border-width: 1px; border-style: solid; }\n"
        ".hushwall-card label { font-size: 13px; }\n"
        ".hushwall-card label.hushwall-title { font-size: 14px; font-weight: bold; }\n"
        ".hushwall-card label.hushwall-description { opacity: 0.82; }\n"
        ".hushwall-card label.hushwall-caption { font-size: 11px; font-weight: 500; opacity: 0.7; }\n"
        ".hushwall-card label.hushwall-paragraph { opacity: 0.85; }\n"
        ".hushwall-card label.hushwall-section-header { font-size: 12px; font-weight: 600; opacity: 0.7; }\n"
        ".hushwall-card label.hushwall-slider-number { font-family: monospace; font-size: 11px; opacity: 0.6; }\n"
        ".hushwall-card label.hushwall-timer-name { font-weight: 500; }\n"
        ".hushwall-card label.hushwall-timer-time { font-family: monospace; }\n"
        ".hushwall-card label.hushwall-timer-expired { color: rgb(255,59,48); }\n"
        ".hushwall-card button.hushwall-button label { font-weight: 500; }\n"
        ".hushwall-card button.hushwall-button { padding: 6px 14px; }\n"
        ".hushwall-card scrolledwindow.hushwall-textarea { border: 1px solid rgba(128,128,128,0.3); }\n"
        ".hushwall-pin-box { background-color: rgba(142,142,147,0.22); border: 1px solid rgba(142,142,147,0.4); " +
        radius(6) +
        " }\n"
        ".hushwall-pin-box.hushwall-pin-cursor { border-color: rgb(0,122,255); }\n"
        ".hushwall-pin-box label { font-family: monospace; font-size: 18px; font-weight: 600; }\n"
        ".hushwall-pin-entry { opacity: 0.02; }\n";
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), static_cast<gssize>(css.size()), nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

void addClass(GtkWidget* widget, const char* cssClass) {
    if (cssClass) gtk_style_context_add_class(gtk_widget_get_style_context(widget), cssClass);
}

GtkWidget* plainLabel(const std::string& text, const char* cssClass) {
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_use_markup(GTK_LABEL(label), FALSE);
    gtk_label_set_use_underline(GTK_LABEL(label), FALSE);
    gtk_label_set_text(GTK_LABEL(label), text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    addClass(label, cssClass);
    return label;
}

void setLabelText(GtkWidget* label, const std::string& text) {
    const char* current = gtk_label_get_text(GTK_LABEL(label));
    if (current && text == current) return;
    gtk_label_set_text(GTK_LABEL(label), text.c_str());
}

}  // namespace hushwall::gtkoverlay
