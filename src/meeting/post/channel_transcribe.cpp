/*
 * Turns one meeting channel's WAV file into recognised segments timed from the channel's start. A
 * level check ends silent channels early; an optional speech pass then picks the usable ranges,
 * and these, or else the whole channel, are cut into pieces of bounded length. The pieces go to
 * the GPU server if one is set, and to the in-process recogniser if there is none or it gives no
 * usable answer. Results are clamped to their piece and shifted by its offset. Audio is read in
 * blocks or pieces, and the cancel flag is asked between steps.
 */
#include "meeting/post/channel_transcribe.h"

#include <unistd.h>

#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "core/thread.h"
#include "stt_local/cuda_server.h"
#include "stt_local/cuda_transcribe.h"
#include "stt_local/whisper_engine.h"

namespace quelby::meeting {

namespace {

constexpr std::string_view kChannelLog = "meeting_processing";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The pieces of one stretch of `length_ms` moved to channel time, each
// ending at the latest where the stretch ends: the recogniser's times can
// run past its input, into the next stretch.
void append_shifted(std::vector<RecognizedSegment>& out, std::vector<RecognizedSegment> pieces, std::uint64_t offset,
                    std::uint64_t length_ms) {
  for (auto& p : pieces) {
    // Clamped first, shifted second: in a 5000 ms piece at offset 60000, a time of 5400 becomes
    // 65000, not 65400.
    p.start_ms = saturating_add(std::min(p.start_ms, length_ms), offset);
    p.end_ms = saturating_add(std::min(p.end_ms, length_ms), offset);
    out.push_back(std::move(p));
  }
}

// At 16 kHz a millisecond is 16 samples; a rest is dropped, so 16015 samples give 1000 ms.
std::uint64_t samples_ms(std::uint64_t samples) { return samples / 16; }

// The new error takes over the cause's kind, so code that decides by kind treats the wrapped error
// like the original, whose message stays reachable through `cause`.
core::Error with_cause(std::string message, const core::Error& cause) {
  core::Error e(cause.kind, std::move(message));
  e.cause = std::make_shared<const core::Error>(cause);
  return e;
}

// The server road over the pieces; "cancelled" or the first failure ends it.
core::Result<std::vector<RecognizedSegment>> server_chunk_path(const stt_local::CudaServer& server,
                                                               const std::filesystem::path& path,
                                                               const MeetingWavBlockReader& audio,
                                                               std::span<const DecodePiece> pieces_of_channel,
                                                               std::string_view language,
                                                               const std::optional<std::string>& prompt,
                                                               const CancelFlag& cancel,
                                                               std::chrono::milliseconds timeout) {
  std::vector<RecognizedSegment> out;
  const auto pid = static_cast<std::uint32_t>(::getpid());
  for (std::size_t i = 0; i < pieces_of_channel.size(); ++i) {
    if (cancel_requested(cancel)) return core::fail(cancelled_error());
    const auto& piece = pieces_of_channel[i];
    auto read = piece_samples(audio, piece);
    if (!read) return core::fail(read.error());
    std::vector<float> samples = std::move(*read);
    // A short piece is filled up with silence to the server's minimum; an empty one stays empty.
    // The padding does not count as speech time, because the results are clamped below to the
    // piece's own sample count.
    if (!samples.empty() && samples.size() < kServerChunkMinSamples) samples.resize(kServerChunkMinSamples, 0.0f);
    // The process id and the index keep the chunk names of two processes, and of two pieces, apart
    // in the shared folder.
    const auto chunk = cuda_vad_chunk_path(path, pid, i);
    if (auto w = write_meeting_wav(chunk, samples); !w) {
      return core::fail(with_cause("Failed to write CUDA VAD chunk " + chunk.string(), w.error()));
    }
    auto pieces = stt_local::whisper_server_transcribe_wav(server, chunk, language, prompt, timeout);
    // Removed before the answer is looked at, so a failed transcription does not leave its chunk
    // behind. A failed removal does not fail the channel.
    std::error_code ignored;
    std::filesystem::remove(chunk, ignored);
    if (!pieces) {
      // One failed piece discards the pieces already done: the caller then decodes the whole
      // channel in process, and keeping some of them would repeat their text.
      return core::fail(with_cause(
          fmt::format("CUDA VAD chunk transcription failed at {}ms for {}", piece.offset_ms, path.string()),
          pieces.error()));
    }
    append_shifted(out, std::move(*pieces), piece.offset_ms, samples_ms(piece.samples));
  }
  return out;
}

// The GPU server's answer, or nothing: go on in process. `pieces` is set
// when the channel goes in pieces (speech segments, or a long channel).
std::optional<std::vector<RecognizedSegment>> try_server(const ChannelRecognizers& r, const std::filesystem::path& path,
                                                         const MeetingWavBlockReader& audio,
                                                         const std::optional<std::vector<DecodePiece>>& pieces_of_channel,
                                                         std::string_view language,
                                                         const std::optional<std::string>& prompt,
                                                         const CancelFlag& cancel) {
  const auto engine = stt_local::kInProcessEngineName;
  const std::string p = path.string();
  // Asked before any audio is written or uploaded, so a server that does not answer costs one
  // health timeout and no upload.
  if (!stt_local::whisper_server_health_check(*r.server, r.health_timeout)) {
    core::log::warn(kChannelLog, "[meeting-processing] cuda-server health check failed — using {}", engine);
    return std::nullopt;
  }
  // Without pieces the channel's own file is uploaded, and no chunk files are written.
  if (!pieces_of_channel) {
    auto pieces = stt_local::whisper_server_transcribe_wav(*r.server, path, language, prompt, r.upload_timeout);
    if (!pieces) {
      core::log::warn(kChannelLog, "[meeting-processing] cuda-server failed for {}: {} — falling back to {}", p,
                      pieces.error().message, engine);
      return std::nullopt;
    }
    // An empty answer is not taken as silence: the channel has already passed the level check, so
    // the in-process recogniser gets its turn.
    if (pieces->empty()) {
      core::log::warn(kChannelLog, "[meeting-processing] cuda-server returned empty text for {} — falling back to {}", p, engine);
      return std::nullopt;
    }
    core::log::info(kChannelLog, "[meeting-processing] cuda-server returned {} segments for {}", pieces->size(), p);
    std::vector<RecognizedSegment> bounded;
    // The offset is 0 because the file starts at channel time 0; the call is needed only to clamp
    // times that run past the channel's end.
    append_shifted(bounded, std::move(*pieces), 0, samples_ms(audio.size()));
    return bounded;
  }
  auto pieces =
      server_chunk_path(*r.server, path, audio, *pieces_of_channel, language, prompt, cancel, r.upload_timeout);
  // A cancel inside the chunk path also arrives here and is answered with nothing. It is not lost:
  // in_process asks the same flag again before its first decode.
  if (!pieces) {
    core::log::warn(kChannelLog, "[meeting-processing] cuda-server VAD-chunk path failed for {}: {} — falling back to {}", p,
                    pieces.error().message, engine);
    return std::nullopt;
  }
  if (pieces->empty()) {
    core::log::warn(kChannelLog, "[meeting-processing] cuda-server returned empty text for {} VAD chunk(s) in {} — falling back to {}",
                    pieces_of_channel->size(), p, engine);
    return std::nullopt;
  }
  core::log::info(kChannelLog, "[meeting-processing] cuda-server returned {} VAD-bounded segment(s) for {}", pieces->size(), p);
  return std::move(*pieces);
}

// `segmented`: the pieces are speech segments (a failed one is skipped);
// else they are the whole channel (a failure fails the call).
core::Result<std::vector<RecognizedSegment>> in_process(const ChannelRecognizers& r, const MeetingWavBlockReader& audio,
                                                        std::span<const DecodePiece> pieces_of_channel, bool segmented,
                                                        std::string_view language,
                                                        const std::optional<std::string>& prompt,
                                                        const CancelFlag& cancel) {
  // One state serves all pieces of this call, while the context comes from the caller. Both `env`
  // and `context` must be set, since `env` is dereferenced for each decode.
  auto state = r.env && r.context ? stt_local::whisper_state_new(r.context) : stt_local::WhisperStatePtr{};
  if (!state) return core::fail(core::ErrorKind::Internal, "Failed to create Whisper state");
  std::optional<std::string_view> prompt_view;
  // The view points into `prompt`, which the caller keeps alive for the whole loop.
  if (prompt) prompt_view = *prompt;
  std::vector<RecognizedSegment> out;
  for (const auto& piece : pieces_of_channel) {
    if (cancel_requested(cancel)) return core::fail(cancelled_error());
    auto samples = piece_samples(audio, piece);
    // A read error ends the channel even in segmented mode; only a failed decode is skipped there.
    if (!samples) return core::fail(samples.error());
    if (r.on_decode) r.on_decode(*samples);
    auto pieces = stt_local::whisper_full_transcribe(*r.env, r.context, *state, *samples, language, prompt_view);
    // A stopped decode ends the channel: skipping it would pass a partial
    // transcript off as the whole.
    if (!pieces && processing_stopped(pieces.error())) return core::fail(pieces.error());
    if (!segmented) {
      if (!pieces) return core::fail(with_cause("Whisper transcription failed", pieces.error()));
      append_shifted(out, std::move(*pieces), piece.offset_ms, samples_ms(piece.samples));
      continue;
    }
    if (!pieces) {
      core::log::warn(kChannelLog, "[meeting-processing] silero-segmented whisper call failed at {}ms (skipping segment): {}",
                      piece.offset_ms, pieces.error().message);
      // The skipped segment leaves a gap in the transcript, but later pieces keep their times,
      // since each carries its own offset.
      continue;
    }
    append_shifted(out, std::move(*pieces), piece.offset_ms, samples_ms(piece.samples));
  }
  return out;
}

// Adds the squares of samples [from, to) of `audio` to `sum`, read in blocks.
core::Status sum_squares(const MeetingWavBlockReader& audio, std::uint64_t from, std::uint64_t to, double& sum) {
  constexpr std::size_t kBlock = std::size_t{1} << 16;
  // Sized to the range when that is shorter than a block. An empty or reversed range gives an
  // empty block, and the loop below does not run.
  std::vector<float> block(std::size_t(std::min<std::uint64_t>(kBlock, to > from ? to - from : 0)));
  for (std::uint64_t at = from; at < to;) {
    const std::size_t want = std::size_t(std::min<std::uint64_t>(block.size(), to - at));
    auto got = audio.read(at, std::span<float>(block).first(want));
    if (!got) return core::fail(got.error());
    // A read that delivers nothing would otherwise repeat forever at the same position. The unread
    // rest adds nothing to the sum, so it counts as silence in the mean.
    if (*got == 0) break;
    for (std::size_t i = 0; i < *got; ++i) sum += double(block[i]) * double(block[i]);
    at += *got;
  }
  return core::ok();
}

constexpr std::uint64_t kCutFrameSamples = 320;        // 20 ms
constexpr std::uint64_t kCutSearchSamples = 5 * 16000;  // the last 5 s before the limit

// Where to end a piece that starts at `from` and may run to `limit`: the
// start of the quietest 20 ms frame of the search stretch before it, counted
// in whole milliseconds from `from`.
core::Result<std::uint64_t> quiet_cut(const MeetingWavBlockReader& audio, std::uint64_t from, std::uint64_t limit) {
  const std::uint64_t span = limit - from;
  // At most half the span is searched, so a cut never leaves a piece shorter than that half, apart
  // from rounding. A span of 480000 samples searches its last 80000; a span of 16000 searches its
  // last 8000, which is 25 frames.
  const std::uint64_t search = std::min(kCutSearchSamples, span / 2) / kCutFrameSamples * kCutFrameSamples;
  const std::uint64_t search_from = limit - search;
  auto samples = audio.samples(search_from, search);
  if (!samples) return core::fail(samples.error());
  // A short read is filled with zeros, because the loop below indexes the full search length.
  samples->resize(std::size_t(search), 0.0f);
  std::uint64_t best = limit;
  double quietest = 0.0;
  for (std::uint64_t at = 0; at + kCutFrameSamples <= search; at += kCutFrameSamples) {
    double energy = 0.0;
    for (std::uint64_t i = at; i < at + kCutFrameSamples; ++i) energy += double((*samples)[i]) * double((*samples)[i]);
    // `best == limit` means that no frame is chosen yet, as each frame starts before the limit.
    // The strict comparison keeps the earliest of equally quiet frames, so a fully silent stretch
    // is cut where the search begins.
    if (best == limit || energy < quietest) {
      best = search_from + at;
      quietest = energy;
    }
  }
  // Whole milliseconds from the piece's start, so its shift is exact.
  const std::uint64_t cut = from + (best - from) / 16 * 16;
  // With `from` 1000 and the quietest frame at 81010, the distance 80010 is rounded down to 80000
  // and the cut is 81000. Falling back to `limit` keeps a cut from landing on `from`, where the
  // piece would be empty.
  return cut > from ? cut : limit;
}

// The stretch [first, first + count) starting at `start_ms`, in pieces.
core::Status cut_stretch(const MeetingWavBlockReader& audio, std::uint64_t first, std::uint64_t count,
                         std::uint64_t start_ms, std::uint64_t max_samples, std::vector<DecodePiece>& out) {
  const std::uint64_t end = first + count;
  for (std::uint64_t at = first; at < end;) {
    std::uint64_t to = end;
    // Only a stretch over the limit is cut, and what remains is tested again, so no piece exceeds
    // `max_samples` and neighbouring pieces neither overlap nor leave a gap.
    if (end - at > max_samples) {
      auto cut = quiet_cut(audio, at, at + max_samples);
      if (!cut) return core::fail(cut.error());
      to = *cut;
    }
    // The offset is counted from the stretch's first sample, not added up piece by piece. With
    // `first` 32000 and `start_ms` 2000, a piece at sample 432000 gets 2000 + 400000 / 16 = 27000
    // ms.
    out.push_back(DecodePiece{at, to - at, saturating_add(start_ms, (at - first) / 16)});
    at = to;
  }
  return core::ok();
}

}  // namespace

core::Result<std::vector<DecodePiece>> decode_pieces(const MeetingWavBlockReader& audio,
                                                     const std::optional<std::vector<SpeechRange>>& segments,
                                                     std::uint64_t max_samples) {
  // The floor of 16000 samples (1 s) gives quiet_cut something to search. With a limit of 0 the
  // cut would equal its start, and cut_stretch would never advance.
  max_samples = std::max<std::uint64_t>(max_samples, 16000);
  std::vector<DecodePiece> out;
  // Unset and empty differ: unset means the whole channel from 0, while an empty list gives no
  // pieces.
  if (!segments) {
    if (auto cut = cut_stretch(audio, 0, audio.size(), 0, max_samples, out); !cut) return core::fail(cut.error());
    return out;
  }
  // Each range is cut on its own, so a piece never spans the silence between two ranges and its
  // offset follows from its own range's start.
  for (const auto& range : *segments) {
    if (auto cut = cut_stretch(audio, range.segment.first_sample, range.samples, range.segment.start_ms, max_samples, out);
        !cut) {
      return core::fail(cut.error());
    }
  }
  return out;
}

core::Result<std::vector<float>> piece_samples(const MeetingWavBlockReader& audio, const DecodePiece& piece) {
  auto samples = audio.samples(piece.first_sample, piece.samples);
  // A range from the speech pass can reach past the recording's end through the last frame's
  // padding. The missing samples become zeros, so the piece has the length it states.
  if (samples) samples->resize(std::size_t(piece.samples), 0.0f);
  return samples;
}

core::Result<double> channel_rms(const MeetingWavBlockReader& audio, std::uint64_t from, std::uint64_t to) {
  // Clamping keeps samples that do not exist out of the divisor; an empty or reversed range
  // answers 0.0 instead of dividing by zero.
  to = std::min(to, audio.size());
  if (from >= to) return 0.0;
  double sum = 0.0;
  if (auto read = sum_squares(audio, from, to, sum); !read) return core::fail(read.error());
  return std::sqrt(sum / double(to - from));
}

double samples_rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0;
  double sum = 0.0;
  for (float x : samples) sum += double(x) * double(x);
  return std::sqrt(sum / double(samples.size()));
}

