#pragma once
// Fields only the native side maintains (lifetime statistics and their
// bookkeeping, the schema version): a record saved from the front end takes
// them from the settings cache, whatever the front end sent.
#include "settings/app_settings.h"

namespace quelby::settings {

class SettingsStore;

void settings_keep_runtime_fields(AppSettings& settings, SettingsStore& store);
// The same from a record already read from the cache.
void settings_keep_runtime_fields(AppSettings& settings, const AppSettings& cached);

}  // namespace quelby::settings
