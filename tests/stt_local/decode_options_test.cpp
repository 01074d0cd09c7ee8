/*
 * Checks how the user's settings become decode options: the defaults must match a default-built
 * DecodeOptions, and a change to one setting must move its own option and nothing else.
 */
#include "stt_local/decode_options.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "settings/app_settings.h"
#include "support/whisper_test_models.h"

namespace quelby::stt_local {
namespace {

using settings::AppSettings;

TEST(DecodeOptions, DefaultsAreTheSettingsDefaults) {
  EXPECT_EQ(decode_options_from_settings(settings::app_settings_default()), DecodeOptions{});
}

// Each setting changed alone changes its own option and no other.
TEST(DecodeOptions, EachSettingReachesItsOwnOption) {
  // Gives the app folder a place of its own, which the log_level case expects as the folder for
  // empty audio.
  test::WhisperModelsHome home;
  struct Case {
    const char* setting;
    std::function<void(AppSettings&)> change;
    std::function<void(DecodeOptions&)> want;
  };
  const std::vector<Case> cases = {
      {"whisper_model", [](AppSettings& s) { s.whisper_model = "small"; },
       [](DecodeOptions& o) { o.whisper_model = "small"; }},
      {"language", [](AppSettings& s) { s.language = "de"; }, [](DecodeOptions& o) { o.language = "de"; }},
      {"parakeet_model", [](AppSettings& s) { s.parakeet_model = "other"; },
       [](DecodeOptions& o) { o.parakeet_model = "other"; }},
      {"parakeet_gpu_device", [](AppSettings& s) { s.parakeet_gpu_device = 1; },
       [](DecodeOptions& o) { o.parakeet_gpu_device = 1; }},
      {"log_level", [](AppSettings& s) { s.log_level = "debug"; },
       [&](DecodeOptions& o) { o.empty_audio_folder = home.app_dir(); }},
  };
  for (const auto& c : cases) {
    // Both sides start from their defaults and get one change. The whole structs are compared, so
    // a setting that also reached a second option would fail here.
    AppSettings s = settings::app_settings_default();
    c.change(s);
    DecodeOptions want;
    c.want(want);
    EXPECT_EQ(decode_options_from_settings(s), want) << c.setting;
  }
}

}  // namespace
}  // namespace quelby::stt_local