bool silero_model_available() {
  std::error_code ec;
  // An error while looking counts as no model, so the caller goes on without a speech pass instead
  // of failing.
  return std::filesystem::exists(audio::silero_model_path(), ec);
}

bool usable_speech_segment(const audio::SpeechSegment& s) {
  // A reversed segment counts as length 0; the plain unsigned difference would wrap to a huge
  // length and pass the test.
  const std::uint64_t length = s.end_ms > s.start_ms ? s.end_ms - s.start_ms : 0;
  return length >= kUsableSpeechMinMs && !s.samples.empty() && samples_rms(s.samples) >= kUsableSpeechMinRms;
}

// Streams the channel through the speech detector and filters each segment as it arrives, by the
// same length and level limits as usable_speech_segment. Only ranges and levels are kept, not
// samples, so memory does not grow with the length of the speech; the samples are read again when
// a piece is decoded.
core::Result<std::vector<SpeechRange>> usable_speech_ranges(const audio::SampleReader& read, std::size_t* found,
                                                            const VadModelSource& model, const CancelFlag& cancel) {
  std::vector<SpeechRange> out;
  std::size_t all = 0;
  std::vector<float> block;
  // Asked between two frames: a long channel's pass takes minutes.
  const std::stop_token quit = core::this_thread_stop_token();
  bool stopped = false;
  const audio::SampleReader frames = [&](std::uint64_t from, std::span<float> to) -> std::size_t {
    if (stopped || quit.stop_requested() || cancel_requested(cancel)) {
      // A reader can only answer a count, so a stop looks like the end of the audio to the
      // detector. The flag stays set and tells the two apart after the pass.
      stopped = true;
      return 0;
    }
    return read(from, to);
  };
  // The level of a range as its samples give it: zeros past the recording's
  // end (the last frame's padding), summed in order.
  auto level = [&](std::uint64_t from, std::uint64_t count) {
    constexpr std::uint64_t kBlock = std::uint64_t{1} << 16;
    double sum = 0.0;
    for (std::uint64_t done = 0; done < count;) {
      // Zeroed on each round, because a short read would otherwise leave the previous block's
      // samples in the sum.
      block.assign(std::size_t(std::min(kBlock, count - done)), 0.0f);
      (void)read(from + done, block);
      for (float x : block) sum += double(x) * double(x);
      done += block.size();
    }
    return count == 0 ? 0.0 : std::sqrt(sum / double(count));
  };
  const auto keep = [&](audio::SpeechSegment segment) {
    // Counted before the filter, so the caller can tell a channel without speech from one whose
    // speech was all unusable.
    ++all;
    const std::uint64_t length = segment.end_ms > segment.start_ms ? segment.end_ms - segment.start_ms : 0;
    // The length is tested first because the level has to read the range's audio again.
    if (length < kUsableSpeechMinMs || segment.sample_count == 0) return;
    SpeechRange r;
    r.samples = segment.sample_count;
    r.rms = level(segment.first_sample, segment.sample_count);
    if (r.rms < kUsableSpeechMinRms) return;
    // Moved last: the sample count and the first sample are read from `segment` above.
    r.segment = std::move(segment);
    out.push_back(std::move(r));
  };
  core::Status pass = core::ok();
  if (model) {
    auto made = model();
    if (!made) return core::fail(made.error());
    pass = audio::segment_speech_each(std::move(*made), frames, keep, audio::SegmentSamples::RangeOnly);
  } else {
    pass = audio::silero_vad_segment_speech_each(frames, keep, audio::SegmentSamples::RangeOnly);
  }
  // Set before the error returns, so the count is filled in even when the pass fails or is
  // stopped.
  if (found) *found = all;
  // Tested before the pass's own status: the detector saw cut-off audio, so its success or failure
  // says nothing about the channel.
  if (stopped) return core::fail(cancelled_error());
  if (!pass) return core::fail(pass.error());
  return out;
}

