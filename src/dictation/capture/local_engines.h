#pragma once
// The pipeline's calls into the local recognisers: Whisper for a
// dictation-type capture (with a boost for very quiet audio and the initial
// prompt), the GPU server with Whisper in process as fallback, the Parakeet
// branch with its hot-word file, and the temporary WAV the sidecars read.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/result.h"
#include "dictation/capture_types.h"
#include "dictation/dictation_options.h"
#include "dictation/dictation_services.h"

namespace quelby::host {
class AppHandle;
}
namespace quelby::stt_local {
struct SttLocalState;
}

namespace quelby::dictation {

// The square root of the mean of the squares; 0 for no samples.
float plain_rms(std::span<const float> samples);
// The quiet-audio boost: for a plain RMS in [1e-7, 0.02) the gain
// min(0.05 / RMS, 20); none otherwise.
std::optional<float> low_audio_gain(std::span<const float> samples);
// The samples times `gain`, clamped to [-1, 1]; NaN becomes 0.
std::vector<float> apply_gain(std::span<const float> samples, float gain);

// What the recognisers reach: the local engine's state, the hooks of the
// GPU server and the Parakeet sidecar, the sink of "stt-gpu-fallback", and
// the target application and the text around the caret, asked for only
// when a prompt or the hot words are built.
struct EngineInputs {
  std::shared_ptr<stt_local::SttLocalState> stt;  // none: no Whisper in process
  std::shared_ptr<const DictationServices> services = std::make_shared<const DictationServices>();
  EventSink emit = [](std::string_view, std::string_view) {};
  std::function<std::optional<std::string>()> target_app = [] { return std::optional<std::string>(); };
  std::function<std::optional<std::string>()> surrounding = [] { return std::optional<std::string>(); };
};
// The shell's: its local engine, services and emit, the focused target
// application and the capture's surrounding-text snapshot.
EngineInputs engine_inputs(const host::AppHandle& app);

// The recogniser's initial prompt for this capture: the target application
// and the text around the caret, the dictionary only for dictation.
std::optional<std::string> whisper_initial_prompt(const EngineInputs& inputs, const DictationOptions& options,
                                                  bool is_dictation);

// Whisper for a dictation-type capture: GPU server first, then in process.
// The error is the engine's display text.
core::Result<TranscriptionResult> transcribe_whisper_batch(const EngineInputs& inputs, const DictationOptions& options,
                                                           std::span<const float> samples, bool is_dictation);

// A 16 kHz mono 16-bit WAV in the temporary folder,
// "quelby-parakeet-<ms>-<pid>-<n>.wav": unique per call, so a dictation and
// a meeting never share one. The caller deletes it.
core::Result<std::filesystem::path> write_temp_wav(std::span<const float> samples);

// Appends the trimmed word when it has 2 to 50 characters and its lower-case
// form is not taken yet.
void add_hotword(std::string_view word, std::unordered_set<std::string>& taken, std::vector<std::string>& out);
// Up to `limit` keywords of a text: capitalised ones first, each in order of
// appearance, without stop words, repeats or tokens outside 4 to 50
// characters or without a letter.
std::vector<std::string> extract_keywords(std::string_view text, std::size_t limit);
// The hot words of the dictionary, the vocabulary, the surrounding text and
// the focused application, one per line, in a file unique to this call;
// none when there are none or the file cannot be written.
std::optional<std::filesystem::path> write_parakeet_hotwords_file(const text::PromptOptions& vocabulary,
                                                                  const std::optional<std::string>& surrounding,
                                                                  const std::optional<std::string>& focused_app);

// The Parakeet branch of the transcription stage.
struct ParakeetOutcome {
  // A text, an error for the stage to report, or an end of the stage with
  // its own overlay label.
  std::optional<TranscriptionResult> result;
  std::optional<std::string> error;
  std::optional<std::string> end_label;
};
ParakeetOutcome parakeet_branch(const EngineInputs& inputs, const DictationOptions& options,
                                std::span<const float> samples, bool is_dictation);

}  // namespace quelby::dictation
