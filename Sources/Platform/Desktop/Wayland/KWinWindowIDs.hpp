#pragma once
// Our numbers for the windows KWin's window script reports, and the parser
// of its reports (KWinWindowSource.hpp tells the script's part).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Desktop/WindowSource.hpp"

namespace hushwall {

// Our numbers for KWin's window ids (its internalId strings).
class KWinWindowIDs {
public:
    uint64_t idFor(const std::string& kwinID);
    std::optional<std::string> kwinID(uint64_t id) const;
    // Forgets every window not in `kwinIDs`.
    void retainOnly(const std::vector<std::string>& kwinIDs);

private:
    std::map<std::string, uint64_t> byKWin_;
    std::map<uint64_t, std::string> byOurs_;
    uint64_t next_ = 1;
};

// The list a report of the script describes; none when the text is not a
// report.
std::optional<WindowState> parseKWinReport(const std::string& text, KWinWindowIDs& ids);

}  // namespace hushwall
