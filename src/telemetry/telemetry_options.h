#pragma once
// What telemetry reads of the settings, with the settings' own defaults:
// built by telemetry_options_from_settings at the arms and thread entries;
// the functions below take the options, never the settings.
#include <cstdint>
#include <string>

#include "llm/feature_config.h"

namespace quelby::settings {
struct AppSettings;
struct SettingsState;
}  // namespace quelby::settings

namespace quelby::telemetry {

struct TelemetryOptions {
  std::string cloud_user_email;  // as stored, untrimmed
  std::string dictation_telemetry_mode = "standard";
  bool data_retention_enabled = false;
  std::uint32_t data_retention_days = 30;
  bool settings_sync_enabled = true;  // the insights sync rides on it
  std::uint64_t insights_last_sync_at = 0;
  bool voice_profile_enabled = true;
  std::uint64_t lifetime_words = 0;
  std::string language = "en";
  // The notes model, which writes the voice profile.
  llm::LlmFeatureConfig notes_llm;
  bool operator==(const TelemetryOptions&) const = default;
};

TelemetryOptions telemetry_options_from_settings(const settings::AppSettings& settings);
// The same of the working copy, read under its lock.
TelemetryOptions telemetry_options_from_settings(const settings::SettingsState& settings);

}  // namespace quelby::telemetry
