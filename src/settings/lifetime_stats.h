#pragma once
// The two one-time start-up steps of the lifetime totals: the back-fill from
// the dictation history and the repair from earlier back-fill log lines.
// Neither has anything to count on this build; both answer "did not save".
namespace quelby::settings {

class SettingsStore;

// Answers whether it saved the settings.
bool lifetime_stats_backfill(SettingsStore& store);
// Runs at most once per process; answers whether it saved the settings.
bool lifetime_stats_log_repair(SettingsStore& store);

}  // namespace quelby::settings
