/*
 * Records a spoken command, has the language model turn it into an action with a value, and runs
 * that action. The start makes its checks, opens the microphone and ends by spawning the session
 * thread, which transcribes, classifies and executes; both report through the pill and events.
 * "command-mode" goes true in the start, and back to false in the session after the transcription,
 * or in the spawn when no thread could be started. The settings are read once and moved along, so
 * the start and the session work with the same ones.
 */
#include "dictation/modes/command_mode.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <utility>

#include "account/session_commands.h"
#include "audio/audio_state.h"
#include "audio/capture.h"
#include "commands/events.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "core/thread.h"
#include "dictation/capture/auto_stop_config.h"
#include "dictation/capture/capture_start.h"
#include "dictation/capture/media_auto_pause.h"
#include "dictation/capture/target_app.h"
#include "dictation/capture/transcription.h"
#include "dictation/capture_session.h"
#include "dictation/delivery/enhancement.h"
#include "dictation/dictation_state.h"
#include "dictation/modes/voice_commands.h"
#include "dictation/overlay/capture_pill.h"
#include "dictation/overlay/overlay.h"
#include "dictation/overlay/overlay_meeting.h"
#include "host/shell.h"
#include "input/input_state.h"
#include "llm/providers.h"
#include "llm/voice_command.h"
#include "settings/current_settings.h"
#include "settings/settings_state.h"

