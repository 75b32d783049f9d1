/*
 * Builds the timer, toast and panel overlay windows and finds the frame of the main monitor.
 * finish() ties a window to its content and to the model's published list: a change there calls
 * modelChanged() on the window, and the observer is cleared when the window is destroyed. Timer
 * rows map to labels by position, while a toast card is kept by id and may outlive its entry for
 * the length of a fade. GdkOverlayScreen caches its answer; events only mark it stale, and the
 * next query does the lookup. Models are held by reference, so each has to outlive its window.
 */
#include "HushwallMacControl/Overlays/GtkOverlayWindowFactory.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "HushwallMacControl/Overlays/GtkOverlayWindow.hpp"
#include "HushwallMacControl/Overlays/GtkPanelOverlayView.hpp"
#include "HushwallMacControl/Overlays/PanelControlView.hpp"
#include "HushwallMacControl/Overlays/TimerOverlayModel.hpp"
#include "HushwallMacControl/Overlays/ToastOverlayModel.hpp"
#include "Platform/Desktop/GLibMainLoop.hpp"

// Xlib last: its macros clash with the headers above.
#include <gdk/gdkx.h>

namespace hushwall {

using namespace gtkoverlay;

namespace {

// One line per row, labels reused by position.
class TimerContent final : public Content {
public:
    explicit TimerContent(TimerOverlayModel& model) : model_(model) {
        box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
        addClass(box_, "hushwall-timer");
        gtk_widget_set_halign(box_, GTK_ALIGN_START);
        gtk_widget_set_valign(box_, GTK_ALIGN_START);
    }
    GtkWidget* widget() override { return box_; }
    // Trims surplus labels from the end first, so that a row without a label is then always the
    // next one to append. With 3 labels and 2 rows the last label is destroyed and the first two
    // get new text; with 1 label and 3 rows, two labels are added below it. No rows leaves an
    // empty box.
    void rebuild() override {
        const auto& rows = model_.rows.get();
        while (labels_.size() > rows.size()) {
            gtk_widget_destroy(labels_.back());
            labels_.pop_back();
        }
        for (size_t i = 0; i < rows.size(); ++i) {
            if (i == labels_.size()) {
                labels_.push_back(plainLabel(""));
                // A rule may name its timer at any length.
                gtk_label_set_ellipsize(GTK_LABEL(labels_.back()), PANGO_ELLIPSIZE_END);
                // Caps the natural width, so that a long text is ellipsized instead of widening
                // the window.
                gtk_label_set_max_width_chars(GTK_LABEL(labels_.back()), 80);
                gtk_box_pack_start(GTK_BOX(box_), labels_.back(), FALSE, FALSE, 0);
                gtk_widget_show(labels_.back());
            }
            setLabelText(labels_[i], shownText(rows[i].displayText(), PanelControlLimits{}.maxTextBytes));
        }
    }

private:
    TimerOverlayModel& model_;
    GtkWidget* box_;
    // In row order. The widgets belong to box_; an entry is popped as soon as its label is
    // destroyed.
    std::vector<GtkWidget*> labels_;
};

// Cards by toast id, oldest at the top. With a compositor a new card moves
// up into its place from its bottom edge while fading in, and a card that
// goes fades out in its place before the others close up, each over 0.4 s
// with the ease-in-out curve.
class ToastContent final : public Content {
public:
    // In microseconds, the unit of the frame clock that step() reads.
    static constexpr gint64 kAnimationMicros = 400000;

