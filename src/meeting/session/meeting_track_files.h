#pragma once
// The running meeting's two channels on disk (record/meeting_track_file.h):
// opened by the start, appended to by every chunk commit, and finished or
// dropped by the finalisation, so a crash leaves the audio recorded so far.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "core/result.h"
#include "meeting/record/meeting_track_file.h"

namespace quelby::meeting {

struct MeetingState;

struct MeetingTrackFiles {
  std::mutex mutex;  // one append, finish or abandon at a time
  std::optional<MeetingTrackFile> mic;
  std::optional<MeetingTrackFile> system;
};

// "mic.wav.part" and "system.wav.part" in the meeting's folder, in the
// session. A file that cannot be made is logged and left out: finalisation
// then writes that channel from memory as before.
void open_meeting_track_files(MeetingState& state, const std::filesystem::path& folder,
                              const MeetingTrackFileOptions& options = {});

// Each channel's samples onto its file. A file that fails is logged once
// and takes nothing more.
void append_meeting_track_files(MeetingState& state, std::span<const float> mic, std::span<const float> system);

// The files, taken out of the session (none when none were opened).
std::shared_ptr<MeetingTrackFiles> take_meeting_track_files(MeetingState& state);

// Both .part files removed (a start that failed, audio that is not kept).
void abandon_meeting_track_files(MeetingTrackFiles& files);

enum class TrackChannel : std::uint8_t { Mic, System };

// The stop's step for one channel, under the files' lock so no append
// interleaves: the channel's file, when it holds exactly `samples` (the
// session's track), gets its header and becomes `wav`; otherwise `wav` is
// written from `samples` and the file removed. Empty `samples`: no `wav`,
// the file removed. "Failed to write <wav>: <cause>" when neither works.
core::Status keep_meeting_track(MeetingTrackFiles& files, TrackChannel channel, const std::filesystem::path& wav,
                                std::span<const float> samples);

}  // namespace quelby::meeting
