#include "text/text_options.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "settings/app_settings.h"

namespace quelby::text {
namespace {

using settings::AppSettings;

TEST(TextOptions, DefaultsAreTheSettingsDefaults) {
  EXPECT_EQ(text_options_from_settings(settings::app_settings_default()), TextOptions{});
}

// Each setting changed alone changes its own option and no other.
TEST(TextOptions, EachSettingReachesItsOwnOption) {
  struct Case {
    const char* setting;
    std::function<void(AppSettings&)> change;
    std::function<void(TextOptions&)> want;
  };
  const std::vector<Case> cases = {
      {"custom_dictionary", [](AppSettings& s) { s.custom_dictionary = {{"k8s", "Kubernetes"}}; },
       [](TextOptions& o) { o.prompt.custom_dictionary = {{"k8s", "Kubernetes"}}; }},
      {"user_vocabulary", [](AppSettings& s) { s.user_vocabulary = {"Quelby"}; },
       [](TextOptions& o) { o.prompt.user_vocabulary = {"Quelby"}; }},
      {"language", [](AppSettings& s) { s.language = "de"; }, [](TextOptions& o) { o.prompt.language = "de"; }},
      {"meeting_language", [](AppSettings& s) { s.meeting_language = "fr"; },
       [](TextOptions& o) { o.prompt.meeting_language = "fr"; }},
      {"whisper_initial_prompt", [](AppSettings& s) { s.whisper_initial_prompt = "Formal."; },
       [](TextOptions& o) { o.prompt.user_prompt = "Formal."; }},
      {"smart_formatting_enabled", [](AppSettings& s) { s.smart_formatting_enabled = false; },
       [](TextOptions& o) { o.formatting.enabled = false; }},
      {"smart_formatting_messenger_strip_period",
       [](AppSettings& s) { s.smart_formatting_messenger_strip_period = false; },
       [](TextOptions& o) { o.formatting.messenger_strip_period = false; }},
      {"smart_formatting_named_punctuation", [](AppSettings& s) { s.smart_formatting_named_punctuation = false; },
       [](TextOptions& o) { o.formatting.named_punctuation = false; }},
      {"smart_formatting_list_detection", [](AppSettings& s) { s.smart_formatting_list_detection = false; },
       [](TextOptions& o) { o.formatting.list_detection = false; }},
      {"smart_formatting_backtrack", [](AppSettings& s) { s.smart_formatting_backtrack = false; },
       [](TextOptions& o) { o.formatting.backtrack = false; }},
      {"smart_formatting_paragraphs", [](AppSettings& s) { s.smart_formatting_paragraphs = false; },
       [](TextOptions& o) { o.formatting.paragraphs = false; }},
      {"snippets", [](AppSettings& s) { s.snippets = {{"brb", "be right back"}}; },
       [](TextOptions& o) { o.formatting.snippets = {{"brb", "be right back"}}; }},
  };
  for (const auto& c : cases) {
    AppSettings s = settings::app_settings_default();
    c.change(s);
    TextOptions want;
    c.want(want);
    EXPECT_EQ(text_options_from_settings(s), want) << c.setting;
  }
}

}  // namespace
}  // namespace quelby::text
