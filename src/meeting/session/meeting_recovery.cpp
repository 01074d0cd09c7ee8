#include "meeting/session/meeting_recovery.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/time.h"
#include "host/shell.h"
#include "meeting/meeting_state.h"
#include "meeting/post/speaker_pass.h"
#include "meeting/record/meeting_audio_files.h"
#include "meeting/record/meeting_history.h"
#include "meeting/record/meeting_track_file.h"
#include "notifications/notification_delivery.h"
#include "notifications/notifications_state.h"
#include "settings/current_settings.h"

namespace quelby::meeting {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRecoveryLog = "quelby_lib::meeting::recovery";

bool job_status(MeetingStatus status) {
  return status == MeetingStatus::Queued || status == MeetingStatus::Uploading ||
         status == MeetingStatus::Transcribing || status == MeetingStatus::SpeakerCleanup;
}

struct ChannelOnDisk {
  std::optional<fs::path> path;
  std::uint64_t ms = 0;
};

// The whole frames of a WAV after its repair; 0 for none or a file that is
// no WAV (logged).
std::uint64_t repaired_frames(const fs::path& path) {
  auto frames = repair_meeting_wav(path);
  if (!frames) {
    core::log::warn(kRecoveryLog, "[meeting-recovery] {} cannot be repaired: {}", path.string(), frames.error().message);
    return 0;
  }
  return *frames;
}

// The channel as the crash left it: its .part file (the recording) becomes
// the WAV when it holds more than a WAV already there, else it goes.
ChannelOnDisk recover_channel(const fs::path& folder, std::string_view name) {
  const fs::path wav = folder / name;
  const fs::path part = meeting_track_part_path(wav);
  const std::uint64_t in_wav = core::regular_file_exists(wav) ? repaired_frames(wav) : 0;
  if (core::regular_file_exists(part)) {
    std::error_code ec;
    if (repaired_frames(part) > in_wav) {
      fs::rename(part, wav, ec);
      if (ec) core::log::warn(kRecoveryLog, "[meeting-recovery] cannot rename {}: {}", part.string(), ec.message());
      core::fsync_folder(folder);
    } else {
      fs::remove(part, ec);
    }
  }
  ChannelOnDisk out;
  if (core::regular_file_exists(wav) && repaired_frames(wav) > 0) {
    out.path = wav;
    out.ms = wav_duration_ms(wav).value_or(0);
  }
  return out;
}

std::string ended_after(const std::string& started_at, std::uint64_t ms) {
  auto start = core::parse_rfc3339(started_at);
  if (!start) return now_utc_iso8601();
  return utc_iso8601_at(*start + std::chrono::milliseconds(ms));
}

// The interrupted recording closed from what its folder holds. It stays a
// meeting (recorded) also without audio: its record is the user's.
void close_recording(const fs::path& folder, Meeting& m, RecoveredMeeting& done, const RecoveryOptions& options) {
  const ChannelOnDisk mic = recover_channel(folder, "mic.wav");
  const ChannelOnDisk system = recover_channel(folder, "system.wav");
  done.audio_ms = std::max(mic.ms, system.ms);
  if (mic.path || system.path) m.duration_ms = done.audio_ms;
  if (m.mode == MeetingMode::LiveRealtime && !options.keep_audio) {
    // The stop keeps a live meeting's audio only when the user keeps it.
    done.audio_not_kept = true;
    if (mic.path || system.path) discard_meeting_audio_files(folder, m.id);
    m.audio_mic_path.reset();
    m.audio_system_path.reset();
  } else {
    done.mic = mic.path.has_value();
    done.system = system.path.has_value();
    if (mic.path) m.audio_mic_path = mic.path->string();
    if (system.path) m.audio_system_path = system.path->string();
  }
  m.status = MeetingStatus::Recorded;
  m.ended_at = ended_after(m.started_at, m.duration_ms);
}

bool made_by_this_run(const MeetingState& state, const std::string& id) {
  const auto made = core::time_id_millis(id);
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(state.created_at.time_since_epoch()).count();
  return made && *made >= since;
}

bool held_by_a_job(MeetingState& state, const std::string& id) {
  std::lock_guard lock(state.post_processing_meetings.mutex);
  return state.post_processing_meetings.value.contains(id);
}

bool left_alone(MeetingState& state, const std::string& id, MeetingStatus status) {
  if (meeting_in_progress_id(state) == id) return true;
  if (status == MeetingStatus::Recording) return made_by_this_run(state, id);
  return held_by_a_job(state, id);
}

void log_repair(const RecoveredMeeting& r) {
  if (r.was == MeetingStatus::Recording && r.audio_not_kept) {
    core::log::info(kRecoveryLog,
                    "[meeting-recovery] meeting '{}' was still recording at an unexpected exit; now {} ({} ms of "
                    "audio discarded: Keep meeting audio is off)",
                    r.id, meeting_status_name(r.now), r.audio_ms);
  } else if (r.was == MeetingStatus::Recording) {
    core::log::info(kRecoveryLog,
                    "[meeting-recovery] meeting '{}' was still recording at an unexpected exit; now {} ({} ms of "
                    "audio, mic.wav {}, system.wav {})",
                    r.id, meeting_status_name(r.now), r.audio_ms, r.mic ? "kept" : "missing",
                    r.system ? "kept" : "missing");
  } else {
    core::log::info(kRecoveryLog, "[meeting-recovery] meeting '{}' was left {} with no job running; now {}", r.id,
                    meeting_status_name(r.was), meeting_status_name(r.now));
  }
}

notifications::NewNotification recovery_notice(const RecoveredMeeting& r) {
  notifications::NewNotification n;
  n.category = "meeting";
  n.dedup_key = "meeting-recovered:" + r.id;
  if (r.audio_not_kept) {
    n.title = "Meeting recovered";
    n.body = fmt::format(
        "\u201c{}\u201d was recovered after Quelby closed unexpectedly; its audio was not kept (Keep meeting audio "
        "is off).",
        r.title);
  } else if (r.mic || r.system) {
    const std::uint64_t secs = r.audio_ms / 1000;
    n.title = "Meeting recovered";
    n.body = fmt::format("\u201c{}\u201d was recovered after Quelby closed unexpectedly: {}:{:02} of audio was saved.",
                         r.title, secs / 60, secs % 60);
  } else {
    n.title = "Meeting recovered without audio";
    n.body = fmt::format(
        "\u201c{}\u201d was interrupted when Quelby closed unexpectedly, before any of its audio reached the disk "
        "(mic.wav and system.wav are missing). The meeting is kept.",
        r.title);
  }
  return n;
}

}  // namespace

