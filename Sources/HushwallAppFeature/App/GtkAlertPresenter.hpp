#pragma once
// Alerts as GTK message dialogs: modal, over the given parent window when
// there is one, buttons in the order given (the first is the default).
// gtk_dialog_run keeps the main loop's timers running while it waits.
#include <functional>

#include "HushwallAppFeature/App/AlertPresenter.hpp"

typedef struct _GtkWindow GtkWindow;

namespace hushwall {

class GtkAlertPresenter final : public AlertPresenter {
public:
    // `parent` is asked for the window to stand over at each alert; it may
    // be empty or answer null.
    explicit GtkAlertPresenter(std::function<GtkWindow*()> parent = {});
    int runModal(const ModalAlert& alert) override;

private:
    std::function<GtkWindow*()> parent_;
};

}  // namespace hushwall
