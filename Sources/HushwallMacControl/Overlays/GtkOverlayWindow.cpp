/*
 * Puts overlay content into borderless X11 pop-up windows, keeps them above other windows and
 * shapes them to their cards. A window first takes its content, then measures it on demand, gets a
 * frame in card coordinates and is shown; model changes rebuild the content and mark the cached
 * size stale. As no window manager looks after these windows, stacking is restored from X events
 * on the root window, and the keyboard focus is moved and returned by hand. While a control's
 * signal is running, rebuilds and the destruction of widgets wait for an idle callback.
 */
#include "HushwallMacControl/Overlays/GtkOverlayWindow.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "HushwallMacControl/Overlays/GtkOverlayWindowFactory.hpp"

// Xlib last: its macros clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace hushwall::gtkoverlay {

namespace {

// A count and not a flag: with two nested scopes it goes 1, 2, 1, 0 and so stays active until the
// outermost handler returns.
int emissionDepth = 0;

// Room for the card shadows around the content of a composited window, wide
// enough for GTK's blur to fade out. At a screen edge the clear part of the
// window reaches beyond the screen; the cards keep their inset.
constexpr int kShadowMargin = 28;

// Unsetting the flag emits the same signal again, but the flag is clear by then, so the nested
// call does nothing and the recursion ends.
void keepActiveLook(GtkWidget* widget, GtkStateFlags, gpointer) {
    if (gtk_widget_get_state_flags(widget) & GTK_STATE_FLAG_BACKDROP) {
        gtk_widget_unset_state_flags(widget, GTK_STATE_FLAG_BACKDROP);
    }
}

// Non-finite values become 0 and large ones are clamped before rounding, because the conversion to
// int has no useful result for them. The limits also leave room for the margin within X11's 16-bit
// coordinates. 10.5 gives 11, and 40000 gives 32000.
int pixels(double v) {
    if (!std::isfinite(v)) return 0;
    return static_cast<int>(std::lround(std::clamp(v, -32000.0, 32000.0)));
}

// Null when GTK runs on something other than X11, such as Wayland; the callers then skip their
// Xlib work.
Display* xdisplayOf(GtkWidget* window) {
    GdkDisplay* display = gtk_widget_get_display(window);
    return GDK_IS_X11_DISPLAY(display) ? GDK_DISPLAY_XDISPLAY(display) : nullptr;
}

// The overlays are override-redirect windows: no window manager frames,
// stacks or focuses them. This keeps the shown ones above every other
// window, full-screen ones included, by raising them again whenever the
// stacking of the root's children changes (a window mapped, raised or
// restacked by the window manager). Nothing runs while the stacking stays.
class Stacking {
public:
    // Allocated once and never deleted, so a window destroyed late, while the program exits, can
    // still call hidden().
    static Stacking& shared() {
        static Stacking* instance = new Stacking();
        return *instance;
    }

