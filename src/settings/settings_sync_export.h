#pragma once
// The subset of the settings record that settings synchronisation carries.
#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "settings/app_settings.h"

namespace quelby::settings {

inline constexpr std::size_t kSettingsSyncKeyCount = 107;
extern const std::array<std::string_view, kSettingsSyncKeyCount> settings_sync_keys;

// An object holding, for each synced key, its value in the settings.json
// form; an empty object when the record cannot be converted.
nlohmann::json settings_sync_export(const AppSettings& settings);
// The synced keys of an object in that form (an empty object for anything
// else).
nlohmann::json settings_sync_subset(const nlohmann::json& object);

}  // namespace quelby::settings
