#pragma once
// One window of meeting audio into the session's tracks: the system chunk
// as it is, the microphone chunk cleaned of the system's echo when the
// helper runs, and the audio clock advanced. No text, no events.
#include <cstdint>
#include <span>
#include <vector>

#include "meeting/meeting_state.h"

namespace quelby::meeting {

struct ChunkCommitOptions {
  bool aec_enabled = true;  // meeting_aec_enabled
};

// The duration of a window, ⌊max(mic, system) × 1000 / 16000⌋ ms.
std::uint64_t chunk_duration_ms(std::size_t mic_samples, std::size_t system_samples);

// The helper's answer for this window's microphone samples: cleaned frames
// that arrived late for an earlier window are dropped (it recorded them
// raw), and so is the earlier window's unframed tail the first frame
// carries, so the result lines up with `mic` from its first sample. It may
// be shorter than `mic`; never longer.
std::vector<float> aec_clean_window(AecProcessor& aec, std::span<const float> system, std::span<const float> mic);

// Appends exactly `system` to the system track and exactly as many samples
// as `mic` holds to the microphone track (non-finite samples read 0), then
// advances the clock. Both empty: nothing happens.
void commit_meeting_chunk(MeetingState& state, const ChunkCommitOptions& options, std::vector<float> mic,
                          std::vector<float> system);

}  // namespace quelby::meeting
