#pragma once
// What the meeting player plays: the meeting's one channel file, or
// replay.wav (microphone left, system audio right) built from both and kept
// while it is no older than either, with the meeting folder granted to the
// front end.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/record.h"
#include "core/result.h"
#include "meeting/record/meeting_audio_files.h"
#include "meeting/record/meeting_history.h"

namespace quelby::meeting {

struct MeetingReplay {
  std::string path;
  std::uint64_t duration_ms = 0;
};

inline auto record_fields(core::RecordTag<MeetingReplay>) {
  return core::record_table<MeetingReplay>("MeetingReplay", core::field("path", &MeetingReplay::path),
                                           core::field("duration_ms", &MeetingReplay::duration_ms));
}

struct MeetingReplayOptions {
  // Lets the front end read the folder's own entries; unset refuses.
  std::function<core::Status(const std::filesystem::path& folder)> grant_folder;
  MeetingWavOptions wav;
};

// The recorded path when a file is there, else the folder's default file
// when one is there, else none.
std::optional<std::filesystem::path> prepare_meeting_replay_paths(const std::filesystem::path& meeting_folder,
                                                                  const std::optional<std::string>& recorded_path,
                                                                  std::string_view default_file_name);

// A stored channel path counts only when it names a file directly inside
// the meeting folder (the grant covers nothing else); else the folder's own
// file. Errors carry the messages the player shows.
core::Result<MeetingReplay> prepare_meeting_replay(const MeetingStore& store, std::string_view meeting_id,
                                                  const MeetingReplayOptions& options);

}  // namespace quelby::meeting
