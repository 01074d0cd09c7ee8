#include "meeting/post/channel_transcribe.h"

#include <unistd.h>

#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "stt_local/cuda_server.h"
#include "stt_local/cuda_transcribe.h"
#include "stt_local/whisper_engine.h"

namespace quelby::meeting {

namespace {

constexpr std::string_view kChannelLog = "meeting_processing";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The pieces of one stretch moved to channel time.
void append_shifted(std::vector<RecognizedSegment>& out, std::vector<RecognizedSegment> pieces, std::uint64_t offset) {
  for (auto& p : pieces) {
    p.start_ms = saturating_add(p.start_ms, offset);
    p.end_ms = saturating_add(p.end_ms, offset);
    out.push_back(std::move(p));
  }
}

core::Error with_cause(std::string message, const core::Error& cause) {
  core::Error e(cause.kind, std::move(message));
  e.cause = std::make_shared<const core::Error>(cause);
  return e;
}

// A usable segment's samples as the detector saw them (the last frame's
// padding included).
std::vector<float> speech_samples(const ChannelAudio& audio, const SpeechRange& range) {
  const std::uint64_t from = range.segment.first_sample;
  std::vector<float> out = audio.samples(from, from + range.samples);
  out.resize(std::size_t(range.samples), 0.0f);
  return out;
}

// The server road over the speech segments; "cancelled" or the first failure
// ends it.
core::Result<std::vector<RecognizedSegment>> server_chunk_path(const stt_local::CudaServer& server,
                                                               const std::filesystem::path& path,
                                                               const ChannelAudio& audio,
                                                               std::span<const SpeechRange> segments,
                                                               std::string_view language,
                                                               const std::optional<std::string>& prompt,
                                                               const CancelFlag& cancel,
                                                               std::chrono::milliseconds timeout) {
  std::vector<RecognizedSegment> out;
  const auto pid = static_cast<std::uint32_t>(::getpid());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (cancel_requested(cancel)) return core::fail(cancelled_error());
    const auto& segment = segments[i].segment;
    std::vector<float> samples = speech_samples(audio, segments[i]);
    if (!samples.empty() && samples.size() < kServerChunkMinSamples) samples.resize(kServerChunkMinSamples, 0.0f);
    const auto chunk = cuda_vad_chunk_path(path, pid, i);
    if (auto w = write_meeting_wav(chunk, samples); !w) {
      return core::fail(with_cause("Failed to write CUDA VAD chunk " + chunk.string(), w.error()));
    }
    auto pieces = stt_local::whisper_server_transcribe_wav(server, chunk, language, prompt, timeout);
    std::error_code ignored;
    std::filesystem::remove(chunk, ignored);
    if (!pieces) {
      return core::fail(with_cause(
          fmt::format("CUDA VAD chunk transcription failed at {}ms for {}", segment.start_ms, path.string()),
          pieces.error()));
    }
    append_shifted(out, std::move(*pieces), segment.start_ms);
  }
  return out;
}

// The GPU server's answer, or nothing: go on in process.
std::optional<std::vector<RecognizedSegment>> try_server(const ChannelRecognizers& r, const std::filesystem::path& path,
                                                         const ChannelAudio& audio,
                                                         const std::optional<std::vector<SpeechRange>>& segments,
                                                         std::string_view language,
                                                         const std::optional<std::string>& prompt,
                                                         const CancelFlag& cancel) {
  const auto engine = stt_local::kInProcessEngineName;
  const std::string p = path.string();
  if (!stt_local::whisper_server_health_check(*r.server, r.health_timeout)) {
    core::log::warn(kChannelLog, "[meeting-processing] cuda-server health check failed — using {}", engine);
    return std::nullopt;
  }
  if (!segments) {
    auto pieces = stt_local::whisper_server_transcribe_wav(*r.server, path, language, prompt, r.upload_timeout);
    if (!pieces) {
      core::log::warn(kChannelLog, "[meeting-processing] cuda-server failed for {}: {} — falling back to {}", p,
                      pieces.error().message, engine);
      return std::nullopt;
    }
    if (pieces->empty()) {
      core::log::warn(kChannelLog, "[meeting-processing] cuda-server returned empty text for {} — falling back to {}", p, engine);
      return std::nullopt;
    }
    core::log::info(kChannelLog, "[meeting-processing] cuda-server returned {} segments for {}", pieces->size(), p);
    return std::move(*pieces);
  }
  auto pieces = server_chunk_path(*r.server, path, audio, *segments, language, prompt, cancel, r.upload_timeout);
  if (!pieces) {
    core::log::warn(kChannelLog, "[meeting-processing] cuda-server VAD-chunk path failed for {}: {} — falling back to {}", p,
                    pieces.error().message, engine);
    return std::nullopt;
  }
  if (pieces->empty()) {
    core::log::warn(kChannelLog, "[meeting-processing] cuda-server returned empty text for {} VAD chunk(s) in {} — falling back to {}",
                    segments->size(), p, engine);
    return std::nullopt;
  }
  core::log::info(kChannelLog, "[meeting-processing] cuda-server returned {} VAD-bounded segment(s) for {}", pieces->size(), p);
  return std::move(*pieces);
}

core::Result<std::vector<RecognizedSegment>> in_process(const ChannelRecognizers& r, const ChannelAudio& audio,
                                                        const std::optional<std::vector<SpeechRange>>& segments,
                                                        std::string_view language,
                                                        const std::optional<std::string>& prompt,
                                                        const CancelFlag& cancel) {
  auto state = r.env && r.context ? stt_local::whisper_state_new(r.context) : stt_local::WhisperStatePtr{};
  if (!state) return core::fail(core::ErrorKind::Internal, "Failed to create Whisper state");
  std::optional<std::string_view> prompt_view;
  if (prompt) prompt_view = *prompt;
  if (!segments) {
    const std::vector<float> samples = audio.samples(0, audio.size());
    auto pieces = stt_local::whisper_full_transcribe(*r.env, r.context, *state, samples, language, prompt_view);
    if (!pieces && processing_stopped(pieces.error())) return core::fail(pieces.error());
    if (!pieces) return core::fail(with_cause("Whisper transcription failed", pieces.error()));
    return std::move(*pieces);
  }
  std::vector<RecognizedSegment> out;
  for (const auto& range : *segments) {
    if (cancel_requested(cancel)) return core::fail(cancelled_error());
    const auto& segment = range.segment;
    auto pieces =
        stt_local::whisper_full_transcribe(*r.env, r.context, *state, speech_samples(audio, range), language, prompt_view);
    // A stopped decode ends the channel: skipping it would pass a partial
    // transcript off as the whole.
    if (!pieces && processing_stopped(pieces.error())) return core::fail(pieces.error());
    if (!pieces) {
      core::log::warn(kChannelLog, "[meeting-processing] silero-segmented whisper call failed at {}ms (skipping segment): {}",
                      segment.start_ms, pieces.error().message);
      continue;
    }
    append_shifted(out, std::move(*pieces), segment.start_ms);
  }
  return out;
}

}  // namespace