    // A window that is already listed keeps its single entry and its place. check() raises in list
    // order, so the window listed last ends up on top.
    void shown(GtkWindowBase* window) {
        if (std::find(windows_.begin(), windows_.end(), window) == windows_.end()) windows_.push_back(window);
        watch(window->gtkWindow());
        schedule();
    }
    void hidden(GtkWindowBase* window) { windows_.erase(std::remove(windows_.begin(), windows_.end(), window), windows_.end()); }
    // An overlay that is not realized yet also reports 0, so without the first test an id of 0
    // would match it.
    bool isOverlay(::Window xid) const {
        return xid != 0 && std::any_of(windows_.begin(), windows_.end(), [&](GtkWindowBase* w) { return w->xid() == xid; });
    }
    // Raises the shown overlays when a visible window of another client
    // lies above one of them.
    void check() {
        // Cleared first: this idle source ends after the call, and a later event must be able to
        // schedule a new one.
        idle_ = 0;
        if (windows_.empty() || !display_) return;
        Display* x = GDK_DISPLAY_XDISPLAY(display_);
        std::vector<::Window> ours;
        for (GtkWindowBase* w : windows_) {
            if (w->xid()) ours.push_back(w->xid());
        }
        if (ours.empty()) return;
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        // Another client may destroy a window between the query and the calls below. The trap
        // swallows the resulting X errors, which GDK would otherwise treat as fatal.
        gdk_x11_display_error_trap_push(display_);
        bool covered = false;
        std::vector<::Window> popups;
        if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) {
            std::size_t remaining = ours.size();
            // XQueryTree lists children from bottom to top, so this walks down from the top and
            // stops once the last overlay is found; what lies below all of them cannot cover one.
            // With the children A, overlay, B, the walk meets B first and, if B is visible and
            // foreign, reports the overlay as covered.
            for (unsigned i = count; i-- > 0 && remaining > 0;) {
                ::Window w = children[i];
                if (std::find(ours.begin(), ours.end(), w) != ours.end()) {
                    --remaining;
                    continue;
                }
                // Our own menus and dialogs may lie above the overlays.
                if (gdk_x11_window_lookup_for_display(display_, w)) continue;
                XWindowAttributes a;
                // Unmapped and input-only windows hide nothing, so they do not count. A window
                // that has vanished meanwhile fails the query and is skipped too.
                if (!XGetWindowAttributes(x, w, &a) || a.map_state != IsViewable || a.c_class == InputOnly) continue;
                covered = true;
                break;
            }
            // Our own pop-ups (a panel's open drop-down) go back above the
            // overlays.
            for (unsigned i = 0; covered && i < count; ++i) {
                ::Window w = children[i];
                if (std::find(ours.begin(), ours.end(), w) != ours.end()) continue;
                if (!gdk_x11_window_lookup_for_display(display_, w)) continue;
                XWindowAttributes a;
                // Collected from bottom to top, so raising them in this sequence afterwards keeps
                // their order among themselves.
                if (XGetWindowAttributes(x, w, &a) && a.map_state == IsViewable && a.override_redirect) {
                    popups.push_back(w);
                }
            }
            if (children) XFree(children);
        }
        // Raising only when covered is what lets this come to rest. A raised pop-up makes the
        // filter schedule one more check, which finds no foreign window above the overlays and
        // raises nothing, unless another window has risen in the meantime.
        if (covered) {
            for (GtkWindowBase* w : windows_) {
                if (w->xid()) XRaiseWindow(x, w->xid());
            }
            for (::Window w : popups) XRaiseWindow(x, w);
        }
        gdk_x11_display_error_trap_pop_ignored(display_);
    }

private:
    // Folds a burst of events into one check: while a source is pending, further calls return at
    // once.
    void schedule() {
        if (idle_) return;
        idle_ = g_idle_add_full(
            G_PRIORITY_HIGH_IDLE,
            [](gpointer self) -> gboolean {
                static_cast<Stacking*>(self)->check();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
    }

    // Takes effect once, with the first overlay shown on an X11 display; the filter then serves
    // the later windows as well.
    void watch(GtkWidget* window) {
        if (display_) return;
        GdkDisplay* display = gtk_widget_get_display(window);
        if (!GDK_IS_X11_DISPLAY(display)) return;
        display_ = display;
        stackingAtom_ = gdk_x11_get_xatom_by_name_for_display(display, "_NET_CLIENT_LIST_STACKING");
        GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
        // Adds to the events GDK has already selected on the root window; setting only the new
        // ones would drop the others.
        gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK |
                                                               GDK_SUBSTRUCTURE_MASK));
        gdk_window_add_filter(root, &Stacking::filter, this);
    }

