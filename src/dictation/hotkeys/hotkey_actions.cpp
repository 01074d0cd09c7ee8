/*
 * Turns hotkey, mouse-button and overlay events into starts and stops of captures and meetings.
 * Hold-mode events arrive at on_hotkey_press and on_hotkey_release, tap-mode toggles at
 * dispatch_hotkey_action; each lets the onboarding rehearsal consume the event before looking at
 * the recorder. Starts go through start_mode or a direct claim_capture, and the claim has to
 * succeed before a mode's start runs, which keeps two captures from starting at once. Stops are
 * chosen by the current capture mode, not by the slot that was pressed. Meetings run beside this,
 * with their own state and services wired at start-up.
 */
#include "dictation/hotkeys/hotkey_actions.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>

#include "audio/audio_state.h"
#include "audio/capture.h"
#include "audio/feedback_recording.h"
#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "core/log.h"
#include "core/text.h"
#include "core/thread.h"
#include "dictation/capture/capture_start.h"
#include "dictation/capture/media_auto_pause.h"
#include "dictation/capture_session.h"
#include "dictation/dictation_services.h"
#include "dictation/dictation_state.h"
#include "dictation/modes/agent_mode.h"
#include "dictation/modes/command_mode.h"
#include "dictation/modes/instruction_mode.h"
#include "dictation/overlay/capture_pill.h"
#include "dictation/overlay/overlay.h"
#include "dictation/overlay/overlay_commands.h"
#include "dictation/overlay/overlay_meeting.h"
#include "host/win32.h"
#include "input/binding_parse.h"
#include "input/hotkey_backend.h"
#include "input/hotkey_bindings.h"
#include "input/input_marker.h"
#include "input/input_state.h"
#include "meeting/meeting_state.h"
#include "settings/settings_state.h"