    explicit ToastContent(ToastOverlayModel& model) : model_(model), animated_(composited()) {
        box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
        gtk_widget_set_halign(box_, GTK_ALIGN_END);
        gtk_widget_set_valign(box_, GTK_ALIGN_END);
        gtk_widget_set_size_request(box_, 380, -1);
    }
    ~ToastContent() override {
        // A pending sweep holds a plain pointer to this object, so it must not run after the
        // destructor.
        if (sweep_) g_source_remove(sweep_);
        // The cards' animation callbacks point into `cards_`.
        for (auto& [id, card] : cards_) gtk_widget_destroy(card->widget);
    }
    GtkWidget* widget() override { return box_; }
    // Adds cards for new ids, then looks for cards whose id has left the model. Without animation
    // such a card is destroyed at once; otherwise it is only marked and its fade started, and it
    // stays in `cards_` until the sweep. A card that is already leaving is skipped, so that a
    // second rebuild during the fade does not restart it.
    void rebuild() override {
        const auto& toasts = model_.toasts.get();
        std::set<std::string> live;
        for (const ToastEntry& e : toasts) {
            live.insert(e.id);
            // Toasts only ever join at the end, so the box keeps their order.
            if (!cards_.count(e.id)) cards_[e.id] = makeCard(e);
        }
        for (auto it = cards_.begin(); it != cards_.end();) {
            Card& card = *it->second;
            if (live.count(it->first) || card.leaving) {
                ++it;
                continue;
            }
            if (!animated_) {
                gtk_widget_destroy(card.widget);
                it = cards_.erase(it);
                continue;
            }
            card.leaving = true;
            // The card may still be fading in. At an opacity of 0.4 it fades from 0.4 to 0 instead
            // of jumping to full first.
            card.from = gtk_widget_get_opacity(card.widget);
            start(card);
            ++it;
        }
    }
    // Rectangles of the cards in the coordinates of the top-level window, leaving ones included.
    // Cards that are not realized, or that cannot be mapped to the top-level, have no usable
    // position and are left out. The place in the layout is reported, not the shifted drawing of a
    // card that is moving in.
    std::optional<std::vector<GdkRectangle>> cardRects() override {
        std::vector<GdkRectangle> rects;
        GtkWidget* top = gtk_widget_get_toplevel(box_);
        for (const auto& [id, card] : cards_) {
            if (!gtk_widget_get_realized(card->widget)) continue;
            GtkAllocation a;
            gtk_widget_get_allocation(card->widget, &a);
            int x = 0, y = 0;
            if (!gtk_widget_translate_coordinates(card->widget, top, 0, 0, &x, &y)) continue;
            rects.push_back(GdkRectangle{x, y, a.width, a.height});
        }
        return rects;
    }
    bool leaving() const override {
        return std::any_of(cards_.begin(), cards_.end(), [](const auto& c) { return c.second->leaving; });
    }

private:
    // State of one card. It is held through a unique_ptr because the tick and draw callbacks keep
    // its address, which must not change while the map does.
    struct Card {
        ToastContent* owner;
        GtkWidget* widget;
        // Set once and not cleared again; the sweep erases the card afterwards.
        bool leaving = false;
        double from = 0;  // opacity when the animation started
        double offset = 0;  // how far the content is drawn below its place
        // 0 until the first tick of an animation, which stores its own frame time here.
        gint64 started = 0;
        // Id of the running tick callback, 0 when there is none. A leaving card with 0 here is
        // ready for the sweep.
        guint tick = 0;
    };

    // Begins an animation, or restarts the clock of the one that is running. A card that leaves
    // while it is moving in keeps its single tick callback; a second one would advance the same
    // state twice a frame.
    void start(Card& card) {
        card.started = 0;
        if (!card.tick) card.tick = gtk_widget_add_tick_callback(card.widget, &ToastContent::step, &card, nullptr);
    }

    // Runs once a frame for one card. Progress is the time since the first tick over the duration:
    // 100000 µs in, t is 0.25. The last frame usually lands a little past 1, for example 1.04 at
    // 416000 µs, and ends the animation.
    static gboolean step(GtkWidget* widget, GdkFrameClock* clock, gpointer data) {
        auto* card = static_cast<Card*>(data);
        gint64 now = gdk_frame_clock_get_frame_time(clock);
        if (!card->started) card->started = now;
        double t = static_cast<double>(now - card->started) / kAnimationMicros;
        double eased = easeInOut(t);
        if (card->leaving) {
            // Only the opacity changes here; a card that leaves halfway through moving in stays at
            // the offset it had reached.
            gtk_widget_set_opacity(widget, card->from * (1 - eased));
        } else {
            gtk_widget_set_opacity(widget, card->from + (1 - card->from) * eased);
            // Starts a full card height below its place and ends at 0.
            card->offset = (1 - eased) * gtk_widget_get_allocated_height(widget);
        }
        gtk_widget_queue_draw(gtk_widget_get_toplevel(widget));
        if (t < 1) return G_SOURCE_CONTINUE;
        // Cleared before finishLeaving(), since the sweep takes a leaving card with no tick as
        // finished.
        card->tick = 0;
        card->offset = 0;
        if (card->leaving) card->owner->finishLeaving();
        return G_SOURCE_REMOVE;
    }

