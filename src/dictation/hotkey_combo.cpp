/*
 * Normalises hotkey texts so that two spellings of one combination compare equal, lists the
 * bindings of the enabled slots, and decides once per process whether the legacy keyboard hook is
 * used.
 */
#include "dictation/hotkey_combo.h"

#include <algorithm>
#include <cstdlib>

#include "core/log.h"
#include "core/text.h"

namespace quelby::dictation {
namespace {

constexpr std::string_view kTarget = "quelby_lib::dictation::hotkeys";

// Falls back to ASCII lower-casing when the full conversion fails, so there is always a result.
std::string lower(std::string_view s) {
  auto l = core::text::to_lower(s);
  return l ? std::move(*l) : core::text::ascii_lower(s);
}

// Expects a part that is already trimmed and lower-cased. An empty result means "not a modifier";
// the others are views of literals and stay valid.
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

// " Shift + Control+K" gives the modifiers "shift" and "ctrl" and the key "k", and the result is
// "ctrl+shift+k".
std::string parse_hotkey_combo(std::string_view text) {
  std::vector<std::string> modifiers;
  std::vector<std::string> keys;
  std::size_t start = 0;
  // The bound includes the size itself, so a text ending in "+" still yields its last, empty part,
  // which is then dropped.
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
  // unique removes only neighbours, so the sort must come first: "control+ctrl+a" ends as
  // "ctrl+a". Keys are neither sorted nor deduplicated.
  std::sort(modifiers.begin(), modifiers.end());
  modifiers.erase(std::unique(modifiers.begin(), modifiers.end()), modifiers.end());
  const std::string m = join(modifiers);
  const std::string k = join(keys);
  if (m.empty()) return k;
  if (k.empty()) return m;
  return m + "+" + k;
}

std::vector<HotkeyBinding> hotkey_bindings_from_settings(const settings::AppSettings& s) {
  std::vector<HotkeyBinding> out;
  // The dictation binding has no switch and is always present. Texts are copied as set, not
  // brought into canonical form.
  out.push_back({s.hotkey, HotkeySlot::Dictation});
  if (s.command_hotkey_enabled) out.push_back({s.command_hotkey, HotkeySlot::Command});
  if (s.ai_instruction_hotkey_enabled) out.push_back({s.ai_instruction_hotkey, HotkeySlot::AiInstruction});
  if (s.agent_hotkey_enabled) out.push_back({s.agent_hotkey, HotkeySlot::Agent});
  if (s.meeting_hotkey_enabled) out.push_back({s.meeting_hotkey, HotkeySlot::Meeting});
  return out;
}

bool legacy_hold_hook_enabled() {
  // The environment is read once: the choice must not flip while hooks run.
  static const bool enabled = [] {
    // Only the presence of the variable counts, so a value of 0 turns the hook on too.
    const bool on = std::getenv("QUELBY_LEGACY_HOLD_HOOK") != nullptr;
    if (on) core::log::warn(kTarget, "[Quelby] QUELBY_LEGACY_HOLD_HOOK set — hold mode uses the legacy keyboard hook");
    return on;
  }();
  return enabled;
}

}  // namespace quelby::dictation
