/*
 * Receives the reports of the keyboard and mouse trigger back ends and sorts them by hotkey mode.
 * In hold mode a press goes to on_hotkey_press and its release to on_hotkey_release; in tap mode a
 * press goes to dispatch_hotkey_action and the release is not used. All three offer the event to
 * the onboarding rehearsal first and otherwise write a debug line. Mode and bindings are read from
 * SettingsState on every event, so a changed setting takes effect at the next one.
 */
#include "dictation/hotkey_actions.h"

#include <nlohmann/json.hpp>

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "dictation/dictation_state.h"
#include "host/win32.h"
#include "input/binding_parse.h"
#include "input/hotkey_backend.h"
#include "input/hotkey_bindings.h"
#include "input/input_marker.h"
#include "input/input_state.h"
#include "settings/settings_state.h"

namespace quelby::dictation {

namespace w = host::win32;

namespace {
constexpr std::string_view kTarget = "quelby::dictation";
// An unassigned virtual key: tapping it after an Alt or Win chord keeps the
// lone modifier release from opening a menu.
constexpr std::uint16_t kVkUnassigned = 0xE8;

struct SlotSettings {
  std::string binding;
  bool hold = false;
};

// Binding and mode are copied under one lock, so they belong to the same state of the settings,
// and the caller works on the copy without holding the mutex.
std::optional<SlotSettings> slot_settings(const host::AppHandle& app, input::HotkeySlot slot) {
  auto settings = app.state<settings::SettingsState>();
  if (!settings) return std::nullopt;
  std::lock_guard lock(settings->mutex);
  return SlotSettings{input::slot_binding(settings->value, slot), settings->value.hotkey_mode == "hold"};
}

// Without settings the answer is false, which callers treat as tap mode.
bool hold_mode(const host::AppHandle& app) {
  auto settings = app.state<settings::SettingsState>();
  if (!settings) return false;
  std::lock_guard lock(settings->mutex);
  return settings->value.hotkey_mode == "hold";
}

// While onboarding rehearses the hotkeys, a press or release only says so.
bool rehearsal_consumes(const host::AppHandle& app, std::string_view slot, bool pressed) {
  auto dictation = app.state<DictationState>();
  if (!dictation || !dictation->hotkey_rehearsal.load()) return false;
  // For a press of the command slot the payload is {"slot":"command","pressed":true}; ordered_json
  // keeps that key order.
  nlohmann::ordered_json payload = {{"slot", std::string(slot)}, {"pressed", pressed}};
  (void)app.emit("hotkey-rehearsal", payload.dump());
  return true;
}

// Sends a key-down and a key-up in a single SendInput call, so no other input gets between them.
// Both carry the input marker in dwExtraInfo, which tells them apart from real key presses.
void tap_unassigned_key(const host::AppHandle& app) {
  auto input = app.state<input::InputState>();
  if (!input || !input->desktop) return;
  std::array<w::INPUT, 2> events{};
  for (std::size_t i = 0; i < events.size(); ++i) {
    events[i].type = w::INPUT_KEYBOARD;
    events[i].ki.wVk = kVkUnassigned;
    events[i].ki.dwFlags = i == 0 ? 0 : w::KEYEVENTF_KEYUP;
    events[i].ki.dwExtraInfo = input::kInputMarker;
  }
  input->desktop->SendInput(static_cast<std::uint32_t>(events.size()), events.data(), static_cast<int>(sizeof(w::INPUT)));
}

void emit_mouse_captured(const host::AppHandle& app, std::string_view button) {
  nlohmann::ordered_json payload = {{"token", std::string(button)}};
  // A failed emit is only logged; the hook's callback has nobody to return an error to.
  if (auto r = app.emit("hotkey-mouse-captured", payload.dump()); !r) {
    core::log::warn(kTarget, "[Quelby] failed to emit hotkey-mouse-captured: {}", r.error().message);
  }
}
}  // namespace

std::string hotkey_unavailable_message(std::uint8_t slot) {
  // The order must follow the slot indices 0 to 4. An index past the end falls back to the
  // dictation label rather than reading out of bounds.
  static constexpr std::array<std::string_view, input::kHotkeySlotCount> kLabels = {
      "dictation", "command", "AI-instruction", "agent", "meeting"};
  const std::string_view label = slot < kLabels.size() ? kLabels[slot] : kLabels[0];
  return fmt::format(
      "Your {} shortcut couldn't be registered — another app may already be using it. Open Settings and choose a "
      "different shortcut.",
      label);
}

void on_hotkey_press(const host::AppHandle& app, std::string_view slot) {
  if (rehearsal_consumes(app, slot, true)) return;
  core::log::debug(kTarget, "[hotkeys] press of {}: no capture pipeline on this build", slot);
}

void on_hotkey_release(const host::AppHandle& app, std::string_view slot) {
  if (rehearsal_consumes(app, slot, false)) return;
  core::log::debug(kTarget, "[hotkeys] release of {}: no capture pipeline on this build", slot);
}

void HotkeyActionHandler::on_push(std::string_view slot) { on_hotkey_press(app_, slot); }
void HotkeyActionHandler::on_release(std::string_view slot) { on_hotkey_release(app_, slot); }

// Resolves the index, taps the unassigned key if the chord needs it, then splits by mode. A
// tap-mode press is a toggle and ends there; a hold-mode press also needs something to report its
// release.
void HotkeyActionHandler::on_hotkey(std::uint8_t index) {
  const auto slot = input::slot_from_index(index);
  if (!slot) return;
  const auto s = slot_settings(app_, *slot);
  if (!s) return;
  // If lower-casing fails, the binding is searched as it was written.
  auto lower = core::text::to_lower(s->binding);
  const std::string& l = lower ? *lower : s->binding;
  if (l.find("alt") != std::string::npos || l.find("win") != std::string::npos ||
      l.find("super") != std::string::npos) {
    tap_unassigned_key(app_);
  }
  const std::string name(input::slot_name(*slot));
  if (!s->hold) {
    dispatch_hotkey_action(app_, index);
    return;
  }
  // The meeting slot gets its press but no release watcher.
  if (*slot == input::HotkeySlot::Meeting) {
    on_hotkey_press(app_, name);
    return;
  }
  // Hold mode needs a key whose release can be watched. Without one the press is dropped, because
  // no release would ever follow it.
  const auto combo = input::push_to_talk_parse_binding(s->binding, name);
  if (!combo) {
    core::log::warn(kTarget, "[Quelby] hold-mode hotkey for {} does not parse: {}", name, s->binding);
    return;
  }
  auto input = app_.state<input::InputState>();
  // The held key is stored before the press is handled and before the watcher starts, so both
  // already find it. shared_from_this below requires that a shared_ptr owns this handler.
  if (input && input->held_trigger_vk) input->held_trigger_vk->exchange(combo->vk);
  on_hotkey_press(app_, name);
  // RegisterHotKey reports no key-up: a watcher reports the release.
  if (input && input->hotkey_backend) input->hotkey_backend->start_release_watcher(combo->vk, name, shared_from_this());
}

void HotkeyActionHandler::on_hold_release(std::uint8_t index) {
  const auto slot = input::slot_from_index(index);
  if (!slot) return;
  core::log::info(kTarget, "[Quelby] Hold release: stopping {}", input::slot_name(*slot));
  on_hotkey_release(app_, input::slot_name(*slot));
}

void HotkeyActionHandler::on_mouse_button_captured(std::string_view button) { emit_mouse_captured(app_, button); }

// A chord that RegisterHotKey refuses can still work in hold mode by polling its keys. That is
// tried only without the legacy hook and if the binding parses. The message to the user goes out
// either way, also in tap mode.
void HotkeyActionHandler::on_register_failed(std::uint8_t index) {
  const auto slot = input::slot_from_index(index);
  if (!slot) return;
  const auto s = slot_settings(app_, *slot);
  if (s && s->hold && !input::legacy_hold_hook_enabled()) {
    auto input = app_.state<input::InputState>();
    if (auto combo = input::push_to_talk_parse_binding(s->binding, input::slot_name(*slot));
        combo && input && input->hotkey_backend) {
      input->hotkey_backend->key_poller_add_binding(std::move(*combo));
      core::log::info(kTarget, "[Quelby] RegisterHotKey failed for {}; falling back to the key poller",
                      input::slot_name(*slot));
    }
  }
  const nlohmann::json message = hotkey_unavailable_message(index);
  if (auto r = app_.emit("hotkey-unavailable", message.dump()); !r) {
    core::log::warn(kTarget, "[Quelby] failed to emit hotkey registration failure: {}", r.error().message);
  }
}

// False only when the legacy hook is enabled and hold mode is on; tap mode registers its hotkeys
// even with the legacy hook enabled.
bool HotkeyActionHandler::should_register_keyboard_hotkeys() {
  return !(input::legacy_hold_hook_enabled() && hold_mode(app_));
}

// Tap mode needs a known slot name to get an index and ignores others, while hold mode passes the
// name on unchecked.
void MouseTriggerActions::on_push(std::string_view slot) {
  if (hold_mode(app_)) {
    on_hotkey_press(app_, slot);
    return;
  }
  if (const auto s = input::slot_from_name(slot)) dispatch_hotkey_action(app_, static_cast<std::uint8_t>(*s));
}

// In tap mode the press has already done the toggle, so the release must not act again.
void MouseTriggerActions::on_release(std::string_view slot) {
  if (hold_mode(app_)) on_hotkey_release(app_, slot);
}

void MouseTriggerActions::on_mouse_button_captured(std::string_view button) { emit_mouse_captured(app_, button); }

void dispatch_hotkey_action(const host::AppHandle& app, std::uint8_t slot) {
  const auto s = input::slot_from_index(slot);
  if (!s) return;
  if (rehearsal_consumes(app, input::slot_name(*s), true)) return;
  core::log::debug(kTarget, "[hotkeys] toggle of {}: no capture pipeline on this build", input::slot_name(*s));
}

void hotkey_registration_check(const host::AppHandle&, std::stop_token) {
  core::log::debug(kTarget, "[hotkeys] registration check: no second instance check on this build");
}

}  // namespace quelby::dictation
