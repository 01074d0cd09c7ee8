#include "meeting/commands/session_commands.h"

#include "audio/audio_state.h"
#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "core/log.h"
#include "meeting/meeting_state.h"
#include "meeting/session/meeting_stop.h"
#include "meeting/session/pause_mute.h"
#include "meeting/session/post_processing_jobs.h"
#include "meeting/session/session_start.h"

namespace quelby::meeting {

namespace {

constexpr std::string_view kSessionCommandsLog = "quelby_lib::meeting::commands";

void start_meeting_session(commands::CommandCall call) {
  core::log::debug(kSessionCommandsLog, "[MEET-DBG 01] start_meeting_session command invoked");
  auto started = meeting_session_start_from_settings(call.app());
  if (!started) return call.reject(started.error());
  call.resolve_null();
}

void start_meeting_session_with_mode(commands::CommandCall call) {
  auto mode = call.arg<std::string>("mode");
  if (!mode) return call.reject(mode.error());
  auto pref = call.opt_arg<std::string>("processingPref");
  if (!pref) return call.reject(pref.error());
  auto language = call.opt_arg<std::string>("languageOverride");
  if (!language) return call.reject(language.error());
  auto remember = call.opt_arg<bool>("rememberLanguage");
  if (!remember) return call.reject(remember.error());
  call.answer(meeting_session_start(call.app(), MeetingStartArgs{*mode, *pref, *language, *remember}));
}

// The pause and mute arms: the flag set (from the argument, or toggled) and answered.
template <class Set>
void flag_command(commands::CommandCall call, const char* key, std::atomic<bool> MeetingState::* flag, Set set) {
  auto state = call.state<MeetingState>();
  if (!state) return call.reject(state.error());
  bool value = false;
  if (key) {
    auto given = call.arg<bool>(key);
    if (!given) return call.reject(given.error());
    value = *given;
  } else {
    value = !((**state).*flag).load();
  }
  call.resolve(set(call.app(), **state, value));
}

bool set_paused(const host::AppHandle& app, MeetingState& state, bool paused) {
  meeting_set_paused(app, state, paused);
  return paused;
}

bool set_muted(const host::AppHandle& app, MeetingState& state, bool muted) {
  return meeting_set_mic_muted(muted, app, state);
}

// Stops the meeting when a meeting or a recorder runs; the stop itself
// leaves a dictation alone.
void stop_meeting_session(commands::CommandCall call) {
  auto state = call.state<MeetingState>();
  if (!state) return call.reject(state.error());
  auto audio = call.app().state<audio::AudioState>();
  const bool recording = audio && audio->capture.recording->load();
  if ((*state)->meeting_active.load() || recording) handle_meeting_stop(call.app());
  call.resolve_null();
}

void process_meeting_recording(commands::CommandCall call) {
  auto id = call.arg<std::string>("meetingId");
  if (!id) return call.reject(id.error());
  auto mode = call.arg<std::string>("mode");
  if (!mode) return call.reject(mode.error());
  auto separate = call.arg<bool>("separateTracks");
  if (!separate) return call.reject(separate.error());
  const host::AppHandle app = call.app();
  call.resolve_null();
  // This arm runs on a command thread of its own: the job runs here.
  process_meeting_recording_job(app, *id, *mode, *separate);
}

}  // namespace

void register_meeting_session_commands(commands::ArmRegistry& registry) {
  (void)registry.add("start_meeting_session", start_meeting_session);
  (void)registry.add("start_meeting_session_with_mode", start_meeting_session_with_mode);
  (void)registry.add("meeting_set_pause", [](commands::CommandCall call) {
    flag_command(std::move(call), "paused", &MeetingState::meeting_paused, set_paused);
  });
  (void)registry.add("meeting_toggle_pause", [](commands::CommandCall call) {
    flag_command(std::move(call), nullptr, &MeetingState::meeting_paused, set_paused);
  });
  (void)registry.add("meeting_set_mic_mute", [](commands::CommandCall call) {
    flag_command(std::move(call), "muted", &MeetingState::meeting_mic_muted, set_muted);
  });
  (void)registry.add("meeting_toggle_mic_mute", [](commands::CommandCall call) {
    flag_command(std::move(call), nullptr, &MeetingState::meeting_mic_muted, set_muted);
  });
  (void)registry.add("stop_meeting_session", stop_meeting_session);
  (void)registry.add("process_meeting_recording", process_meeting_recording);
}

}  // namespace quelby::meeting