namespace quelby::dictation {
namespace {

constexpr std::string_view kCommandModeLog = "quelby::dictation::command_mode";
constexpr std::string_view kPillMode = "command";
constexpr std::string_view kNeedsModel =
    "Voice commands require a configured LLM provider. Configure it in Settings.";

// The pre-flight reason for a route found unusable; a route the check finds
// usable after all still has no model for us.
int unusable_route_reason(const host::AppHandle& app, const settings::AppSettings& settings) {
  const auto reason = account::cloud_reauth_preflight(app, settings);
  return reason == account::ReauthPreflight::ready ? 2 : static_cast<int>(reason);
}

// A failure is given 1800 ms before the pill resets, a success 1500.
void show_outcome(const host::AppHandle& app, bool failed) {
  if (failed) {
    pill_set(app, "error", kPillMode, "Command failed");
    pill_schedule_reset(app, 1800);
  } else {
    pill_set(app, "success", kPillMode, "Command complete");
    pill_schedule_reset(app, 1500);
  }
}

// The thread outlives this call, so it holds its own copy of the handle and takes over the
// settings. A started thread is handed to the reaper; nobody waits for it here.
void spawn_command_session(const host::AppHandle& app, settings::AppSettings settings) {
  auto thread = core::try_spawn_with_stack(
      "command-session", 0, [app, settings = std::move(settings)](std::stop_token) mutable {
        command_session(app, std::move(settings));
      });
  if (thread) {
    core::reap_when_done(std::move(*thread));
    return;
  }
  // Without its session the capture would never end: drop it.
  core::log::error(kCommandModeLog, "[Quelby] command session not started: {}", thread.error().message);
  force_stop(app);
  // The start has already sent true for this event, and there is no session to send the false.
  commands::emit_json(app, "command-mode", false);
  pill_flash(app, "error", kPillMode, "Command failed", 1800);
}

}  // namespace

// Agent mode takes its auto-stop from here as well, so a change to the 300 ms is felt in both
// modes.
audio::AutoStopConfig command_auto_stop_config(const AutoStopOptions& options) {
  audio::AutoStopConfig config = auto_stop_config_for(options);
  config.min_speech_ms = 300;
  return config;
}

// The capture arrives already claimed, so each refusal before the microphone opens must release
// it. The events, the streaming and the session follow only once there is a microphone to record
// from.
void start_command_mode(const host::AppHandle& app) {
  settings::AppSettings settings = settings::current_settings(app);
  // The edits of this command check against the application in front now,
  // not the one an earlier capture remembered.
  if (auto d = app.state<DictationState>()) remember_focused_app(*d, app.state<input::InputState>().get());
  dismiss_meeting_suggestion(app);
  // Checked before the microphone opens, so the user learns of an unusable route before speaking
  // and not after.
  if (const auto route = account::cloud_reauth_preflight(app, settings); route != account::ReauthPreflight::ready) {
    show_preflight_error(app, kPillMode, static_cast<int>(route));
    release_capture(app);
    return;
  }
  // The address is trimmed first: one made of blanks is as good as none for the cloud backend.
  if (settings.stt_backend == "cloud" && core::text::trim(settings.cloud_user_email).empty()) {
    show_preflight_error(app, kPillMode, 0);
    release_capture(app);
    return;
  }
  core::log::info(kCommandModeLog, "[Quelby] Command hotkey: START recording");
  const DictationOptions options = dictation_options_from_settings(settings);
  auto audio = open_capture_microphone(app, options.microphone, kPillMode, command_auto_stop_config(options.auto_stop),
                                       "Command recording FAILED");
  if (!audio) return;
  core::log::info(kCommandModeLog, "[Quelby] Command recording started OK");
  // Placed after the microphone check, so a start that cannot record leaves the players alone.
  spawn_media_auto_pause(app, settings.media_pause_on_record);
  // The capture is marked as recording before the events announce it, so a listener that looks at
  // the state on the event finds them in agreement.
  if (auto d = app.state<DictationState>()) d->capture->recording();
  commands::emit_json(app, "recording-state", true);
  commands::emit_json(app, "command-mode", true);
  pill_set(app, "recording", kPillMode, "Listening");
  audio::spawn_audio_level_thread(*audio, app);
  start_dictation_streaming(app, options);
  // Must stay last: the settings are moved from here and hold nothing to rely on afterwards.
  spawn_command_session(app, std::move(settings));
}

// A command passes through transcription, the model check, classification and execution in turn,
// and a failure at one stage keeps the later ones from running. Nothing is executed unless the
// classification succeeded.
void command_session(const host::AppHandle& app, settings::AppSettings settings) {
  const DictationOptions options = dictation_options_from_settings(settings);
  const auto transcript = transcribe_recording(app, options, false);
  // Sent before the transcript is tested, so listeners leave the mode even when the recording gave
  // no text.
  commands::emit_json(app, "command-mode", false);
  if (!transcript) return;
  const auto counts = core::count_chars_and_words(transcript->result.text);
  core::log::info(kCommandModeLog, "[Quelby] Command transcript captured (chars={}, words={})", counts.chars, counts.words);

  const auto conn = dictation_llm_connection(llm_reach(app), options.enhancement);
  // A connection can exist and still be incomplete, so its provider, key and address are tested
  // before the model is called.
  const bool usable = conn && llm::llm_provider_configured(settings.local_llm_base_url, conn->connection.provider,
                                                           conn->connection.api_key, conn->connection.base_url);
  if (!usable) {
    // The event carries the whole sentence, the pill only a reason code, found by running the
    // route check once more.
    commands::emit_json(app, "command-result", kNeedsModel);
    show_preflight_error(app, kPillMode, unusable_route_reason(app, settings));
    return;
  }

  commands::emit_json(app, "enhancing", true);
  pill_set(app, "processing", kPillMode, "Understanding");
  const auto focused = focused_target_app(app.state<input::InputState>().get(), app.state<DictationState>().get());
  auto classified = llm::llm_interpret_voice_command(conn->services->client, transcript->result.text, conn->connection,
                                                     focused, settings.language);
  if (!classified) {
    // The error is redacted for the log only; the event hands the user the full text behind the
    // prefix.
    const std::string error = classified.error().full_text();
    core::log::info(kCommandModeLog, "[Quelby] Command classification error: {}", core::redact_for_log(error));
    commands::emit_json(app, "enhancing", false);
    commands::emit_json(app, "command-result", std::string(kCommandFailedPrefix) + error);
    show_outcome(app, true);
  } else {
    // The model's part is over, so this is sent before the command runs; a slow command would
    // otherwise keep listeners in the enhancing state.
    commands::emit_json(app, "enhancing", false);
    const llm::VoiceCommand& command = *classified;
    // The value can hold the user's own words, so only its length goes to the log.
    const auto value_counts = core::count_chars_and_words(command.value);
    core::log::info(kCommandModeLog, "[Quelby] Command classified (action={}, value_chars={}, value_words={})",
                    core::redact_for_log(command.action), value_counts.chars, value_counts.words);
    const CommandOutcome outcome = execute_voice_command(app, command);
    commands::emit_json(app, "command-result", outcome.text);
    show_outcome(app, outcome.failed());
    const std::string_view status = outcome.failed() ? "failed" : "ok";
    core::log::info(kCommandModeLog, "[Quelby] Command finished (action={}, status={}, result_chars={})",
                    core::redact_for_log(command.action), status, core::count_chars_and_words(outcome.text).chars);
  }
  // Reached after a failed classification as well as after a command that ran, so either result
  // stays in view for 2500 ms.
  show_overlay(app, false);
  schedule_overlay_hide(app, 2500);
}

}  // namespace quelby::dictation
