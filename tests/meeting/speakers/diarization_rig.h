#pragma once
// A roaming folder in a fresh temp folder with the diarization files in
// place: placeholder model files and the fake diarization program
// (tests/fakes/sidecars/diarization_fake.cpp) copied in as the installed
// program. Switches for the fake are environment variables (see its file);
// each set through the rig lasts as long as the rig, so keep one rig alive
// at a time.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "meeting/record/meeting_audio_files.h"
#include "stt_local/diarization_models.h"
#include "support/test_support.h"
#include "test_paths.h"

namespace quelby::meeting::test_rig {

class DiarizationRig {
public:
  explicit DiarizationRig(bool install = true) : roaming_env_("XDG_CONFIG_HOME", (tmp_.path() / "roaming").string()) {
    std::filesystem::create_directories(tmp_.path() / "roaming");
    if (install) {
      install_models();
      install_program();
    }
  }

  std::filesystem::path roaming() const { return tmp_.path() / "roaming"; }
  std::filesystem::path dir() const { return tmp_.path(); }
  std::filesystem::path models_dir() const { return roaming() / "quelby" / "models" / "diarization"; }
  std::filesystem::path program() const {
    return roaming() / "quelby" / "binaries" / std::string(stt_local::kDiarizationNames.program);
  }

  void install_models() {
    std::filesystem::create_directories(models_dir() / stt_local::kSegmentationFolder);
    test::write_file(models_dir() / stt_local::kSegmentationFolder / stt_local::kSegmentationModelFile, "segmentation");
    test::write_file(models_dir() / stt_local::kEmbeddingModelFile, "embedding");
  }
  void install_program() {
    std::filesystem::create_directories(program().parent_path());
    std::filesystem::copy_file(QUELBY_FAKE_DIARIZATION, program(), std::filesystem::copy_options::overwrite_existing);
  }

  // A 16 kHz mono WAV of `seconds` of a quiet tone.
  std::filesystem::path wav(double seconds = 2.0, const std::string& name = "system.wav") {
    std::vector<float> samples(std::size_t(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * std::sin(float(i) * 0.05f);
    const auto p = tmp_.path() / name;
    EXPECT_TRUE(write_meeting_wav(p, samples));
    return p;
  }

  // Sets one of the fake's QUELBY_FAKE_DIARIZATION_<name> switches.
  void fake(const std::string& name, const std::string& value) {
    env_.push_back(std::make_unique<test::ScopedEnvVar>("QUELBY_FAKE_DIARIZATION_" + name, value));
  }
  // The arguments of each run so far.
  std::filesystem::path log_path() {
    if (!logging_) {
      fake("LOG", (tmp_.path() / "fake.log").string());
      logging_ = true;
    }
    return tmp_.path() / "fake.log";
  }
  std::vector<std::vector<std::string>> runs() {
    std::vector<std::vector<std::string>> out(1);
    if (!std::filesystem::exists(log_path())) return {};
    const std::string text = test::read_file(log_path());
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl - pos);
      pos = nl == std::string::npos ? text.size() : nl + 1;
      if (line == "--end--") {
        out.emplace_back();
      } else {
        out.back().push_back(line);
      }
    }
    out.pop_back();
    return out;
  }

private:
  test::TempDir tmp_;
  test::ScopedEnvVar roaming_env_;
  std::vector<std::unique_ptr<test::ScopedEnvVar>> env_;
  bool logging_ = false;
};

}  // namespace quelby::meeting::test_rig
