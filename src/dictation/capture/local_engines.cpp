#include "dictation/capture/local_engines.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <unistd.h>

#include "audio/wav.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "dictation/capture/capture_start.h"
#include "dictation/capture/stop_words.h"
#include "dictation/capture/target_app.h"
#include "dictation/dictation_services.h"
#include "dictation/dictation_state.h"
#include "host/shell.h"
#include "input/input_state.h"
#include "stt_local/parakeet_models.h"
#include "stt_local/stt_local_state.h"
#include "stt_local/whisper_context_cache.h"
#include "stt_local/whisper_transcribe.h"
#include "text/initial_prompt.h"

namespace quelby::dictation {
namespace {
constexpr std::string_view kLocalEnginesLog = "quelby::dictation::engines";

const std::unordered_set<std::string_view>& stop_words() {
  static const std::unordered_set<std::string_view> set(english_stop_words.begin(), english_stop_words.end());
  return set;
}

// Per process, so two transcriptions in the same millisecond differ.
std::uint64_t next_temp_serial() {
  static std::atomic<std::uint64_t> serial{0};
  return serial.fetch_add(1) + 1;
}

std::string temp_unique_part() {
  return fmt::format("{}-{}", static_cast<long>(::getpid()), next_temp_serial());
}

std::uint64_t unix_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

bool is_word_char(char32_t c) {
  return (c < 0x80 && std::isalnum(static_cast<int>(c))) || core::text::is_alphanumeric(c) || c == U'_' ||
         c == U'\'' || c == U'-';
}

bool is_edge_char(char32_t c) { return c == U'_' || c == U'\'' || c == U'-'; }

bool is_upper(char32_t c) { return (c >= U'A' && c <= U'Z') || core::text::is_uppercase(c); }

// The GPU server when it takes the job, else Whisper in process.
core::Result<std::string> whisper_local(const EngineInputs& inputs, const stt_local::DecodeOptions& decode,
                                        std::span<const float> samples, const std::optional<std::string>& prompt) {
  if (inputs.services->cuda_server_transcribe) {
    if (auto text = inputs.services->cuda_server_transcribe(decode, samples, prompt)) return *text;
  }
  if (!inputs.stt) return core::fail(core::ErrorKind::Unavailable, "Local transcription is not available");
  auto& stt = *inputs.stt;
  auto context = stt_local::whisper_context_for(*stt.whisper_context_cache, decode.whisper_model);
  if (!context) return core::fail(context.error());
  std::optional<std::string_view> prompt_view;
  if (prompt) prompt_view = *prompt;
  const auto env = stt_local::whisper_decode_env(stt, decode);
  return stt_local::whisper_transcribe(env, *context, samples, decode.language, prompt_view);
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}
}  // namespace

EngineInputs engine_inputs(const host::AppHandle& app) {
  EngineInputs inputs;
  inputs.stt = app.state<stt_local::SttLocalState>();
  inputs.services = dictation_services(app);
  inputs.emit = app_events(app);
  inputs.target_app = [app] {
    return focused_target_app(app.state<input::InputState>().get(), app.state<DictationState>().get());
  };
  inputs.surrounding = [app] { return surrounding_field_snapshot_resolve(app); };
  return inputs;
}

std::optional<std::string> whisper_initial_prompt(const EngineInputs& inputs, const DictationOptions& options,
                                                  bool is_dictation) {
  const auto target = inputs.target_app();
  const auto surrounding = inputs.surrounding();
  const auto part = is_dictation ? text::DictionaryPart::Dictionary : text::DictionaryPart::None;
  std::optional<std::string_view> target_view, surrounding_view;
  if (target) target_view = *target;
  if (surrounding) surrounding_view = *surrounding;
  return text::build_whisper_initial_prompt(options.text.prompt, part, target_view, surrounding_view,
                                            options.decode.language, text::PromptCaller::Dictation);
}

float plain_rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  double sum = 0.0;
  for (float x : samples) sum += static_cast<double>(x) * x;
  return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

std::optional<float> low_audio_gain(std::span<const float> samples) {
  // In single precision, so audio at exactly 0.02 is not boosted.
  const float rms = plain_rms(samples);
  if (!(rms >= 1e-7f && rms < 0.02f)) return std::nullopt;
  return std::min(0.05f / rms, 20.0f);
}

std::vector<float> apply_gain(std::span<const float> samples, float gain) {
  std::vector<float> out;
  out.reserve(samples.size());
  for (float x : samples) {
    const float y = x * gain;
    // NaN passes std::clamp unchanged.
    out.push_back(std::isnan(y) ? 0.0f : std::clamp(y, -1.0f, 1.0f));
  }
  return out;
}

core::Result<TranscriptionResult> transcribe_whisper_batch(const EngineInputs& inputs, const DictationOptions& options,
                                                           std::span<const float> samples, bool is_dictation) {
  const auto prompt = whisper_initial_prompt(inputs, options, is_dictation);
  std::vector<float> boosted;
  if (const auto gain = low_audio_gain(samples)) {
    const float rms = plain_rms(samples);
    core::log::info(kLocalEnginesLog, "[Quelby] Boosted low-level audio {:.1f}× (rms {:.4f} → ~{:.4f}) for local STT", *gain,
                    rms, rms * *gain);
    boosted = apply_gain(samples, *gain);
    samples = boosted;
  }
  auto text = whisper_local(inputs, options.decode, samples, prompt);
  if (!text) return core::fail(text.error());
  if (inputs.stt) inputs.stt->whisper_last_used.set(std::chrono::steady_clock::now());
  return TranscriptionResult{std::move(*text), options.decode.whisper_model, "batch", 0};
}

core::Result<std::filesystem::path> write_temp_wav(std::span<const float> samples) {
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return core::fail(core::ErrorKind::Io, "No temporary folder: " + ec.message());
  const auto path = dir / fmt::format("quelby-parakeet-{}-{}.wav", unix_ms(), temp_unique_part());
  auto bytes = audio::encode_wav_16k_mono(samples);
  if (!bytes) return core::fail(bytes.error());
  // The user's voice: readable by nobody else in the shared temporary folder.
  if (!core::write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())))
    return core::fail(core::ErrorKind::Io, "Failed to write " + path.string());
  return path;
}

