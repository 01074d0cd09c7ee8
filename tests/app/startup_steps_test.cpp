// The start-up steps around the shared state (lifetime totals, the trash
// purge, the hotkey backend, the four long-lived threads) and the set-up
// steps that start subsystems: each runs, in its order.
#include "app/startup_steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_setup.h"
#include "app/app_state.h"
#include "app/background_threads.h"
#include "input/input_state.h"
#include "mcp/mcp_state.h"
#include "settings/settings_apply.h"
#include "host/win32.h"
#include "input/hotkey_backend.h"
#include "input/key_poller.h"
#include "input/push_to_talk.h"
#include "notes/notes_startup.h"
#include "setup_fixture.h"
#include "support/whisper_test_models.h"

namespace quelby::app {
namespace {

using namespace std::chrono_literals;
using input::HotkeyAccelerator;

// The slot order is dictation, command, AI instruction, agent, meeting. Later tests index the same
// table, so table[3] is the agent hotkey there too.
TEST(StartupHotkeys, BackendGetsFiveBindingsAndFourFlagsInSlotOrder) {
  auto s = settings::app_settings_default();
  s.hotkey = "Right Ctrl";
  s.command_hotkey = "Alt+X";
  s.command_hotkey_enabled = true;
  s.ai_instruction_hotkey = "Alt+W";
  s.ai_instruction_hotkey_enabled = false;
  s.agent_hotkey = "Alt+J";
  s.agent_hotkey_enabled = true;
  s.meeting_hotkey = "Ctrl+Shift+4";
  s.meeting_hotkey_enabled = false;

  auto backend = create_hotkey_backend(s);
  const auto table = backend->table();
  // A lone modifier is no accelerator: the dictation slot is left to the poller.
  EXPECT_EQ(table[0], (input::HotkeyEntry{std::nullopt, true}));  // never switched by a flag
  // Alt+X becomes 0x4001 and 0x58, the code of the letter X. The low bits carry the modifiers: Alt
  // is 1, and Ctrl+Shift further down is 2 + 4, giving 0x4006.
  EXPECT_EQ(table[1], (input::HotkeyEntry{HotkeyAccelerator{0x4001, 0x58}, true}));
  // A switched-off slot keeps its parsed chord; only the flag is false.
  EXPECT_EQ(table[2], (input::HotkeyEntry{HotkeyAccelerator{0x4001, 0x57}, false}));
  EXPECT_EQ(table[3], (input::HotkeyEntry{HotkeyAccelerator{0x4001, 0x4A}, true}));
  EXPECT_EQ(table[4], (input::HotkeyEntry{HotkeyAccelerator{0x4006, 0x34}, false}));
  // Creating the backend fills the table but starts no listener thread; the id becomes non-zero
  // only after set-up, as the hold mode test shows.
  EXPECT_EQ(backend->thread_id(), 0u);
  // The shared state takes the backend's desktop and held key.
  auto state = app_state_new(s, backend);
  EXPECT_EQ(state->input->desktop, backend->desktop());
  EXPECT_EQ(state->input->held_trigger_vk, backend->held_trigger_vk());
}

// Runs the steps with fakes that record their order, over the four combinations of the two save
// results.
TEST(StartupLifetimeStats, CopyIsRefreshedOnlyWhenAStepSaved) {
  struct Case {
    bool backfill_saves, repair_saves, refreshed;
  };
  for (auto c : {Case{false, false, false}, Case{true, false, true}, Case{false, true, true}, Case{true, true, true}}) {
    std::vector<std::string> order;
    auto copy = settings::app_settings_default();
    // A marker that the defaults do not hold, so it survives only if the copy is left alone.
    copy.llm_provider = "migrated";
    // The first two steps answer whether they saved something. The third reads the settings afresh
    // and is called only if one of them did.
    LifetimeStatsSteps steps{[&] { order.push_back("backfill"); return c.backfill_saves; },
                             [&] { order.push_back("repair"); return c.repair_saves; },
                             [&] {
                               order.push_back("clone");
                               auto fresh = settings::app_settings_default();
                               fresh.lifetime_words = 42;
                               return fresh;
                             }};
    EXPECT_EQ(run_lifetime_stats(copy, steps), c.refreshed);
    std::vector<std::string> want = {"backfill", "repair"};
    if (c.refreshed) want.push_back("clone");
    EXPECT_EQ(order, want);  // the repair runs even after a saving back-fill
    EXPECT_EQ(copy.lifetime_words, c.refreshed ? 42u : 0u);
    // The whole copy is replaced, not just the lifetime totals: with a save the marker gives way
    // to the default provider, without one it stays.
    EXPECT_EQ(copy.llm_provider, c.refreshed ? settings::app_settings_default().llm_provider : "migrated");
  }
}

TEST(StartupLifetimeStats, TheBuiltInStepsRunOnceAndThenLeaveTheCopyAlone) {
  test::TempDir dir;
  ::setenv("QUELBY_CONFIG_DIR", dir.path().c_str(), 1);
  settings::SettingsStoreOptions o;
  // Keys stay in memory and sleeping does nothing, so the store needs neither the system keyring
  // nor real waiting time.
  o.keyring = std::make_shared<host::MemoryKeyring>();
  o.sleep = [](std::chrono::milliseconds) {};
  settings::SettingsStore store(std::move(o));
  auto copy = store.settings_snapshot();
  // The first start back-fills (and saves that it did), so the copy is read again.
  copy.llm_provider = "changed-after-load";
  EXPECT_TRUE(run_lifetime_stats(copy, lifetime_stats_steps(store)));
  EXPECT_EQ(copy.llm_provider, store.settings_snapshot().llm_provider);
  copy.llm_provider = "changed-after-load";
  // The second run finds nothing left to save, so the edit made just above is not overwritten by a
  // fresh read.
  EXPECT_FALSE(run_lifetime_stats(copy, lifetime_stats_steps(store)));
  EXPECT_EQ(copy.llm_provider, "changed-after-load");
  ::unsetenv("QUELBY_CONFIG_DIR");
}

TEST(StartupDataRetention, PurgeAndItsThreeLogCases) {
  struct Case {
    bool enabled;
    core::Result<std::uint64_t> answer;
    int calls;
    std::string line;  // empty: nothing with "[Quelby]" is logged
  };
  // In the first case the purge would answer 5, but with retention off it must not be called at
  // all. The second is called and removes nothing, which is not worth a log line.
  const Case cases[] = {
      {false, std::uint64_t{5}, 0, ""},
      {true, std::uint64_t{0}, 1, ""},
      {true, std::uint64_t{3}, 1, "[Quelby] Purged 3 old soft-deleted notes/notebooks"},
      {true, core::fail(core::ErrorKind::Io, "disk full"), 1, "[Quelby] Data retention cleanup failed: disk full"},
  };
  for (const auto& c : cases) {
    // A new log for each case, so a line from an earlier case cannot satisfy or spoil this one.
    test::FreshLog log;
    auto s = settings::app_settings_default();
    s.data_retention_enabled = c.enabled;
    s.data_retention_days = 14;
    // Counted outside the callback, because the check on days inside it proves nothing when the
    // callback never runs.
    int calls = 0;
    run_data_retention(s, [&](std::uint32_t days) {
      ++calls;
      EXPECT_EQ(days, 14u);
      return c.answer;
    });
    EXPECT_EQ(calls, c.calls);
    const auto text = log.text();
    if (c.line.empty()) {
      EXPECT_EQ(text.find("[Quelby]"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.line), std::string::npos) << text;
    }
  }
}

TEST(StartupThreads, FourThreadsStartInOrderAndStopAtExit) {
  auto state = app_state_new(settings::app_settings_default());
  auto slot = std::make_shared<AppHandleSlot>();
  std::atomic<int> running{0};
  // Stands in for each thread body: counts itself in, blocks until asked to stop, then counts
  // itself out. A final count of 0 therefore means that each body returned.
  auto waits = [&](std::stop_token stop) {
    ++running;
    core::wait_for_stop(std::move(stop));
    --running;
  };
  // Declared after the counter that the bodies hold by reference, so it is destroyed before the
  // counter.
  BackgroundThreads threads;
  start_startup_threads(threads, state, slot, {waits, waits, waits, waits});
  EXPECT_EQ(threads.started_names(), (std::vector<std::string>{kWhisperPrewarmThread, kNotesAutoSyncThread,
                                                               kWhisperIdleUnloadThread, kStartupWarmupThread}));
  // Waits until each body has counted itself in; stopping earlier would not show that all four had
  // run.
  ASSERT_TRUE(test::eventually([&] { return running == 4; }));
  EXPECT_EQ(threads.stop_all(), 0u);
  EXPECT_EQ(running.load(), 0);
  EXPECT_EQ(threads.running(), 0u);
}

// No bodies are passed here, so the built-in ones run. They must end on request even though no app
// handle ever arrives.
TEST(StartupThreads, BuiltInBodiesEndOrStopWithoutAHandle) {
  test::WhisperModelsHome home;  // the pre-warm looks for the model there
  auto state = app_state_new(settings::app_settings_default());
  BackgroundThreads threads;
  // The slot stays empty: the auto-sync loop keeps polling until stopped.
  start_startup_threads(threads, state, std::make_shared<AppHandleSlot>());
  EXPECT_EQ(threads.stop_all(), 0u);
  EXPECT_EQ(threads.running(), 0u);
}

// The set-up steps that start subsystems, on a real shell.
class StartupSetupTest : public test::SetupFixture {
protected:
  // The backend is built before the settings are moved into start. The callback then puts its
  // desktop, held key and the backend itself into the shared state, so a key pressed on
  // backend->desktop() in a test is one the program sees.
  core::Status start_with_backend(settings::AppSettings s) {
    backend = create_hotkey_backend(s);
    return start(std::move(s), {}, [this](host::ShellBuilder&) {
      state->input->desktop = backend->desktop();
      state->input->held_trigger_vk = backend->held_trigger_vk();
      state->input->hotkey_backend = backend;
    });
  }
  // The slots the key poller watches right now. An empty list is how these tests recognise that
  // polling for hold mode is off.
  std::vector<std::string> polled_slots() {
    std::vector<std::string> out;
    for (const auto& c : backend->key_poller().combos()) out.push_back(c.slot);
    return out;
  }
  // Polls, because the hook may go up after start has returned. Asking for exactly one also
  // catches a hook installed twice.
  bool mouse_hook_up() {
    return test::eventually([&] { return backend->desktop()->installed_hooks(host::win32::WH_MOUSE_LL) == 1; });
  }
  std::shared_ptr<input::HotkeyBackend> backend;
};

TEST_F(StartupSetupTest, HoldModeStartsTheListenerThePollerAndTheMouseHook) {
  ::unsetenv("QUELBY_LEGACY_HOLD_HOOK");
  auto& log = capture_log();
  auto s = settings::app_settings_default();
  s.hotkey_mode = "hold";
  s.hotkey = "Right Ctrl";
  ASSERT_TRUE(start_with_backend(s));
  EXPECT_TRUE(test::eventually([&] { return backend->thread_id() != 0; }));
  EXPECT_EQ(polled_slots(), (std::vector<std::string>{"dictation"}));
  EXPECT_TRUE(mouse_hook_up());
  // With the legacy variable unset, hold mode runs on the key poller alone and push-to-talk stays
  // unconfigured.
  EXPECT_FALSE(backend->push_to_talk().configured());
  const auto text = log.text();
  const auto listener = text.find("[Quelby] Platform hotkey listener active");
  const auto poller = text.find("[Quelby] Hold mode active on Windows (RegisterHotKey + key poller)");
  const auto mouse = text.find("[Quelby] Mouse-button hook active on Windows");
  // These must come before the order checks. find gives npos, the largest value, for a missing
  // line, so without them a missing mouse line would still pass as later than the poller line.
  ASSERT_NE(listener, std::string::npos);
  ASSERT_NE(poller, std::string::npos);
  ASSERT_NE(mouse, std::string::npos);
  EXPECT_LT(listener, poller);
  EXPECT_LT(poller, mouse);
  EXPECT_EQ(log.count("hotkey backend in this build"), 0u);
  // Holding the dictation key on the desktop reaches the dictation handler
  // (once the poller has sampled it up: a key already down never fires).
  ASSERT_TRUE(test::eventually([&] { return backend->key_poller().ticks() > 0; }));
  // 0xA3 is the virtual-key code of Right Ctrl, the dictation hotkey set above. The counts of
  // exactly one show that a held key fires once and releases once.
  backend->desktop()->key_down(0xA3);
  EXPECT_TRUE(test::eventually([&] { return log.count("[Quelby] key poller: fired 'dictation'") == 1; }));
  backend->desktop()->key_up(0xA3);
  EXPECT_TRUE(test::eventually([&] { return log.count("[Quelby] key poller: release 'dictation'") == 1; }));
}

// The mode is compared with its case: "Hold" starts no hold detector, while the mouse hook, which
// does not depend on the mode, still comes up.
TEST_F(StartupSetupTest, HoldInAnotherCaseIsNotHoldMode) {
  auto s = settings::app_settings_default();
  s.hotkey_mode = "Hold";
  ASSERT_TRUE(start_with_backend(s));
  EXPECT_TRUE(mouse_hook_up());
  EXPECT_TRUE(polled_slots().empty());
  EXPECT_FALSE(backend->push_to_talk().configured());
}

TEST_F(StartupSetupTest, ASavedHotkeyChangeReachesTheBackendAfterSetUp) {
  ::unsetenv("QUELBY_LEGACY_HOLD_HOOK");
  auto s = settings::app_settings_default();
  s.hotkey_mode = "hold";
  s.hotkey = "Right Ctrl";
  ASSERT_TRUE(start_with_backend(s));
  // Proves that the poller was watching before the change; otherwise the empty list at the end
  // would say nothing.
  ASSERT_EQ(polled_slots(), (std::vector<std::string>{"dictation"}));
  auto next = current();
  next.agent_hotkey = "Alt+K";
  next.agent_hotkey_enabled = true;
  next.hotkey_mode = "toggle";
  auto runtime = settings::settings_runtime(handle());
  // The capture is taken before the new settings are applied, and apply needs it as an argument,
  // so the two calls cannot be swapped.
  auto capture = settings::settings_change_capture(*state->settings, *runtime, next);
  settings::settings_apply(handle(), *state->settings, *runtime, next, capture);
  EXPECT_EQ(backend->table()[3], (input::HotkeyEntry{HotkeyAccelerator{0x4001, 0x4B}, true}));
  // The hotkey thread registers the new chord.
  EXPECT_TRUE(test::eventually([&] {
    const auto keys = backend->desktop()->registered_hotkeys();
    // The desktop lists Alt+K as 0x0001 and 0x4B, while the table holds 0x4001: the 0x4000 bit
    // does not appear among the registered modifiers.
    return std::find(keys.begin(), keys.end(), std::pair<std::uint32_t, std::uint32_t>{0x0001, 0x4B}) != keys.end();
  }));
  // Leaving hold mode takes both hold detectors down; the mouse hook stays.
  EXPECT_TRUE(polled_slots().empty());
  EXPECT_FALSE(backend->push_to_talk().configured());
  EXPECT_TRUE(mouse_hook_up());
}

TEST_F(StartupSetupTest, SubsystemThreadsStartInTheStepOrder) {
  // The switches and account values below turn on the threads that start only on demand; without
  // them several names in the expected order would be absent.
  auto s = settings::app_settings_default();
  s.cloud_stt_enabled = true;
  s.google_calendar_enabled = true;
  s.google_calendar_client_id = "id";
  s.google_calendar_client_secret = "secret";
  s.cloud_user_email = "ada@example.com";
  s.notes_sync_enabled = true;
  s.notes_last_sync_at = "";
  s.show_overlay = false;
  ASSERT_TRUE(start_with_backend(s));
  const auto names = run->background().started_names();
  const std::vector<std::string> order = {
      kCloudSessionBootCheckThread, kMeetingDetectionThread,   kMicListenerThread,
      kCalendarSyncThread,          kHotkeyRegistrationCheckThread, kOverlayLivenessWatchdogThread,
      kReminderThread,              kNotesSyncThread,          kSettingsSyncThread,
      kInitialCloudSyncThread,
  };
  // Looks for the names as a subsequence: each search starts one past the last match, so a match
  // at index 3 makes the next begin at 4. Other threads may start in between, but a name that
  // comes too early is reported as missing.
  std::size_t at = 0;
  for (const auto& want : order) {
    auto found = std::find(names.begin() + static_cast<std::ptrdiff_t>(at), names.end(), want);
    ASSERT_NE(found, names.end()) << want << " missing or out of order";
    at = static_cast<std::size_t>(found - names.begin()) + 1;
  }
  // Dropping the run stops every one of them.
  EXPECT_EQ(run->background().stop_all(), 0u);
  EXPECT_EQ(run->background().running(), 0u);
}

// The counterpart of the order test: the threads tied to a switch or an account stay away, while
// the others still start.
TEST_F(StartupSetupTest, OptionalThreadsStayOffWithTheirSwitches) {
  auto s = settings::app_settings_default();
  s.cloud_stt_enabled = false;
  s.google_calendar_enabled = false;
  s.cloud_user_email = "";
  // Uses start directly instead of start_with_backend, which is why the hotkey registration check
  // is among the absent threads.
  ASSERT_TRUE(start(s));  // no hotkey backend either
  const auto names = run->background().started_names();
  for (const char* absent : {kCloudSessionBootCheckThread, kCalendarSyncThread, kHotkeyRegistrationCheckThread,
                             kInitialCloudSyncThread}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), absent), 0) << absent;
  }
  for (const char* present :
       {kMeetingRecoveryThread, kMeetingDetectionThread, kMicListenerThread, kOverlayLivenessWatchdogThread}) {
    // Exactly one, so a thread started twice fails as well as one that is missing.
    EXPECT_EQ(std::count(names.begin(), names.end(), present), 1) << present;
  }
  EXPECT_FALSE(state->mcp->mcp_server.get());
}

}  // namespace
}  // namespace quelby::app