    // Looks at raw X events before GDK translates them and passes each one on, so GDK's own
    // handling goes ahead.
    static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
        auto* self = static_cast<Stacking*>(data);
        auto* e = static_cast<XEvent*>(xevent);
        switch (e->type) {
            case ConfigureNotify:
                // Our own raise: nothing to do.
                if (!self->isOverlay(e->xconfigure.window)) self->schedule();
                break;
            // A newly mapped window may land above the overlays. The mapping of an overlay itself
            // needs nothing here, as shown() schedules a check.
            case MapNotify:
                if (!self->isOverlay(e->xmap.window)) self->schedule();
                break;
            case CirculateNotify:
            case ReparentNotify: self->schedule(); break;
            case PropertyNotify:
                if (e->xproperty.atom == self->stackingAtom_) self->schedule();
                break;
            default: break;
        }
        return GDK_FILTER_CONTINUE;
    }

    // Not owned: a window takes itself out through hidden() when it is hidden and again in its
    // destructor.
    std::vector<GtkWindowBase*> windows_;
    GdkDisplay* display_ = nullptr;
    Atom stackingAtom_ = None;
    // Source id of the pending check, 0 when there is none.
    guint idle_ = 0;
};

}  // namespace

EmissionScope::EmissionScope() { ++emissionDepth; }
EmissionScope::~EmissionScope() { --emissionDepth; }
bool EmissionScope::active() { return emissionDepth > 0; }

// A running compositor is not enough: the screen must also offer a visual with an alpha channel.
bool composited() {
    GdkScreen* screen = gdk_screen_get_default();
    return screen && gdk_screen_is_composited(screen) && gdk_screen_get_rgba_visual(screen);
}

// The compositor state is read once here. Margin, visual and style class all follow from it and
// stay the same for the life of the window.
GtkWindowBase::GtkWindowBase(WindowKind kind, int initialWidth) : kind_(kind) {
    installOverlayStyle();
    composited_ = composited();
    margin_ = composited_ ? kShadowMargin : 0;
    // Override-redirect: never framed, placed, stacked or focused by the
    // window manager; on every workspace; out of taskbars and pagers.
    window_ = gtk_window_new(GTK_WINDOW_POPUP);
    // GTK holds its own reference to a toplevel window. This additional one keeps window_ a valid
    // pointer until the destructor gives it up, even if GTK destroys the widget earlier.
    g_object_ref_sink(window_);
    GtkWindow* w = GTK_WINDOW(window_);
    // The role must be set before the window is realized.
    gtk_window_set_role(w, kOverlayWindowRole);
    gtk_window_set_title(w, "Hushwall overlay");
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    gtk_window_set_skip_pager_hint(w, TRUE);
    // The margin counts on both sides: with a compositor, an initial width of 200 opens a window
    // 256 wide.
    gtk_window_set_default_size(w, initialWidth + 2 * margin_, 40 + 2 * margin_);
    gtk_window_set_type_hint(w, kind == WindowKind::panel ? GDK_WINDOW_TYPE_HINT_UTILITY
                                                          : GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    if (kind == WindowKind::panel) {
        // Controls keep their active look whether or not the panel has the
        // focus: GTK marks an unfocused window's widgets "backdrop".
        g_signal_connect(window_, "state-flags-changed", G_CALLBACK(keepActiveLook), nullptr);
        // A press anywhere on the panel gives it the keyboard, before any
        // control sees the press.
        GtkGesture* press = gtk_gesture_multi_press_new(window_);
        gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(press), GTK_PHASE_CAPTURE);
        // Button 0 makes the gesture answer to any mouse button and not just the primary one.
        gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(press), 0);
        g_signal_connect(press, "pressed", G_CALLBACK(+[](GtkGestureMultiPress*, int, double, double, gpointer self) {
                             static_cast<GtkWindowBase*>(self)->takeFocus(gtk_get_current_event_time());
                         }),
                         this);
        // The widget does not own its gestures in GTK 3. Storing the reference on the window keeps
        // this one alive and releases it together with the window.
        g_object_set_data_full(G_OBJECT(window_), "hushwall-press", press, g_object_unref);
    }
    // The X server resets an input shape set before the window is mapped.
    g_signal_connect(window_, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         static_cast<GtkWindowBase*>(self)->applyShapes();
                         return FALSE;
                     }),
                     this);
    // The card rectangles move with the layout, so the shapes are worked out again once an
    // allocation is done.
    g_signal_connect_after(window_, "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer self) {
                               static_cast<GtkWindowBase*>(self)->applyShapes();
                           }),
                           this);
    // Waits for "realize" because the property is set on the X window, which does not exist
    // before.
    g_signal_connect_after(window_, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                               // The cards draw their own shadows: a compositor adds none.
                               Display* x = xdisplayOf(widget);
                               if (!x) return;
                               // Xlib reads 32-bit property data as an array of long, even where a
                               // long has 64 bits, hence the type.
                               unsigned long none = 0;
                               XChangeProperty(x, gdk_x11_window_get_xid(gtk_widget_get_window(widget)),
                                               XInternAtom(x, "_COMPTON_SHADOW", False), XA_CARDINAL, 32,
                                               PropModeReplace, reinterpret_cast<unsigned char*>(&none), 1);
                           }),
                           nullptr);
    if (composited_) {
        // The visual is fixed when the window is realized, so it has to be chosen here, before
        // anything shows the window.
        gtk_widget_set_visual(window_, gdk_screen_get_rgba_visual(gdk_screen_get_default()));
        gtk_widget_set_app_paintable(window_, TRUE);
        addClass(window_, "hushwall-composited");
    }
    addClass(window_, "hushwall-overlay");
}

