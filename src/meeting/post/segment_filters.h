#pragma once
// A channel's recogniser pieces to transcript segments: empty pieces,
// recognised hallucinations and quiet short acknowledgements are dropped,
// and each segment gets its channel's default speaker.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "meeting/meeting_types.h"
#include "meeting/post/channel_transcribe.h"

namespace quelby::meeting {

inline constexpr double kAcknowledgementMaxRms = 0.02;

// "mic" → "You", "system" → "Others", any other channel its own name.
std::string channel_speaker_label(std::string_view channel);

// Letters, digits and apostrophes kept, everything else a blank, lower-cased,
// single blanks.
std::string normalize_ack_text(std::string_view text);

// The whole text is one of the acknowledgement words ("ok", "thank you", ...).
bool is_short_acknowledgement(std::string_view text);

// The pieces that survive, in order, as segments of `channel`. `audio` is
// the channel (null: no level test), each piece's stretch read from it.
std::vector<TranscriptSegment> channel_segments_to_transcript(std::vector<RecognizedSegment> pieces,
                                                              std::string_view channel, std::uint64_t channel_duration_ms,
                                                              const MeetingWavBlockReader* audio);

}  // namespace quelby::meeting
