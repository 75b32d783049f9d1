/*
 * Builds the status window's content from an optional overlay status, compares two such contents
 * and converts them to and from JSON. Nothing here ticks: the remaining seconds are a plain number
 * fixed at construction.
 */
#include "HushwallMacControl/FloatingStatusWindowModel.hpp"

#include "Platform/Foundation/UnicodeText.hpp"

namespace hushwall {

FloatingStatusWindowModel::FloatingStatusWindowModel(bool isVisible, std::string title, std::string message,
                                                     std::optional<double> remainingSeconds)
    : isVisible(isVisible),
      title(std::move(title)),
      message(std::move(message)),
      remainingSeconds(remainingSeconds) {}

FloatingStatusWindowModel::FloatingStatusWindowModel(const std::optional<OverlayStatus>& status, Instant now) {
    if (!status) {
        // The message stays empty and the countdown absent.
        isVisible = false;
        title = "Tolvane Status";
        return;
    }
    isVisible = true;
    title = status->title;
    message = status->message;
    if (status->expiresAt) {
        // An expiry 90 s ahead gives 90; one 5 s past gives -5 and so 0, which still shows as a
        // countdown, unlike an absent one.
        double seconds = *status->expiresAt - now;
        // Past instants, and anything that does not compare as zero or more, count as 0.
        remainingSeconds = seconds >= 0 ? seconds : 0.0;
    }
}

bool operator==(const FloatingStatusWindowModel& a, const FloatingStatusWindowModel& b) {
    return a.isVisible == b.isVisible && text::equal(a.title, b.title) && text::equal(a.message, b.message) &&
           a.remainingSeconds == b.remainingSeconds;
}

json::Json encode(const FloatingStatusWindowModel& model) {
    json::Json object = json::Json::object();
    object["isVisible"] = model.isVisible;
    object["title"] = model.title;
    object["message"] = model.message;
    // Absence is expressed by leaving the key out, not by a null.
    if (model.remainingSeconds) object["remainingSeconds"] = *model.remainingSeconds;
    return object;
}

FloatingStatusWindowModel decodeFloatingStatusWindowModel(const json::Json& value) {
    json::expectObject(value, "FloatingStatusWindowModel");
    // Uses the constructor that takes plain values, so the stored countdown is restored as it was
    // and not measured again.
    return FloatingStatusWindowModel(json::requireBool(value, "isVisible"), json::requireString(value, "title"),
                                     json::requireString(value, "message"),
                                     json::optionalDouble(value, "remainingSeconds"));
}

}  // namespace hushwall