namespace quelby::dictation {

namespace w = host::win32;
using input::HotkeySlot;

namespace {
constexpr std::string_view kHotkeyActionsLog = "quelby::dictation";
// An unassigned virtual key: tapping it after an Alt or Win chord keeps the
// lone modifier release from opening a menu.
constexpr std::uint16_t kVkUnassigned = 0xE8;
// Together with the step below this bounds the wait for a starting recorder: 20 tries of 25 ms are
// 500 ms.
constexpr int kStartupWatchTries = 20;
constexpr std::chrono::milliseconds kStartupWatchStep{25};

struct SlotSettings {
  std::string binding;
  bool hold = false;
};

// Copies binding and mode under one lock, so they fit together and the mutex is free before any
// input is sent or capture started.
std::optional<SlotSettings> slot_settings(const host::AppHandle& app, HotkeySlot slot) {
  auto settings = app.state<settings::SettingsState>();
  if (!settings) return std::nullopt;
  std::lock_guard lock(settings->mutex);
  return SlotSettings{input::slot_binding(settings->value, slot), settings->value.hotkey_mode == "hold"};
}

// Missing settings count as tap mode.
bool hold_mode(const host::AppHandle& app) {
  auto settings = app.state<settings::SettingsState>();
  if (!settings) return false;
  std::lock_guard lock(settings->mutex);
  return settings->value.hotkey_mode == "hold";
}

// Meetings are tracked by their own lifecycle, so this can differ from what capture_running
// reports.
bool meeting_active(const host::AppHandle& app) {
  auto meeting = app.state<meeting::MeetingState>();
  return meeting && meeting->lifecycle.active();
}

// While onboarding rehearses the hotkeys, a press or release only says so.
bool emit_hotkey_rehearsal(const host::AppHandle& app, std::string_view slot, bool pressed) {
  auto dictation = app.state<DictationState>();
  // Returning true tells the caller that the event is used up and must not start or stop anything.
  if (!dictation || !dictation->hotkey_rehearsal.load()) return false;
  nlohmann::ordered_json payload = {{"slot", std::string(slot)}, {"pressed", pressed}};
  (void)app.emit("hotkey-rehearsal", payload.dump());
  return true;
}

// Presses and releases the key in one SendInput call, so no other input falls between the two
// events. The input marker in dwExtraInfo sets them apart from keys the user pressed.
void tap_unassigned_key(const host::AppHandle& app) {
  auto input = app.state<input::InputState>();
  if (!input || !input->desktop) return;
  std::array<w::INPUT, 2> events{};
  for (std::size_t i = 0; i < events.size(); ++i) {
    events[i].type = w::INPUT_KEYBOARD;
    events[i].ki.wVk = kVkUnassigned;
    events[i].ki.wScan = 0;
    events[i].ki.dwFlags = i == 0 ? 0 : w::KEYEVENTF_KEYUP;
    events[i].ki.dwExtraInfo = input::kInputMarker;
  }
  input->desktop->SendInput(static_cast<std::uint32_t>(events.size()), events.data(), static_cast<int>(sizeof(w::INPUT)));
}

void emit_mouse_captured(const host::AppHandle& app, std::string_view button) {
  nlohmann::ordered_json payload = {{"token", std::string(button)}};
  if (auto r = app.emit("hotkey-mouse-captured", payload.dump()); !r) {
    core::log::warn(kHotkeyActionsLog, "[Quelby] failed to emit hotkey-mouse-captured: {}", r.error().message);
  }
}

// A meeting in the configured mode, through the part wired at start-up.
core::Status meeting_session_start(const host::AppHandle& app) {
  auto services = dictation_services(app);
  if (services->meeting_session_start) return services->meeting_session_start(app);
  return core::fail(core::ErrorKind::Unavailable, "Meeting recording is not available in this build.");
}

// The hotkey paths' meeting start; a failure is shown on the pill.
void start_meeting(const host::AppHandle& app, std::string_view failure_log) {
  core::Status started = meeting_session_start(app);
  if (started) return;
  const std::string& error = started.error().message;
  core::log::error(kHotkeyActionsLog, fmt::runtime(failure_log), error);
  if (auto text = nlohmann::json(fmt::format("Meeting error: {}", error)).dump(); !text.empty()) {
    (void)app.emit("transcription-error", text);
  }
  // The short label is picked by searching the error text, and the first match wins. "Meeting
  // recording is not available in this build." matches none and keeps the general label, so
  // rewording an error elsewhere can change what the pill shows.
  std::string label = "Meeting unavailable";
  if (error.find("Sign in") != std::string::npos) {
    label = "Sign in required";
  } else if (error.find("internet connection") != std::string::npos) {
    label = "No internet";
  } else if (error.find("already active") != std::string::npos) {
    label = "Already recording";
  }
  pill_flash(app, "error", "meeting", label, 1800);
}

// A mode whose start is not wired (the agent's lives outside dictation)
// fails like a start that cannot run.
void run_mode_start(const host::AppHandle& app, CaptureMode mode) {
  auto services = dictation_services(app);
  switch (mode) {
    case CaptureMode::Command: return start_command_mode(app);
    case CaptureMode::AiInstruction: return start_instruction_mode(app);
    case CaptureMode::Dictation: return start_recording(app);
    case CaptureMode::Agent:
      // A wired agent session takes precedence over the agent start of the dictation module.
      if (services->start_agent_session) return services->start_agent_session(app);
      return start_agent_mode(app);
    default: break;
  }
  core::log::warn(kHotkeyActionsLog, "[Quelby] {} mode is not available in this build", capture_mode_name(mode));
  // Gives back the caller's claim. Without this the capture would stay taken by a mode that never
  // ran, and later starts would be refused.
  release_capture(app);
  pill_flash(app, "error", pill_mode_of(mode), "Not available", 1800);
}

// Claims the mode and runs its start; a dictation first remembers the
// focused application.
void start_mode(const host::AppHandle& app, CaptureMode mode) {
  // The claim also covers the time in which a capture is starting but capture_running is still
  // false, so a second press in that gap is refused here.
  if (!claim_capture(app, mode)) {
    core::log::info(kHotkeyActionsLog, "[Quelby] {} start ignored: another capture is starting or running",
                    capture_mode_name(mode));
    return;
  }
  // Done after the claim, so a refused press cannot replace the application remembered for the
  // capture under way.
  if (mode == CaptureMode::Dictation) capture_focused_app_before_recording(app);
  run_mode_start(app, mode);
}

// Names not listed, "meeting" among them, come out as Dictation. Callers therefore handle the
// meeting slot before they ask.
CaptureMode mode_for_slot_name(std::string_view slot) {
  if (slot == "agent") return CaptureMode::Agent;
  if (slot == "ai_instruction") return CaptureMode::AiInstruction;
  if (slot == "command") return CaptureMode::Command;
  return CaptureMode::Dictation;
}

// Stop by the current capture mode (the release handler's step 4).
void stop_by_mode(const host::AppHandle& app, CaptureMode mode, bool idle_force_stops) {
  switch (mode) {
    // The recorder runs although no mode owns it. The hold release asks for a forced stop; the
    // other callers stop the recorder and throw its samples away.
    case CaptureMode::Idle:
      if (idle_force_stops) {
        force_stop(app);
      } else {
        stop_recorder(app);
        discard_recorder_samples(app);
      }
      break;
    case CaptureMode::Dictation: stop_recording_and_transcribe(app); break;
    case CaptureMode::Feedback: stop_feedback_recording(app); break;
    case CaptureMode::Command: stop_command_recording(app); break;
    case CaptureMode::AiInstruction: stop_instruction_recording(app); break;
    case CaptureMode::Agent: stop_agent_recording(app); break;
    // A release does not end a meeting; a further press does.
    case CaptureMode::Meeting: break;
  }
}

// A hold-mode release that came before the recorder opened: stops the
// capture as soon as it runs, as long as the mode is still the expected one.
void hold_release_during_startup(const host::AppHandle& app, CaptureMode expected) {
  // Runs on its own thread with its own copy of the handle, so the release handler returns at
  // once. If the recorder opens 60 ms after the release, the checks at about 25 and 50 ms find
  // nothing and the one at 75 ms stops it.
  auto thread = core::try_spawn_with_stack("hold-release-wait", 0, [app, expected](std::stop_token stop) {
    for (int i = 0; i < kStartupWatchTries; ++i) {
      if (!core::sleep_or_stop(kStartupWatchStep, stop)) return;
      const CaptureMode mode = current_capture_mode(app);
      // Checked before the recorder: once the mode has changed, the capture this release belonged
      // to is gone, and stopping would hit another one.
      if (mode != expected) return;
      if (capture_running(app)) {
        core::log::info(kHotkeyActionsLog, "[Quelby] Windows hold release arrived during startup; stopping {}",
                        capture_mode_name(mode));
        stop_by_mode(app, mode, false);
        return;
      }
    }
  });
  // Hands the running thread over for clean-up, so nobody here has to join it.
  if (thread) core::reap_when_done(std::move(*thread));
}

std::string lower_ascii(std::string_view s) { return core::text::ascii_lower(s); }
}  // namespace

// Does nothing when no meeting stop has been wired.
void handle_meeting_stop(const host::AppHandle& app) {
  if (auto services = dictation_services(app); services->handle_meeting_stop) services->handle_meeting_stop(app);
}

// The same start as by hotkey, but a failure goes out only as an event and to the log, without a
// message on the pill.
void meeting_start_from_overlay_suggestion(const host::AppHandle& app) {
  core::Status started = meeting_session_start(app);
  if (started) return;
  core::log::error(kHotkeyActionsLog, "[Quelby] Failed to start meeting from overlay suggestion: {}", started.error().message);
  (void)app.emit("transcription-error", nlohmann::json("Meeting error: " + started.error().message).dump());
}

// Only stops the recorder; the recorded audio is not worked on here, so the call returns before
// any text exists.
void stop_recording_and_transcribe(const host::AppHandle& app) {
  core::log::info(kHotkeyActionsLog, "[Quelby] Hotkey: STOP recording (dictation)");
  stop_recorder(app);
}

void stop_command_recording(const host::AppHandle& app) {
  core::log::info(kHotkeyActionsLog, "[Quelby] Hotkey: STOP recording (command)");
  stop_recorder(app);
}

void stop_instruction_recording(const host::AppHandle& app) {
  core::log::info(kHotkeyActionsLog, "[Quelby] Hotkey: STOP recording (instruction)");
  stop_recorder(app);
}

void stop_agent_recording(const host::AppHandle& app) { stop_recorder(app); }

// The result says whether the capture could be claimed, not whether the agent's start succeeded;
// run_mode_start reports its failures on its own.
bool start_agent_capture(const host::AppHandle& app) {
  if (!claim_capture(app, CaptureMode::Agent)) return false;
  run_mode_start(app, CaptureMode::Agent);
  return true;
}

// Feedback recordings are stopped through the audio module and its capture state, not through
// stop_recorder as the other modes are.
void stop_feedback_recording(const host::AppHandle& app) {
  if (auto audio = app.state<audio::AudioState>()) audio::stop_feedback_recording(audio->capture);
}

std::string hotkey_unavailable_message(std::uint8_t slot) {
  // Entries stand in slot order, 0 to 4; index 1 gives "Your command shortcut...". An index beyond
  // the table uses the dictation label.
  static constexpr std::array<std::string_view, input::kHotkeySlotCount> kLabels = {
      "dictation", "command", "AI-instruction", "agent", "meeting"};
  const std::string_view label = slot < kLabels.size() ? kLabels[slot] : kLabels[0];
  return fmt::format(
      "Your {} shortcut couldn't be registered — another app may already be using it. Open Settings and choose a "
      "different shortcut.",
      label);
}

void on_hotkey_press(const host::AppHandle& app, std::string_view slot) {
  if (emit_hotkey_rehearsal(app, slot, true)) return;
  // Meetings toggle even in hold mode: one press starts, the next stops, and the release is
  // ignored. Holding a key for a whole meeting is never required.
  if (slot == "meeting") {
    if (meeting_active(app)) {
      handle_meeting_stop(app);
    } else {
      start_meeting(app, "[Quelby] Failed to start meeting via PTT hook: {}");
    }
    return;
  }
  // A press during a running capture is dropped, so a repeated key-down does not restart it. One
  // that comes while the capture is still starting fails at the claim instead.
  if (capture_running(app)) return;
  start_mode(app, mode_for_slot_name(slot));
}

// A release may overtake the start of its own capture. Then the recorder is not running yet, and a
// short watch takes over the stop; otherwise the capture would go on with no key held.
void on_hotkey_release(const host::AppHandle& app, std::string_view slot) {
  if (emit_hotkey_rehearsal(app, slot, false)) return;
  if (slot == "meeting") return;
  if (!capture_running(app)) {
    hold_release_during_startup(app, mode_for_slot_name(slot));
    return;
  }
  // Stops whatever mode is current, whichever slot the released key belongs to.
  stop_by_mode(app, current_capture_mode(app), false);
}

void HotkeyActionHandler::on_push(std::string_view slot) { on_hotkey_press(app_, slot); }
void HotkeyActionHandler::on_release(std::string_view slot) { on_hotkey_release(app_, slot); }

// Handles one report of a registered hotkey. Tap mode hands it to the toggle; hold mode treats it
// as a press and arranges for the release to be noticed, since the registration itself reports
// none.
void HotkeyActionHandler::on_hotkey(std::uint8_t index) {
  const auto slot = input::slot_from_index(index);
  if (!slot) return;
  const auto s = slot_settings(app_, *slot);
  if (!s) return;
  // "Alt+Space" becomes "alt+space", contains "alt" and so triggers the tap; "Ctrl+Space" does
  // not.
  const std::string l = lower_ascii(s->binding);
  if (l.find("alt") != std::string::npos || l.find("win") != std::string::npos ||
      l.find("super") != std::string::npos || l.find("meta") != std::string::npos) {
    tap_unassigned_key(app_);
  }
  const std::string name(input::slot_name(*slot));
  if (!s->hold) {
    dispatch_hotkey_action(app_, index);
    return;
  }
  // No watcher is needed, because a meeting ignores the release.
  if (*slot == HotkeySlot::Meeting) {
    on_hotkey_press(app_, name);
    return;
  }
  const auto combo = input::push_to_talk_parse_binding(s->binding, name);
  // A press without a watchable release would start a capture that nothing ends, so it is ignored.
  if (!combo) {
    core::log::warn(kHotkeyActionsLog, "[Quelby] hold press for {} ('{}') has no watchable release key; ignoring",
                    input::slot_variant_name(*slot), s->binding);
    return;
  }
  // With a capture already running the press starts nothing new, so the stored trigger key and the
  // existing watcher are left alone.
  if (capture_running(app_)) {
    on_hotkey_press(app_, name);
    return;
  }
  auto input = app_.state<input::InputState>();
  // Stored before the press is handled, so the start and the watcher find the right key. The
  // watcher receives shared_from_this, so this handler has to be owned by a shared_ptr.
  if (input && input->held_trigger_vk) input->held_trigger_vk->exchange(combo->vk);
  on_hotkey_press(app_, name);
  // RegisterHotKey reports no key-up: a watcher reports the release.
  if (input && input->hotkey_backend) input->hotkey_backend->start_release_watcher(combo->vk, name, shared_from_this());
}

// Called for a watched key. The mode is read again because the settings may have changed while the
// key was down, and a capture that has already ended needs no stop.
void HotkeyActionHandler::on_hold_release(std::uint8_t index) {
  const auto slot = input::slot_from_index(index);
  if (!slot) return;
  if (emit_hotkey_rehearsal(app_, input::slot_name(*slot), false)) return;
  if (!hold_mode(app_) || *slot == HotkeySlot::Meeting || !capture_running(app_)) return;
  const CaptureMode mode = current_capture_mode(app_);
  core::log::info(kHotkeyActionsLog, "[Quelby] Hold release: stopping {} (slot {})", capture_mode_name(mode),
                  input::slot_variant_name(*slot));
  stop_by_mode(app_, mode, true);
}

void HotkeyActionHandler::on_mouse_button_captured(std::string_view button) { emit_mouse_captured(app_, button); }

// In hold mode without the legacy hook, a refused chord is handed to the key poller, provided its
// binding parses. The user is told about the refusal in every mode, whether or not the poller took
// over.
void HotkeyActionHandler::on_register_failed(std::uint8_t index) {
  const auto slot = input::slot_from_index(index);
  if (!slot) return;
  const auto s = slot_settings(app_, *slot);
  if (s && s->hold && !input::legacy_hold_hook_enabled()) {
    auto input = app_.state<input::InputState>();
    if (auto combo = input::push_to_talk_parse_binding(s->binding, input::slot_name(*slot));
        combo && input && input->hotkey_backend) {
      core::log::info(kHotkeyActionsLog, "[Quelby] RegisterHotKey failed for {}; falling back to the key poller",
                      input::slot_variant_name(*slot));
      // The binding is moved into the poller, so `combo` must not be used after this line.
      input->hotkey_backend->key_poller_add_binding(std::move(*combo));
    }
  }
  const nlohmann::json message = hotkey_unavailable_message(index);
  if (auto r = app_.emit("hotkey-unavailable", message.dump()); !r) {
    core::log::warn(kHotkeyActionsLog, "[Quelby] failed to emit hotkey registration failure: {}", r.error().message);
  }
}

// Registration is skipped only for hold mode with the legacy hook. With missing settings hold_mode
// is false, so the hotkeys are registered.
bool HotkeyActionHandler::should_register_keyboard_hotkeys() {
  return !(input::legacy_hold_hook_enabled() && hold_mode(app_));
}

// Hold mode passes the slot name on as a press. Tap mode needs the index, and a name that maps to
// no slot is ignored.
void MouseTriggerActions::on_push(std::string_view slot) {
  if (hold_mode(app_)) {
    on_hotkey_press(app_, slot);
    return;
  }
  if (const auto s = input::slot_from_name(slot)) dispatch_hotkey_action(app_, static_cast<std::uint8_t>(*s));
}

void MouseTriggerActions::on_release(std::string_view slot) {
  // Tap mode acted on the press already; handling the release too would undo the toggle at once.
  if (hold_mode(app_)) on_hotkey_release(app_, slot);
}

void MouseTriggerActions::on_mouse_button_captured(std::string_view button) { emit_mouse_captured(app_, button); }

// Decides in a fixed order: rehearsal, then hold mode, then a running capture, and only with the
// recorder idle a new start. While something runs, a press of any slot stops it, with one
// exception for dictation.
void dispatch_hotkey_action(const host::AppHandle& app, std::uint8_t index) {
  const auto slot = input::slot_from_index(index);
  if (!slot) return;
  if (emit_hotkey_rehearsal(app, input::slot_name(*slot), true)) return;
  // In hold mode captures follow press and release, so a toggle must not interfere.
  if (hold_mode(app)) return;
  if (capture_running(app)) {
    switch (current_capture_mode(app)) {
      case CaptureMode::Dictation:
        // With dictation running, a press of the command slot both ends it and starts command
        // mode, so the user doesn't have to press twice. An agent, meeting or dictation press just
        // stops the dictation as usual.
        if (*slot == HotkeySlot::Command || *slot == HotkeySlot::AiInstruction) {
          core::log::info(kHotkeyActionsLog, "[Quelby] Switching from dictation to {} with one key press",
                          input::slot_variant_name(*slot));
          if (auto d = app.state<DictationState>()) {
            // The dictation is dropped at its stop; once it has ended, the
            // press runs again and starts its own mode.
            d->capture->discard_at_stop();
            // Registered before the stop below; otherwise the dictation could end before anyone
            // listens. On the second run the recorder is free, so the same index reaches the start
            // switch at the end.
            d->capture->on_end([app, index](const CaptureEnd& end) {
              if (end.discarded) dispatch_hotkey_action(app, index);
            });
          }
        }
        stop_recording_and_transcribe(app);
        return;
      case CaptureMode::Feedback: stop_feedback_recording(app); return;
      case CaptureMode::Command: stop_command_recording(app); return;
      case CaptureMode::AiInstruction: stop_instruction_recording(app); return;
      case CaptureMode::Agent: stop_agent_recording(app); return;
      case CaptureMode::Meeting: handle_meeting_stop(app); return;
      // A recorder without a mode has no regular stop, so it is forced back to a state from which
      // a new press can start.
      case CaptureMode::Idle:
        core::log::info(kHotkeyActionsLog, "[Quelby] WARNING: recorder active but mode is Idle, force-stopping");
        force_stop(app);
        return;
    }
    return;
  }
  // Nothing is recording here. The meeting slot still checks the meeting's own state, because a
  // meeting can be active without capture_running being true.
  switch (*slot) {
    case HotkeySlot::Command: start_mode(app, CaptureMode::Command); return;
    case HotkeySlot::AiInstruction: start_mode(app, CaptureMode::AiInstruction); return;
    case HotkeySlot::Agent: start_mode(app, CaptureMode::Agent); return;
    case HotkeySlot::Meeting:
      if (meeting_active(app)) {
        handle_meeting_stop(app);
      } else {
        start_meeting(app, "[Quelby] Failed to start meeting via hotkey: {}");
      }
      return;
    case HotkeySlot::Dictation: start_mode(app, CaptureMode::Dictation); return;
  }
}

namespace {
// The lower-cased name of a process's executable, from /proc.
std::optional<std::string> process_exe_name(const std::filesystem::path& proc_entry) {
  // On Linux /proc/<pid>/exe links to the running program. The link can't be read for kernel
  // threads, ended processes or many processes of other users; these give nullopt and are skipped.
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink(proc_entry / "exe", ec);
  if (ec) return std::nullopt;
  return lower_ascii(exe.filename().string());
}
}  // namespace

// Looks once for a second process with the same executable name. The four-second wait ends early
// when a stop is requested, and then nothing is scanned.
void hotkey_registration_check(const host::AppHandle& app, std::stop_token stop) {
  if (!core::sleep_or_stop(std::chrono::seconds(4), stop)) return;
  const auto self = process_exe_name("/proc/self");
  if (!self || self->empty()) return;
  const std::string own_pid = std::to_string(::getpid());
  std::error_code ec;
  // If /proc can't be opened, the error code makes the iterator an end iterator and the loop does
  // not run.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    // Process directories are named by number, so "1234" is examined and "meminfo" is not. The own
    // process would always match and is left out.
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0])) || pid == own_pid) continue;
    const auto name = process_exe_name(entry.path());
    if (!name || *name != *self) continue;
    core::log::warn(kHotkeyActionsLog,
                    "[Quelby] Another Quelby instance is running ({} (pid {})) — both install global keyboard/mouse "
                    "hooks and will steal each other's shortcut combos",
                    *name, pid);
    (void)app.emit("hotkey-unavailable",
                   nlohmann::json("Another Quelby instance is running — your shortcuts may be answered by it instead "
                                  "of this one. Close one of the two apps.")
                       .dump());
    // One match is enough; further instances would only repeat the same warning.
    return;
  }
}

