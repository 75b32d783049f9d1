#pragma once
#include <functional>
#include <string>

namespace hushwall {

// Control id, event name ("click", "change", "submit"), value, and a fourth
// text that every control passes empty.
using PanelControlEventHandler = std::function<void(const std::string& controlID, const std::string& eventName,
                                                    const std::string& value, const std::string& extra)>;

}  // namespace hushwall
