/*
 * Takes a meeting from request to running capture in a fixed order: wipe the session, open the
 * track files, announce the mode, start system audio, then the microphone, then the processor
 * thread. The wipe comes first because the later steps store their results in the same
 * `MeetingState`. System audio may fail without ending the start, while a microphone or processor
 * failure goes through a shared undo step and returns an error. Choosing the meeting app is a
 * separate query whose result the caller passes in.
 */
#include "meeting/session/start_sequence.h"

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "audio/audio_state.h"
#include "audio/capture.h"
#include "commands/events.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "meeting/capture/aec_helper.h"
#include "meeting/capture/meeting_level.h"
#include "meeting/capture/system_capture.h"
#include "meeting/meeting_state.h"
#include "meeting/session/calendar_match.h"
#include "meeting/session/meeting_processor.h"
#include "meeting/detect/meeting_suggestion.h"
#include "meeting/session/meeting_track_files.h"
#include "meeting/session/meeting_tracks.h"
#include "meeting/session/system_audio_start.h"
#include "meeting/session/session_links.h"

namespace quelby::meeting {

namespace {

constexpr std::string_view kStartSequenceLog = "quelby_lib::meeting::session";

std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Empties the slot under its mutex before shutting the helper down, so a second call finds null
// and does nothing. The lock is held until the shutdown call returns. An empty marker skips the
// log line.
void shut_down_helper(MeetingState& state, std::string_view marker) {
  const std::shared_ptr<AecSlot> slot = state.meeting_aec.get();
  std::lock_guard lock(slot->mutex);
  if (auto helper = std::exchange(slot->value, nullptr)) {
    if (!marker.empty()) core::log::debug(kStartSequenceLog, "{}", marker);
    (void)meeting_aec_shutdown(std::move(helper));
  }
}

// Every per-meeting field to its start value, before any meeting thread runs.
void reset_session(MeetingState& s) {
  // Each field is reset under its own lock or setter, so the reset as a whole is not atomic. That
  // is why it has to run before the processor thread of the new meeting exists.
  s.chunk_accountant_slot.set(ChunkAccountant{"meeting"});
  {
    std::lock_guard lock(s.meeting_transcript_lines.mutex);
    s.meeting_transcript_lines.value.clear();
  }
  {
    std::lock_guard lock(s.meeting_segments.mutex);
    s.meeting_segments.value.clear();
  }
  s.meeting_audio_clock_ms.set(0);
  // An earlier meeting's files that were never finished stay on disk for
  // the start-up repair; only the session lets go of them.
  (void)take_meeting_track_files(s);
  // A new counter is installed instead of zeroing the old one: a holder of the previous pointer
  // goes on counting in its own object and cannot disturb the new meeting's numbering.
  s.segment_sequence.set(std::make_shared<std::atomic<std::uint64_t>>(0));
  for (auto* track : {&s.meeting_mic_track, &s.meeting_system_track}) {
    std::lock_guard lock(track->mutex);
    // Swapping with an empty vector gives the sample memory back, whereas `clear()` would keep the
    // capacity of the previous meeting.
    std::vector<float>().swap(track->value);
  }
  {
    std::lock_guard lock(s.meeting_speaker_names.mutex);
    s.meeting_speaker_names.value.clear();
  }
  s.meeting_mic_cursor.set(0);
  s.meeting_system_cursor.set(0);
  // The helper must be stopped before the slot is replaced on the next line; afterwards the state
  // no longer leads to the old slot, and the helper in it could not be reached from here.
  shut_down_helper(s, "[MEET-DBG 16] stopping previous AEC processor");
  s.meeting_aec.set(std::make_shared<AecSlot>());
  meeting_capture_release(s);
  s.meeting_detected_app.set(std::nullopt);
  {
    std::lock_guard lock(s.meeting_calendar_attendees.mutex);
    s.meeting_calendar_attendees.value.clear();
  }
  s.speaker_pass_pending_meeting.set(std::nullopt);
  // A fresh gate, like the fresh counter above, separates the new meeting from anything still
  // holding the old one.
  s.realtime_stop_gate.set(std::make_shared<RealtimeStopGate>());
  s.meeting_start_instant.set(s.runtime->now());
}

// Undoes a start that cannot record; `pill` is the pill's error label.
void undo_start(MeetingState& s, const SessionLinks& links, bool recorder_started, const std::string& pill) {
  // Used by both failure exits of the start. `recorder_started` tells them apart: the recording
  // flag and the media pause are only touched when the microphone had started, because the pause
  // is requested after that point.
  s.lifecycle.start_failed();
  if (recorder_started) {
    links.audio->capture.recording->store(false);
    links.hooks.media_auto_pause_release();
  }
  shut_down_helper(s, "");
  // Nothing was recorded: no channel files are left for a repair to find.
  if (auto files = take_meeting_track_files(s)) abandon_meeting_track_files(*files);
  // The system capture would otherwise run on until the next start.
  meeting_capture_stop(s);
  meeting_capture_release(s);
  // Takes back the "meeting-mode" true that the start has already sent by the time either failure
  // can occur.
  commands::emit_bool_event(links.emit, "meeting-mode", false);
  links.hooks.set_overlay(MeetingPillKind::Error, pill);
  links.hooks.schedule_overlay_reset(1800);
  links.hooks.hide_overlay();
  links.hooks.release_meeting_mode();
}

}  // namespace

std::optional<std::string> detect_meeting_app(MeetingState& state, const BoundHooks& hooks) {
  // All three sources are read before any is judged, so the order of the array is the order of
  // preference. A rejected candidate doesn't end the search; the next one is tried.
  std::optional<std::string> candidates[3];
  if (auto suggestion = state.meeting_app_suggestion.get()) candidates[0] = suggestion->app_key;
  candidates[1] = hooks.take_last_external_app();
  candidates[2] = hooks.focused_app();
  for (const auto& c : candidates) {
    if (!c) continue;
    const std::string name(core::text::trim(*c));
    // The comparison is on lowercased text and matches anywhere in the name, so "Quelby Notes" is
    // skipped as well as "quelby".
    if (name.empty() || core::text::to_lower_or_same(name).find("quelby") != std::string::npos) continue;
    if (hooks.is_meeting_app(name)) return name;
  }
  return std::nullopt;
}

// Runs on the caller's thread and returns once the processor thread has been started. The state is
// passed as a shared pointer because the level source and the processor context are built from it.
core::Status handle_meeting_start(std::shared_ptr<MeetingState> state, const SessionLinks& links,
                                  const MeetingSessionOptions& options, std::optional<std::string> detected_app,
                                  const MeetingStartPlan& plan) {
  core::log::debug(kStartSequenceLog, "[MEET-DBG 10] handle_meeting_start: entering");
  const std::shared_ptr<audio::AudioState>& audio = links.audio;
  // Checked before anything is changed, so this failure needs no undo and sends no event.
  if (!state || !audio) return core::fail(core::ErrorKind::Internal, "Meeting recording is not set up");
  MeetingState& s = *state;
  core::log::debug(kStartSequenceLog, "[MEET-DBG 12] settings cloned (aec={}, vad_gate={}, diarization={})",
                   options.aec_enabled, options.vad_gate_enabled, options.diarization_enabled);

  (void)emit_meeting_app_suggestion_clear(links.emit, s);
  s.meeting_mic_muted.exchange(false);
  s.meeting_paused.exchange(false);
  commands::emit_bool_event(links.emit, "meeting-mic-muted", false);
  commands::emit_bool_event(links.emit, "meeting-paused", false);
  core::log::debug(kStartSequenceLog, "[MEET-DBG 15] clearing meeting state");
  // Everything that stores per-meeting data has to come after this call. The reset takes the track
  // files and clears the detected app and the attendees, so opening tracks or setting the app
  // earlier would be lost.
  reset_session(s);
  // Without a folder no files are opened here and the channels stay in memory.
  if (plan.track_folder) open_meeting_tracks(s, *plan.track_folder, plan.keep_audio);
  core::log::debug(kStartSequenceLog, "[MEET-DBG 17] state cleared, resetting overlay");

  core::log::info(kStartSequenceLog, "[Quelby] Meeting: START transcription session");
  links.hooks.overlay_reset_and_show();
  core::log::debug(kStartSequenceLog, "[MEET-DBG 18] overlay shown, emitting meeting-mode");
  commands::emit_bool_event(links.emit, "meeting-mode", true);
  (void)links.emit("meeting-transcript-reset", "null");
  if (detected_app) {
    core::log::info(kStartSequenceLog, "[Quelby] Meeting app detected: {}", *detected_app);
    s.meeting_detected_app.set(detected_app);
    commands::emit_string(links.emit, "meeting-app-detected", *detected_app);
  }

  meeting_calendar_match(s, links.emit, links.calendar.get(), unix_seconds_now());
  // Returns nothing to check: when system audio fails, the meeting continues with the microphone
  // alone. It must follow the reset, which releases the capture and swaps the helper slot.
  start_meeting_system_audio(s, links.emit, *audio->devices, options);

  core::log::debug(kStartSequenceLog, "[MEET-DBG 30] disabling recorder VAD");
  // Clears a pending automatic stop before the recorder starts.
  audio->capture.auto_stop_request->set(std::nullopt);
  core::log::debug(kStartSequenceLog, "[MEET-DBG 31] starting mic recorder (device={})", options.mic_device);
  if (auto mic = audio::audio_capture_start(*audio, options.mic_device); !mic) {
    const std::string why = core::redact_for_log(mic.error().message);
    core::log::debug(kStartSequenceLog, "[MEET-DBG 32] mic recorder start FAILED: {}", why);
    const std::string text = "Mic error: " + mic.error().message;
    commands::emit_string(links.emit, "transcription-error", text);
    // False because the recorder never ran and media was not paused yet.
    undo_start(s, links, false, "Mic unavailable");
    return core::fail(core::ErrorKind::Unavailable, text);
  }
  core::log::debug(kStartSequenceLog, "[MEET-DBG 32] mic recorder started OK");
  links.hooks.meeting_mode_recording();
  links.hooks.media_auto_pause(options.media_pause_on_record);
  commands::emit_bool_event(links.emit, "recording-state", true);
  links.hooks.set_overlay(MeetingPillKind::Recording, "Listening");
  // The level reporter is optional; an empty callback leaves the meeting without one.
  if (links.start_level_thread) links.start_level_thread(meeting_level_source(state));

  core::log::debug(kStartSequenceLog, "[MEET-DBG 35] spawning meeting_processor thread");
  // A live plan makes the processor stay `kLiveReaderLag` behind; otherwise the lag is zero.
  MeetingProcessorContext context{state, links, options, plan.live ? kLiveReaderLag : std::chrono::milliseconds(0)};
  // The lambda owns the context and is `mutable` so that it can move it into the processor when
  // the thread begins.
  auto processor = s.threads.try_start("meeting-processor", [context = std::move(context)](std::stop_token stop) mutable {
    meeting_processor(std::move(context), stop);
  });
  if (!processor) {
    const std::string text = "Meeting processor could not start: " + processor.error().message;
    commands::emit_string(links.emit, "transcription-error", text);
    // True because the microphone is already running here, so the recording flag and the media
    // pause have to be reverted too.
    undo_start(s, links, true, "Meeting unavailable");
    return core::fail(core::ErrorKind::Unavailable, text);
  }
  core::log::debug(kStartSequenceLog, "[MEET-DBG 37] handle_meeting_start: done (Ok branch)");
  return core::ok();
}

}  // namespace quelby::meeting