void add_hotword(std::string_view word, std::unordered_set<std::string>& taken, std::vector<std::string>& out) {
  const std::string_view trimmed = core::text::trim(word);
  const std::size_t chars = core::text::char_count_lossy(trimmed);
  if (chars < 2 || chars > 50) return;
  std::string lower = core::text::to_lower_or_same(trimmed);
  if (!taken.insert(std::move(lower)).second) return;
  out.emplace_back(trimmed);
}

std::vector<std::string> extract_keywords(std::string_view text, std::size_t limit) {
  std::vector<std::string> capitalised, plain;
  std::unordered_set<std::string> taken;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // One maximal run of word characters, as code points with their offsets.
    std::size_t start = pos;
    char32_t c = core::text::next_char(text, pos);
    if (!is_word_char(c)) continue;
    std::vector<std::pair<std::size_t, char32_t>> run{{start, c}};
    std::size_t end = pos;
    while (pos < text.size()) {
      const std::size_t at = pos;
      const char32_t d = core::text::next_char(text, pos);
      if (!is_word_char(d)) break;
      run.emplace_back(at, d);
      end = pos;
    }
    std::size_t first = 0, last = run.size();
    while (first < last && is_edge_char(run[first].second)) ++first;
    while (last > first && is_edge_char(run[last - 1].second)) --last;
    const std::size_t chars = last - first;
    if (chars < 4 || chars > 50) continue;
    if (std::none_of(run.begin() + static_cast<std::ptrdiff_t>(first), run.begin() + static_cast<std::ptrdiff_t>(last),
                     [](const auto& p) { return core::text::is_alphabetic(p.second); })) {
      continue;
    }
    const std::size_t b = run[first].first;
    const std::size_t e = last < run.size() ? run[last].first : end;
    const std::string token(text.substr(b, e - b));
    std::string lower = core::text::to_lower_or_same(token);
    if (stop_words().contains(lower)) continue;
    if (!taken.insert(std::move(lower)).second) continue;
    (is_upper(run[first].second) ? capitalised : plain).push_back(token);
  }
  capitalised.insert(capitalised.end(), plain.begin(), plain.end());
  if (capitalised.size() > limit) capitalised.resize(limit);
  return capitalised;
}

