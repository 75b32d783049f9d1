#pragma once
// Modal alerts as a port: GtkAlertPresenter shows a GTK dialog; tests answer
// with scripted results.
#include <string>
#include <vector>

namespace hushwall {

struct ModalAlert {
    std::string messageText;
    std::string informativeText;
    // In the order they were added; the first is the default.
    std::vector<std::string> buttons;
};

class AlertPresenter {
public:
    // What ended the alert when no button did (closed by the window manager).
    static constexpr int noButton = -1;

    virtual ~AlertPresenter() = default;
    // Runs the alert until it is answered; the index of the button that
    // ended it, or noButton.
    virtual int runModal(const ModalAlert& alert) = 0;
};

}  // namespace hushwall
