#pragma once
// The entry of the dictation pipeline: what a press or release of a hotkey
// slot, a mouse button or a front-end command does, by slot, hotkey mode
// ("hold" is push-to-talk, anything else toggles) and the running capture:
// start a capture in some mode, stop the running one, switch from dictation
// to another mode, or start or stop a meeting.
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string_view>

#include "dictation/capture_session.h"
#include "dictation/capture_types.h"
#include "host/shell.h"
#include "input/hotkey_handlers.h"

namespace quelby::commands {
class ArmRegistry;
}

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

// The toggle logic for a slot index.
void dispatch_hotkey_action(const host::AppHandle& app, std::uint8_t slot);

// The stops: each clears the recorder's flag; the session thread of the
// mode notices and goes on to transcription.
void stop_recording_and_transcribe(const host::AppHandle& app);
void stop_command_recording(const host::AppHandle& app);
void stop_instruction_recording(const host::AppHandle& app);
void stop_agent_recording(const host::AppHandle& app);
// Claims the recorder for the agent and starts it as the agent hotkey does
// (one test-and-set, so two starts never both capture); false when another
// capture holds it.
bool start_agent_capture(const host::AppHandle& app);
void stop_feedback_recording(const host::AppHandle& app);
// Stops the running meeting (the hotkeys, the overlay).
void handle_meeting_stop(const host::AppHandle& app);
// Body of the thread the overlay's primary action starts for a pending
// meeting suggestion: a meeting in the configured mode; a failure is logged
// and emitted as "transcription-error" with its text.
void meeting_start_from_overlay_suggestion(const host::AppHandle& app);

// Body of the thread the set-up step starts after configuring the back
// ends: after 4 s, warns when another instance of this program runs.
void hotkey_registration_check(const host::AppHandle& app, std::stop_token stop);

// start_recording, stop_recording_and_transcribe, is_recording,
// dismiss_meeting_suggestion and overlay_primary_action.
void register_capture_commands(commands::ArmRegistry& registry);

}  // namespace quelby::dictation
