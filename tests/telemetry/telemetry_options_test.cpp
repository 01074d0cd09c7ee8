// What telemetry reads of the settings.
#include "telemetry/telemetry_options.h"

#include <gtest/gtest.h>

#include "settings/settings_state.h"

namespace quelby::telemetry {
namespace {

// Checks the mapping from settings to telemetry options, first for the defaults and then field by
// field; the equality here fails if a default is changed on one side only, with the notes model
// exempt because it is always derived from the settings.
TEST(TelemetryOptions, TheDefaultsAreTheSettingsDefaultsButTheModelIsTheSettingsOwn) {
  TelemetryOptions expected;
  expected.notes_llm = llm::notes_llm_config_from_settings(settings::app_settings_default());
  EXPECT_EQ(telemetry_options_from_settings(settings::app_settings_default()), expected);
}

TEST(TelemetryOptions, EachFieldComesFromItsSetting) {
  settings::SettingsState working;
  // A reference into the working state, so the edits below are seen when the state itself is
  // passed, where the test above passes plain settings.
  settings::AppSettings& s = working.value;
  s.cloud_user_email = " me@example.com ";
  s.dictation_telemetry_mode = "off";
  s.data_retention_enabled = true;
  s.data_retention_days = 7;
  s.settings_sync_enabled = false;
  s.insights_last_sync_at = 1'700'000'000;
  s.voice_profile_enabled = false;
  s.lifetime_words = 12'345;
  s.language = "de";
  s.notes_llm_provider = "anthropic";
  const TelemetryOptions o = telemetry_options_from_settings(working);
  EXPECT_EQ(o.cloud_user_email, " me@example.com ");  // untrimmed: secrets are looked up by it as stored
  EXPECT_EQ(o.dictation_telemetry_mode, "off");
  EXPECT_TRUE(o.data_retention_enabled);
  EXPECT_EQ(o.data_retention_days, 7u);
  EXPECT_FALSE(o.settings_sync_enabled);
  EXPECT_EQ(o.insights_last_sync_at, 1'700'000'000u);
  EXPECT_FALSE(o.voice_profile_enabled);
  EXPECT_EQ(o.lifetime_words, 12'345u);
  EXPECT_EQ(o.language, "de");
  EXPECT_EQ(o.notes_llm, llm::notes_llm_config_from_settings(s));
  // Guards against the two model configurations being swapped, which the check above could not
  // show if both were equal.
  EXPECT_NE(o.notes_llm, llm::llm_config_from_settings(s)) << "the notes model, not the dictation one";
}

}  // namespace
}  // namespace quelby::telemetry
