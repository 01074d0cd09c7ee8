#pragma once
// Names of the writing styles the program ships.
#include <string_view>

namespace quelby::text {

// One of "smart", "casual", "literal", "assistant", "technical",
// "professional", byte for byte.
bool is_builtin_style_name(std::string_view name);

}  // namespace quelby::text
