/*
 * Turns front-end calls into actions on the meeting session: starting, pausing, muting, stopping
 * and reading it, and launching work on stored recordings. Most arms answer their call themselves.
 * The two long jobs instead check their input and return a ThreadJob whose body does the work.
 * Pause and mute share one template that differs only in argument key, flag and setter.
 */
#include "meeting/commands/session_commands.h"

#include "audio/audio_state.h"
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "commands/events.h"
#include "core/log.h"
#include "core/record.h"
#include "meeting/meeting_state.h"
#include "meeting/record/meeting_history.h"
#include "meeting/record/meeting_json.h"
#include "meeting/commands/meeting_audio_status.h"
#include "meeting/session/meeting_stop.h"
#include "meeting/session/pause_mute.h"
#include "meeting/session/post_processing_jobs.h"
#include "meeting/session/rediarize_job.h"
#include "meeting/session/session_followups.h"
#include "meeting/session/session_links.h"
#include "meeting/session/session_start.h"
#include "stt_local/diarization_models.h"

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
  // Optional arguments come in two layers: the outer result fails when the value cannot be read,
  // the inner optional is empty when none was given. The single dereference in the last line keeps
  // the inner layer, so "not given" reaches the start code as such.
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
  // A null key selects the toggle: nothing is read from the call and the new value is the opposite
  // of the flag, so false becomes true.
  if (key) {
    auto given = call.arg<bool>(key);
    if (!given) return call.reject(given.error());
    value = *given;
  } else {
    value = !((**state).*flag).load();
  }
  // The setter's return value is the answer, so a setter passed here must return the value the
  // front end is to show. The flag is not stored here; that is left to the setter.
  call.resolve(set(**state, session_links(call.app(), **state), value));
}

bool set_paused(MeetingState& state, const SessionLinks& links, bool paused) {
  // Wrapped so that flag_command has a value to answer with.
  meeting_set_paused(state, links, paused);
  return paused;
}

// Stops the meeting when a meeting or a recorder runs; the stop itself
// leaves a dictation alone.
void stop_meeting_session(commands::CommandCall call) {
  auto state = call.state<MeetingState>();
  if (!state) return call.reject(state.error());
  auto audio = call.app().state<audio::AudioState>();
  // The audio state may be absent; then the meeting's lifecycle alone decides.
  const bool recording = audio && audio->capture.recording->load();
  // With neither running nothing is stopped, yet the call still answers null, so a second stop
  // request is not an error.
  if ((*state)->lifecycle.active() || recording) handle_meeting_stop(call.app());
  call.resolve_null();
}

struct MeetingControlState {
  bool muted = false;
  bool paused = false;
};
inline auto record_fields(core::RecordTag<MeetingControlState>) {
  using C = MeetingControlState;
  return core::record_table<C>("MeetingControlState", core::field("muted", &C::muted),
                               core::field("paused", &C::paused));
}

void meeting_control_state(commands::CommandCall call) {
  auto state = call.state<MeetingState>();
  if (!state) return call.reject(state.error());
  // Two separate loads: each flag is current when read, but a change between them can show in one
  // and not the other.
  call.resolve(core::write_record(MeetingControlState{(*state)->meeting_mic_muted.load(), (*state)->meeting_paused.load()}));
}

void is_meeting_active(commands::CommandCall call) {
  auto state = call.state<MeetingState>();
  if (!state) return call.reject(state.error());
  call.resolve((*state)->lifecycle.active());
}

