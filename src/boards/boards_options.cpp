/*
 * Copies the two reminder settings into a plain value; the SettingsState form holds the mutex only
 * for that copy, so its result is used without a lock.
 */
#include "boards/boards_options.h"

#include <mutex>

#include "settings/settings_state.h"

namespace quelby::boards {

BoardsOptions boards_options_from_settings(const settings::AppSettings& s) {
  BoardsOptions o;
  o.reminders.enabled = s.notes_reminders_enabled;
  o.reminders.default_leads = s.deadline_lead_times;
  return o;
}

BoardsOptions boards_options_from_settings(const settings::SettingsState& settings) {
  std::lock_guard lock(settings.mutex);
  return boards_options_from_settings(settings.value);
}

}  // namespace quelby::boards
