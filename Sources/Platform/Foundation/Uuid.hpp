#pragma once
#include <string>

namespace hushwall {

// A random (version 4) UUID in canonical upper-case text,
// e.g. "3F2504E0-4F89-41D3-9A0C-0305E82C3301".
std::string makeUuidString();

}  // namespace hushwall
