#include "meeting/session/meeting_finalize.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "commands/events.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/malloc_arenas.h"
#include "core/text.h"
#include "host/shell.h"
#include "meeting/meeting_state.h"
#include "meeting/post/processing_status.h"
#include "meeting/record/meeting_history.h"
#include "meeting/record/meeting_json.h"
#include "meeting/record/meeting_paths.h"
#include "meeting/session/meeting_tracks.h"
#include "meeting/session/mic_final_check.h"
#include "meeting/session/post_processing_jobs.h"
#include "meeting/session/session_followups.h"
#include "settings/current_settings.h"

namespace quelby::meeting {

namespace {

using namespace std::chrono_literals;
constexpr std::string_view kFinalizeLog = "quelby_lib::meeting::stop";

void wait_for_producers(MeetingState& state, std::stop_token stop) {
  const std::shared_ptr<RealtimeStopGate> gate = state.realtime_stop_gate.get();
  bool open = false;
  {
    std::lock_guard lock(gate->mutex);
    open = gate->stopped;
  }
  if (open) {
    (void)state.runtime->sleep(1500ms, stop);
  } else {
    std::unique_lock lock(gate->mutex);
    if (!gate->cv.wait_for(lock, 5s, [&] { return gate->stopped; })) {
      core::log::warn(kFinalizeLog, "[meeting-stop] realtime-stop gate timed out after 5s; snapshotting anyway");
    }
  }
  // The processor's last window can take seconds (the helper's deadline)
  // and its finish marks the deferred speaker pass after the pause.
  if (!state.lifecycle.wait_flushed(state.runtime->flush_wait, stop)) {
    core::log::warn(kFinalizeLog, "[meeting-stop] meeting processor did not flush within {} ms; snapshotting anyway",
                    state.runtime->flush_wait.count());
  }
}

template <class T>
std::optional<T> take_value(core::Guarded<std::optional<T>>& cell) {
  std::lock_guard lock(cell.mutex);
  return std::exchange(cell.value, std::nullopt);
}

// Whether a WAV was written.
core::Result<bool> write_session_audio(const MeetingStore& store, Meeting& meeting, TakenTracks& tracks) {
  auto folder = store.folder(meeting.id);
  if (!folder) return core::fail(std::move(folder.error()));
  std::error_code ec;
  core::create_private_dirs_durably(*folder, ec);
  if (ec || !std::filesystem::is_directory(*folder)) {
    const std::string why = ec ? ec.message() : "not a folder";
    return core::fail(core::ErrorKind::Io, fmt::format("Failed to create meeting dir {}: {}", folder->string(), why));
  }
  std::optional<std::string> mic_path;
  std::optional<std::string> system_path;
  for (auto [channel, name, out] : {std::tuple{TrackChannel::Mic, "mic.wav", &mic_path},
                                    std::tuple{TrackChannel::System, "system.wav", &system_path}}) {
    const auto path = *folder / name;
    auto kept = keep_meeting_track(*tracks.files, channel, path, tracks.held(channel));
    if (!kept) return core::fail(std::move(kept.error()));
    if (*kept) *out = path.string();
  }
  if (mic_path) meeting.audio_mic_path = mic_path;
  if (system_path) meeting.audio_system_path = system_path;
  return mic_path || system_path;
}

}  // namespace

void emit_meeting_segments_updated(const commands::EventEmit& emit, std::string_view meeting_id,
                                   std::span<const TranscriptSegment> segments) {
  nlohmann::ordered_json payload;
  payload["meeting_id"] = std::string(meeting_id);
  payload["segments"] = transcript_segments_to_json(segments);
  commands::emit_ordered_json(emit, kMeetingSegmentsUpdatedEvent, payload);
}

std::string_view auto_action_name(AutoAction action) {
  switch (action) {
    case AutoAction::None: return "none";
    case AutoAction::Local: return "local";
    case AutoAction::Cloud: return "cloud";
  }
  return "none";
}

AutoAction finalize_auto_action(MeetingMode mode, const std::optional<std::string>& provider, bool audio_saved) {
  if (!audio_saved) return AutoAction::None;
  switch (mode) {
    case MeetingMode::LiveRealtime: return AutoAction::None;
    case MeetingMode::LocalOnly: return AutoAction::Local;
    case MeetingMode::RecordProcessAfter:
      if (provider == "local") return AutoAction::Local;
      if (provider == "cloud") return AutoAction::Cloud;
      return AutoAction::None;
  }
  return AutoAction::None;
}

std::vector<TranscriptSegment> drop_suspect_mic_finals(std::vector<TranscriptSegment> segments, const TrackReader& tracks,
                                                       std::string_view language) {
  std::vector<TranscriptSegment> kept;
  kept.reserve(segments.size());
  for (auto& segment : segments) {
    if (segment.channel == "mic") {
      if (auto cause = realtime_mic_final_check_read(tracks, segment.start_ms, segment.end_ms, segment.text, language)) {
        core::log::info(kFinalizeLog,
                        "[realtime] dropping Live mic segment (cause={}, start_ms={}, end_ms={}, text_len={} chars)",
                        *cause, segment.start_ms, segment.end_ms, core::text::char_count_lossy(segment.text));
        continue;
      }
    }
    kept.push_back(std::move(segment));
  }
  return kept;
}

void meeting_finalize(const host::AppHandle& app, const std::string& id, std::stop_token stop) {
  auto state_ptr = app.state<MeetingState>();
  if (!state_ptr) return;
  MeetingState& state = *state_ptr;
  struct Done {
    MeetingState& s;
    ~Done() { s.lifecycle.finalize_done(); }
  } done{state};

  wait_for_producers(state, stop);
  if (id.empty()) {
    core::log::debug(kFinalizeLog, "[meeting-stop] no active meeting id; nothing to finalize");
    return;
  }

  std::vector<TranscriptSegment> segments = state.meeting_segments.get();
  const std::vector<std::string> lines = state.meeting_transcript_lines.get();
  SpeakerMap speaker_names;
  for (auto& [speaker, name] : state.meeting_speaker_names.get()) speaker_names[speaker] = name;
  const std::uint64_t clock = state.meeting_audio_clock_ms.get();
  const settings::AppSettings settings = settings::current_settings(app);

  std::vector<TranscriptSegment> kept =
      drop_suspect_mic_finals(std::move(segments), meeting_track_reader(state), settings.language);
  state.meeting_segments.set(kept);
  // From here the tracks are this thread's; whatever the outcome, they go
  // with it, and what the allocator kept of them goes back to the system.
  TakenTracks tracks = take_meeting_tracks(state);
  struct GiveBack {
    ~GiveBack() { core::release_free_memory(); }
  } give_back;

  auto loaded = state.store->load(id);
  if (!loaded) {
    core::log::warn(kFinalizeLog, "[meeting-stop] failed to load meeting {}: {}", id, loaded.error().message);
    return;
  }
  Meeting meeting = std::move(*loaded);
  if (meeting.status != MeetingStatus::Recording) {
    // Finalised already: a second pass would overwrite its later state.
    core::log::info(kFinalizeLog, "[meeting-stop] meeting {} is no longer recording ({}); not finalized again", id,
                    meeting_status_name(meeting.status));
    return;
  }

  if (!kept.empty()) {
    meeting.transcript_lines = transcript_lines_of(kept);
    meeting.segments = kept;
  } else if (!lines.empty()) {
    meeting.transcript_lines = lines;
  }
  if (!speaker_names.empty()) meeting.speaker_map = speaker_names;
  meeting.ended_at = now_utc_iso8601();
  if (clock != 0) meeting.duration_ms = clock;

  bool audio_saved = false;
  if (settings.meeting_save_audio || meeting.mode != MeetingMode::LiveRealtime) {
    Meeting written = meeting;
    if (auto status = write_session_audio(*state.store, written, tracks); !status) {
      core::log::warn(kFinalizeLog, "[meeting-stop] failed to save session audio: {}", status.error().message);
    } else {
      audio_saved = *status;
      meeting = std::move(written);
    }
  } else {
    abandon_meeting_track_files(*tracks.files);
    core::log::info(kFinalizeLog, "[meeting-stop] meeting audio not kept (Keep meeting audio is off)");
  }

  const std::optional<std::string> provider = take_value(state.meeting_processing_provider);
  const AutoAction action = finalize_auto_action(meeting.mode, provider, audio_saved);
  meeting.status = meeting.mode == MeetingMode::LiveRealtime ? MeetingStatus::Ready : MeetingStatus::Recorded;

  bool marked = false;
  if (auto pending = take_value(state.speaker_pass_pending_meeting); pending == id) {
    meeting.speaker_pass_pending = true;
    marked = true;
  }

  if (auto saved = state.store->save(meeting); !saved) {
    core::log::warn(kFinalizeLog, "[meeting-stop] failed to save finalized meeting: {}", saved.error().message);
    return;
  }

  const commands::EventEmit emit = commands::app_emit(app);
  if (!meeting.segments.empty()) emit_meeting_segments_updated(emit, id, meeting.segments);
  if (marked) commands::emit_json(app, "meeting-speaker-pass-pending", nlohmann::json{{"meeting_id", id}});
  if (meeting.mode == MeetingMode::LiveRealtime) emit_meeting_processing_status(emit, id, MeetingStatus::Ready, 100);
  (void)app.emit(kMeetingListUpdatedEvent, "null");
  commands::emit_json(app, kMeetingStoppedEvent, nlohmann::json{{"meeting_id", id}});
  core::log::info(kFinalizeLog, "[meeting-stop] finalized meeting '{}' with {} preview segments (mode={}, auto_action={})",
                  id, meeting.segments.size(), meeting_mode_name(meeting.mode), auto_action_name(action));

  if (meeting.mode == MeetingMode::LiveRealtime && meeting.name_source == MeetingNameSource::Auto &&
      !meeting.suggested_title && !meeting.transcript_lines.empty()) {
    (void)state.threads.try_start("meeting-auto-title", [app, state_ptr, id](std::stop_token) {
      meeting_auto_title_job(app, state_ptr, id);
    });
  }
  if (action == AutoAction::Cloud) {
    spawn_cloud_post_processing(app, state, id);
  } else if (action == AutoAction::Local) {
    spawn_local_post_processing(app, state, id);
  }
}

}  // namespace quelby::meeting
