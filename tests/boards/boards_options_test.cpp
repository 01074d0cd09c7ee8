// What boards read of the settings.
#include "boards/boards_options.h"

#include <gtest/gtest.h>

#include "settings/settings_state.h"

namespace quelby::boards {
namespace {

TEST(BoardsOptions, TheDefaultsAreTheSettingsDefaultsAndChangesComeThrough) {
  // A default-built BoardsOptions must equal what the default settings yield, so changing a
  // default on one side alone fails here.
  EXPECT_EQ(boards_options_from_settings(settings::app_settings_default()), BoardsOptions{});
  settings::SettingsState working;
  working.value.notes_reminders_enabled = false;
  working.value.deadline_lead_times = {60, 1440};
  // Both settings land in the nested reminders group, and the lead times keep their order, 60 then
  // 1440.
  const BoardsOptions o = boards_options_from_settings(working);
  EXPECT_FALSE(o.reminders.enabled);
  EXPECT_EQ(o.reminders.default_leads, (std::vector<std::uint32_t>{60, 1440}));
}

}  // namespace
}  // namespace quelby::boards