std::vector<RecoveredMeeting> recover_interrupted_meetings(MeetingState& state, const RecoveryOptions& options,
                                                           const RecoveryAnnounce& announce) {
  const MeetingStore& store = *state.store;
  std::vector<RecoveredMeeting> out;
  for (const MeetingSummary& summary : store.scan()) {
    if (summary.status != MeetingStatus::Recording && !job_status(summary.status)) continue;
    if (left_alone(state, summary.id, summary.status)) continue;
    auto folder = store.folder(summary.id);
    if (!folder) continue;
    RecoveredMeeting done;
    auto updated = store.update(summary.id, [&](Meeting& m) {
      // As the record is now: a stop or a job may have come in between.
      if (m.status != MeetingStatus::Recording && !job_status(m.status)) return false;
      if (left_alone(state, m.id, m.status)) return false;
      done.id = m.id;
      done.title = m.title;
      done.was = m.status;
      if (m.status == MeetingStatus::Recording) {
        close_recording(*folder, m, done, options);
      } else {
        m.status = MeetingStatus::Recorded;
      }
      done.now = m.status;
      if (announce) announce(done);
      return true;
    });
    if (!updated) {
      core::log::warn(kRecoveryLog, "[meeting-recovery] meeting '{}' could not be repaired: {}", summary.id,
                      updated.error().message);
      continue;
    }
    if (done.id.empty()) continue;
    log_repair(done);
    out.push_back(std::move(done));
  }
  return out;
}

void meeting_startup_recovery(const host::AppHandle& app) {
  auto state = app.state<MeetingState>();
  if (!state) return;
  state->store->clear_removal_leftovers();
  auto notices = app.state<notifications::NotificationsState>();
  std::vector<notifications::Notification> told;
  RecoveryOptions options;
  options.keep_audio = settings::current_settings(app).meeting_save_audio;
  const std::vector<RecoveredMeeting> repaired = recover_interrupted_meetings(*state, options, [&](const RecoveredMeeting& r) {
    if (notices && r.was == MeetingStatus::Recording) {
      told.push_back(notices->inbox.notification_inbox_push(recovery_notice(r)));
    }
  });
  if (repaired.empty()) return;
  (void)app.emit(kMeetingListUpdatedEvent, "null");
  for (const auto& item : told) notifications::notification_emit_received(app, item, false);
}

}  // namespace quelby::meeting
