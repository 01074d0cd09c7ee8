#pragma once
// 16 kHz mono samples to text with whisper.cpp in the process, on a context
// from the cache. `whisper_transcribe` gives one piece of text (dictation,
// the pipeline test, the engine benchmark); `whisper_full_transcribe` gives
// timed segments on the caller's decoding state (meeting post-processing).
// Both choose the language the same way and share the "auto" language cache.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "stt_local/decode_options.h"
#include "stt_local/stt_local_state.h"
#include "stt_local/whisper_context_cache.h"
#include "stt_local/whisper_jobs.h"

struct whisper_state;

namespace quelby::stt_local {

struct WhisperSegment {
  std::string text;  // trimmed, never empty
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;  // never below start_ms
  bool operator==(const WhisperSegment&) const = default;
};

// What a decode needs besides its audio.
struct WhisperDecodeEnv {
  CachedAutoLanguage& cached_language;
  // Where an empty result's audio is kept for inspection (as
  // "quelby-last-empty.wav"); unset: nowhere.
  std::optional<std::filesystem::path> empty_audio_folder;
  // The decodes of the process, which the exit stops; unset (tools,
  // benchmarks): the decode is not counted and runs to its end.
  std::shared_ptr<WhisperJobs> jobs = {};
};

// Inputs shorter than this (1.1 s) are decoded with zeros appended: the
// library skips very short inputs.
inline constexpr std::size_t kWhisperMinSamples = 17600;
inline constexpr std::string_view kEmptyAudioDumpName = "quelby-last-empty.wav";

// The program's own folder when the log level setting asks for diagnostics
// ("debug" or "trace"), else nothing: the speech of a failed dictation is
// kept only when the user asked for it, and only among the program's files.
std::optional<std::filesystem::path> whisper_empty_audio_folder(std::string_view log_level);

// The environment of `stt` with the dump folder of `options`.
WhisperDecodeEnv whisper_decode_env(SttLocalState& stt, const DecodeOptions& options);

// The text (empty when nothing, or only invented text, was heard) or an
// error. `language` is a Whisper code, "auto", or "" (left to the library).
// Once the environment's jobs are closed: the error "Whisper transcription
// stopped", at once or at the library's next pass.
core::Result<std::string> whisper_transcribe(const WhisperDecodeEnv& env, WhisperContextRef context,
                                             std::span<const float> samples, std::string_view language,
                                             std::optional<std::string_view> initial_prompt);

// Timed segments in decode order, on `state` (the caller's; not shared
// between threads), each within the samples given (the library's own times
// can run to the end of its 30 s window). No hallucination filter here.
core::Result<std::vector<WhisperSegment>> whisper_full_transcribe(const WhisperDecodeEnv& env,
                                                                  const WhisperContextRef& context,
                                                                  whisper_state& state,
                                                                  std::span<const float> samples,
                                                                  std::string_view language,
                                                                  std::optional<std::string_view> initial_prompt);

// The library's short code of the language it hears ("en", "de", ...).
core::Result<std::string> whisper_detect_language(const WhisperContextRef& context, whisper_state& state,
                                                  std::span<const float> samples);

// The code a decode uses. "auto" takes the cached code, else runs `detect`
// under the cache's lock (so concurrent "auto" decodes wait for the first
// detection) and keeps its answer; a failed detection gives "en" and leaves
// the cache empty. Any other value, "" included, is returned as it is and
// the cache is not touched. `log_lines`: the dictation's log lines.
std::string whisper_choose_language(CachedAutoLanguage& cache, std::string_view language,
                                    const std::function<core::Result<std::string>()>& detect, bool log_lines);

// A segment's times from the library's centiseconds: negatives read as 0,
// the product saturates, and the end is never before the start. Empty when
// the text is empty after trimming or is not UTF-8.
std::optional<WhisperSegment> whisper_segment_from(std::string_view text, std::int64_t t0_cs, std::int64_t t1_cs);

}  // namespace quelby::stt_local
