#pragma once
// The running meeting's two tracks, 16 kHz mono: what every chunk commit
// appends, and what the live final check, the processor's speaker work and
// finalisation read back. A channel lives in its file, not in memory: the
// channel's WAV being written (meeting_track_files.h) when the audio is
// kept, else a file without a name, which goes with the meeting or a crash.
// Only a channel without a usable file (one that could not be made, or
// failed) is held in the session's meeting_mic_track or
// meeting_system_track, what its file took read back first. So a long
// meeting's memory stays flat in its length.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "meeting/session/meeting_track_files.h"

namespace quelby::meeting {

struct MeetingState;

// Reads samples [from, to) of a track, cut to what it holds.
using TrackReader = std::function<std::vector<float>(TrackChannel, std::uint64_t from, std::uint64_t to)>;

// Both channels' files in `folder`: "mic.wav.part" and "system.wav.part"
// when the audio is kept, else files without a name there. A file that
// cannot be made is logged; its channel is then held in memory.
void open_meeting_tracks(MeetingState& state, const std::filesystem::path& folder, bool keep);

// One window: each channel onto its file, or into memory.
void append_meeting_tracks(MeetingState& state, std::span<const float> mic, std::span<const float> system);

// The samples recorded on the channel.
std::uint64_t meeting_track_length(MeetingState& state, TrackChannel channel);

// Samples [from, to) of the channel, cut to what it holds (each as the WAV
// stores it); nothing when its file cannot be read.
std::vector<float> read_meeting_track(MeetingState& state, TrackChannel channel, std::uint64_t from, std::uint64_t to);

// read_meeting_track bound to the session.
TrackReader meeting_track_reader(MeetingState& state);

// The tracks taken out of the session at its end, for keep_meeting_track:
// the channels' files and what memory holds of a channel without one.
// Dropping it closes the files (a .part file stays for the start-up
// repair, a nameless one goes).
struct TakenTracks {
  std::shared_ptr<MeetingTrackFiles> files;  // never null
  std::vector<float> mic;
  std::vector<float> system;

  std::span<const float> held(TrackChannel channel) const { return channel == TrackChannel::Mic ? mic : system; }
};
TakenTracks take_meeting_tracks(MeetingState& state);

}  // namespace quelby::meeting