double samples_rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0;
  double sum = 0.0;
  for (float x : samples) sum += double(x) * double(x);
  return std::sqrt(sum / double(samples.size()));
}

bool silero_model_available() {
  std::error_code ec;
  return std::filesystem::exists(audio::silero_model_path(), ec);
}

std::size_t ChannelAudio::read(std::uint64_t from, std::span<float> out) const {
  if (from >= size()) return 0;
  const std::size_t n = std::size_t(std::min<std::uint64_t>(out.size(), size() - from));
  if (stored_) {
    for (std::size_t i = 0; i < n; ++i) out[i] = float(values_[std::size_t(from) + i]) * (1.0f / 32768.0f);
  } else {
    std::copy_n(samples_.begin() + std::ptrdiff_t(from), n, out.begin());
  }
  return n;
}

std::vector<float> ChannelAudio::samples(std::uint64_t from, std::uint64_t to) const {
  to = std::min(to, size());
  if (from >= to) return {};
  std::vector<float> out(std::size_t(to - from));
  read(from, out);
  return out;
}

double ChannelAudio::rms(std::uint64_t from, std::uint64_t to) const {
  to = std::min(to, size());
  if (from >= to) return 0.0;
  if (!stored_) return samples_rms(std::span<const float>(samples_).subspan(std::size_t(from), std::size_t(to - from)));
  double sum = 0.0;
  for (std::uint64_t i = from; i < to; ++i) {
    const double x = float(values_[std::size_t(i)]) * (1.0f / 32768.0f);
    sum += x * x;
  }
  return std::sqrt(sum / double(to - from));
}

