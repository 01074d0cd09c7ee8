/*
 * Checks how the auto-stop settings and the hotkey mode become the recorder's limits, by running a
 * table of cases and one oversized value through dictation_options_from_settings.
 */
#include <gtest/gtest.h>

#include "dictation/capture/auto_stop_config.h"
#include "settings/app_settings.h"

namespace quelby::dictation {
namespace {

TEST(AutoStopConfigFor, StopsOnlyWhenEnabledAndNotHeld) {
  const audio::AutoStopConfig in_force{300, 2.5f, 1200, 500, 5000};
  // Auto-stop is not switched off by a flag here: the third and last limits rise to 600000, ten
  // minutes in milliseconds.
  const audio::AutoStopConfig report_only{300, 2.5f, 600000, 300, 600000};
  struct Case {
    bool enabled;
    const char* mode;
    bool hotkey_driven;
    audio::AutoStopConfig want;
  };
  const Case cases[] = {{true, "toggle", true, in_force},
                        {true, "hold", true, report_only},
                        {true, "hold", false, in_force},
                        {false, "toggle", true, report_only}};
  for (const auto& c : cases) {
    auto s = settings::app_settings_default();
    s.auto_stop_enabled = c.enabled;
    s.hotkey_mode = c.mode;
    EXPECT_EQ(auto_stop_config_for(dictation_options_from_settings(s).auto_stop, c.hotkey_driven), c.want)
        << c.mode << c.enabled;
  }
  auto s = settings::app_settings_default();
  s.hotkey_mode = "toggle";
  // 4294968096 does not fit in 32 bits; the result keeps the low 32 bits, which are 800.
  s.auto_stop_silence_ms = (std::uint64_t(1) << 32) + 800;
  EXPECT_EQ(auto_stop_config_for(dictation_options_from_settings(s).auto_stop).silence_ms, 800u);
}

}  // namespace
}  // namespace quelby::dictation