// alive_ is cleared first so that callbacks still holding it leave this object alone. The focus
// goes back while the X window still exists, since giveFocusBack() compares the focus with its id.
// The widgets go at once, or from an idle callback when a control's signal is running.
GtkWindowBase::~GtkWindowBase() {
    *alive_ = false;
    Stacking::shared().hidden(this);
    giveFocusBack();
    if (onDestroy) onDestroy();
    if (deferredRebuild_) g_source_remove(deferredRebuild_);
    // In the deferred case below the content outlives this object, so its callback into the window
    // is cut.
    if (content_) content_->settled = nullptr;
    if (!EmissionScope::active()) {
        // The content goes before the window, here and in the deferred case, so its destructor
        // runs while the window still holds the widgets.
        content_.reset();
        gtk_widget_destroy(window_);
        g_object_unref(window_);
        return;
    }
    // Dropped from inside one of its controls' signal handlers: destroy the
    // widgets once that handler has returned.
    gtk_widget_hide(window_);
    // Takes over what this object owned, so the idle callback never touches the deleted window
    // object.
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

unsigned long GtkWindowBase::xid() const {
    GdkWindow* gdk = gtk_widget_get_window(window_);
    return gdk && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_window_get_xid(gdk) : 0;
}

// Call this once per window, as a GtkWindow holds a single child. The settled callback is in place
// before the first rebuild, so a fade that ends from then on reaches the window.
void GtkWindowBase::setContent(std::unique_ptr<Content> content) {
    content_ = std::move(content);
    gtk_container_add(GTK_CONTAINER(window_), content_->widget());
    // The margin sits on the measured widget, so GTK counts it in the natural size; fittingSize()
    // takes it off again.
    GtkWidget* measured = content_->measured();
    gtk_widget_set_margin_start(measured, margin_);
    gtk_widget_set_margin_end(measured, margin_);
    gtk_widget_set_margin_top(measured, margin_);
    gtk_widget_set_margin_bottom(measured, margin_);
    std::weak_ptr<bool> alive = alive_;
    content_->settled = [this, alive] {
        auto a = alive.lock();
        if (!a || !*a) return;
        fittingDirty_ = true;
        if (!visible_) {
            // The window was ordered out while a card was still fading; with the fade over, it can
            // finally be hidden.
            hideNow();
        } else if (onFittingSizeChanged) {
            // Calls a copy, because the handler may replace or clear onFittingSizeChanged, which
            // would destroy the function while it runs.
            auto handler = onFittingSizeChanged;
            handler();
        }
    };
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
    // Carries the weak flag along with the pointer, so the callback can tell whether self may
    // still be used. One pending rebuild also covers changes that arrive before it runs.
    struct Deferred {
        GtkWindowBase* self;
        std::weak_ptr<bool> alive;
    };
    deferredRebuild_ = g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            auto* d = static_cast<Deferred*>(data);
            if (auto a = d->alive.lock(); a && *a) {
                // Cleared before the rebuild, because the source ends with this call. A stale id
                // would block every later deferral and make the destructor remove a source that is
                // gone.
                d->self->deferredRebuild_ = 0;
                d->self->rebuildNow();
            }
            return G_SOURCE_REMOVE;
        },
        new Deferred{this, alive_}, [](gpointer data) { delete static_cast<Deferred*>(data); });
}