bool usable_speech_segment(const audio::SpeechSegment& s) {
  const std::uint64_t length = s.end_ms > s.start_ms ? s.end_ms - s.start_ms : 0;
  return length >= kUsableSpeechMinMs && !s.samples.empty() && samples_rms(s.samples) >= kUsableSpeechMinRms;
}

core::Result<std::vector<SpeechRange>> usable_speech_ranges(const audio::SampleReader& read, std::size_t* found) {
  std::vector<SpeechRange> out;
  std::size_t all = 0;
  auto pass = audio::silero_vad_segment_speech_each(read, [&](audio::SpeechSegment segment) {
    ++all;
    if (!usable_speech_segment(segment)) return;
    SpeechRange r;
    r.samples = segment.samples.size();
    r.rms = samples_rms(segment.samples);
    segment.samples = {};
    r.segment = std::move(segment);
    out.push_back(std::move(r));
  });
  if (found) *found = all;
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
  return stem.empty() || !core::text::is_valid_utf8(stem) ? "audio" : stem;
}

std::filesystem::path cuda_vad_chunk_path(const std::filesystem::path& channel_path, std::uint32_t pid,
                                          std::size_t index) {
  std::filesystem::path folder = channel_path.parent_path();
  if (folder.empty()) folder = ".";
  return folder / fmt::format("{}.cuda_vadchunk_{}_{:03}.wav", channel_file_stem(channel_path), pid, index);
}

core::Result<ChannelAudio> read_meeting_channel(const std::filesystem::path& path, const CancelFlag& cancel,
                                                const ChannelOptions& options) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return core::fail(core::ErrorKind::NotFound, "Audio file not found: " + path.string());
  }
  if (cancel_requested(cancel)) return core::fail(cancelled_error());
  auto stored = read_meeting_wav_pcm16(path);
  if (!stored) return core::fail(stored.error());
  if (*stored) {
    if (cancel_requested(cancel)) return core::fail(cancelled_error());
    return ChannelAudio(std::move(**stored));
  }
  auto read = read_meeting_wav_samples(path);
  if (!read) return core::fail(read.error());
  if (cancel_requested(cancel)) return core::fail(cancelled_error());
  if (read->channels == 1 && read->sample_rate == 16000) return ChannelAudio(std::move(read->samples));
  std::vector<float> samples = mix_to_mono_16k(read->samples, read->sample_rate, read->channels, options.wav);
  if (cancel_requested(cancel)) return core::fail(cancelled_error());
  return ChannelAudio(std::move(samples));
}

core::Result<std::vector<RecognizedSegment>> transcribe_meeting_channel_local(
    const std::filesystem::path& path, const ChannelRecognizers& recognizers, std::string_view language,
    const std::optional<std::string>& prompt, const CancelFlag& cancel, const ChannelOptions& options) {
  auto audio = read_meeting_channel(path, cancel, options);
  if (!audio) return core::fail(audio.error());
  return transcribe_meeting_channel_audio(path, *audio, recognizers, language, prompt, cancel, options);
}

core::Result<std::vector<RecognizedSegment>> transcribe_meeting_channel_audio(
    const std::filesystem::path& path, const ChannelAudio& audio, const ChannelRecognizers& recognizers,
    std::string_view language, const std::optional<std::string>& prompt, const CancelFlag& cancel,
    const ChannelOptions& options) {
  if (cancel_requested(cancel)) return core::fail(cancelled_error());
  const double rms = audio.rms(0, audio.size());
  if (rms < kChannelSilenceRms) {
    core::log::info(kChannelLog, "[meeting-processing] channel {} is silent (RMS: {:.6f}) — returning empty", path.string(), rms);
    return std::vector<RecognizedSegment>{};
  }

  std::optional<std::vector<SpeechRange>> segments;
  if (options.silero_vad_enabled && silero_model_available()) {
    std::size_t found = 0;
    auto pass = usable_speech_ranges(
        [&audio](std::uint64_t from, std::span<float> out) { return audio.read(from, out); }, &found);
    if (!pass) {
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
      segments = std::move(*pass);
    }
  }

  if (recognizers.server) {
    if (auto pieces = try_server(recognizers, path, audio, segments, language, prompt, cancel)) return std::move(*pieces);
  }
  return in_process(recognizers, audio, segments, language, prompt, cancel);
}

}  // namespace quelby::meeting
