/*
 * Copies the settings telemetry reads into a plain value, so later work needs neither the settings
 * nor their lock.
 */
#include "telemetry/telemetry_options.h"

#include <mutex>

#include "settings/settings_state.h"

namespace quelby::telemetry {

// Takes no lock, so the caller must keep `s` from changing during the copy.
TelemetryOptions telemetry_options_from_settings(const settings::AppSettings& s) {
  TelemetryOptions o;
  o.cloud_user_email = s.cloud_user_email;
  o.dictation_telemetry_mode = s.dictation_telemetry_mode;
  o.data_retention_enabled = s.data_retention_enabled;
  o.data_retention_days = s.data_retention_days;
  o.settings_sync_enabled = s.settings_sync_enabled;
  o.insights_last_sync_at = s.insights_last_sync_at;
  o.voice_profile_enabled = s.voice_profile_enabled;
  o.lifetime_words = s.lifetime_words;
  o.language = s.language;
  o.notes_llm = llm::notes_llm_config_from_settings(s);
  return o;
}

TelemetryOptions telemetry_options_from_settings(const settings::SettingsState& settings) {
  // Held through the whole copy, so the fields belong to one moment.
  std::lock_guard lock(settings.mutex);
  return telemetry_options_from_settings(settings.value);
}

}  // namespace quelby::telemetry