std::optional<std::filesystem::path> write_parakeet_hotwords_file(const text::PromptOptions& vocabulary,
                                                                  const std::optional<std::string>& surrounding,
                                                                  const std::optional<std::string>& focused_app) {
  std::vector<std::string> words;
  std::unordered_set<std::string> taken;
  for (const auto& entry : vocabulary.custom_dictionary) {
    add_hotword(entry.from, taken, words);
    if (!entry.to.empty()) add_hotword(entry.to, taken, words);
  }
  for (const auto& w : vocabulary.user_vocabulary) add_hotword(w, taken, words);
  if (surrounding) {
    for (const auto& w : extract_keywords(*surrounding, 30)) add_hotword(w, taken, words);
  }
  if (focused_app) {
    for (const auto& w : extract_keywords(*focused_app, 10)) add_hotword(w, taken, words);
  }
  if (words.empty()) return std::nullopt;
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return std::nullopt;
  const auto path = dir / fmt::format("quelby-parakeet-hotwords-{}.txt", temp_unique_part());
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += '\n';
    text += words[i];
  }
  if (!core::write_file_atomic(path, text)) return std::nullopt;
  return path;
}

ParakeetOutcome parakeet_branch(const EngineInputs& inputs, const DictationOptions& options,
                                std::span<const float> samples, bool is_dictation) {
  const std::string& model = options.decode.parakeet_model;
  auto dir = stt_local::parakeet_model_dir(model);
  if (!dir || !stt_local::parakeet_model_files_present(*dir)) {
    return {std::nullopt,
            fmt::format("Parakeet model '{}' is not downloaded yet. Open Settings and download it first.", model),
            std::nullopt};
  }
  if (!inputs.services->parakeet_transcribe) {
    // No Parakeet recogniser in this build: the local Whisper road instead.
    core::log::info(kLocalEnginesLog, "[Quelby] Parakeet recogniser not available; transcribing with Whisper");
    auto r = transcribe_whisper_batch(inputs, options, samples, is_dictation);
    if (!r) return {std::nullopt, r.error().message, std::nullopt};
    return {std::move(*r), std::nullopt, std::nullopt};
  }
  const std::string provider = stt_local::parakeet_detect_accelerator().backend;
  auto again = stt_local::parakeet_model_dir(model);
  if (!again) return {std::nullopt, again.error().message, std::string("Parakeet setup error")};
  auto wav = write_temp_wav(samples);
  if (!wav) return {std::nullopt, wav.error().message, std::string("Failed to prepare audio")};
  const auto target = inputs.target_app();
  const auto surrounding = inputs.surrounding();
  const auto hotwords = write_parakeet_hotwords_file(options.text.prompt, surrounding, target);
  std::optional<std::string> hotwords_path;
  if (hotwords) hotwords_path = hotwords->string();
  auto answer = inputs.services->parakeet_transcribe(wav->string(), again->string(), provider,
                                                     options.decode.parakeet_gpu_device, hotwords_path);
  remove_quietly(*wav);
  if (hotwords) remove_quietly(*hotwords);
  if (!answer) return {std::nullopt, answer.error().message, std::nullopt};
  if (answer->cpu_fallback) {
    if (inputs.stt) inputs.stt->gpu_fallback_count.fetch_add(1);
    inputs.emit("stt-gpu-fallback",
                nlohmann::json("Acceleration unavailable. Switched to CPU transcription for this recording.").dump());
  }
  return {TranscriptionResult{std::move(answer->text), model, "batch", 0}, std::nullopt, std::nullopt};
}

}  // namespace quelby::dictation
