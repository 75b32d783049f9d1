#pragma once
// The page's alert, confirm and text-input requests, answered with modal
// dialogs. GtkPageDialogs shows GTK message dialogs: "OK"; "OK" then
// "Cancel"; and for input a 260 x 24 text field holding the default text.
#include <optional>
#include <string>

typedef struct _GtkWindow GtkWindow;

namespace hushwall {

class PageDialogs {
public:
    virtual ~PageDialogs() = default;
    virtual void alert(GtkWindow* parent, const std::string& message) = 0;
    // True when the first button ("OK") closed the dialog.
    virtual bool confirm(GtkWindow* parent, const std::string& message) = 0;
    // The field's text when "OK" closed the dialog, else none.
    virtual std::optional<std::string> prompt(GtkWindow* parent, const std::string& message,
                                              const std::string& defaultText) = 0;
};

class GtkPageDialogs final : public PageDialogs {
public:
    static constexpr int fieldWidth = 260;
    static constexpr int fieldHeight = 24;
    // The name of the text field of the input dialog (for finding it).
    static constexpr const char* fieldName = "page-prompt-field";
    // Every page dialog's window title.
    static constexpr const char* kTitle = "Hushwall";

    void alert(GtkWindow* parent, const std::string& message) override;
    bool confirm(GtkWindow* parent, const std::string& message) override;
    std::optional<std::string> prompt(GtkWindow* parent, const std::string& message,
                                      const std::string& defaultText) override;
};

}  // namespace hushwall