    // Drops the cards whose fade has ended; tells the window once none is
    // left fading.
    void finishLeaving() {
        // Cards whose fades end in the same frame share one sweep.
        if (sweep_) return;
        // Deferred to an idle source because the caller is still inside the tick callback of the
        // card, whose widget and state the sweep destroys. The high priority puts it ahead of
        // ordinary events and redraws.
        sweep_ = g_idle_add_full(
            G_PRIORITY_HIGH,
            [](gpointer self) -> gboolean {
                auto* content = static_cast<ToastContent*>(self);
                // This source ends when the callback returns, so its id is forgotten first: the
                // destructor must not remove it again, and a later fade must be able to schedule a
                // new sweep.
                content->sweep_ = 0;
                for (auto it = content->cards_.begin(); it != content->cards_.end();) {
                    if (it->second->leaving && !it->second->tick) {
                        gtk_widget_destroy(it->second->widget);
                        it = content->cards_.erase(it);
                    } else {
                        ++it;
                    }
                }
                if (!content->leaving() && content->settled) {
                    // Called through a copy, and nothing of the content is touched afterwards, so
                    // the callback may replace the handler or drop the content.
                    auto settled = content->settled;
                    settled();
                }
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
    }

    // Builds the card, a coloured bar beside the meta line and the message, and appends it to the
    // box. The colours come from the palette of the toast's level and are set on each widget. The
    // returned state does not own the widget; whoever erases the state destroys the widget first.
    std::unique_ptr<Card> makeCard(const ToastEntry& e) {
        ToastPalette palette = ToastPalette::forLevel(e.level);
        GtkWidget* card = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        addClass(card, "hushwall-toast-card");
        gtk_widget_set_size_request(card, 380, -1);
        setWidgetCss(card, ".hushwall-toast-card { background-color: " + cssColor(palette.bg) + "; }");
        GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        addClass(bar, "hushwall-toast-bar");
        gtk_widget_set_size_request(bar, 3, -1);
        setWidgetCss(bar, "box { background-color: " + cssColor(palette.border) + "; }");
        GtkWidget* text = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
        addClass(text, "hushwall-toast-text");
        gtk_widget_set_hexpand(text, TRUE);
        GtkWidget* meta = plainLabel(shownText(e.metaText(), PanelControlLimits{}.maxTextBytes), "hushwall-toast-meta");
        gtk_label_set_ellipsize(GTK_LABEL(meta), PANGO_ELLIPSIZE_END);
        // Asks for almost no natural width, so that the line is ellipsized at the width of the
        // card rather than stretching it.
        gtk_label_set_max_width_chars(GTK_LABEL(meta), 1);
        setWidgetCss(meta, "label { color: " + cssColor(palette.meta) + "; }");
        GtkWidget* message = plainLabel(shownText(e.message, PanelControlLimits{}.maxTextBytes), "hushwall-toast-message");
        setWidgetCss(message, "label { color: " + cssColor(palette.fg) + "; }");
        gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
        gtk_label_set_line_wrap_mode(GTK_LABEL(message), PANGO_WRAP_WORD_CHAR);
        // At most four lines; the ellipsis set below ends a longer message.
        gtk_label_set_lines(GTK_LABEL(message), 4);
        gtk_label_set_ellipsize(GTK_LABEL(message), PANGO_ELLIPSIZE_END);
        gtk_label_set_width_chars(GTK_LABEL(message), 16);
        gtk_label_set_max_width_chars(GTK_LABEL(message), 1);
        gtk_box_pack_start(GTK_BOX(text), meta, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(text), message, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(card), bar, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(card), text, TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(box_), card, FALSE, FALSE, 0);
        gtk_widget_show_all(card);
        auto state = std::make_unique<Card>(Card{this, card});
        if (animated_) {
            gtk_widget_set_opacity(card, 0);
            // Drawn lower while it moves in; cut at its own bottom edge.
            g_signal_connect(card, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer data) -> gboolean {
                                 cairo_translate(cr, 0, static_cast<Card*>(data)->offset);
                                 // FALSE lets the normal drawing follow, now on the shifted
                                 // context.
                                 return FALSE;
                             }),
                             state.get());
            // Far below the card's own area, so that nothing shows before the first tick works out
            // the real offset from the allocated height.
            state->offset = 1e4;
            start(*state);
        }
        return state;
    }