// Holds copies and no references into MeetingState, so it can be turned into JSON without a lock.
struct MeetingSessionSnapshot {
  bool active = false;
  std::optional<std::string> detected_app;
  std::vector<std::string> transcript_segments;  // the transcript's lines
  core::Json segments;                           // as meeting.json holds them
  std::vector<std::pair<std::string, std::string>> speaker_map;  // [label, name]
  bool system_audio_available = false;
  bool diarization_available = false;
};
inline auto record_fields(core::RecordTag<MeetingSessionSnapshot>) {
  using S = MeetingSessionSnapshot;
  // The quoted names are the keys of the answer, so a C++ member can be renamed without changing
  // what the front end reads.
  return core::record_table<S>("MeetingSessionSnapshot", core::field("active", &S::active),
                               core::field("detected_app", &S::detected_app),
                               core::field("transcript_segments", &S::transcript_segments),
                               core::field("segments", &S::segments), core::field("speaker_map", &S::speaker_map),
                               core::field("system_audio_available", &S::system_audio_available),
                               core::field("diarization_available", &S::diarization_available));
}

// Each part copied under its own lock, one at a time; the probes run with
// none held; ill-formed UTF-8 in a text is answered as U+FFFD.
void get_meeting_session_snapshot(commands::CommandCall call) {
  auto state = call.state<MeetingState>();
  if (!state) return call.reject(state.error());
  MeetingState& s = **state;
  // Read first and on its own, so a session that ends during this call can still be answered as
  // active beside lists taken a moment later.
  const bool active = s.lifecycle.active();
  const auto app = s.meeting_detected_app.get();
  const auto lines = s.meeting_transcript_lines.get();
  const auto segments = s.meeting_segments.get();
  const auto speakers = s.meeting_speaker_names.get();
  auto audio = call.app().state<audio::AudioState>();
  // Without an audio state the probes are built from a null device source, and the snapshot is
  // still answered.
  const bool system_audio = probe_system_audio_available(system_audio_probes(audio ? audio->devices : nullptr));
  const bool diarization = stt_local::diarization_is_ready();
  const MeetingSessionSnapshot snapshot{active, app, lines, transcript_segments_to_json(segments),
                                        speakers, system_audio, diarization};
  // The library's default handler throws on ill-formed UTF-8, so a single bad transcript line
  // would cost the whole answer. The -1 asks for compact output.
  call.resolve_json(core::write_record(snapshot).dump(-1, ' ', false, core::Json::error_handler_t::replace));
}

// The system audio a speaker pass reads: the stored path when its file is
// there, else the folder's system.wav.
std::optional<std::filesystem::path> rediarize_audio_of(const MeetingStore& store, const Meeting& meeting) {
  // Passed so that a path that cannot be read counts as not there instead of throwing; its value
  // is not looked at.
  std::error_code ec;
  if (meeting.audio_system_path && std::filesystem::is_regular_file(*meeting.audio_system_path, ec)) {
    return std::filesystem::path(*meeting.audio_system_path);
  }
  auto folder = store.folder(meeting.id);
  // A folder that cannot be resolved is treated like a missing file: the caller gets none and
  // words the error itself.
  if (folder && std::filesystem::is_regular_file(*folder / "system.wav", ec)) return *folder / "system.wav";
  return std::nullopt;
}

