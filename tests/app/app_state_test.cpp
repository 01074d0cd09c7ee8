/*
 * Checks how the shared application record is made from the start-up settings and how its parts
 * are handed to the shell. Values from the settings are copied into the parts that use them when
 * the record is made, and the boards store takes its path from the environment at that same
 * moment. The parts carry their own locks, so work on one need not wait for the settings lock.
 * After registration with a shell builder, a lookup by type must give the same object that the
 * record holds.
 */
#include "app/app_state.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "account/account_state.h"
#include "audio/audio_state.h"
#include "boards/boards_state.h"
#include "calendar/calendar_sync_state.h"
#include "dictation/dictation_state.h"
#include "input/input_state.h"
#include "mcp/mcp_state.h"
#include "meeting/meeting_state.h"
#include "notes/notes_state.h"
#include "settings/settings_state.h"
#include "stt_local/stt_local_state.h"
#include "support/running_app.h"
#include "support/test_support.h"

namespace quelby::app {
namespace {

using test::kWaitLimit;

TEST(AppStateNew, TakesTheStartupSettingsAndTheHotkey) {
  auto settings = settings::app_settings_default();
  settings.hotkey = "Ctrl+Shift+Space";
  settings.show_overlay = false;
  auto s = app_state_new(settings);
  EXPECT_EQ(s->dictation->dictation_hotkey.get(), "Ctrl+Shift+Space");
  // The hotkey is kept twice, in the dictation part and in the settings value. The latter is a
  // plain value behind this mutex, so it is read with the lock held.
  std::lock_guard lock(s->settings->mutex);
  EXPECT_EQ(s->settings->value.hotkey, "Ctrl+Shift+Space");
  EXPECT_FALSE(s->settings->value.show_overlay);
}

// The boards store is chosen once, when the state is made: a later change of
// the environment moves nothing.
TEST(AppStateNew, TheBoardsStoreIsTheOneTheEnvironmentNamedAtStartUp) {
  test::TempDir dir;
  // Held in an optional so that this override can end in mid-test, while the one for the
  // configuration folder stays in force to the end.
  std::optional<test::ScopedEnvVar> boards_dir(std::in_place, "QUELBY_BOARDS_DIR", (dir / "boards").string());
  test::ScopedEnvVar config("QUELBY_CONFIG_DIR", (dir / "config").string());
  auto s = app_state_new(settings::app_settings_default());
  boards_dir.reset();
  EXPECT_EQ(s->boards->file.path(), dir / "boards" / "boards.json");
  // The notes file the boards store works with follows the configuration folder, not the boards
  // folder.
  EXPECT_EQ(s->boards->file.notes().path(), dir / "config" / "notes.json");
}

TEST(AppStateNew, OverlayPositionNeedsBothCoordinates) {
  struct Case {
    std::optional<std::int32_t> x, y;
    std::optional<std::pair<std::int32_t, std::int32_t>> expected;
  };
  // One coordinate alone gives no position. The last row shows that 0 is a real coordinate and not
  // a sign of absence, and the one before it that negative values are kept.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {10, std::nullopt, std::nullopt},
      {std::nullopt, 20, std::nullopt},
      {-5, 20, std::pair{-5, 20}},
      {0, 0, std::pair{0, 0}},
  };
  for (const auto& c : cases) {
    auto settings = settings::app_settings_default();
    settings.overlay_pos_x = c.x;
    settings.overlay_pos_y = c.y;
    // The printed -1 stands for a missing coordinate in the failure message only; the comparison
    // itself uses the optionals.
    EXPECT_EQ(app_state_new(settings)->dictation->overlay_position.get(), c.expected)
        << "x=" << c.x.value_or(-1) << " y=" << c.y.value_or(-1);
  }
}

TEST(AppStateLocks, FieldsDoNotShareTheSettingsLock) {
  auto s = app_state_new(settings::app_settings_default());
  // Held to the end of the test. A setter that took the settings lock would block the other
  // thread.
  std::lock_guard held(s->settings->mutex);
  // Another thread changes other fields while the settings lock is held.
  auto done = std::async(std::launch::async, [&] {
    s->dictation->overlay_position.set(std::pair{10, 20});
    s->dictation->dictation_hotkey.set("F9");
    s->meeting->meeting_segments.set({});
  });
  // A bounded wait, so a setter stuck on the lock shows up as a failed check here.
  ASSERT_EQ(done.wait_for(kWaitLimit), std::future_status::ready);
  EXPECT_EQ(s->dictation->overlay_position.get(), (std::pair{10, 20}));
}

// A subsystem's commands fetch their part by its own type: it must be the
// very object the record holds, or a change would go unseen by the rest.
TEST(AppStateManaged, EachPartIsTheOneTheRecordHolds) {
  auto s = app_state_new(settings::app_settings_default());
  host::ShellBuilder builder;
  manage_app_state(builder, s);
  auto app = test::RunningApp::start(builder);
  ASSERT_TRUE(app.has_value()) << app.error().message;
  const host::AppHandle h = app->handle();
  // Shared pointers compare by address, so an equal copy of a part would not pass.
  EXPECT_EQ(h.state<AppState>(), s);
  EXPECT_EQ(h.state<audio::AudioState>(), s->audio);
  EXPECT_EQ(h.state<input::InputState>(), s->input);
  EXPECT_EQ(h.state<stt_local::SttLocalState>(), s->stt_local);
  EXPECT_EQ(h.state<settings::SettingsState>(), s->settings);
  EXPECT_EQ(h.state<dictation::DictationState>(), s->dictation);
  EXPECT_EQ(h.state<meeting::MeetingState>(), s->meeting);
  EXPECT_EQ(h.state<calendar::CalendarSyncState>(), s->calendar_sync_state);
  EXPECT_EQ(h.state<notes::NotesState>(), s->notes);
  EXPECT_EQ(h.state<boards::BoardsState>(), s->boards);
  EXPECT_EQ(h.state<account::AccountState>(), s->account);
  EXPECT_EQ(h.state<mcp::McpState>(), s->mcp);
}

}  // namespace
}  // namespace quelby::app
