#pragma once
// The canonical form of a hotkey text, used to compare two combinations.
#include <string>
#include <string_view>

namespace quelby::settings {

// Split at "+", parts trimmed and lower-cased, empty parts dropped; modifier
// names unified (control->ctrl, option->alt, meta/cmd/command->super), the
// modifiers sorted and deduplicated, then "+" and the keys in their order.
// "" when no part remains.
std::string parse_hotkey_combo(std::string_view text);

}  // namespace quelby::settings
