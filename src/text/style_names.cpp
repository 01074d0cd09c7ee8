#include "text/style_names.h"

#include <array>

namespace quelby::text {

bool is_builtin_style_name(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kBuiltin = {"smart",     "casual",    "literal",
                                                               "assistant", "technical", "professional"};
  for (auto b : kBuiltin) {
    if (name == b) return true;
  }
  return false;
}

}  // namespace quelby::text
