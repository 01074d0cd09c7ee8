/*
 * Sends both tracks of a meeting as one stereo upload and turns the timed words that come back
 * into transcript segments. scribe_multichannel_transcribe drives it: it opens both tracks, writes
 * the temporary stereo file, posts it and parses the reply. The words of each channel are then
 * grouped on their own, each finished group is filtered and labelled, and the segments of all
 * channels are sorted together. Nothing is kept between calls.
 */
#include "meeting/post/multichannel_batch.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <system_error>

#include "core/fs.h"
#include "core/text.h"
#include "stt_local/hallucination_filter.h"

namespace quelby::meeting {

namespace {

// 65,536 frames, which at 4 bytes a frame is 262,144 bytes of stereo output.
constexpr std::size_t kStereoBlockFrames = std::size_t{1} << 16;

// Unsigned subtraction would wrap to a huge value when words overlap; here an overlap counts as a
// gap of 0.
std::uint64_t minus_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

bool ends_with_sentence_end(std::string_view text) {
  const std::string_view t = core::text::trim_end(text);
  if (t.empty()) return false;
  const char last = t.back();
  // The ellipsis is several bytes in UTF-8, so it cannot be compared with the last char. A closing
  // quote after the full stop makes the answer false.
  return last == '.' || last == '!' || last == '?' || t.ends_with("\u2026");
}

core::Status write_scribe_stereo_wav(const std::filesystem::path& path, const MeetingWavBlockReader& mic,
                                     const MeetingWavBlockReader& system) {
  const std::uint64_t frames = std::max(mic.size(), system.size());
  const std::uint64_t data_bytes = frames * 4;
  // The RIFF size field is 32 bits and holds the data size plus 36. At 64,000 bytes a second the
  // limit is reached after about 18.6 hours; the test must precede the narrowing cast below.
  if (data_bytes > std::numeric_limits<std::uint32_t>::max() - 36) {
    return core::fail(core::ErrorKind::TooLarge, "Failed to finalize stereo WAV");
  }
  auto failed = write_file_from_wav_pair(path, meeting_wav_header(2, std::uint32_t(data_bytes)), mic, system,
                                         kStereoBlockFrames, append_stereo_pcm16);
  if (!failed) return core::ok();
  // A track's read error goes out unchanged; only a write error gets the path put in front.
  if (!failed->writing) return core::fail(std::move(failed->error));
  return core::fail(core::wrap_error(std::move(failed->error), "Failed to create " + path.string()));
}

void push_channel_segment(std::vector<TranscriptSegment>& out, std::uint64_t channel_index, std::string_view text,
                          std::uint64_t start_ms, std::uint64_t end_ms) {
  std::string joined = core::text::normalize_whitespace(text);
  // Tested after normalising, so text made only of white space is already empty here.
  if (joined.empty() || stt_local::whisper_hallucination_reason(joined)) return;
  TranscriptSegment s;
  s.text = std::move(joined);
  if (channel_index == 0) {
    s.speaker = "You";
    s.channel = "mic";
  } else {
    // Index 2 becomes "Speaker 3".
    s.speaker = channel_index == 1 ? std::string("Others") : "Speaker " + std::to_string(channel_index + 1);
    s.channel = "system";
  }
  s.start_ms = start_ms;
  // Every segment lasts at least 1 ms: start 500 with end 500 ends at 501. The guard keeps the
  // largest start from wrapping to 0.
  s.end_ms = std::max(end_ms, start_ms == UINT64_MAX ? start_ms : start_ms + 1);
  out.push_back(std::move(s));
}

// Walks the words once, holding one open group. "Hi." ending at 400 followed by "Yes" at 800
// leaves a gap of 400, which is over 350 after a sentence end, so the group closes as 0 to 400 if
// it began at 0. Without the full stop, 400 is under 1200 and both words stay together.
void group_scribe_channel_words(const ScribeChannelTranscript& channel, std::vector<TranscriptSegment>& out) {
  const std::uint64_t c = channel.channel_index;
  std::string text;             // B
  std::uint64_t start = 0;      // S
  std::uint64_t end = 0;        // E
  bool end_known = false;       // H
  bool taken = false;           // G
  for (const auto& word : channel.words) {
    // Skipped before `end` is touched, so such an event leaves no trace in text or timing.
    if (word.type == "audio_event") continue;
    const bool blank = word.type == "spacing" || core::text::trim(word.text).empty();
    const std::uint64_t previous_end = end;  // E0
    if (word.end) end = reply_seconds_to_ms(*word.end);
    if (blank) {
      if (!text.empty() && text.back() != ' ') text += ' ';
      // Once an end is known, spacing does not move it, so silence still counts towards the gap.
      // Before that, its end can serve as the first word's start.
      if (end_known) end = previous_end;
    } else {
      const bool has_start = word.start.has_value();
      const std::uint64_t word_start = has_start ? reply_seconds_to_ms(*word.start) : 0;
      if (!taken) {
        start = has_start ? word_start : (end_known ? previous_end : 0);
      } else if (has_start && end_known) {
        const std::uint64_t gap = minus_or_zero(word_start, previous_end);
        const bool sentence = ends_with_sentence_end(text);
        // The length is tested before the new word joins, so a group may pass 28 s by its last
        // word. A word without a start time never closes a group.
        const bool close = (sentence && gap >= kSentenceGapMs) || (!sentence && gap >= kPauseGapMs) ||
                           minus_or_zero(previous_end, start) >= kMaxGroupMs;
        if (close) {
          push_channel_segment(out, c, text, start, previous_end);
          text.clear();
          end_known = false;
          start = word_start;
        }
      }
      text += word.text;
      taken = true;
      if (!word.end) end = previous_end;
    }
    // Set last, because the decisions above need to know whether an end was known before this
    // word.
    if (word.end) end_known = true;
  }
  // The last group has no following word to close it. One that never got an end time is dropped.
  if (taken && end_known) push_channel_segment(out, c, text, start, end);
}

std::vector<TranscriptSegment> scribe_batch_segments(const ScribeBatchEnvelope& reply) {
  std::vector<TranscriptSegment> out;
  for (const auto& channel : reply.result.transcripts) group_scribe_channel_words(channel, out);
  std::stable_sort(out.begin(), out.end(), [](const TranscriptSegment& a, const TranscriptSegment& b) {
    // Segments with equal times keep the reply's channel order.
    return a.start_ms != b.start_ms ? a.start_ms < b.start_ms : a.end_ms < b.end_ms;
  });
  return out;
}

CloudStepResult<std::vector<TranscriptSegment>> scribe_multichannel_transcribe(
    const MeetingCloudEndpoint& endpoint, const std::filesystem::path& mic_wav, const std::filesystem::path& system_wav,
    const std::filesystem::path& folder, std::string_view account, std::string_view language,
    const MeetingWavOptions& wav) {
  auto mic = MeetingWavBlockReader::open(mic_wav, wav);
  if (!mic) return std::unexpected(std::move(mic.error()));
  auto system = MeetingWavBlockReader::open(system_wav, wav);
  if (!system) return std::unexpected(std::move(system.error()));

  const auto stereo = folder / kScribeMultichannelFile;
  // The stereo file is meeting audio: it never outlives the request.
  struct Remove {
    // A reference to `stereo`, which is declared first and so outlives this guard. The guard
    // stands before the write, so a half-written file is removed too.
    const std::filesystem::path& path;
    ~Remove() {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  } remove{stereo};
  if (auto w = write_scribe_stereo_wav(stereo, *mic, *system); !w) return std::unexpected(std::move(w.error()));

  const auto token = meeting_cloud_token(endpoint, account);
  if (!token) return std::unexpected(core::Error(core::ErrorKind::Unavailable, std::string(kNotSignedInUploadText)));
  auto audio = meeting_upload_file_part(stereo, "meeting-multichannel.wav");
  if (!audio) return std::unexpected(std::move(audio.error()));
  std::vector<core::MultipartPart> parts;
  parts.push_back(std::move(*audio));
  const std::string_view trimmed = core::text::trim(language);
  // " en " is sent as "en"; for "auto" or blank text the field is left out altogether.
  if (language != "auto" && !trimmed.empty() && trimmed != "auto") {
    parts.push_back(core::MultipartPart::text("language", std::string(trimmed)));
  }
  auto body = post_meeting_form(endpoint, kScribeMultichannelPath, *token, std::move(parts),
                                endpoint.multichannel_timeout,
                                {"Failed to reach Scribe multichannel endpoint", "Failed to parse Scribe multichannel response"});
  if (!body) return std::unexpected(std::move(body.error()));
  auto reply = read_scribe_batch_reply(*body);
  if (!reply) {
    return std::unexpected(core::wrap_error(std::move(reply.error()), "Failed to parse Scribe multichannel response"));
  }
  return scribe_batch_segments(*reply);
}

}  // namespace quelby::meeting
