#pragma once
// Writes small Whisper models in the ggml file format that whisper.cpp loads:
// header and hyper-parameters, mel filters, vocabulary, then every tensor
// (f16 weights drawn from a fixed seed). No registry ships real weights, so
// tests and a user without a downloaded model try the engine on these.
//
// A random model hears nothing: it turns any audio into nonsense words, but
// it runs every stage (load, mel, encoder, decoder, language detection,
// segments). A scripted model says a chosen text in a chosen language
// whatever it hears: its decoder's attention outputs are zero and its MLP
// maps each token read to the next one of the script, so what it says does
// not depend on the audio, the position or the text before the prompt.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quelby::tools {

struct WhisperScript {
  // Words and the punctuation . , ! ? (each its own token, each at most
  // once); empty: the model says nothing.
  std::string text;
  // The language detection answers this (a whisper.cpp language code).
  std::string language = "en";
};

struct WhisperModelSpec {
  std::uint64_t seed = 1;
  std::int32_t n_state = 64;  // audio and text width
  std::int32_t n_head = 2;
  std::int32_t n_audio_layer = 1;
  std::int32_t n_text_layer = 1;
  std::int32_t n_audio_ctx = 1500;  // 30 s windows, as every real model
  // Real models have 448; the decoder's work buffers grow with it (by 90 MB
  // at 448), and 64 leaves room for 28 tokens a window.
  std::int32_t n_text_ctx = 64;
  std::int32_t n_mels = 80;
  std::optional<WhisperScript> script;
};

// The sizes the program offers: "test" (the default above, about 7 MB),
// "tiny" and "base" (the real models' hyper-parameters and text context, for
// timing).
core::Result<WhisperModelSpec> whisper_model_spec_for_size(std::string_view size);

// The whole file.
core::Result<std::vector<std::uint8_t>> whisper_test_model_bytes(const WhisperModelSpec& spec);

// Writes the file atomically (the target appears only when complete).
core::Status write_whisper_test_model(const std::filesystem::path& path, const WhisperModelSpec& spec);

}  // namespace quelby::tools