std::vector<audio::SpeechSegment> keep_usable_speech_segments(std::vector<audio::SpeechSegment> segments,
                                                              std::size_t* kept) {
  std::erase_if(segments, [](const audio::SpeechSegment& s) { return !usable_speech_segment(s); });
  if (kept) *kept = segments.size();
  return segments;
}

std::string channel_file_stem(const std::filesystem::path& path) {
  const auto name = path.filename();
  if (name.empty()) return "audio";
  const std::string stem = path.stem().string();
  // The stem becomes part of a formatted file name, so an empty stem or one that is not valid
  // UTF-8 is replaced by "audio".
  return stem.empty() || !core::text::is_valid_utf8(stem) ? "audio" : stem;
}

std::filesystem::path cuda_vad_chunk_path(const std::filesystem::path& channel_path, std::uint32_t pid,
                                          std::size_t index) {
  std::filesystem::path folder = channel_path.parent_path();
  // A bare file name has no parent folder; its chunks then go to the working directory.
  if (folder.empty()) folder = ".";
  // Channel file "m/system.wav" with process id 412 and index 7 gives
  // "m/system.cuda_vadchunk_412_007.wav".
  return folder / fmt::format("{}.cuda_vadchunk_{}_{:03}.wav", channel_file_stem(channel_path), pid, index);
}