core::Result<commands::ThreadJob> rediarize_meeting(const commands::CommandCall& call) {
  // Each check that can refuse the request comes before the started event below, so a refused
  // request is never announced as started.
  auto id = call.arg<std::string>("meetingId");
  if (!id) return core::fail(id.error());
  auto count = call.opt_arg<std::uint8_t>("numSpeakers");
  if (!count) return core::fail(count.error());
  // No count becomes 0 and larger counts are capped: 3 stays 3, 40 becomes 16.
  const std::uint8_t speakers = std::min<std::uint8_t>(count->value_or(0), 16);
  if (id->empty()) return core::fail(core::ErrorKind::Invalid, "No meeting selected.");
  auto state = call.state<MeetingState>();
  if (!state) return core::fail(state.error());
  // Only the meeting now being recorded is refused; another stored meeting can be worked on while
  // a session runs.
  if ((*state)->lifecycle.active() && (*state)->current_meeting_id.get() == *id) {
    return core::fail(core::ErrorKind::Invalid, "Wait until the meeting ends, then identify speakers.");
  }
  if (!stt_local::diarization_is_ready()) {
    return core::fail(core::ErrorKind::Unavailable,
                      "Speaker recognition is not ready yet. Open Settings → Meetings and download the speaker "
                      "recognition files, then try again.");
  }
  // Loaded here and not in the thread body, so an unknown meeting or missing audio is answered as
  // an error of this call.
  auto meeting = (*state)->store->load(*id);
  if (!meeting) return core::fail(meeting.error());
  const auto audio = rediarize_audio_of(*(*state)->store, *meeting);
  if (!audio) return core::fail(core::ErrorKind::NotFound, "This meeting has no saved system audio to identify speakers from.");
  nlohmann::json started;  // keys in byte order
  started["meeting_id"] = *id;
  started["status"] = "started";
  (void)call.app().emit(kMeetingReclusteringEvent, started.dump());
  // The job owns its id and path and carries the state handle, because it runs after this function
  // and its locals are gone.
  MeetingRediarizeJob job{*state, *id, *audio, speakers, {}};
  commands::ThreadJob out;
  // The lambda is mutable because it moves the job out when it runs, so the body is good for one
  // run only. The emit function is captured in place of the call for the same reason of lifetime.
  out.body = [emit = commands::app_emit(call.app()), job = std::move(job)](std::stop_token) mutable {
    meeting_rediarize_job(emit, std::move(job));
  };
  out.thread_name = "meeting-rediarize";
  out.failure_prefix = "";
  return out;
}

core::Result<commands::ThreadJob> process_meeting_recording(const commands::CommandCall& call) {
  auto id = call.arg<std::string>("meetingId");
  if (!id) return core::fail(id.error());
  auto mode = call.arg<std::string>("mode");
  if (!mode) return core::fail(mode.error());
  auto separate = call.arg<bool>("separateTracks");
  if (!separate) return core::fail(separate.error());
  commands::ThreadJob out;
  // Captured by value or moved in, since the parsed arguments end with this function. Unlike
  // rediarize_meeting, no session state or meeting record is looked at before the job starts.
  out.body = [app = call.app(), id = std::move(*id), mode = std::move(*mode), separate = *separate](std::stop_token) {
    process_meeting_recording_job(app, id, mode, separate);
  };
  return out;
}

}  // namespace

void register_meeting_session_commands(commands::ArmRegistry& registry) {
  (void)registry.add("start_meeting_session", start_meeting_session);
  (void)registry.add("start_meeting_session_with_mode", start_meeting_session_with_mode);
  (void)registry.add("meeting_set_pause", [](commands::CommandCall call) {
    // The key must match the argument name the front end sends, and the flag and setter must
    // belong together: the flag is what a toggle reads, the setter is what changes it.
    flag_command(std::move(call), "paused", &MeetingState::meeting_paused, set_paused);
  });
  (void)registry.add("meeting_toggle_pause", [](commands::CommandCall call) {
    // No key, so this arm toggles through the same setter as the one above.
    flag_command(std::move(call), nullptr, &MeetingState::meeting_paused, set_paused);
  });
  (void)registry.add("meeting_set_mic_mute", [](commands::CommandCall call) {
    // This setter already returns a value that can be answered, so it needs no wrapper like
    // set_paused.
    flag_command(std::move(call), "muted", &MeetingState::meeting_mic_muted, meeting_set_mic_muted);
  });
  (void)registry.add("meeting_toggle_mic_mute", [](commands::CommandCall call) {
    flag_command(std::move(call), nullptr, &MeetingState::meeting_mic_muted, meeting_set_mic_muted);
  });
  (void)registry.add("stop_meeting_session", stop_meeting_session);
  (void)registry.add("meeting_control_state", meeting_control_state, commands::ArmCost::Quick);
  (void)registry.add("is_meeting_active", is_meeting_active, commands::ArmCost::Quick);
  (void)registry.add("get_meeting_session_snapshot", get_meeting_session_snapshot);
  (void)registry.add_thread("rediarize_meeting", rediarize_meeting);
  (void)registry.add_thread("process_meeting_recording", process_meeting_recording);
}

}  // namespace quelby::meeting