void GtkWindowBase::rebuildNow() {
    if (content_) content_->rebuild();
    // Marked again although modelChanged() has done so: fittingSize() may have run before a
    // deferred rebuild and cached the size of the old widgets.
    fittingDirty_ = true;
}

// The result is cached until a rebuild or a finished fade marks it stale. With a margin of 28, a
// natural size of 356 by 96 gives 300 by 40.
OverlaySize GtkWindowBase::fittingSize() {
    if (!fittingDirty_ || !content_) return fitting_;
    // The height that the natural width needs (wrapping labels grow taller
    // when narrower). The shadow margins are not part of the cards.
    int minWidth = 0, width = 0, minHeight = 0, height = 0;
    gtk_widget_get_preferred_width(content_->measured(), &minWidth, &width);
    gtk_widget_get_preferred_height_for_width(content_->measured(), width, &minHeight, &height);
    fitting_ = OverlaySize{static_cast<double>(std::max(0, width - 2 * margin_)),
                           static_cast<double>(std::max(0, height - 2 * margin_))};
    fittingDirty_ = false;
    return fitting_;
}

// A frame equal to the last one is dropped, so repeated layouts cost nothing; frameApplied_ lets
// the first through even if it equals the default. With a margin of 28, a frame at 100, 50 of 300
// by 80 becomes a window at 72, 22 of 356 by 136.
void GtkWindowBase::apply(const OverlayRect& frame, bool move) {
    if (frameApplied_ && frame == frame_) return;
    frame_ = frame;
    frameApplied_ = true;
    if (move) gtk_window_move(GTK_WINDOW(window_), pixels(frame.x) - margin_, pixels(frame.y) - margin_);
    // GTK accepts only positive window sizes, so an empty frame without a margin still asks for 1
    // by 1.
    gtk_window_resize(GTK_WINDOW(window_), std::max(1, pixels(frame.width) + 2 * margin_),
                      std::max(1, pixels(frame.height) + 2 * margin_));
}

void GtkWindowBase::setFrame(const OverlayRect& frame) { apply(frame, true); }

// Keeps the stored position and sends no move, only the new size.
void GtkWindowBase::setContentSize(OverlaySize size) { apply(OverlayRect{frame_.x, frame_.y, size.width, size.height}, false); }

void GtkWindowBase::orderFrontRegardless() {
    visible_ = true;
    // Shown, never presented: an override-redirect window takes no focus.
    gtk_widget_show(window_);
    // Comes after the show, which realizes the window: only then is there a GdkWindow to raise and
    // an X id for Stacking to look for.
    if (GdkWindow* gdk = gtk_widget_get_window(window_)) gdk_window_raise(gdk);
    Stacking::shared().shown(this);
}

// visible_ turns false at once, even when a fade goes on. That tells the settled callback to hide
// the window later; until then it stays listed in Stacking and is kept on top.
void GtkWindowBase::orderOut() {
    if (!visible_) return;
    visible_ = false;
    // A card still fading out keeps the window until it is gone.
    if (content_ && content_->leaving()) return;
    hideNow();
}

void GtkWindowBase::hideNow() {
    if (visible_) return;
    Stacking::shared().hidden(this);
    // Must come before the hide: the X server takes the focus away from an unmapped window, and
    // giveFocusBack() acts only while this window still has it.
    giveFocusBack();
    gtk_widget_hide(window_);
}

