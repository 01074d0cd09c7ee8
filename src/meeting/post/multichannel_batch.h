#pragma once
// Both tracks of a recorded meeting in one request: a stereo file (the
// microphone left, the system audio right) to the multichannel endpoint,
// which answers timed words per channel; the words are grouped into
// segments at sentence ends, long pauses and 28 s.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "meeting/meeting_types.h"
#include "meeting/post/cloud_replies.h"
#include "meeting/post/cloud_upload.h"
#include "meeting/record/meeting_audio_files.h"

namespace quelby::meeting {

inline constexpr std::string_view kScribeMultichannelPath = "/api/stt/meeting/scribe-multichannel";
inline constexpr std::string_view kScribeMultichannelFile = "scribe_multichannel_upload.wav";

// Grouping limits (milliseconds).
inline constexpr std::uint64_t kSentenceGapMs = 350;
inline constexpr std::uint64_t kPauseGapMs = 1200;
inline constexpr std::uint64_t kMaxGroupMs = 28000;

// The text, trailing white space aside, ends with '.', '!', '?' or '…'.
bool ends_with_sentence_end(std::string_view text);

// 16 kHz 16-bit stereo, as long as the longer track (the shorter padded
// with silence), read and written in blocks. "Failed to create <path>",
// "Failed to finalize stereo WAV", a track's read error.
core::Status write_scribe_stereo_wav(const std::filesystem::path& path, const MeetingWavBlockReader& mic,
                                     const MeetingWavBlockReader& system);

// One grouped text as a segment of channel `channel_index` (0 "You" on
// "mic", 1 "Others" on "system", n ≥ 2 "Speaker <n+1>" on "system"), unless
// it is blank or a known hallucination.
void push_channel_segment(std::vector<TranscriptSegment>& out, std::uint64_t channel_index, std::string_view text,
                          std::uint64_t start_ms, std::uint64_t end_ms);

// The words of one channel grouped, in reply order.
void group_scribe_channel_words(const ScribeChannelTranscript& channel, std::vector<TranscriptSegment>& out);

// Every channel's segments, sorted by start then end (stable).
std::vector<TranscriptSegment> scribe_batch_segments(const ScribeBatchEnvelope& reply);

// The request: both tracks read, the stereo file written in `folder`, sent
// with the trimmed language (none when empty or "auto"), and deleted again
// whatever the outcome. A reply without usable words gives no segments.
CloudStepResult<std::vector<TranscriptSegment>> scribe_multichannel_transcribe(
    const MeetingCloudEndpoint& endpoint, const std::filesystem::path& mic_wav, const std::filesystem::path& system_wav,
    const std::filesystem::path& folder, std::string_view account, std::string_view language,
    const MeetingWavOptions& wav = {});

}  // namespace quelby::meeting
