#pragma once
// What boards read of the settings, with the settings' own defaults: built
// by boards_options_from_settings at the thread entries; the functions
// below take the options, never the settings.
#include <cstdint>
#include <vector>

namespace quelby::settings {
struct AppSettings;
struct SettingsState;
}  // namespace quelby::settings

namespace quelby::boards {

// What a reminder pass reads of the settings.
struct ReminderSettings {
  bool enabled = true;                       // notes_reminders_enabled
  std::vector<std::uint32_t> default_leads;  // deadline_lead_times
  bool operator==(const ReminderSettings&) const = default;
};

struct BoardsOptions {
  ReminderSettings reminders;
  bool operator==(const BoardsOptions&) const = default;
};

BoardsOptions boards_options_from_settings(const settings::AppSettings& settings);
// The same of the working copy, read under its lock.
BoardsOptions boards_options_from_settings(const settings::SettingsState& settings);

}  // namespace quelby::boards
