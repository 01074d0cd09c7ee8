#pragma once
// The mouse-button hook: a system-wide low-level mouse hook that turns a bound
// middle or side button (alone or with keyboard modifiers, "Mouse4",
// "Ctrl+MouseMiddle") going down into a press of its slot and coming up into
// its release. It never swallows a click. While capture mode is armed, the
// next middle or side button press is reported by name instead. The hook
// only decides; a worker calls the handler, so a slow handler can never make
// Windows drop the hook.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/win32_types.h"
#include "input/hotkey_bindings.h"
#include "input/hotkey_handlers.h"
#include "input/push_to_talk_chords.h"

namespace quelby::host::win32 {
class Desktop;
}

namespace quelby::input {

enum class MouseButton : std::uint8_t { MouseMiddle = 0, Mouse4 = 1, Mouse5 = 2 };

// "MouseMiddle", "Mouse4", "Mouse5".
std::string_view mouse_button_name(MouseButton button);
// The virtual key that samples it: VK_MBUTTON, VK_XBUTTON1, VK_XBUTTON2.
constexpr std::uint32_t mouse_button_vk(MouseButton button) { return static_cast<std::uint32_t>(button) + 4; }

struct MouseCombo {
  std::vector<std::uint32_t> modifiers;  // keyboard modifiers, in the order written
  std::string slot;
  MouseButton button = MouseButton::MouseMiddle;
  bool operator==(const MouseCombo&) const = default;
};

std::optional<MouseCombo> mouse_hook_parse_binding(std::string_view binding, std::string_view slot);

// What one hook event leads to, for the worker.
struct MouseReport {
  enum class Kind { Push, Release, Captured } kind;
  std::string text;  // slot name, or the captured button's name
  std::shared_ptr<MouseTriggerHandler> handler;
};

// The hook's state and decisions, without threads or platform calls.
class MouseTriggers {
public:
  MouseTriggers(std::vector<MouseCombo> combos, std::shared_ptr<MouseTriggerHandler> handler);

  // A hold the new combos no longer bind ends (reported to the previous handler).
  std::optional<MouseReport> reconfigure(std::vector<MouseCombo> combos, std::shared_ptr<MouseTriggerHandler> handler);
  void set_capture_armed(bool armed) { capture_armed_ = armed; }
  bool capture_armed() const { return capture_armed_; }
  // One middle or side button event.
  std::optional<MouseReport> on_button(MouseButton button, bool down, MonoTime now, const KeyDownFn& key_down);

  bool held() const { return held_; }

private:
  MouseReport release_hold();

  std::vector<MouseCombo> combos_;
  bool capture_armed_ = false;
  bool held_ = false;
  std::optional<MouseButton> held_button_;
  std::optional<std::string> held_slot_;
  std::optional<MonoTime> held_since_;
  std::shared_ptr<MouseTriggerHandler> handler_;
};

class MouseHook {
public:
  explicit MouseHook(std::shared_ptr<host::win32::Desktop> desktop);
  ~MouseHook();  // shutdown()
  MouseHook(const MouseHook&) = delete;
  MouseHook& operator=(const MouseHook&) = delete;

  void configure(const std::vector<HotkeyBinding>& bindings, std::shared_ptr<MouseTriggerHandler> handler);
  // Arms or disarms capture mode; nothing is stored before the first configure.
  void set_capture_mode(bool active);
  // The WH_MOUSE_LL procedure; always passes the event on.
  host::win32::LRESULT hook_proc(int nCode, host::win32::WPARAM wParam, host::win32::LPARAM lParam);

  bool hook_installed() const;
  bool capture_armed() const;
  void shutdown();

  struct Shared;

private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace quelby::input
