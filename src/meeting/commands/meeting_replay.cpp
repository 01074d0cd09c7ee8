/*
 * Resolves a meeting's microphone and system recordings to files on disk and answers with one
 * playable path and its duration. With a single channel present, that file is used as it is; with
 * both, a stereo replay.wav in the meeting folder is reused while it is fresh enough and written
 * anew otherwise. The folder grant runs last, once the file is settled, and a refused grant fails
 * the whole call.
 */
#include "meeting/commands/meeting_replay.h"

#include <system_error>

#include "core/log.h"
#include "meeting/record/meeting_history.h"
#include "meeting/record/meeting_paths.h"

namespace quelby::meeting {

namespace {

namespace fs = std::filesystem;

bool replay_file_exists(const fs::path& path) {
  // The error-code overloads keep a path that cannot be read from throwing: it counts as absent
  // and the caller moves on to its fallback.
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec && fs::exists(path, ec) && !ec;
}

constexpr std::string_view kMeetingReplayLog = "quelby_lib::meeting::replay";

// The stored path when it lies directly in the folder, else none.
std::optional<std::string> replay_path_inside(const fs::path& folder, const std::optional<std::string>& stored) {
  if (!stored || stored->empty()) return std::nullopt;
  std::error_code ec;
  // Both sides are made canonical before the comparison, so links and ".." are resolved first: a
  // stored "<folder>/../other/mic.wav" gets the parent "other" and is refused. The weak form also
  // accepts a path whose last part does not exist.
  const fs::path file = fs::weakly_canonical(fs::path(*stored), ec);
  if (ec) return std::nullopt;
  const fs::path dir = fs::weakly_canonical(folder, ec);
  // Only the direct parent counts, so a file in a subfolder of the meeting folder is refused too.
  if (ec || file.parent_path() != dir) return std::nullopt;
  return stored;
}

// A file that is missing or cannot be read gives none, which the caller treats as a reason to
// build again.
std::optional<fs::file_time_type> replay_file_time(const fs::path& p) {
  std::error_code ec;
  const auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return t;
}

}  // namespace

core::Result<MeetingReplay> prepare_meeting_replay(const MeetingStore& store, std::string_view meeting_id,
                                                  const MeetingReplayOptions& options) {
  if (meeting_id.empty()) return core::fail(core::ErrorKind::Invalid, "No meeting selected.");
  auto meeting = store.load(meeting_id);
  if (!meeting) return core::fail(meeting.error());
  auto folder = store.folder(meeting_id);
  if (!folder) return core::fail(folder.error());
  // A stored path that is refused arrives here as none, so the default name in the folder is still
  // tried.
  const auto mic = prepare_meeting_replay_paths(*folder, replay_path_inside(*folder, meeting->audio_mic_path), "mic.wav");
  const auto system =
      prepare_meeting_replay_paths(*folder, replay_path_inside(*folder, meeting->audio_system_path), "system.wav");
  if (!mic && !system) return core::fail(core::ErrorKind::NotFound, "This meeting has no saved audio to replay.");

  MeetingReplay replay;
  auto duration_of = [&](const fs::path& file) -> std::uint64_t {
    // When the file yields no duration of its own, the length stored with the meeting stands in.
    if (auto d = wav_duration_ms(file)) return *d;
    return meeting->duration_ms;
  };
  if (!mic || !system) {
    const fs::path& only = mic ? *mic : *system;
    replay = {only.string(), duration_of(only)};
  } else {
    const fs::path target = *folder / "replay.wav";
    const auto built = replay_file_time(target);
    const auto mic_time = replay_file_time(*mic);
    const auto system_time = replay_file_time(*system);
    // All three times must be known, and equal times count as fresh. Built at 10:05 with channels
    // from 10:00 and 10:05, the file is reused; a channel written at 10:06 forces a new build.
    if (built && mic_time && system_time && *built >= *mic_time && *built >= *system_time) {
      replay = {target.string(), duration_of(target)};
    } else {
      // Both channels read in blocks: a two-hour meeting's tracks would
      // take almost a gigabyte as floats.
      auto mic_audio = open_meeting_wav_16k(*mic, options.wav);
      if (!mic_audio) return core::fail(mic_audio.error());
      auto system_audio = open_meeting_wav_16k(*system, options.wav);
      if (!system_audio) return core::fail(system_audio.error());
      auto written = write_meeting_stereo_wav(*mic_audio, *system_audio, target);
      if (!written) return core::fail(written.error());
      replay = {target.string(), *written};
    }
  }
  // An unset callback is turned into a failed status, so it takes the same path as a refused
  // grant: the cause goes to the log and the player gets one general message.
  core::Status granted = options.grant_folder
                             ? options.grant_folder(*folder)
                             : core::Status(core::fail(core::ErrorKind::Unavailable, "no asset scope"));
  if (!granted) {
    core::log::warn(kMeetingReplayLog, "[meeting-replay] asset scope grant failed: {}", granted.error().message);
    return core::fail(core::ErrorKind::Unavailable, "Could not grant audio access to the player.");
  }
  return replay;
}

std::optional<std::filesystem::path> prepare_meeting_replay_paths(const std::filesystem::path& meeting_folder,
                                                                  const std::optional<std::string>& recorded_path,
                                                                  std::string_view default_file_name) {
  if (recorded_path && replay_file_exists(*recorded_path)) return std::filesystem::path(*recorded_path);
  auto fallback = meeting_folder / std::string(default_file_name);
  if (replay_file_exists(fallback)) return fallback;
  return std::nullopt;
}

}  // namespace quelby::meeting
