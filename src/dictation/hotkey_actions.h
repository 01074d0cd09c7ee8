#pragma once
// The dictation pipeline's side of the trigger back ends: the handler of
// presses and releases of a bound combination, and the check that the hotkeys
// could be registered. Until the pipeline exists presses go nowhere.
#include <stop_token>

#include "host/shell.h"
#include "input/hotkey_handlers.h"

namespace quelby::dictation {

// One per back end; each holds its own handle clone.
class HotkeyActionHandler final : public input::HotkeyHandler,
                                  public input::PttHandler,
                                  public input::MouseTriggerHandler {
public:
  explicit HotkeyActionHandler(host::AppHandle app) : app_(std::move(app)) {}

  void on_push(std::string_view slot) override;
  void on_release(std::string_view slot) override;
  void on_hotkey(std::uint8_t slot) override;
  void on_hold_release(std::uint8_t slot) override;
  void on_mouse_button_captured(std::string_view button) override;
  void on_register_failed(std::uint8_t slot) override;
  bool should_register_keyboard_hotkeys() override { return true; }

  const host::AppHandle& app() const { return app_; }

private:
  host::AppHandle app_;
};

// Body of the thread the set-up step starts after configuring the backends.
void hotkey_registration_check(const host::AppHandle& app, std::stop_token stop);

}  // namespace quelby::dictation
