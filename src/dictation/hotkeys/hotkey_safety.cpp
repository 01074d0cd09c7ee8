#include "dictation/hotkeys/hotkey_safety.h"

#include <algorithm>
#include <array>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "core/log.h"
#include "core/text.h"
#include "dictation/dictation_state.h"

namespace quelby::dictation {
namespace {

constexpr std::string_view kTryRightCtrl = "Try Right Ctrl, or add a modifier like Ctrl or Alt.";
constexpr std::string_view kTypesChar = "This key types a character, so using it alone would block normal typing.";
constexpr std::string_view kBrowserReason =
    "This shortcut is commonly reserved by Chrome and Firefox, so it may not work while a browser is focused. "
    "Consider a different combination.";

bool one_of(std::string_view s, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

bool is_modifier(std::string_view p) {
  return one_of(p, {"alt", "cmd", "win", "ctrl", "meta", "shift", "super", "option", "control", "command"});
}

std::vector<std::string> pieces_of(std::string_view hotkey) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= hotkey.size()) {
    const auto plus = hotkey.find('+', start);
    const auto end = plus == std::string_view::npos ? hotkey.size() : plus;
    const auto piece = core::text::trim(hotkey.substr(start, end - start));
    if (!piece.empty()) out.push_back(core::text::to_lower_or_same(piece));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return out;
}

HotkeySafety ok() { return {"ok", std::nullopt, std::nullopt}; }
HotkeySafety verdict(std::string_view level, std::string_view reason, std::string_view suggestion = kTryRightCtrl) {
  return {std::string(level), std::string(reason), std::string(suggestion)};
}

// F<n> with n in [lo, hi].
bool function_key(std::string_view k, int lo, int hi) {
  if (k.size() < 2 || k.size() > 3 || k[0] != 'f') return false;
  int n = 0;
  for (const char c : k.substr(1)) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (k[1] == '0') return false;
  return n >= lo && n <= hi;
}

HotkeySafety single_key(std::string_view k, std::string_view layout) {
  if (one_of(k, {"mouse1", "mouse2", "mouseleft", "mouseright", "leftclick", "rightclick"})) {
    return verdict("block", "Left and right mouse buttons can't be used — they'd break normal clicking.",
                   "Pick an extra mouse button (middle, or a thumb button like Mouse 4 / Mouse 5).");
  }
  if (one_of(k, {"mouse3", "mousemiddle", "middleclick"})) {
    return verdict("warn",
                   "The middle mouse button is used for autoscroll (and paste on Linux), so binding it can interfere.",
                   "A thumb button like Mouse 4 or Mouse 5 is usually a safer trigger.");
  }
  if (one_of(k, {"mouse4", "mouse5"})) return ok();
  if (one_of(k, {"mouse6", "mouse7", "mouse8", "mouse9"})) {
    return verdict("warn",
                   "On Windows, only the middle and the first two thumb buttons (Mouse 4 / Mouse 5) can be detected — "
                   "this button may not work.",
                   "Use Mouse 4 or Mouse 5 for a reliable mouse trigger on Windows.");
  }
  if (core::text::char_count_lossy(k) == 1) return verdict("block", kTypesChar);
  if (one_of(k, {"tab", "space", "enter", "return", "delete", "backspace"})) return verdict("block", kTypesChar);
  if (one_of(k, {"win", "cmd", "meta", "super", "command"})) {
    return verdict("block", "This is the OS menu key (Start / Command), reserved by the system.");
  }
  if (function_key(k, 1, 12)) {
    return verdict("warn", "Function keys F1–F12 are often reserved by the system or the focused app.");
  }
  if (function_key(k, 13, 24)) return ok();
  if (one_of(k, {"fn", "globe"})) {
    return verdict("warn", "The Fn key usually can't be captured as a global shortcut on this OS.");
  }
  if (one_of(k, {"capslock", "caps lock"})) {
    return verdict("warn", "Caps Lock is an OS toggle and may not work reliably as a trigger.");
  }
  if (one_of(k, {"rshift", "rightshift", "right shift"})) {
    return verdict("warn", "Shift alone is used while typing, so it may be unreliable as a trigger.");
  }
  if (one_of(k, {"rctrl", "rightctrl", "right ctrl"})) return ok();
  if (one_of(k, {"ralt", "altgr", "rightalt", "right alt"})) {
    if (keyboard_layout_has_altgr(layout)) {
      return verdict("block",
                     "On your keyboard layout the right Alt key is AltGr — it types characters like @ { } [ ] \\, so "
                     "using it alone would block typing.");
    }
    return verdict("warn", "Right Alt may be needed to type some characters depending on your layout.");
  }
  return verdict("warn", "A single key with no modifier can be triggered by accident or reserved by an app.");
}

}  // namespace

bool keyboard_layout_has_altgr(std::string_view layout) {
  static constexpr std::array<std::string_view, 25> kCodes = {
      "de", "at", "ch", "fr", "be", "es", "it", "pt", "nl", "pl", "cz", "sk", "hu",
      "ro", "hr", "si", "dk", "se", "no", "fi", "is", "tr", "br", "qwertz", "azerty"};
  const std::string lower = core::text::to_lower_or_same(layout);
  auto known = [&](std::string_view s) { return std::find(kCodes.begin(), kCodes.end(), s) != kCodes.end(); };
  if (known(lower)) return true;
  const auto cut = lower.find_first_of("_-");
  return cut != std::string::npos && known(std::string_view(lower).substr(0, cut));
}

std::string canonical_hotkey_combo(std::string_view hotkey) {
  std::vector<std::string> mods;
  std::vector<std::string> others;
  for (auto& p : pieces_of(hotkey)) {
    if (p == "ctrl" || p == "control") {
      mods.emplace_back("ctrl");
    } else if (p == "shift") {
      mods.emplace_back("shift");
    } else if (p == "alt" || p == "option") {
      mods.emplace_back("alt");
    } else if (p == "meta" || p == "super" || p == "cmd" || p == "command") {
      mods.emplace_back("super");
    } else {
      others.push_back(std::move(p));
    }
  }
  std::sort(mods.begin(), mods.end());
  mods.erase(std::unique(mods.begin(), mods.end()), mods.end());
  std::string out;
  for (const auto& m : mods) {
    if (!out.empty()) out += '+';
    out += m;
  }
  for (const auto& o : others) {
    if (!out.empty()) out += '+';
    out += o;
  }
  return out;
}

std::optional<std::string> check_hotkey_browser_conflict(std::string_view hotkey) {
  const std::string combo = canonical_hotkey_combo(hotkey);
  constexpr std::string_view kPrefix = "ctrl+shift+";
  constexpr std::string_view kLetters = "abcdeghijkmnopqrstvwz";
  if (combo.size() == kPrefix.size() + 1 && combo.starts_with(kPrefix) &&
      kLetters.find(combo.back()) != std::string_view::npos) {
    return std::string(kBrowserReason);
  }
  return std::nullopt;
}

HotkeySafety check_hotkey_safety(std::string_view hotkey, std::string_view keyboard_layout) {
  const auto pieces = pieces_of(hotkey);
  if (pieces.empty()) return ok();
  std::size_t modifiers = 0;
  std::string last_modifier;
  std::vector<std::string> others;
  for (const auto& p : pieces) {
    if (is_modifier(p)) {
      ++modifiers;
      last_modifier = p;
    } else {
      others.push_back(p);
    }
  }
  if (modifiers == 1 && others.empty()) return single_key(last_modifier, keyboard_layout);
  if (modifiers == 0 && others.size() == 1) return single_key(others.front(), keyboard_layout);
  if (modifiers >= 2 && others.empty()) {
    return verdict("warn", "This is only modifier keys — add a main key (or use a single safe key).");
  }
  if (check_hotkey_browser_conflict(hotkey)) {
    return verdict("warn", kBrowserReason, "This still works outside browsers. Pick a different combo to avoid the conflict.");
  }
  return ok();
}

void register_hotkey_safety_commands(commands::ArmRegistry& registry) {
  (void)registry.add(
      "check_hotkey_safety",
      [](commands::CommandCall call) {
        auto hotkey = call.arg<std::string>("hotkey");
        if (!hotkey) return call.reject(hotkey.error());
        auto layout = call.opt_arg<std::string>("keyboardLayout");
        if (!layout) return call.reject(layout.error());
        const HotkeySafety v = check_hotkey_safety(*hotkey, layout->value_or(""));
        nlohmann::ordered_json out;
        out["level"] = v.level;
        out["reason"] = v.reason ? nlohmann::ordered_json(*v.reason) : nlohmann::ordered_json(nullptr);
        out["suggestion"] = v.suggestion ? nlohmann::ordered_json(*v.suggestion) : nlohmann::ordered_json(nullptr);
        call.resolve_json(out.dump());
      },
      commands::ArmCost::Quick);
  (void)registry.add(
      "check_hotkey_browser_conflict",
      [](commands::CommandCall call) {
        auto hotkey = call.arg<std::string>("hotkey");
        if (!hotkey) return call.reject(hotkey.error());
        const auto reason = check_hotkey_browser_conflict(*hotkey);
        call.resolve_json(reason ? nlohmann::json(*reason).dump() : "null");
      },
      commands::ArmCost::Quick);
  (void)registry.add(
      "set_hotkey_rehearsal",
      [](commands::CommandCall call) {
        auto enabled = call.arg<bool>("enabled");
        if (!enabled) return call.reject(enabled.error());
        auto state = call.state<DictationState>();
        if (!state) return call.reject(state.error());
        (*state)->hotkey_rehearsal.store(*enabled);
        core::log::info("quelby_lib::dictation::hotkeys", "[Quelby] hotkey rehearsal mode enabled={}", *enabled);
        call.resolve_null();
      },
      commands::ArmCost::Quick);
}

}  // namespace quelby::dictation
