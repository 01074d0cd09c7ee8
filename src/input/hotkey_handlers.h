#pragma once
// What the trigger back ends report to. The input subsystem only calls these;
// the dictation pipeline implements them, so input never depends on it.
#include <cstdint>
#include <string_view>

namespace quelby::input {

// Presses and releases from the push-to-talk hook and the key poller, by
// slot name ("dictation", "command", "ai_instruction", "agent", "meeting").
class PttHandler {
public:
  virtual ~PttHandler() = default;
  virtual void on_push(std::string_view slot) = 0;
  virtual void on_release(std::string_view slot) = 0;
};

// The registered-hotkey thread's reports, by slot index.
class HotkeyHandler {
public:
  virtual ~HotkeyHandler() = default;
  virtual void on_hotkey(std::uint8_t slot) = 0;
  virtual void on_hold_release(std::uint8_t slot) = 0;
  virtual void on_mouse_button_captured(std::string_view button) = 0;
  virtual void on_register_failed(std::uint8_t slot) = 0;
  virtual bool should_register_keyboard_hotkeys() = 0;
};

// The mouse-button hook's reports.
class MouseTriggerHandler {
public:
  virtual ~MouseTriggerHandler() = default;
  virtual void on_push(std::string_view slot) = 0;
  virtual void on_release(std::string_view slot) = 0;
  virtual void on_mouse_button_captured(std::string_view button) = 0;
};

}  // namespace quelby::input
