#include "settings/runtime_fields.h"

#include "settings/settings_store.h"

namespace quelby::settings {

void settings_keep_runtime_fields(AppSettings& settings, SettingsStore& store) {
  store.read([&settings](const AppSettings& cached) { settings_keep_runtime_fields(settings, cached); });
}

void settings_keep_runtime_fields(AppSettings& settings, const AppSettings& cached) {
  settings.lifetime_words = cached.lifetime_words;
  settings.lifetime_dictations = cached.lifetime_dictations;
  settings.lifetime_speaking_ms = cached.lifetime_speaking_ms;
  settings.best_session_words = cached.best_session_words;
  settings.best_wpm = cached.best_wpm;
  settings.stats_backfilled = cached.stats_backfilled;
  settings.flame_tier_reached = cached.flame_tier_reached;
  settings.gamification_unlocked_at = cached.gamification_unlocked_at;
  settings.pending_celebration_tier = cached.pending_celebration_tier;
  settings.settings_schema_version = cached.settings_schema_version;
}

}  // namespace quelby::settings