namespace {
// The pill's primary click: the meeting it suggests, the stop of the running
// meeting, or the dictation toggle.
void overlay_primary_action(commands::CommandCall call) {
  const host::AppHandle& app = call.app();
  (void)refresh_remembered_target(app);
  // Focus is given back before any branch below, since a dictation start remembers the focused
  // application and should find the user's, not the overlay.
  restore_overlay_click_focus(app);
  surrounding_field_snapshot_kickoff(app);
  // A suggestion counts only while nothing is being recorded; otherwise the click falls through to
  // the stop or the toggle.
  if (!capture_running(app) && meeting_suggestion_pending(app)) {
    // The thread gets its own copy of the handle, as `app` refers into the call. The call is
    // resolved once the thread runs, so a failed meeting start reaches the user through the event,
    // not through this reply.
    auto started = call.start_thread([app = app]() { meeting_start_from_overlay_suggestion(app); },
                                     std::string("overlay-meeting-start"));
    if (!started) return;
  } else if (meeting_active(app)) {
    handle_meeting_stop(app);
  } else {
    dispatch_hotkey_action(app, static_cast<std::uint8_t>(input::HotkeySlot::Dictation));
  }
  call.resolve_null();
}
}  // namespace

void register_capture_commands(commands::ArmRegistry& registry) {
  (void)registry.add("start_recording", [](commands::CommandCall call) {
    const host::AppHandle& app = call.app();
    // The claim decides, so a capture that is still starting also leads to the rejection, not just
    // one already recording.
    if (!claim_capture(app, CaptureMode::Dictation)) return call.reject("Another recording is already active.");
    capture_focused_app_before_recording(app);
    start_recording(app);
    call.resolve_null();
  });
  (void)registry.add("stop_recording_and_transcribe", [](commands::CommandCall call) {
    const host::AppHandle& app = call.app();
    // Both conditions are needed: a running command, agent or feedback capture must not be ended
    // by a request meant for dictation.
    if (capture_running(app) && current_capture_mode(app) == CaptureMode::Dictation) {
      stop_recording_and_transcribe(app);
      return call.resolve(std::string("Stopping dictation"));
    }
    call.reject("Dictation is not the active recording session.");
  });
  (void)registry.add(
      "is_recording", [](commands::CommandCall call) { call.resolve_json(capture_running(call.app()) ? "true" : "false"); },
      commands::ArmCost::Quick);
  (void)registry.add("dismiss_meeting_suggestion", [](commands::CommandCall call) {
    dismiss_meeting_suggestion(call.app());
    call.resolve_null();
  });
  (void)registry.add("overlay_primary_action", overlay_primary_action);
}

}  // namespace quelby::dictation
