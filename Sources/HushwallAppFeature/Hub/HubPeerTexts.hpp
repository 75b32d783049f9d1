#pragma once
// Texts peers give that are shown to the user: a program name must read as
// it is shown, so one with a character that is not drawn as itself is not
// taken.
#include <string_view>

namespace hushwall::hub {

// False for text that is not UTF-8, or holds a control character, a line
// or paragraph separator, or a character drawn as nothing (direction
// controls such as U+202E, zero-width and other default-ignorable ones).
bool isShownAsRead(std::string_view text);

}  // namespace hushwall::hub
