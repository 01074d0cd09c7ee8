/*
 * Checks what a settings save sets off elsewhere: hotkey slots, push-to-talk hooks, overlay, tray,
 * speech model, MCP server and the sync thread. The fixture's listeners note their calls as lines
 * of text in `rec`, and the tests save a changed copy of the running settings and compare those
 * lines. Saves within a test build on each other, so a later save is judged against the result of
 * the one before it. That is how the tests tell effects that follow a change from those repeated
 * on a plain save.
 */
#include "settings/settings_apply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "settings/settings_fixture.h"
#include "support/log_capture.h"

namespace quelby::settings {
namespace {

using nlohmann::json;
using testing::SettingsShell;
using Calls = std::vector<std::string>;

class SettingsApplyTest : public SettingsShell {
protected:
  // Saves the running settings with `change` applied, the listeners' record
  // cleared first.
  void save_with(const json& change) {
    // Starting from the full running record leaves the keys in `change` as the ones that can
    // differ. `rec` is cleared just before the save, so afterwards it holds what this save caused
    // and nothing from start or earlier saves.
    json object = get();
    for (auto& [k, v] : change.items()) object[k] = v;
    rec.clear();
    auto r = save(object);
    // A failed ASSERT leaves this helper only; the calling test goes on to its own checks.
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
};

// The posts for slots 1 to 4 with the default hotkeys, each slot's text followed by its on or off
// state. Slot 0, dictation, is absent because it is posted only when its text changes.
const Calls kOtherSlots = {"update 1 Alt+X", "command 1 off", "update 2 Alt+W", "command 2 on",
                           "update 3 Alt+J", "command 3 off", "update 4 Ctrl+Shift+4", "command 4 on"};

TEST_F(SettingsApplyTest, AnUnchangedSaveRepostsSlotsOneToFourOnly) {
  start();
  auto wake = core::make_wake_channel();
  // With the sender handed over, a wake would land in `wake.receiver`, where try_recv can look for
  // it without waiting.
  state_->settings_sync_wake.put(wake.sender);
  const int events_before = settings_changed();
  save_with(json::object());
  Calls expected = kOtherSlots;
  // Hold mode is the default: the poller is configured, the legacy hook kept off.
  for (const char* c : {"ptt_disable locked", "poller_configure Right Ctrl locked", "mouse_configure 3 locked", "show"}) {
    expected.push_back(c);
  }
  EXPECT_EQ(rec.calls(), expected);
  EXPECT_EQ(settings_changed(), events_before + 1);
  EXPECT_FALSE(wake.receiver->try_recv().has_value());
}

TEST_F(SettingsApplyTest, ANewDictationHotkeyIsPostedOnceAndRemembered) {
  start();
  save_with({{"hotkey", "Ctrl+Alt+D"}});
  // Using front() also pins the order: the dictation slot goes out before the other four.
  EXPECT_EQ(rec.calls().front(), "update 0 Ctrl+Alt+D");
  EXPECT_EQ(rec.count("update 0"), 1u);
  EXPECT_EQ(dictation_hotkey->get(), "Ctrl+Alt+D");
  save_with({{"theme", "light"}});
  EXPECT_EQ(rec.count("update 0"), 0u);
}

TEST_F(SettingsApplyTest, ANewSpeechModelReleasesTheCacheAndPrewarmsOnce) {
  start();
  save_with({{"whisper_model", "small"}});
  EXPECT_EQ(rec.count("prewarm"), 1u);
  EXPECT_EQ(rec.count("prewarm small"), 1u);
  // The loaded model goes first, so the pre-warm does not find the old one.
  const auto calls = rec.calls();
  const auto release = std::find(calls.begin(), calls.end(), "release model");
  ASSERT_NE(release, calls.end());
  // A distance of 1 makes the two calls neighbours. A missing pre-warm would yield end(), which
  // could also be one step away, so the counts above are needed as well.
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "prewarm small") - release, 1);
  EXPECT_EQ(rec.count("mcp_restart"), 0u);
  save_with({{"theme", "light"}});
  EXPECT_EQ(rec.count("prewarm"), 0u);
  EXPECT_EQ(rec.count("release model"), 0u);
}

TEST_F(SettingsApplyTest, HoldModeSwitchesTheHooks) {
  start();
  test::LogCapture log;
  save_with({{"hotkey_mode", "tap"}});
  EXPECT_EQ(rec.count("ptt_disable locked"), 1u);
  EXPECT_EQ(rec.count("poller_disable locked"), 1u);
  EXPECT_EQ(rec.count("poller_configure"), 0u);
  EXPECT_EQ(rec.count("mouse_configure 3 locked"), 1u);
  EXPECT_EQ(log.count("[Quelby] Push-to-talk deactivated (tap mode)"), 1u);

  // Disabling belongs to the change from hold to tap and is not repeated while the mode stays tap.
  // The log count stays at 1 because `log`, unlike `rec`, runs on across saves.
  save_with({{"hotkey_mode", "tap"}});
  EXPECT_EQ(rec.count("ptt_disable"), 0u);
  EXPECT_EQ(rec.count("poller_disable"), 0u);
  EXPECT_EQ(log.count("[Quelby] Push-to-talk deactivated (tap mode)"), 1u);

  // Only the exact text selects hold mode.
  save_with({{"hotkey_mode", "Hold"}});
  EXPECT_EQ(rec.count("poller_configure"), 0u);
  EXPECT_EQ(rec.count("mouse_configure"), 1u);

  // Mode and hotkey change in one save, and the poller must get F9 from that same save, not the
  // earlier text.
  save_with({{"hotkey_mode", "hold"}, {"hotkey", "F9"}});
  EXPECT_EQ(rec.count("ptt_disable locked"), 1u);
  EXPECT_EQ(rec.count("poller_configure F9 locked"), 1u);

  // The legacy hook takes hold mode instead of the poller.
  legacy_hold_hook = true;
  // The mode is already hold. Hold mode configures its hook again on a plain save, and that is how
  // the changed flag takes effect.
  save_with({{"hotkey_mode", "hold"}});
  EXPECT_EQ(rec.count("ptt_configure 3 locked"), 1u);
  EXPECT_EQ(rec.count("ptt_disable"), 0u);
  EXPECT_EQ(rec.count("poller_configure"), 0u);
}

TEST_F(SettingsApplyTest, OverlaySwitchHidesAndRelabelsTheTray) {
  start();
  save_with({{"show_overlay", false}});
  EXPECT_EQ(rec.count("hide"), 1u);
  EXPECT_EQ(rec.count("tray hidden"), 1u);
  save_with({{"show_overlay", true}, {"overlay_pos_x", 40}});
  // "show forced" goes with the change from hidden to visible. The plain save after it gives an
  // ordinary "show" and leaves the tray label alone.
  EXPECT_EQ(rec.count("show forced"), 1u);
  EXPECT_EQ(rec.count("tray visible"), 1u);
  save_with({{"theme", "light"}});
  EXPECT_EQ(rec.count("show"), 1u);
  EXPECT_EQ(rec.count("show forced"), 0u);
  EXPECT_EQ(rec.count("tray"), 0u);
}

TEST_F(SettingsApplyTest, EachMcpOptionRestartsTheServerOthersDoNot) {
  start();
  test::LogCapture log;
  // One case per MCP option the change capture compares.
  const json changes[] = {
      {{"mcp_enabled", true}},           {{"mcp_port", 7999}},
      {{"mcp_auth_token_enabled", true}}, {{"mcp_auth_token", "0123"}},
      {{"mcp_notes_read_enabled", false}}, {{"mcp_notes_write_enabled", true}},
      {{"mcp_calendar_enabled", false}},
  };
  // The log covers the whole loop, so the expected count grows by one per case, while `rec` starts
  // empty at each save.
  std::size_t lines = 0;
  for (const json& change : changes) {
    const auto before = get();
    // Guards the table itself: if a default came to equal the value in a row, the save would
    // change nothing and the missing restart would look like a fault in the code under test.
    ASSERT_NE(before[change.begin().key()], change.begin().value()) << "case changes nothing: " << change.dump();
    save_with(change);
    EXPECT_EQ(rec.count("mcp_restart"), 1u) << change.dump();
    EXPECT_EQ(log.count("[Quelby] MCP settings changed — restarting MCP server"), ++lines) << change.dump();
  }
  save_with({{"theme", "light"}});
  EXPECT_EQ(rec.count("mcp_restart"), 0u);
}

TEST_F(SettingsApplyTest, ASyncedChangeWakesTheSyncThreadOnlyWhenSyncIsOn) {
  start();
  auto wake = core::make_wake_channel();
  state_->settings_sync_wake.put(wake.sender);
  save_with({{"theme", "light"}});
  EXPECT_TRUE(wake.receiver->try_recv().has_value());
  EXPECT_FALSE(wake.receiver->try_recv().has_value());

  // Not a synced key.
  save_with({{"hotkey", "F8"}});
  EXPECT_FALSE(wake.receiver->try_recv().has_value());

  save_with({{"settings_sync_enabled", false}});
  // Theme woke the thread in the first save, so the switch alone explains the silence now. The
  // check below also covers the save that turned sync off.
  save_with({{"theme", "dark"}});
  EXPECT_FALSE(wake.receiver->try_recv().has_value());
}

TEST_F(SettingsApplyTest, WithoutListenersTheSaveStillAppliesAndAnnounces) {
  start();
  auto& a = settings_runtime(app_->handle())->appliers();
  // Empty sets replace the fixture's listeners, so the save finds nobody to call. The values saved
  // below would otherwise reach the model, MCP, overlay, tray and dictation listeners.
  a.set_hotkeys({});
  a.set_input_hooks({});
  a.set_overlay({});
  a.set_tray({});
  a.set_speech_model({});
  a.set_mcp({});
  const int before = settings_changed();
  save_with({{"whisper_model", "tiny"}, {"mcp_port", 7001}, {"show_overlay", false}, {"hotkey", "F7"}});
  EXPECT_EQ(state_copy().whisper_model, "tiny");
  EXPECT_EQ(settings_changed(), before + 1);
  // Nothing was sent to a backend, so the registered text stays.
  EXPECT_EQ(dictation_hotkey->get(), "Right Ctrl");
  EXPECT_TRUE(rec.calls().empty());
}

}  // namespace
}  // namespace quelby::settings