// Without card rectangles the region stays null, which GDK reads as "no shape", so the whole
// window counts. An empty list is different: it gives an empty region, and then a panel takes no
// clicks at all.
void GtkWindowBase::applyShapes() {
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (!gdk || !content_) return;
    std::optional<std::vector<GdkRectangle>> cards = content_->cardRects();
    cairo_region_t* region = nullptr;
    if (cards) {
        region = cairo_region_create();
        for (const GdkRectangle& r : *cards) cairo_region_union_rectangle(region, &r);
    }
    // Without a compositor nothing beside the cards may show.
    if (!composited_) gdk_window_shape_combine_region(gdk, region, 0, 0);
    if (kind_ == WindowKind::panel) {
        // Panels take the clicks on their cards only.
        gdk_window_input_shape_combine_region(gdk, region, 0, 0);
    } else {
        // Timer and toasts let every click through to the window below.
        cairo_region_t* empty = cairo_region_create();
        // An empty region and not null, since null would remove the shape and let the whole window
        // catch clicks.
        gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
        cairo_region_destroy(empty);
    }
    if (region) cairo_region_destroy(region);
}

// The time should be that of the event behind the call, as the X server ignores a request older
// than the last focus change. Only a real foreign window is remembered for later: the special
// values None and PointerRoot are left out, and so are other overlays.
void GtkWindowBase::takeFocus(guint32 time) {
    Display* x = xdisplayOf(window_);
    ::Window self = xid();
    if (!x || !self) return;
    GdkDisplay* display = gtk_widget_get_display(window_);
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(x, &focus, &revert);
    if (focus == self) return;
    // The window that had the keyboard gets it back when the panel goes.
    if (focus > PointerRoot && !Stacking::shared().isOverlay(focus)) previousFocus_ = focus;
    // The server answers with an error if the window is not viewable at this moment; the trap
    // keeps that from ending the program.
    gdk_x11_display_error_trap_push(display);
    XSetInputFocus(x, self, RevertToParent, time);
    gdk_x11_display_error_trap_pop_ignored(display);
}

// The remembered window is cleared first, so it is used at most once and a second call, as from
// the destructor after a hide, does nothing. If the focus has moved elsewhere in the meantime, it
// stays there.
void GtkWindowBase::giveFocusBack() {
    ::Window previous = previousFocus_;
    previousFocus_ = 0;
    Display* x = xdisplayOf(window_);
    ::Window self = xid();
    if (!x || !self || !previous) return;
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(x, &focus, &revert);
    if (focus != self) return;
    GdkDisplay* display = gtk_widget_get_display(window_);
    // The earlier window may have been closed or unmapped since; the error is then ignored.
    gdk_x11_display_error_trap_push(display);
    XSetInputFocus(x, previous, RevertToPointerRoot, CurrentTime);
    gdk_x11_display_error_trap_pop_ignored(display);
}

// std::to_chars writes a decimal point in any locale. The three fixed decimals make the stripping
// of zeros stop at the point, so 100 is written as 100.000 and ends as 100, not 1; 0.86 loses one
// zero. A non-finite value counts as 0.
std::string cssNumber(double value) {
    if (!std::isfinite(value)) value = 0;
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 3);
    std::string s(buf, r.ptr);
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s.empty() || s == "-" ? "0" : s;
}

// Components are clamped and rounded to 0 to 255: red 1, green 0.5, blue 0 and opacity 0.25 give
// "rgba(255,128,0,0.25)". A non-finite component counts as 0, but a non-finite opacity as 1, so
// the colour stays visible.
std::string cssColor(const Color& c) {
    auto byte = [](double v) {
        if (!std::isfinite(v)) return 0;
        return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
    };
    double a = std::isfinite(c.opacity) ? std::clamp(c.opacity, 0.0, 1.0) : 1.0;
    return "rgba(" + std::to_string(byte(c.red)) + "," + std::to_string(byte(c.green)) + "," +
           std::to_string(byte(c.blue)) + "," + cssNumber(a) + ")";
}

