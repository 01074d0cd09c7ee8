#pragma once
// Generated Whisper models for the engine tests: each kind is written once
// per test process (a few MB, under a second) and copied where a test wants
// it. A scripted model says its text in its language whatever it hears; a
// random one turns any audio into nonsense words.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "gen_whisper_model/gen_whisper_model.h"
#include "support/test_support.h"

namespace quelby::test {

inline std::filesystem::path generated_whisper_model(const tools::WhisperModelSpec& spec) {
  static std::mutex mu;
  static TempDir folder;
  static std::map<std::string, std::filesystem::path> made;
  std::string key = std::to_string(spec.seed) + "|" + std::to_string(spec.n_state) + "|" +
                    std::to_string(spec.n_audio_layer) + "|" + std::to_string(spec.n_text_layer) + "|" + std::to_string(spec.n_audio_ctx) + "|" +
                    std::to_string(spec.n_text_ctx) + "|" + std::to_string(spec.n_head);
  if (spec.script) key += "|" + spec.script->language + "|" + spec.script->text;
  std::lock_guard lock(mu);
  if (auto it = made.find(key); it != made.end()) return it->second;
  const auto path = folder / ("model-" + std::to_string(made.size()) + ".bin");
  auto written = tools::write_whisper_test_model(path, spec);
  if (!written) ADD_FAILURE() << "generating a Whisper model: " << written.error().message;
  made.emplace(key, path);
  return path;
}

inline std::filesystem::path scripted_whisper_model(std::string text, std::string language = "en") {
  tools::WhisperModelSpec spec;
  spec.script = tools::WhisperScript{std::move(text), std::move(language)};
  return generated_whisper_model(spec);
}

// A scripted model whose encoder costs what a real one's does, and more: the
// width of the real "base" model and four times its layers, so one encoder
// pass takes seconds on a busy processor (about 250 MB). For the tests of
// what stops a decode inside a pass.
inline std::filesystem::path slow_encoder_whisper_model(std::string text) {
  tools::WhisperModelSpec spec;
  spec.n_state = 512;
  spec.n_head = 8;
  spec.n_audio_layer = 24;
  spec.script = tools::WhisperScript{std::move(text), "en"};
  return generated_whisper_model(spec);
}

inline std::filesystem::path random_whisper_model(std::uint64_t seed = 1) {
  tools::WhisperModelSpec spec;
  spec.seed = seed;
  return generated_whisper_model(spec);
}

// XDG_CONFIG_HOME (the roaming folder, so the models folder too) and
// XDG_DATA_HOME (the search database's folder) in a fresh temp folder while
// it lives; the earlier values come back after.
class WhisperModelsHome {
public:
  WhisperModelsHome() = default;
  WhisperModelsHome(const WhisperModelsHome&) = delete;
  WhisperModelsHome& operator=(const WhisperModelsHome&) = delete;

  const std::filesystem::path& root() const { return tmp_.path(); }
  std::filesystem::path app_dir() const { return tmp_.path() / "quelby"; }
  std::filesystem::path models_dir() const { return app_dir() / "models"; }
  std::filesystem::path model_path(std::string_view id) const {
    return models_dir() / ("ggml-" + std::string(id) + ".bin");
  }
  // `file` becomes the model `id` ("ggml-<id>.bin" in the models folder).
  std::filesystem::path install(std::string_view id, const std::filesystem::path& file) const {
    std::filesystem::create_directories(models_dir());
    const auto target = model_path(id);
    std::filesystem::copy_file(file, target, std::filesystem::copy_options::overwrite_existing);
    return target;
  }

  // A file of that name with `content` (a damaged or fake model).
  void write(std::string_view id, const std::string& content) const {
    std::filesystem::create_directories(models_dir());
    write_file(model_path(id), content);
  }

private:
  TempDir tmp_;
  ScopedEnvVar config_home_{"XDG_CONFIG_HOME", tmp_.path().string()};
  ScopedEnvVar data_home_{"XDG_DATA_HOME", (tmp_.path() / "data").string()};
};

}  // namespace quelby::test
