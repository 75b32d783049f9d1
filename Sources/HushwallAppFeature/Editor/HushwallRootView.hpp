#pragma once
// The native editor's window content, in GTK 3: the group list on the left
// and, on the right, the selected group's editor form with the status,
// decision and log cards below it (or an empty state).
//
// The views read everything from the model and change it only through the
// model's operations. After a change the widgets are brought in line from
// the main loop, in place: a widget whose value already matches is left
// alone, so the field being typed into keeps its caret. Nothing in the
// application's start-up builds this view.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "HushwallAppFeature/Editor/HushwallAppModel.hpp"

namespace hushwall {

class HushwallRootView {
public:
    static constexpr int minimumWidth = 980;
    static constexpr int minimumHeight = 640;
    static constexpr const char* sidebarTitle = "Block Groups";

    using ModelRecipe = std::function<std::shared_ptr<HushwallAppModel>()>;

    // A model over the state file at TolvaneStateStore::defaultFileURL(),
    // made (and the file read) when the widget is first asked for.
    HushwallRootView();
    explicit HushwallRootView(std::shared_ptr<HushwallAppModel> model);
    // The recipe runs once, when the widget is first asked for.
    explicit HushwallRootView(ModelRecipe recipe);
    // Destroys the widgets (they leave their window).
    ~HushwallRootView();
    HushwallRootView(const HushwallRootView&) = delete;
    HushwallRootView& operator=(const HushwallRootView&) = delete;

    // The content widget, at least minimumWidth x minimumHeight; built on
    // the first call.
    GtkWidget* widget();
    // The model; null until widget() has run.
    HushwallAppModel* model() const;

    // The detail column's title: the selected group's name, or "Mac Orbel".
    std::string title() const;
    // Called with the title whenever it changes, and once when set.
    void onTitleChanged(std::function<void(const std::string&)> handler);

    // Brings the widgets in line with the model at once (this otherwise
    // happens on the main loop after each change).
    void refreshNow();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace hushwall
