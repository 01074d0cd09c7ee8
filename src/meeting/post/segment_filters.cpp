/*
 * Turns the pieces recognised on one channel into labelled transcript segments, keeping their
 * order. Each piece is trimmed, measured for loudness when audio is given, tested against the
 * hallucination rules and then as a quiet acknowledgement, and at last has its times fitted to the
 * channel's length. No state is kept between calls, and a dropped piece leaves just a debug line.
 */
#include "meeting/post/segment_filters.h"

#include <algorithm>
#include <array>
#include <limits>

#include "core/log.h"
#include "core/text.h"
#include "stt_local/hallucination_filter.h"

namespace quelby::meeting {

namespace {

constexpr std::string_view kFilterLog = "quelby::meeting";

constexpr std::array<std::string_view, 10> kAcknowledgementWords = {
    "ok", "okay", "yeah", "thanks", "thank you", "merci", "gracias", "danke", "grazie", "salut"};

// Sixteen samples per millisecond at 16 kHz, so 250 ms is sample 4000. A product that would wrap
// becomes the largest value instead, which piece_level then finds to be past the end.
std::uint64_t to_sample(std::uint64_t ms) {
  return ms > std::numeric_limits<std::uint64_t>::max() / 16 ? std::numeric_limits<std::uint64_t>::max() : ms * 16;
}

// The RMS of the piece's samples, when the piece starts inside them and
// they can be read.
std::optional<double> piece_level(const RecognizedSegment& piece, const MeetingWavBlockReader& audio) {
  const std::uint64_t from = to_sample(piece.start_ms);
  const std::uint64_t to = to_sample(piece.end_ms);
  // A piece whose end is not after its start has no stretch to measure, so it gets no level and
  // cannot be dropped as quiet.
  if (from >= audio.size() || from >= to) return std::nullopt;
  auto level = channel_rms(audio, from, to);
  if (!level) return std::nullopt;
  return *level;
}

}  // namespace

std::string channel_speaker_label(std::string_view channel) {
  if (channel == "mic") return "You";
  if (channel == "system") return "Others";
  return std::string(channel);
}

std::string normalize_ack_text(std::string_view text) { return stt_local::meeting_filler_word_filter(text); }

bool is_short_acknowledgement(std::string_view text) {
  const std::string n = normalize_ack_text(text);
  if (n.empty()) return false;
  // The listed words pass through the same filter as the text, so both sides are compared in one
  // form.
  return std::any_of(kAcknowledgementWords.begin(), kAcknowledgementWords.end(),
                     [&](std::string_view word) { return n == normalize_ack_text(word); });
}

std::vector<TranscriptSegment> channel_segments_to_transcript(std::vector<RecognizedSegment> pieces,
                                                              std::string_view channel, std::uint64_t channel_duration_ms,
                                                              const MeetingWavBlockReader* audio) {
  std::vector<TranscriptSegment> out;
  out.reserve(pieces.size());
  const std::string speaker = channel_speaker_label(channel);
  for (auto& piece : pieces) {
    const std::string_view text = core::text::trim(piece.text);
    if (text.empty()) continue;
    const std::optional<double> level = audio ? piece_level(piece, *audio) : std::nullopt;
    std::optional<std::string_view> reason = stt_local::whisper_hallucination_reason(text);
    // Without a level the piece is kept: loudness is what separates a real "ok" from one heard in
    // near silence.
    if (!reason && level && *level < kAcknowledgementMaxRms && is_short_acknowledgement(text)) {
      reason = "short_ack_low_rms";
    }
    if (reason) {
      // The text stays out of the log: transcripts are logged as counts.
      core::log::debug(kFilterLog, "Local Whisper meeting segment dropped dropped_by={} channel={} chars={} rms={}", *reason,
                       channel, core::text::char_count_lossy(text), level ? std::to_string(*level) : "none");
      continue;
    }
    TranscriptSegment segment;
    segment.text = std::string(text);
    segment.speaker = speaker;
    segment.channel = std::string(channel);
    std::uint64_t start = piece.start_ms;
    // A piece without a usable end runs to the end of the channel: 5000 to 5000 in a channel of
    // 60000 ms becomes 5000 to 60000. With a duration of 0 it keeps zero length.
    std::uint64_t end = piece.start_ms < piece.end_ms ? piece.end_ms : std::max(piece.start_ms, channel_duration_ms);
    // Inside the recording: the recogniser does not bound its times by its
    // input, and subtitles and durations must not run past the meeting.
    if (channel_duration_ms > 0) {
      // A piece from 61000 to 62000 in a channel of 60000 ms is kept with zero length at 60000.
      start = std::min(start, channel_duration_ms);
      end = std::min(end, channel_duration_ms);
    }
    segment.start_ms = start;
    segment.end_ms = std::max(end, start);
    out.push_back(std::move(segment));
  }
  return out;
}

}  // namespace quelby::meeting
