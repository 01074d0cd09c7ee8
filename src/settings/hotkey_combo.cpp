/*
 * Turns a typed hotkey into one canonical text, so that two spellings compare equal as strings.
 * Each part goes either to the modifiers, which are sorted and made unique, or to the keys, which
 * keep their order and repeats.
 */
#include "settings/hotkey_combo.h"

#include <algorithm>
#include <vector>

#include "core/text.h"

namespace quelby::settings {
namespace {

std::string lower(std::string_view s) {
  auto l = core::text::to_lower(s);
  return l ? std::move(*l) : core::text::ascii_lower(s);
}

// An empty result means the part is a key. The views point at string literals, so they outlive
// `part`.
std::string_view modifier_name(std::string_view part) {
  if (part == "ctrl" || part == "control") return "ctrl";
  if (part == "shift") return "shift";
  if (part == "alt" || part == "option") return "alt";
  if (part == "meta" || part == "super" || part == "cmd" || part == "command") return "super";
  return {};
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '+';
    out += p;
  }
  return out;
}

}  // namespace

std::string parse_hotkey_combo(std::string_view text) {
  std::vector<std::string> modifiers;
  std::vector<std::string> keys;
  std::size_t start = 0;
  // `<=` allows one last pass on an empty tail after a closing "+". " Shift + Control+K" gives the
  // modifiers shift and ctrl and the key k, hence "ctrl+shift+k".
  while (start <= text.size()) {
    const std::size_t plus = text.find('+', start);
    const std::size_t end = plus == std::string_view::npos ? text.size() : plus;
    const std::string part = lower(core::text::trim(text.substr(start, end - start)));
    if (!part.empty()) {
      if (auto m = modifier_name(part); !m.empty()) {
        modifiers.emplace_back(m);
      } else {
        keys.push_back(part);
      }
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  std::sort(modifiers.begin(), modifiers.end());
  modifiers.erase(std::unique(modifiers.begin(), modifiers.end()), modifiers.end());
  const std::string m = join(modifiers);
  const std::string k = join(keys);
  if (m.empty()) return k;
  if (k.empty()) return m;
  return m + "+" + k;
}

}  // namespace quelby::settings
