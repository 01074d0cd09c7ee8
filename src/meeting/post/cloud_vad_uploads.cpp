/*
 * Finds the speech in a track and uses it in three ways: as separate chunk uploads, as one
 * shortened copy, or as a timeline for text that came without times. All three read the track
 * through track_speech_ranges, so they agree on what counts as usable speech. The first two keep
 * sample positions and counts and read the audio again from the open reader when they need it; the
 * third keeps only start and end times. An empty optional means there was nothing to work with and
 * is not an error. Text placement falls back to split_text_evenly instead.
 */
#include "meeting/post/cloud_vad_uploads.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "audio/silero_vad.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/numeric.h"
#include "core/text.h"
#include "meeting/post/channel_transcribe.h"
#include "meeting/post/segment_filters.h"
#include "meeting/record/meeting_track_file.h"

namespace quelby::meeting {

namespace {

constexpr std::string_view kVadUploadLog = "meeting_processing";

TranscriptSegment cloud_piece(std::string text, std::string_view channel, std::uint64_t start_ms,
                              std::uint64_t end_ms) {
  TranscriptSegment s;
  s.text = std::move(text);
  s.speaker = channel_speaker_label(channel);
  s.channel = std::string(channel);
  s.start_ms = start_ms;
  s.end_ms = end_ms;
  return s;
}

// The usable speech segments of a track read block by block, none of them
// kept as samples; the read's error, or the pass's.
core::Result<std::vector<SpeechRange>> track_speech_ranges(const MeetingWavBlockReader& reader) {
  std::optional<core::Error> read_error;
  auto ranges = usable_speech_ranges([&](std::uint64_t from, std::span<float> to) -> std::size_t {
    auto got = reader.read(from, to);
    if (!got) {
      if (!read_error) read_error = std::move(got.error());
      return 0;
    }
    return *got;
  });
  if (read_error) return core::fail(std::move(*read_error));
  return ranges;
}

// The usable speech segments of the track (without their samples); nothing
// when it does not read or the pass fails.
std::optional<std::vector<audio::SpeechSegment>> usable_speech(const std::filesystem::path& track,
                                                               const MeetingWavOptions& wav) {
  auto reader = MeetingWavBlockReader::open(track, wav);
  if (!reader || reader->size() == 0) return std::nullopt;
  auto found = track_speech_ranges(*reader);
  if (!found) return std::nullopt;
  std::vector<audio::SpeechSegment> out;
  out.reserve(found->size());
  for (auto& r : *found) out.push_back(std::move(r.segment));
  return out;
}

std::uint64_t span_ms(const audio::SpeechSegment& s) { return s.end_ms > s.start_ms ? s.end_ms - s.start_ms : 0; }

// w × weight ÷ s (weight ≤ s), at least 1; a product past 64 bits is
// divided in long double.
std::uint64_t share_of(std::uint64_t w, std::uint64_t weight, std::uint64_t s) {
  if (weight != 0 && w > UINT64_MAX / weight) {
    return core::saturating_cast<std::uint64_t>(static_cast<long double>(w) * weight / s);
  }
  const std::uint64_t product = w * weight;
  return product < s ? 1 : product / s;
}

}  // namespace

// The index is padded to at least three digits, so 7 gives "vadchunk_007" and 1000 simply gets
// longer. A track given as a bare file name has no parent, and "." stands in for it.
std::filesystem::path vad_chunk_path(const std::filesystem::path& track, std::size_t index) {
  std::filesystem::path folder = track.parent_path();
  if (folder.empty()) folder = ".";
  return folder / fmt::format("{}.vadchunk_{:03}.wav", channel_file_stem(track), index);
}

std::filesystem::path vad_trim_path(const std::filesystem::path& track) {
  std::filesystem::path folder = track.parent_path();
  if (folder.empty()) folder = ".";
  return folder / (channel_file_stem(track) + ".vadtrim.wav");
}

// The cut looks at single characters, not at sentences: "It costs 3.5 euros." becomes "It costs
// 3." and "5 euros.", and the two spare dots of "Wait... what?" are dropped. Comparing bytes is
// sound for UTF-8, where these ASCII values never occur inside a longer character.
std::vector<std::string> sentence_pieces(std::string_view text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  auto take = [&](std::size_t to) {
    const std::string_view piece = core::text::trim(text.substr(from, to - from));
    if (has_letter_or_digit(piece)) out.emplace_back(piece);
    from = to;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.' || text[i] == '!' || text[i] == '?') take(i + 1);
  }
  // Text after the last mark, or text with no mark at all, is still a piece.
  if (from < text.size()) take(text.size());
  return out;
}

CloudStepResult<std::optional<std::vector<TranscriptSegment>>> cloud_vad_chunk_transcribe(
    const MeetingCloudEndpoint& endpoint, const std::filesystem::path& track, std::string_view channel,
    std::string_view account, std::string_view language, const CancelFlag& cancel, const MeetingWavOptions& wav) {
  using Out = std::optional<std::vector<TranscriptSegment>>;
  if (!silero_model_available()) return Out{};
  auto reader = MeetingWavBlockReader::open(track, wav);
  if (!reader) return Out{};
  std::vector<SpeechRange> usable;
  if (reader->size() > 0) {
    // A failed pass leaves `usable` empty and so takes the same way out as a track without speech.
    if (auto found = track_speech_ranges(*reader)) usable = std::move(*found);
  }
  if (usable.empty()) {
    core::log::info(kVadUploadLog, "[meeting-processing] cloud VAD found no usable speech segments in {} — fallback",
                    track.string());
    return Out{};
  }
  std::vector<TranscriptSegment> out;
  for (std::size_t i = 0; i < usable.size(); ++i) {
    // Checked before each chunk only; an upload already under way runs to its end. Pieces gathered
    // so far are given up with the error.
    if (cancel_requested(cancel)) return std::unexpected(CloudStepError(cancelled_error()));
    const auto& segment = usable[i].segment;
    auto read = reader->samples(segment.first_sample, usable[i].samples);
    if (!read) {
      core::log::warn(kVadUploadLog, "[meeting-processing] failed to write VAD chunk {} for {}: {}", i, channel,
                      read.error().message);
      continue;
    }
    std::vector<float> chunk_samples = std::move(*read);
    // Zeros are added at the end only, so the speech still begins at the chunk's start. The
    // piece's times come from the segment and don't grow with the padding.
    if (!chunk_samples.empty() && chunk_samples.size() < kServerChunkMinSamples) {
      chunk_samples.resize(kServerChunkMinSamples, 0.0f);
    }
    const auto chunk = vad_chunk_path(track, i);
    if (auto w = write_meeting_wav(chunk, chunk_samples); !w) {
      core::log::warn(kVadUploadLog, "[meeting-processing] failed to write VAD chunk {} for {}: {}", i, channel,
                      w.error().message);
      continue;
    }
    // The level belongs to the detected range, so the silence added above does not lower it.
    const double level = usable[i].rms;
    auto text = upload_meeting_track(endpoint, chunk, account, language);
    std::error_code ignored;
    // The chunk file goes whatever the upload answered, before any of the exits below; a failed
    // removal is ignored.
    std::filesystem::remove(chunk, ignored);
    if (!text) {
      const std::string why = core::redact_for_log(text.error().message());
      // A typed service error ends the channel and discards the pieces already accepted, whereas
      // other failures skip this chunk and leave a gap in the transcript.
      if (text.error().cloud()) {
        core::log::warn(kVadUploadLog,
                        "[meeting-processing] VAD-chunk cloud upload failed with a typed cloud error (channel={}, "
                        "idx={}) — aborting channel: {}",
                        channel, i, why);
        return std::unexpected(std::move(text.error()));
      }
      core::log::warn(kVadUploadLog, "[meeting-processing] VAD-chunk upload failed (channel={}, idx={}): {}", channel, i,
                      why);
      continue;
    }
    const std::string_view trimmed = core::text::trim(*text);
    if (trimmed.empty()) continue;
    // Both conditions are needed: a short acknowledgement spoken at normal level stays, and so
    // does quiet speech that says more. The log gets the length of the text, not the text.
    if (level < kAcknowledgementMaxRms && is_short_acknowledgement(trimmed)) {
      core::log::write(core::log::Level::Debug, "quelby::meeting", "Cloud meeting VAD-chunk dropped",
                       {{"dropped_by", "short_ack_low_rms"},
                        {"channel", std::string(channel)},
                        {"chars", std::to_string(core::text::char_count_lossy(trimmed))},
                        {"rms", fmt::format("{:.6f}", level)}});
      continue;
    }
    out.push_back(cloud_piece(std::string(trimmed), channel, segment.start_ms,
                              std::max(segment.end_ms, segment.start_ms + 1)));
  }
  core::log::info(kVadUploadLog, "[meeting-processing] cloud VAD-segmented transcription: {} segments uploaded, {} accepted ({})",
                  usable.size(), out.size(), channel);
  // The list can be engaged and empty when every chunk failed or was dropped. That differs from
  // the nullopt returned above, which asks for the whole-track upload.
  return Out{std::move(out)};
}

core::Result<std::optional<std::filesystem::path>> silero_trim_for_upload(const std::filesystem::path& track,
                                                                          bool silero_vad_enabled,
                                                                          const MeetingWavOptions& wav) {
  using Out = std::optional<std::filesystem::path>;
  if (!silero_vad_enabled || !silero_model_available()) return Out{};
  auto reader = MeetingWavBlockReader::open(track, wav);
  // A track that cannot be opened is an error here, unlike in cloud_vad_chunk_transcribe; a
  // failure during the pass only gives up the trimming.
  if (!reader) return core::fail(reader.error());
  auto found = track_speech_ranges(*reader);
  if (!found) {
    core::log::warn(kVadUploadLog,
                    "[meeting-processing] cloud silero VAD pass failed for {} ({}) — falling through to original upload",
                    track.string(), found.error().message);
    return Out{};
  }
  if (found->empty()) {
    core::log::info(kVadUploadLog, "[meeting-processing] cloud silero VAD found no speech in {} — falling through to original upload",
                    track.string());
    return Out{};
  }
  // The speech copied segment by segment, in blocks.
  const auto copy = vad_trim_path(track);
  auto write_failed = [&](core::Error e) {
    return core::fail(core::wrap_error(std::move(e), "Failed to write VAD-trimmed WAV " + copy.string()));
  };
  auto file = MeetingTrackFile::create(copy, {.sync_every_samples = UINT64_MAX, .synced = {}});
  if (!file) return write_failed(std::move(file.error()));
  constexpr std::uint64_t kBlock = std::uint64_t{1} << 16;
  for (const auto& r : *found) {
    // Copying in blocks bounds the memory for long speech: a range of 150000 samples goes as
    // 65536, 65536 and 18928.
    for (std::uint64_t done = 0; done < r.samples; done += kBlock) {
      auto block = reader->samples(r.segment.first_sample + done, std::min(kBlock, r.samples - done));
      core::Status appended = block ? file->append(*block) : core::fail(block.error());
      if (!appended) {
        file->abandon();
        return write_failed(std::move(appended.error()));
      }
    }
  }
  // The copy counts only once finish succeeds; a failure here or in the loop abandons the file
  // before the error is returned.
  if (auto done = file->finish(); !done) {
    file->abandon();
    return write_failed(std::move(done.error()));
  }
  std::uint64_t speech = 0;
  for (const auto& r : *found) speech += r.samples;
  core::log::info(kVadUploadLog, "[meeting-processing] cloud silero VAD trimmed {} → {} ({}s → {:.1f}s)", track.string(),
                  copy.string(), reader->size() / 16000, double(speech) / 16000.0);
  // Pauses are gone from the copy, so times measured in it do not match the track. On success the
  // file stays on disk for the caller.
  return Out{copy};
}

std::vector<TranscriptSegment> place_text_on_speech(std::string_view text, std::string_view channel,
                                                    const std::filesystem::path& track, std::uint64_t duration_ms,
                                                    const MeetingWavOptions& wav) {
  if (core::text::trim(text).empty()) return {};
  std::optional<std::vector<audio::SpeechSegment>> speech;
  if (silero_model_available()) speech = usable_speech(track, wav);
  if (!speech) return split_text_evenly(core::text::trim(text), channel, duration_ms);
  return place_text_on_segments(text, channel, *speech, duration_ms);
}

std::vector<TranscriptSegment> place_text_on_segments(std::string_view text, std::string_view channel,
                                                      std::span<const audio::SpeechSegment> segs,
                                                      std::uint64_t duration_ms) {
  const std::string_view trimmed = core::text::trim(text);
  if (trimmed.empty()) return {};
  if (segs.empty()) return split_text_evenly(trimmed, channel, duration_ms);
  std::vector<std::string> pieces = sentence_pieces(trimmed);
  // Text made of punctuation alone yields no sentence and is kept here as one piece.
  if (pieces.empty()) pieces.emplace_back(trimmed);

  std::uint64_t w = 0;
  // The sum stops at UINT64_MAX instead of wrapping round.
  for (const auto& s : segs) w = std::min<std::uint64_t>(UINT64_MAX - span_ms(s), w) + span_ms(s);
  if (w == 0) return split_text_evenly(trimmed, channel, duration_ms);
  std::uint64_t total_weight = 0;
  for (const auto& p : pieces) total_weight += std::max<std::uint64_t>(1, p.size());

  // Two segments, 0–1000 and 2000–3000 ms, give w = 2000. Pieces of 10 and 30 bytes get 500 and
  // 1500 ms: the first lies at 0–500, the second uses the 500 ms left, crosses the pause and ends
  // at 3000, so it spans 500–3000. With two pieces of 20 bytes the first uses up its segment and
  // the second starts at 2000, not at 1000.
  std::vector<TranscriptSegment> out;
  std::size_t k = 0;
  std::uint64_t position = segs[0].start_ms;
  std::uint64_t remaining = span_ms(segs[0]);
  for (auto& piece : pieces) {
    // A segment used up exactly: the next piece starts at the next one.
    while (remaining == 0 && k + 1 < segs.size()) {
      ++k;
      position = segs[k].start_ms;
      remaining = span_ms(segs[k]);
    }
    const std::uint64_t start = position;
    std::uint64_t share = share_of(w, std::max<std::uint64_t>(1, piece.size()), total_weight);
    while (share > remaining) {
      share -= remaining;
      // Shares raised to 1 ms can add up to more than the speech there is. The position then stays
      // at the last segment's end, and further pieces start there with a length of 1 ms.
      if (k + 1 >= segs.size()) {
        position = segs[k].end_ms;
        remaining = 0;
        share = 0;
        break;
      }
      ++k;
      position = segs[k].start_ms;
      remaining = span_ms(segs[k]);
    }
    position += share;
    remaining -= share;
    // Each piece lasts at least 1 ms, except at the largest value, where adding 1 would wrap to 0.
    const std::uint64_t end = std::max(position, start == UINT64_MAX ? start : start + 1);
    out.push_back(cloud_piece(std::move(piece), channel, start, end));
  }
  return out;
}

std::vector<TranscriptSegment> split_text_evenly(std::string_view text, std::string_view channel,
                                                 std::uint64_t duration_ms) {
  std::vector<std::string> pieces = sentence_pieces(text);
  std::vector<TranscriptSegment> out;
  if (pieces.empty()) return out;
  // Whole milliseconds only: 10000 ms over 3 pieces gives 3333 each, so the last ends at 9999.
  // With fewer milliseconds than pieces the share is 0.
  const std::uint64_t share = duration_ms / pieces.size();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    out.push_back(cloud_piece(std::move(pieces[i]), channel, i * share, std::min(duration_ms, (i + 1) * share)));
  }
  return out;
}

}  // namespace quelby::meeting
