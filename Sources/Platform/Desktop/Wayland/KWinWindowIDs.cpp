/*
 * Reads the JSON reports of the KWin script into a WindowState and gives KWin's string ids stable
 * numbers. parseKWinReport() takes a number from idFor() for each window it accepts, then has
 * retainOnly() forget the windows that are no longer listed. kwinID() leads back from a number to
 * KWin's id. The two maps mirror each other and must change together.
 */
#include "Platform/Desktop/Wayland/KWinWindowIDs.hpp"

#include <climits>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>

namespace hushwall {

namespace {

// Missing or not a string gives an empty text, so one odd field does not spoil the report.
std::string stringField(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

bool boolField(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

pid_t pidField(const nlohmann::json& object) {
    auto it = object.find("pid");
    if (it == object.end() || !it->is_number()) return 0;
    const double value = it->get<double>();
    // The range is tested first so that the cast cannot overflow. 1234.0 passes; 0, 1234.5 and
    // values beyond INT_MAX give 0.
    if (value < 1 || value > INT_MAX || value != static_cast<double>(static_cast<long long>(value))) return 0;
    return static_cast<pid_t>(value);
}

}  // namespace

uint64_t KWinWindowIDs::idFor(const std::string& kwinID) {
    auto it = byKWin_.find(kwinID);
    if (it != byKWin_.end()) return it->second;
    // Numbers start at 1 and are not used again, so an action for a closed window cannot reach a
    // newer one.
    const uint64_t id = next_++;
    byKWin_.emplace(kwinID, id);
    byOurs_.emplace(id, kwinID);
    return id;
}

std::optional<std::string> KWinWindowIDs::kwinID(uint64_t id) const {
    auto it = byOurs_.find(id);
    if (it == byOurs_.end()) return std::nullopt;
    return it->second;
}

void KWinWindowIDs::retainOnly(const std::vector<std::string>& kwinIDs) {
    std::set<std::string> keep(kwinIDs.begin(), kwinIDs.end());
    for (auto it = byKWin_.begin(); it != byKWin_.end();) {
        if (keep.count(it->first)) {
            ++it;
            continue;
        }
        byOurs_.erase(it->second);
        it = byKWin_.erase(it);
    }
}

std::optional<WindowState> parseKWinReport(const std::string& text, KWinWindowIDs& ids) {
    nlohmann::json report = nlohmann::json::parse(text, nullptr, false);
    if (!report.is_object()) return std::nullopt;
    auto windows = report.find("windows");
    if (windows == report.end() || !windows->is_array()) return std::nullopt;
    const std::string active = stringField(report, "active");

    WindowState state;
    state.windowManagerName = "KWin";
    std::vector<std::string> seen;
    for (const auto& w : *windows) {
        if (!w.is_object()) continue;
        const std::string kwinID = stringField(w, "id");
        if (kwinID.empty()) continue;
        seen.push_back(kwinID);
        WindowRecord record;
        record.windowID = ids.idFor(kwinID);
        record.pid = pidField(w);
        record.title = stringField(w, "caption");
        record.resClass = stringField(w, "resourceClass");
        record.resName = stringField(w, "resourceName");
        std::string desktopFile = stringField(w, "desktopFileName");
        constexpr std::string_view suffix = ".desktop";
        // "org.kde.dolphin.desktop" becomes "org.kde.dolphin"; a bare ".desktop" is kept.
        if (desktopFile.size() > suffix.size() && desktopFile.ends_with(suffix)) {
            desktopFile.resize(desktopFile.size() - suffix.size());
        }
        if (!desktopFile.empty()) record.gtkApplicationID = desktopFile;
        record.isMinimized = boolField(w, "minimized");
        record.isShell = boolField(w, "shell");
        // Dialogs count as normal windows, but a shell window does not, whatever else it claims.
        record.isNormal = !record.isShell && (boolField(w, "normal") || boolField(w, "dialog"));
        record.role = stringField(w, "role");
        record.isActive = !active.empty() && kwinID == active;
        if (record.isActive) state.activeWindowID = record.windowID;
        state.windows.push_back(std::move(record));
    }
    // Runs after a readable report only; text that fails to parse returns earlier and leaves the
    // numbers alone.
    ids.retainOnly(seen);
    return state;
}

}  // namespace hushwall