// The provider is stored on the widget, so the next call finds it and takes it off before adding
// its own; otherwise old rules would pile up and still apply.
void setWidgetCss(GtkWidget* widget, const std::string& css) {
    static GQuark key = g_quark_from_static_string("hushwall-css");
    GtkStyleContext* context = gtk_widget_get_style_context(widget);
    auto* previous = static_cast<GtkCssProvider*>(g_object_get_qdata(G_OBJECT(widget), key));
    if (previous) gtk_style_context_remove_provider(context, GTK_STYLE_PROVIDER(previous));
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), static_cast<gssize>(css.size()), nullptr);
    // One step above the shared style sheet, so these rules win over it whatever the selectors.
    gtk_style_context_add_provider(context, GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
    // Hands over the reference from gtk_css_provider_new(). It is released when the next call
    // replaces the provider or when the widget is finalized.
    g_object_set_qdata_full(G_OBJECT(widget), key, provider, g_object_unref);
}

// Both looks are in one sheet: the class "hushwall-composited", which the window constructor adds,
// switches on the rounded corners and shadows.
void installOverlayStyle() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    // Without a compositor: opaque square cards on a navy window cut to
    // them. With one: a clear window, rounded cards and their shadows.
    std::string css =
        "window.hushwall-overlay { background-color: rgb(15,23,42); }\n"
        "window.hushwall-overlay.hushwall-composited { background-color: transparent; }\n"
        ".hushwall-timer { background-color: rgba(15,23,42,0.86); padding: 8px 10px; }\n"
        ".hushwall-composited .hushwall-timer { border-radius: 10px; box-shadow: 0 4px 12px rgba(0,0,0,0.4); }\n"
        ".hushwall-composited .hushwall-toast-card { border-radius: 6px; box-shadow: 0 3px 10px rgba(0,0,0,0.35); }\n"
        ".hushwall-composited .hushwall-toast-bar { border-radius: 6px 0 0 6px; }\n"
        ".hushwall-composited .hushwall-card { border-radius: 14px; box-shadow: 0 5px 14px rgba(0,0,0,0.32); }\n"
        ".hushwall-composited .hushwall-pin-box { border-radius: 6px; }\n"
        ".hushwall-timer label { font-family: monospace; font-size: 13px; font-weight: normal; color: "
        "rgb(248,250,252); }\n"
        ".hushwall-toast-text { padding: 8px 10px; }\n"
        ".hushwall-toast-meta { font-size: 10px; font-weight: 500; letter-spacing: 0.4px; }\n"
        ".hushwall-toast-message { font-size: 13px; }\n"
        ".hushwall-card { padding: 12px; border-width: 1px; border-style: solid; }\n"
        ".hushwall-card label, .hushwall-card entry, .hushwall-card textview { font-size: 13px; }\n"
        ".hushwall-card button.hushwall-radio-mark label { font-size: 14px; }\n"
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
        ".hushwall-pin-box { background-color: rgba(142,142,147,0.22); border: 1px solid rgba(142,142,147,0.4); }\n"
        ".hushwall-pin-box.hushwall-pin-cursor { border-color: rgb(0,122,255); }\n"
        ".hushwall-pin-box label { font-family: monospace; font-size: 18px; font-weight: 600; }\n"
        ".hushwall-pin-entry { opacity: 0.02; }\n";
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), static_cast<gssize>(css.size()), nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The screen keeps its own reference, so the style stays installed.
    g_object_unref(provider);
}

// A null class does nothing, which lets plainLabel() pass on its default argument unchecked.
void addClass(GtkWidget* widget, const char* cssClass) {
    if (cssClass) gtk_style_context_add_class(gtk_widget_get_style_context(widget), cssClass);
}

// With markup and mnemonics off, characters such as <, & and _ in the text appear as they are.
GtkWidget* plainLabel(const std::string& text, const char* cssClass) {
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_use_markup(GTK_LABEL(label), FALSE);
    gtk_label_set_use_underline(GTK_LABEL(label), FALSE);
    gtk_label_set_text(GTK_LABEL(label), text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    addClass(label, cssClass);
    return label;
}

// Setting a label's text queues a new layout, so a text that has not changed is left alone.
void setLabelText(GtkWidget* label, const std::string& text) {
    const char* current = gtk_label_get_text(GTK_LABEL(label));
    if (current && text == current) return;
    gtk_label_set_text(GTK_LABEL(label), text.c_str());
}

}  // namespace hushwall::gtkoverlay
