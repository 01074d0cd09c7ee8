#pragma once
// The dictation pipeline's side of the trigger back ends: what a press or
// release of a bound combination does, the registered-hotkey path of hold
// mode (its release watcher, the key-poller fallback of a refused chord), the
// mouse-button handler, and the check that the hotkeys could be registered.
// Until the capture pipeline exists, a press or release that would start or
// stop a capture is only logged.
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string_view>

#include "host/shell.h"
#include "input/hotkey_handlers.h"

namespace quelby::dictation {

// "Your {} shortcut couldn't be registered — ..." for a slot index 0 to 4.
std::string hotkey_unavailable_message(std::uint8_t slot);

// The keyboard back ends' handler (registered hotkeys, key poller,
// push-to-talk hook); one per back end, each with its own handle clone.
class HotkeyActionHandler final : public input::HotkeyHandler,
                                  public input::PttHandler,
                                  public std::enable_shared_from_this<HotkeyActionHandler> {
public:
  explicit HotkeyActionHandler(host::AppHandle app) : app_(std::move(app)) {}

  // PttHandler: a press or release of a slot, by name.
  void on_push(std::string_view slot) override;
  void on_release(std::string_view slot) override;

  // HotkeyHandler: the registered-hotkey thread's reports, by slot index.
  void on_hotkey(std::uint8_t slot) override;
  void on_hold_release(std::uint8_t slot) override;
  void on_mouse_button_captured(std::string_view button) override;
  void on_register_failed(std::uint8_t slot) override;
  bool should_register_keyboard_hotkeys() override;

  const host::AppHandle& app() const { return app_; }

private:
  host::AppHandle app_;
};

// The mouse-button hook's handler: a press in hold mode, a toggle otherwise.
class MouseTriggerActions final : public input::MouseTriggerHandler {
public:
  explicit MouseTriggerActions(host::AppHandle app) : app_(std::move(app)) {}

  void on_push(std::string_view slot) override;
  void on_release(std::string_view slot) override;
  void on_mouse_button_captured(std::string_view button) override;

private:
  host::AppHandle app_;
};

// A press or release of a slot, by name, from any back end.
void on_hotkey_press(const host::AppHandle& app, std::string_view slot);
void on_hotkey_release(const host::AppHandle& app, std::string_view slot);

// The toggle logic of tap mode for a slot index.
void dispatch_hotkey_action(const host::AppHandle& app, std::uint8_t slot);

// Body of the thread the set-up step starts after configuring the backends.
void hotkey_registration_check(const host::AppHandle& app, std::stop_token stop);

}  // namespace quelby::dictation