core::Result<MeetingWavBlockReader> read_meeting_channel(const std::filesystem::path& path, const CancelFlag& cancel,
                                                         const ChannelOptions& options) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return core::fail(core::ErrorKind::NotFound, "Audio file not found: " + path.string());
  }
  if (cancel_requested(cancel)) return core::fail(cancelled_error());
  auto audio = MeetingWavBlockReader::open(path, options.wav);
  if (!audio) return core::fail(audio.error());
  // Asked again after opening, so a cancel that came in the meantime is answered before any level
  // or speech pass starts.
  if (cancel_requested(cancel)) return core::fail(cancelled_error());
  return audio;
}

core::Result<std::vector<RecognizedSegment>> transcribe_meeting_channel_local(
    const std::filesystem::path& path, const ChannelRecognizers& recognizers, std::string_view language,
    const std::optional<std::string>& prompt, const CancelFlag& cancel, const ChannelOptions& options) {
  auto audio = read_meeting_channel(path, cancel, options);
  if (!audio) return core::fail(audio.error());
  return transcribe_meeting_channel_audio(path, *audio, recognizers, language, prompt, cancel, options);
}

core::Result<std::vector<RecognizedSegment>> transcribe_meeting_channel_audio(
    const std::filesystem::path& path, const MeetingWavBlockReader& audio, const ChannelRecognizers& recognizers,
    std::string_view language, const std::optional<std::string>& prompt, const CancelFlag& cancel,
    const ChannelOptions& options) {
  if (cancel_requested(cancel)) return core::fail(cancelled_error());
  auto level = channel_rms(audio, 0, audio.size());
  if (!level) return core::fail(level.error());
  const double rms = *level;
  // Silence is a successful, empty answer, not an error, and it is reached before the speech model
  // or a recogniser is used.
  if (rms < kChannelSilenceRms) {
    core::log::info(kChannelLog, "[meeting-processing] channel {} is silent (RMS: {:.6f}) — returning empty", path.string(), rms);
    return std::vector<RecognizedSegment>{};
  }

  std::optional<std::vector<SpeechRange>> segments;
  // With the pass switched off or no model at hand, `segments` stays unset and the whole channel
  // is decoded.
  if (options.silero_vad_enabled && (options.vad_model || silero_model_available())) {
    std::size_t found = 0;
    std::optional<core::Error> read_error;
    auto pass = usable_speech_ranges(
        [&](std::uint64_t from, std::span<float> out) -> std::size_t {
          auto got = audio.read(from, out);
          if (got) return *got;
          // The reader's signature has no room for an error, so the first one is kept here while
          // the detector is told that the audio ended.
          if (!read_error) read_error = std::move(got.error());
          return 0;
        },
        &found, options.vad_model, cancel);
    // A stopped pass is no answer: the channel ends cancelled.
    if (!pass && processing_stopped(pass.error())) return core::fail(pass.error());
    // Without this, a read error would pass for a shorter channel, and the speech found so far
    // would be taken for all of it.
    if (read_error) pass = core::fail(std::move(*read_error));
    if (!pass) {
      // A failed speech pass costs only the segmentation: `segments` stays unset and the channel
      // is decoded from end to end.
      core::log::warn(kChannelLog, "[meeting-processing] silero VAD pass failed for {} ({}) — falling through to whole-buffer",
                      path.string(), pass.error().message);
    } else if (found == 0) {
      core::log::info(kChannelLog, "[meeting-processing] silero VAD found no speech in {} — returning empty (silent channel)",
                      path.string());
      return std::vector<RecognizedSegment>{};
    } else {
      const std::size_t kept = pass->size();
      if (kept == 0) {
        core::log::info(kChannelLog,
                        "[meeting-processing] silero VAD found no usable speech in {} after filter — returning empty "
                        "(silent channel)",
                        path.string());
        return std::vector<RecognizedSegment>{};
      }
      core::log::info(kChannelLog, "[meeting-processing] silero VAD found {} speech segment(s) in {}", kept, path.string());
      // Set only here, with at least one range; whether it is set later decides how in_process
      // treats a failed decode.
      segments = std::move(*pass);
    }
  }

  auto pieces = decode_pieces(audio, segments, options.max_piece_samples);
  if (!pieces) return core::fail(pieces.error());
  if (recognizers.server) {
    // A channel without segments goes to the server as its file while it is one piece.
    std::optional<std::vector<DecodePiece>> chunks;
    // Speech segments go as pieces even when there is just one, since uploading the file would
    // send the silence around it too.
    if (segments || pieces->size() > 1) chunks = *pieces;
    // When the server gives nothing, the same pieces are decoded in process, so both roads share
    // offsets and cuts.
    if (auto got = try_server(recognizers, path, audio, chunks, language, prompt, cancel)) return std::move(*got);
  }
  return in_process(recognizers, audio, *pieces, segments.has_value(), language, prompt, cancel);
}

}  // namespace quelby::meeting