    ToastOverlayModel& model_;
    // Read once when the content is made; a compositor that starts or stops later does not change
    // how these cards behave.
    const bool animated_;
    GtkWidget* box_;
    // Sorted by id, which is not the order on screen; that comes from the order of packing into
    // box_.
    std::map<std::string, std::unique_ptr<Card>> cards_;
    // Id of the pending sweep, 0 when none is scheduled.
    guint sweep_ = 0;
};

// Sets the content before the observer, so that the first change already finds something to
// rebuild. The observer holds a plain pointer to the window, which is why onDestroy has to clear
// it: the published list would otherwise call a window that no longer exists.
template <class Published>
std::unique_ptr<OverlayWindow> finish(std::unique_ptr<GtkWindowBase> window, std::unique_ptr<Content> content,
                                      Published& published) {
    window->setContent(std::move(content));
    GtkWindowBase* raw = window.get();
    published.setObserver([raw] { raw->modelChanged(); });
    raw->onDestroy = [&published] { published.setObserver({}); };
    return window;
}

}  // namespace

std::unique_ptr<OverlayWindow> GtkOverlayWindowFactory::makeTimerWindow(TimerOverlayModel& model) {
    return finish(std::make_unique<GtkWindowBase>(WindowKind::timer, 120), std::make_unique<TimerContent>(model), model.rows);
}

std::unique_ptr<OverlayWindow> GtkOverlayWindowFactory::makeToastWindow(ToastOverlayModel& model) {
    return finish(std::make_unique<GtkWindowBase>(WindowKind::toast, 380), std::make_unique<ToastContent>(model),
                  model.toasts);
}

std::unique_ptr<OverlayWindow> GtkOverlayWindowFactory::makePanelWindow(PanelOverlayModel& model) {
    auto window = std::make_unique<GtkWindowBase>(WindowKind::panel, 300);
    // Taken before the call below, because the order in which arguments are evaluated is not fixed
    // and `window` may already have been moved from.
    GtkWindowBase* raw = window.get();
    return finish(std::move(window), makePanelOverlayContent(model, raw->gtkWindow()), model.panels);
}

GtkWidget* gtkOverlayWidget(OverlayWindow& window) {
    auto* w = dynamic_cast<GtkWindowBase*>(&window);
    return w ? w->gtkWindow() : nullptr;
}

// ---- screen ----

struct GdkOverlayScreen::State {
    // Starts true so that the first query does a lookup.
    bool dirty = true;
    std::optional<OverlayRect> frame;
    GdkDisplay* display = nullptr;
    // Stays null off X11, which also tells the destructor that there is no filter to remove.
    GdkWindow* root = nullptr;
    Atom activeAtom = None;
    gulong added = 0;
    gulong removed = 0;
};

namespace {

// Sees the events of the root window and reacts only to a change of the active-window property. It
// marks the cache stale and does no lookup, so a burst of changes costs one lookup at the next
// query. The event is passed on for GDK's own handling.
GdkFilterReturn watchRoot(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* state = static_cast<GdkOverlayScreen::State*>(data);
    auto* event = static_cast<XEvent*>(xevent);
    if (event->type == PropertyNotify && event->xproperty.atom == state->activeAtom) state->dirty = true;
    return GDK_FILTER_CONTINUE;
}

void monitorsChanged(GdkDisplay*, GdkMonitor*, gpointer data) { static_cast<GdkOverlayScreen::State*>(data)->dirty = true; }

}  // namespace

// Without a default display nothing is connected and mainScreenFrame() gives no frame. The
// callbacks receive the plain address of the state, so the destructor has to disconnect them
// before it is released.
GdkOverlayScreen::GdkOverlayScreen() : state_(std::make_shared<State>()) {
    state_->display = gdk_display_get_default();
    if (!state_->display) return;
    state_->added = g_signal_connect(state_->display, "monitor-added", G_CALLBACK(monitorsChanged), state_.get());
    state_->removed = g_signal_connect(state_->display, "monitor-removed", G_CALLBACK(monitorsChanged), state_.get());
    if (GDK_IS_X11_DISPLAY(state_->display)) {
        state_->root = gdk_get_default_root_window();
        state_->activeAtom = gdk_x11_get_xatom_by_name_for_display(state_->display, "_NET_ACTIVE_WINDOW");
        // Adds to the mask already selected on the root window; setting the new bit alone would
        // drop the events GDK relies on.
        gdk_window_set_events(state_->root,
                              static_cast<GdkEventMask>(gdk_window_get_events(state_->root) | GDK_PROPERTY_CHANGE_MASK));
        gdk_window_add_filter(state_->root, watchRoot, state_.get());
    }
}

GdkOverlayScreen::~GdkOverlayScreen() {
    if (!state_->display) return;
    g_signal_handler_disconnect(state_->display, state_->added);
    g_signal_handler_disconnect(state_->display, state_->removed);
    if (state_->root) gdk_window_remove_filter(state_->root, watchRoot, state_.get());
}

// Answers from the cache unless an event has marked it stale. An empty result is cached as well,
// so with no monitor the search is not repeated until something changes. For a 2560x1440 monitor
// placed right of a 1920 wide one, the frame is 1920, 0, 2560, 1440.
std::optional<OverlayRect> GdkOverlayScreen::mainScreenFrame() {
    if (!state_->display) return std::nullopt;
    if (!state_->dirty) return state_->frame;
    state_->dirty = false;
    GdkMonitor* monitor = nullptr;
    // The active window belongs to another client and may be gone already.
    const bool x11 = GDK_IS_X11_DISPLAY(state_->display);
    // An X error for a vanished window would end the program without the trap. Push and pop must
    // stay paired under the same condition.
    if (x11) gdk_x11_display_error_trap_push(state_->display);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GdkWindow* active = gdk_screen_get_active_window(gdk_display_get_default_screen(state_->display));
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (active) {
        monitor = gdk_display_get_monitor_at_window(state_->display, active);
        // The screen hands out a reference of its own, which is released here.
        g_object_unref(active);
    }
    // After an error the monitor found may rest on a dead window, so it is dropped and the primary
    // one is tried next.
    if (x11 && gdk_x11_display_error_trap_pop(state_->display) != 0) monitor = nullptr;
    if (!monitor) monitor = gdk_display_get_primary_monitor(state_->display);
    if (!monitor && gdk_display_get_n_monitors(state_->display) > 0) monitor = gdk_display_get_monitor(state_->display, 0);
    if (!monitor) {
        state_->frame.reset();
        return state_->frame;
    }
    GdkRectangle r;
    gdk_monitor_get_geometry(monitor, &r);
    state_->frame = OverlayRect{static_cast<double>(r.x), static_cast<double>(r.y), static_cast<double>(r.width),
                                static_cast<double>(r.height)};
    return state_->frame;
}

OverlayServices gtkOverlayServices() {
    OverlayServices s;
    s.windowFactory = std::make_shared<GtkOverlayWindowFactory>();
    s.screen = std::make_shared<GdkOverlayScreen>();
    s.mainLoop = &GLibMainLoop::shared();
    s.clock = &SystemClock::shared();
    return s;
}

}  // namespace hushwall
