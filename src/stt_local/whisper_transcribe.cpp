/*
 * Runs whisper.cpp on audio samples and turns its segments into one text or a list of timed
 * segments. Both entry points take the same path: check the strings, join the counted decodes,
 * install the stop callback, choose a language, pad short input, decode, then read the segments
 * from the decoding state. They differ in who owns that state, in the decoding parameters and in
 * how the output is handled. The cached "auto" language is shared between decodes under its own
 * mutex, and an "auto" decode that yields nothing clears it so that the next one detects again.
 */
#include "stt_local/whisper_transcribe.h"

#include <whisper.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "audio/wav.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "stt_local/hallucination_filter.h"
#include "stt_local/whisper_engine.h"
#include "stt_local/whisper_models.h"

namespace quelby::stt_local {
namespace {

constexpr std::string_view kTranscribeQuelbyLog = "quelby";
constexpr std::string_view kTranscribeSttLog = "quelby::stt";

// The cause goes to the debug log only; the caller gets one fixed message whatever went wrong.
core::Error decode_failed(std::string_view cause) {
  core::log::debug(kTranscribeQuelbyLog, "[Quelby] Whisper decode failed: {}", cause);
  return core::Error(core::ErrorKind::Internal, "Whisper transcription failed");
}

// The separate error kind lets a caller tell a stop from a failed decode. It is used both when
// entry is refused and when a running decode is aborted.
core::Error decode_stopped() { return core::Error(core::ErrorKind::Cancelled, "Whisper transcription stopped"); }

// A decode's place among the process's decodes; an error once they are
// closed. Without jobs (tools, benchmarks) nothing is counted.
core::Result<std::optional<WhisperJobs::Entry>> enter_decode(const WhisperDecodeEnv& env) {
  // An empty optional means "go on, uncounted", which differs from the error for closed jobs. Both
  // callers keep the entry in a local variable declared first, so it is held until they return.
  if (!env.jobs) return std::optional<WhisperJobs::Entry>();
  auto entry = env.jobs->enter();
  if (!entry) return core::fail(decode_stopped());
  return std::optional<WhisperJobs::Entry>(std::move(entry));
}

// Takes the cache lock itself, so it must not be called with that lock held.
void forget_language(CachedAutoLanguage& cache) {
  std::lock_guard lock(cache.mutex);
  cache.value.reset();
}

// The library's defaults for greedy decoding with the values both decodes
// set; `timestamps` and the fallback step are theirs to choose.
whisper_full_params decode_params(const std::string& language, const std::optional<std::string>& prompt,
                                  bool timestamps, float temperature_inc) {
  // The returned parameters hold raw pointers into `language` and `prompt`. Both strings must stay
  // alive and unchanged until the decode has finished, which is why the callers keep them as named
  // locals.
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.greedy.best_of = 1;
  p.n_threads = whisper_thread_count();
  // A caller may use one state for several decodes; this keeps the text of an earlier one from
  // being fed in as context for the next.
  p.no_context = true;
  p.no_timestamps = !timestamps;
  p.print_progress = p.print_realtime = p.print_special = p.print_timestamps = false;
  p.language = language.c_str();
  // When true, the library stops after detecting the language and decodes no text.
  p.detect_language = false;
  p.initial_prompt = prompt && !prompt->empty() ? prompt->c_str() : nullptr;
  p.suppress_blank = false;
  p.suppress_nst = true;
  p.temperature = 0.0f;
  // Zero means a single attempt at temperature 0. With 0.2 the library may retry a poor window at
  // 0.2, 0.4 and so on up to 1.0.
  p.temperature_inc = temperature_inc;
  p.logprob_thold = -2.0f;
  p.no_speech_thold = 0.1f;
  return p;
}

// The checks both decodes make before touching the library.
core::Status check_text_arguments(std::string_view language, std::optional<std::string_view> prompt) {
  // The library receives C strings, so anything after an embedded null would be cut off silently.
  if (language.find('\0') != std::string_view::npos)
    return core::fail(core::ErrorKind::Invalid, "Language contains null byte");
  if (prompt && prompt->find('\0') != std::string_view::npos)
    return core::fail(core::ErrorKind::Invalid, "Initial prompt contains null byte");
  return core::ok();
}

// The library skips inputs shorter than about a second: those get zeros
// appended in a copy. Empty stays empty.
std::span<const float> padded(std::span<const float> samples, std::vector<float>& storage) {
  // The result views either the caller's samples or `storage`, so `storage` must outlive the
  // decode. For example, 8000 samples (0.5 s) become 17600 by adding 9600 zeros, while the
  // caller's own span keeps its length for logs and time limits.
  if (samples.empty() || samples.size() >= kWhisperMinSamples) return samples;
  storage.assign(samples.begin(), samples.end());
  storage.resize(kWhisperMinSamples, 0.0f);
  return storage;
}

// The library asks `jobs` after each encoder and decoder pass whether to go
// on; the caller's WhisperStopScope stops it inside a pass.
core::Status decode(const WhisperContextRef& context, whisper_state& state, whisper_full_params params,
                    std::span<const float> samples, WhisperJobs* jobs) {
  // The library decodes 30 s of padding for no input at all; there is nothing to hear.
  if (samples.empty()) return core::fail(decode_failed("no samples"));
  // The library takes the sample count as an int, so a larger size would not survive the cast
  // below.
  if (samples.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return core::fail(decode_failed("too many samples"));
  if (jobs) {
    // `params` is this function's own copy, so the caller's parameters stay without a callback.
    // `jobs` is passed as a raw pointer and must live until the call returns.
    params.abort_callback = &WhisperJobs::abort_requested;
    params.abort_callback_user_data = jobs;
  }
  const int rc = whisper_full_with_state(context.get(), &state, params, samples.data(), static_cast<int>(samples.size()));
  // Tested before the general failure, since an aborted run also answers non-zero and would
  // otherwise be reported as a failed decode. A run that completes with 0 is kept even if the jobs
  // were closed meanwhile.
  if (rc != 0 && jobs && jobs->closed()) return core::fail(decode_stopped());
  if (rc != 0) return core::fail(decode_failed(fmt::format("whisper_full_with_state answered {}", rc)));
  return core::ok();
}

// Seconds at 16 kHz: 24000 samples give "1.50".
std::string duration_text(std::size_t samples) { return fmt::format("{:.2f}", static_cast<double>(samples) / 16000.0); }

// Failures here are only logged, so the transcription's result does not depend on the dump. The
// name is fixed, so one folder holds at most the latest empty recording.
void dump_empty_audio(const std::filesystem::path& folder, std::span<const float> samples, int segments) {
  const std::filesystem::path path = folder / kEmptyAudioDumpName;
  core::log::warn(kTranscribeQuelbyLog,
                  "[Quelby] Whisper produced empty text from {} samples ({} segments). Dumping audio to {} for inspection.",
                  samples.size(), segments, path.string());
  const auto failed = [](std::string_view what) { core::log::warn(kTranscribeQuelbyLog, "[Quelby] Failed to dump audio: {}", what); };
  auto wav = audio::encode_wav_16k_mono(samples);
  if (!wav) return failed("WAV write failed");
  std::error_code ec;
  // `ec` is not examined: if the folder cannot be made, the write below fails and that failure is
  // logged.
  core::create_private_dirs(folder, ec);
  // The user's speech: readable by this user only.
  auto written = core::write_file_atomic(
      path, std::string_view(reinterpret_cast<const char*>(wav->data()), wav->size()), core::FileAccess::OwnerOnly);
  if (!written) {
    failed("Failed to create " + path.string());
    core::log::debug(kTranscribeQuelbyLog, "[Quelby] Audio dump error: {}", written.error().message);
  }
}

}  // namespace

std::string whisper_choose_language(CachedAutoLanguage& cache, std::string_view language,
                                    const std::function<core::Result<std::string>()>& detect, bool log_lines) {
  if (language != "auto") return std::string(language);
  // Held through `detect`, which must therefore not touch this cache. Detection can take a while,
  // and other "auto" decodes wait here for its answer.
  std::lock_guard lock(cache.mutex);
  if (cache.value) {
    if (log_lines) core::log::debug(kTranscribeQuelbyLog, "[Quelby] Using cached language: {}", *cache.value);
    return *cache.value;
  }
  auto detected = detect();
  if (!detected) {
    if (log_lines)
      core::log::warn(kTranscribeQuelbyLog, "[Quelby] Language auto-detect failed ({}); falling back to English.",
                      detected.error().message);
    return "en";
  }
  // Later "auto" decodes reuse this code without listening again, until a decode with no result
  // clears it.
  cache.value = *detected;
  if (log_lines) core::log::info(kTranscribeQuelbyLog, "[Quelby] Auto-detected language: {}", *detected);
  return *detected;
}

// Trimmed and lower-cased before comparing, so " DEBUG " counts as "debug".
std::optional<std::filesystem::path> whisper_empty_audio_folder(std::string_view log_level) {
  const std::string level = core::text::ascii_lower(core::text::trim(log_level));
  if (level != "debug" && level != "trace") return std::nullopt;
  return app_data_dir();
}

// The result refers to the language cache inside `stt` and must not outlive it, while the jobs are
// shared.
WhisperDecodeEnv whisper_decode_env(SttLocalState& stt, const DecodeOptions& options) {
  return WhisperDecodeEnv{stt.cached_auto_language, options.empty_audio_folder, stt.whisper_jobs};
}

// Works in two steps on the given state: the samples become a mel spectrogram, then the library
// scores the languages from it. The order matters, because the second call reads what the first
// left in the state.
core::Result<std::string> whisper_detect_language(const WhisperContextRef& context, whisper_state& state,
                                                  std::span<const float> samples) {
  whisper_engine_init();
  const int threads = whisper_thread_count();
  if (samples.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      whisper_pcm_to_mel_with_state(context.get(), &state, samples.data(), static_cast<int>(samples.size()), threads) != 0)
    return core::fail(core::ErrorKind::Internal, "pcm_to_mel for language detection failed");
  // Language ids run from 0 to the maximum inclusive and the library writes one probability per
  // id, hence the extra element.
  std::vector<float> probs(static_cast<std::size_t>(whisper_lang_max_id()) + 1, 0.0f);
  const int id = whisper_lang_auto_detect_with_state(context.get(), &state, 0, threads, probs.data());
  if (id < 0) return core::fail(core::ErrorKind::Internal, "lang_detect call failed");
  const char* code = whisper_lang_str(id);
  if (!code) return core::fail(core::ErrorKind::Internal, fmt::format("unknown language id {}", id));
  return std::string(code);
}

// Times of 125 and 300 centiseconds become 1250 and 3000 ms. A start of 500 with an end of 480
// gives 5000 for both.
std::optional<WhisperSegment> whisper_segment_from(std::string_view text, std::int64_t t0_cs, std::int64_t t1_cs) {
  if (!core::text::is_valid_utf8(text)) return std::nullopt;
  const std::string_view trimmed = core::text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  const auto ms = [](std::int64_t cs) -> std::uint64_t {
    if (cs <= 0) return 0;
    const auto u = static_cast<std::uint64_t>(cs);
    // Compared before multiplying, because the unsigned product would wrap to a small time instead
    // of overflowing visibly.
    return u > std::numeric_limits<std::uint64_t>::max() / 10 ? std::numeric_limits<std::uint64_t>::max() : u * 10;
  };
  WhisperSegment s{std::string(trimmed), ms(t0_cs), ms(t1_cs)};
  if (s.end_ms < s.start_ms) s.end_ms = s.start_ms;
  return s;
}

// Takes the context by value so that it can drop its own reference before filtering and logging.
// An empty string is a success; errors are kept for bad arguments, a stop or a failed decode.
core::Result<std::string> whisper_transcribe(const WhisperDecodeEnv& env, WhisperContextRef context,
                                             std::span<const float> samples, std::string_view language,
                                             std::optional<std::string_view> initial_prompt) {
  if (auto ok = check_text_arguments(language, initial_prompt); !ok) return core::fail(ok.error());
  auto entry = enter_decode(env);
  if (!entry) return core::fail(entry.error());
  // The language detection and the decode both stop inside a pass.
  const WhisperStopScope stop(&WhisperJobs::abort_requested, env.jobs.get());
  WhisperStatePtr state = whisper_state_new(context);
  if (!state) return core::fail(core::ErrorKind::Internal, "Failed to create Whisper state");

  // Nothing to hear: no language is detected (and kept) from no audio.
  if (samples.empty()) return core::fail(decode_failed("no samples"));
  const std::string chosen = whisper_choose_language(
      env.cached_language, language, [&] { return whisper_detect_language(context, *state, samples); }, true);

  // Peak and RMS need a pass over all samples, so they are computed only when the line will be
  // logged. Samples 0.5 and -0.5 give 0.5 for both.
  if (core::log::enabled(core::log::Level::Debug, kTranscribeQuelbyLog)) {
    float peak = 0.0f;
    double squares = 0.0;
    for (float x : samples) {
      peak = std::max(peak, std::fabs(x));
      squares += static_cast<double>(x) * x;
    }
    const double rms = samples.empty() ? 0.0 : std::sqrt(squares / static_cast<double>(samples.size()));
    core::log::debug(kTranscribeQuelbyLog, "[Quelby] Whisper input: {} samples ({}s), peak={:.4f}, rms={:.4f})", samples.size(),
                     duration_text(samples.size()), peak, rms);
  }

  std::vector<float> storage;
  const std::span<const float> input = padded(samples, storage);
  std::optional<std::string> prompt;
  // A string view need not end in a null, and the library needs a C string, so the prompt is
  // copied.
  if (initial_prompt) prompt = std::string(*initial_prompt);
  const whisper_full_params params = decode_params(chosen, prompt, false, 0.0f);
  if (auto decoded = decode(context, *state, params, input, env.jobs.get()); !decoded) return core::fail(decoded.error());

  const int segments = whisper_full_n_segments_from_state(state.get());
  std::string text;
  for (int i = 0; i < segments; ++i) {
    const char* piece = whisper_full_get_segment_text_from_state(state.get(), i);
    // A piece that is not valid UTF-8 is left out, and the rest of the text is kept.
    if (!piece || !core::text::is_valid_utf8(piece)) continue;
    // Pieces " Hello" and " world." become "Hello world. "; the trim after the loop removes the
    // last space.
    text += core::text::trim(piece);
    text += ' ';
  }
  text = std::string(core::text::trim(text));
  // The text has been copied by now, so the state and its segment strings can go. The state is
  // freed before the context it was created from.
  state.reset();
  context.reset();

  if (!text.empty()) {
    if (auto reason = whisper_hallucination_reason(text)) {
      // Transcripts reach the log as counts only.
      core::log::write(core::log::Level::Debug, kTranscribeSttLog, "Whisper output dropped",
                       {{"dropped_by", std::string(*reason)}, {"chars", std::to_string(text.size())}});
      // Filtered text also answers empty, but returns before the steps below: the cached language
      // stays and no audio is dumped, since the model did produce words.
      return std::string();
    }
    core::log::debug(kTranscribeQuelbyLog, "[Quelby] Whisper raw text ({} chars)", text.size());
    return text;
  }

  // Tests the language asked for, not the one chosen: an explicitly set language never clears the
  // cache.
  if (language == "auto") {
    core::log::info(kTranscribeQuelbyLog, "[Quelby] Empty result on cached language; invalidating cache.");
    forget_language(env.cached_language);
  }
  if (env.empty_audio_folder) {
    // Passes the samples as received, without the zeros added for the decode.
    dump_empty_audio(*env.empty_audio_folder, samples, segments);
  } else {
    core::log::warn(kTranscribeQuelbyLog, "[Quelby] Whisper produced empty text from {} samples ({} segments).",
                    samples.size(), segments);
  }
  return std::string();
}

// The state belongs to the caller and is neither created nor freed here. The segments are copied
// out of it, so the result stays valid when the state is used again.
core::Result<std::vector<WhisperSegment>> whisper_full_transcribe(const WhisperDecodeEnv& env,
                                                                  const WhisperContextRef& context,
                                                                  whisper_state& state,
                                                                  std::span<const float> samples,
                                                                  std::string_view language,
                                                                  std::optional<std::string_view> initial_prompt) {
  if (auto ok = check_text_arguments(language, initial_prompt); !ok) return core::fail(ok.error());
  whisper_engine_init();
  auto entry = enter_decode(env);
  if (!entry) return core::fail(entry.error());
  const WhisperStopScope stop(&WhisperJobs::abort_requested, env.jobs.get());
  if (samples.empty()) return core::fail(decode_failed("no samples"));
  const std::string chosen = whisper_choose_language(
      env.cached_language, language, [&] { return whisper_detect_language(context, state, samples); }, false);
  std::vector<float> storage;
  const std::span<const float> input = padded(samples, storage);
  std::optional<std::string> prompt;
  if (initial_prompt) prompt = std::string(*initial_prompt);
  // Timestamps are on because the segments need their times, and retries at higher temperatures
  // are allowed.
  const whisper_full_params params = decode_params(chosen, prompt, true, 0.2f);
  if (auto decoded = decode(context, state, params, input, env.jobs.get()); !decoded) return core::fail(decoded.error());

  std::vector<WhisperSegment> out;
  // The library times a segment within its 30 s window, not within the
  // input: a segment ends at the latest where the samples given end.
  const std::uint64_t input_ms = samples.size() / 16;  // 16 kHz
  const int n = whisper_full_n_segments_from_state(&state);
  for (int i = 0; i < n; ++i) {
    const char* text = whisper_full_get_segment_text_from_state(&state, i);
    if (!text) continue;
    if (auto segment = whisper_segment_from(text, whisper_full_get_segment_t0_from_state(&state, i),
                                            whisper_full_get_segment_t1_from_state(&state, i))) {
      // Half a second of speech is padded to 1.1 s, so a segment may end at 1100 ms; with
      // `input_ms` at 500 it is cut to 500. Applying the same limit to both ends keeps the start
      // from passing the end. A segment lying wholly in the padding is kept with zero length.
      segment->start_ms = std::min(segment->start_ms, input_ms);
      segment->end_ms = std::min(segment->end_ms, input_ms);
      out.push_back(std::move(*segment));
    }
  }
  // Judged after blank and invalid segments were dropped, so a decode that gave only those also
  // clears the language.
  if (language == "auto" && out.empty()) forget_language(env.cached_language);
  core::log::info(kTranscribeQuelbyLog, "[Quelby] Whisper produced {} segments from {} samples ({}s)", out.size(),
                  samples.size(), duration_text(samples.size()));
  return out;
}

}  // namespace quelby::stt_local
