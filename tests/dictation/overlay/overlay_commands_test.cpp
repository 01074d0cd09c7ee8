// The overlay pill's commands through the dispatcher of a running shell.
#include "dictation/overlay/overlay_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "commands/dispatch.h"
#include "dictation/capture_shell.h"
#include "dictation/dictation_commands.h"
#include "dictation/hotkeys/hotkey_actions.h"
#include "dictation/overlay/overlay.h"
#include "host/audio.h"
#include "host/keyring.h"
#include "meeting/detect/meeting_suggestion.h"
#include "settings/settings_store.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace quelby::dictation {
namespace {

namespace w = host::win32;
using Json = nlohmann::json;

// Settings writes land here; one can be refused.
class OverlayCmdFiles final : public settings::SettingsFiles {
public:
  core::Result<bool> exists(const std::filesystem::path&) override { return false; }
  core::Result<std::string> read(const std::filesystem::path&) override {
    return core::fail(core::ErrorKind::NotFound, "no file");
  }
  core::Status write_atomic(const std::filesystem::path&, std::string_view) override {
    if (refuse) return core::fail(core::ErrorKind::Io, "disk full");
    ++writes;
    return {};
  }
  std::atomic<int> writes{0};
  std::atomic<bool> refuse{false};
};

host::AudioDevice overlay_cmd_mic() {
  host::AudioDevice d;
  d.id = "mic";
  d.name = "Test Mic";
  d.is_default = true;
  d.config = {1, 16000, host::SampleFormat::F32};
  d.block_frames = 160;
  d.signal = host::AudioSignal::silence();
  return d;
}

class OverlayCommandsTest : public test_capture::CaptureShell {
protected:
  void SetUp() override {
    ::setenv("QUELBY_CONFIG_DIR", tmp.path().c_str(), 1);
    settings->value.hotkey_mode = "toggle";
    settings->value.show_overlay = true;
    settings->value.media_pause_on_record = false;
    settings->value.surrounding_field_enabled = false;
    settings->value.stt_backend = "local";
    settings::SettingsStoreOptions o;
    o.keyring = std::make_shared<host::MemoryKeyring>();
    o.files = files;
    o.sleep = [](std::chrono::milliseconds) {};
    store = std::make_shared<settings::SettingsStore>(std::move(o));
    host::AudioSystemOptions ao;
    ao.capture_devices = {overlay_cmd_mic()};
    audio->devices = std::make_shared<host::AudioSystem>(std::move(ao));
    services->dictation_session = [this](const host::AppHandle&, settings::AppSettings) { ++sessions; };
    services->meeting_session_start = [this](const host::AppHandle&) -> core::Status {
      ++meeting_starts;
      if (!meeting_error.empty()) return core::fail(core::ErrorKind::Unavailable, meeting_error);
      return {};
    };
    services->handle_meeting_stop = [this](const host::AppHandle&) { ++meeting_stops; };
  }
  void TearDown() override {
    audio->capture.recording->store(false);
    ::unsetenv("QUELBY_CONFIG_DIR");
  }

  void start_shell() {
    commands::ArmRegistry arms;
    register_dictation_commands(arms);
    dispatcher = commands::Dispatcher::create(std::move(arms));
    start_capture_shell([&](host::ShellBuilder& b) {
      b.manage(store);
      b.invoke_handler(dispatcher->handler());
    });
    ASSERT_TRUE(overlay().set_size({200, 48}));
  }
  core::Result<std::string> invoke(std::string_view command, const Json& args = Json::object()) {
    return h().invoke(command, args.dump(), "main");
  }
  bool threads_done() {
    return test::eventually([&] { return dispatcher->running_threads() == 0; });
  }
  void suggest(std::string app_key) {
    auto s = std::make_shared<meeting::AppSuggestion>();
    s->app_key = std::move(app_key);
    meeting->meeting_app_suggestion.put(std::move(s));
  }
  host::Window overlay() { return *h().window("overlay"); }
  bool visible(host::Window w) { return w.is_visible().value_or(false); }

  test::TempDir tmp;
  std::shared_ptr<OverlayCmdFiles> files = std::make_shared<OverlayCmdFiles>();
  std::shared_ptr<settings::SettingsStore> store;
  std::shared_ptr<commands::Dispatcher> dispatcher;
  std::atomic<int> sessions{0};
  std::atomic<int> meeting_starts{0};
  std::atomic<int> meeting_stops{0};
  std::string meeting_error;
};

TEST_F(OverlayCommandsTest, SaveOverlayPositionUsesTheRememberedSpotForZeroAndClampsOntoTheMonitor) {
  using Pos = std::pair<std::int32_t, std::int32_t>;
  struct Case {
    const char* name;
    Pos given;
    std::optional<Pos> remembered;
    Pos saved;
  };
  // One 1920 x 1080 monitor at the origin; the pill is 200 x 48.
  const std::vector<Case> cases = {
      {"zero takes the dragged spot", {0, 0}, Pos{500, 900}, {500, 900}},
      {"zero with nothing remembered", {0, 0}, std::nullopt, {0, 0}},
      {"zero with a remembered spot off the monitor", {0, 0}, Pos{3000, 2000}, {1720, 1032}},
      {"only both zero mean remembered", {100, 0}, Pos{500, 900}, {100, 0}},
      {"far outside every monitor", {-5000, 99999}, std::nullopt, {0, 1032}},
  };
  start_shell();
  for (const auto& c : cases) {
    clear();
    dictation->overlay_position.set(c.remembered);
    const auto r = invoke("save_overlay_position", {{"x", c.given.first}, {"y", c.given.second}});
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(*r, "null") << c.name;
    EXPECT_EQ(dictation->overlay_position.get(), c.saved) << c.name;
    {
      std::lock_guard lock(settings->mutex);
      EXPECT_EQ(settings->value.overlay_pos_x, c.saved.first) << c.name;
      EXPECT_EQ(settings->value.overlay_pos_y, c.saved.second) << c.name;
    }
    const auto cached = store->settings_snapshot();
    EXPECT_EQ(cached.overlay_pos_x, c.saved.first) << c.name;
    EXPECT_EQ(cached.overlay_pos_y, c.saved.second) << c.name;
    EXPECT_EQ(payloads("settings-changed"), std::vector<Json>{nullptr}) << c.name;
  }
}

TEST_F(OverlayCommandsTest, SaveOverlayPositionWithoutTheOverlayWindowKeepsThePositionAsGiven) {
  start_shell();
  ASSERT_TRUE(overlay().destroy());
  ASSERT_EQ(invoke("save_overlay_position", {{"x", -5000}, {"y", 99999}}), "null");
  EXPECT_EQ(dictation->overlay_position.get(), (std::pair<std::int32_t, std::int32_t>{-5000, 99999}));
  EXPECT_EQ(store->settings_snapshot().overlay_pos_y, 99999);
}

TEST_F(OverlayCommandsTest, AFailedSaveAnswersItsErrorAndMemoryKeepsTheNewPosition) {
  start_shell();
  files->refuse = true;
  const auto r = invoke("save_overlay_position", {{"x", 300}, {"y", 400}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("disk full"), std::string::npos) << r.error().message;
  EXPECT_EQ(dictation->overlay_position.get(), (std::pair<std::int32_t, std::int32_t>{300, 400}));
  {
    std::lock_guard lock(settings->mutex);
    EXPECT_EQ(settings->value.overlay_pos_x, 300);
    EXPECT_EQ(settings->value.overlay_pos_y, 400);
  }
  EXPECT_TRUE(payloads("settings-changed").empty());
  EXPECT_EQ(files->writes.load(), 0);
  // Arguments are 32-bit integers.
  EXPECT_FALSE(invoke("save_overlay_position", {{"x", 1LL << 40}, {"y", 0}}));
  EXPECT_FALSE(invoke("save_overlay_position", {{"x", "1"}, {"y", 0}}));
}

TEST_F(OverlayCommandsTest, SavingThePositionKeepsTheStatisticsADictationSavedMeanwhile) {
  start_shell();
  // A dictation saved new totals; the working copy has not caught up yet.
  auto cached = store->settings_snapshot();
  cached.lifetime_words = 4321;
  cached.lifetime_dictations = 17;
  ASSERT_TRUE(store->save_settings(cached));
  ASSERT_EQ(invoke("save_overlay_position", {{"x", 10}, {"y", 20}}), "null");
  const auto now = store->settings_snapshot();
  EXPECT_EQ(now.lifetime_words, 4321u);
  EXPECT_EQ(now.lifetime_dictations, 17u);
  EXPECT_EQ(now.overlay_pos_x, 10);
}

TEST_F(OverlayCommandsTest, SecondaryActionByState) {
  struct Case {
    const char* name;
    bool recording;
    bool meeting_active;
    bool suggestion;
    bool overlay_hidden;
    bool suggestion_dismissed;
    bool main_forward;
  };
  const std::vector<Case> cases = {
      {"recording hides the pill", true, false, true, true, false, false},
      {"a meeting hides the pill", false, true, true, true, false, false},
      {"a suggestion is dismissed", false, false, true, false, true, false},
      {"otherwise the main window comes forward", false, false, false, false, false, true},
  };
  start_shell();
  for (const auto& c : cases) {
    clear();
    ASSERT_TRUE(overlay().show());
    ASSERT_TRUE(main_window().hide());
    meeting->dismissed_meeting_apps.set({});
    meeting->meeting_app_suggestion.put(nullptr);
    if (c.suggestion) suggest("zoom");
    audio->capture.recording->store(c.recording);
    if (c.meeting_active) {
      (void)meeting->lifecycle.begin_start();
    } else {
      meeting->lifecycle.start_failed();
    }

    ASSERT_EQ(invoke("overlay_secondary_action"), "null") << c.name;
    EXPECT_EQ(!visible(overlay()), c.overlay_hidden) << c.name;
    EXPECT_EQ(meeting->dismissed_meeting_apps.get().contains("zoom"), c.suggestion_dismissed) << c.name;
    EXPECT_EQ(payloads("meeting-app-suggestion-cleared").size(), c.suggestion_dismissed ? 1u : 0u) << c.name;
    EXPECT_EQ(visible(main_window()), c.main_forward) << c.name;
    EXPECT_EQ(main_window().is_focused().value_or(false), c.main_forward) << c.name;
  }
  audio->capture.recording->store(false);
  meeting->lifecycle.start_failed();
}

TEST_F(OverlayCommandsTest, PrimaryActionStartsDictationWhenIdleAndStopsItWhenRecording) {
  desktop->open_app({"C:\\Program Files\\Editor\\editor.exe", "Editor"});
  start_shell();
  ASSERT_EQ(invoke("overlay_primary_action"), "null");
  EXPECT_TRUE(recording());
  EXPECT_EQ(current_capture_mode(h()), CaptureMode::Dictation);
  EXPECT_EQ(dictation->pre_recording_app.get(), "Editor");
  ASSERT_TRUE(test::eventually([&] { return sessions.load() == 1; }));

  // A pending suggestion does not keep the click from stopping the recording.
  suggest("zoom");
  ASSERT_EQ(invoke("overlay_primary_action"), "null");
  EXPECT_FALSE(recording());
  ASSERT_TRUE(threads_done());
  EXPECT_EQ(meeting_starts.load(), 0);
}

TEST_F(OverlayCommandsTest, PrimaryActionStopsARunningMeetingInsteadOfDictating) {
  start_shell();
  (void)meeting->lifecycle.begin_start();
  ASSERT_EQ(invoke("overlay_primary_action"), "null");
  EXPECT_EQ(meeting_stops.load(), 1);
  EXPECT_FALSE(recording());
  EXPECT_EQ(current_capture_mode(h()), CaptureMode::Idle);
  meeting->lifecycle.start_failed();
}

TEST_F(OverlayCommandsTest, PrimaryActionAcceptsAPendingSuggestionAndReportsAFailedStart) {
  test::LogCapture logs;
  start_shell();
  suggest("zoom");
  ASSERT_EQ(invoke("overlay_primary_action"), "null");
  ASSERT_TRUE(test::eventually([&] { return meeting_starts.load() == 1; }));
  ASSERT_TRUE(threads_done());
  EXPECT_FALSE(recording());
  EXPECT_EQ(sessions.load(), 0);
  EXPECT_TRUE(payloads("transcription-error").empty());

  meeting_error = "Sign in to record meetings";
  ASSERT_EQ(invoke("overlay_primary_action"), "null");
  ASSERT_TRUE(wait_for("transcription-error"));
  EXPECT_EQ(payloads("transcription-error").back(), "Meeting error: Sign in to record meetings");
  EXPECT_TRUE(test::eventually([&] {
    return logs.count("[Quelby] Failed to start meeting from overlay suggestion: Sign in to record meetings") == 1;
  }));
  EXPECT_EQ(sessions.load(), 0);
}

TEST_F(OverlayCommandsTest, PrimaryActionGivesTheForegroundBackToTheWindowThePointerDownRecorded) {
  test::LogCapture logs;
  const auto editor = desktop->open_app({"C:\\Program Files\\Editor\\editor.exe", "Editor"});
  start_shell();
  (void)meeting->lifecycle.begin_start();  // the click only stops the meeting here
  EXPECT_EQ(invoke("prime_overlay_focus_target"), "\"Editor\"");
  const auto other = desktop->open_app({"C:\\Program Files\\Quelby\\quelby.exe", "Quelby"});
  ASSERT_EQ(desktop->GetForegroundWindow(), other);
  ASSERT_EQ(invoke("overlay_primary_action"), "null");
  EXPECT_EQ(desktop->GetForegroundWindow(), editor);
  // Our own window in front kept the remembered target.
  EXPECT_EQ(dictation->pre_recording_app.get(), "Editor");
  EXPECT_EQ(dictation->overlay_focus_target.get(), nullptr);

  // A window gone since the pointer-down: a warning, nothing else.
  EXPECT_EQ(invoke("prime_overlay_focus_target"), "\"Editor\"");
  desktop->close_window(editor);
  ASSERT_EQ(invoke("overlay_primary_action"), "null");
  EXPECT_EQ(logs.count("[Quelby] Failed to restore overlay-click focus: SetForegroundWindow returned FALSE "
                       "(foreground-lock denied or HWND stale)"),
            1u);
  EXPECT_EQ(meeting_stops.load(), 2);
  meeting->lifecycle.start_failed();
}

TEST_F(OverlayCommandsTest, RunActionEmitsTheKindBringsTheMainWindowAndResetsThePillUnlessRecording) {
  start_shell();
  ASSERT_TRUE(main_window().minimize());
  OverlayState error;
  error.kind = OverlayKind::Error;
  error.label = "Sign in";
  set_overlay_state(h(), error);
  ASSERT_EQ(invoke("overlay_run_action", {{"kind", "open-account"}}), "null");
  EXPECT_EQ(payloads("overlay-action"), std::vector<Json>{"open-account"});
  EXPECT_FALSE(main_window().is_minimized().value_or(true));
  EXPECT_TRUE(visible(main_window()));
  EXPECT_TRUE(main_window().is_focused().value_or(false));
  EXPECT_TRUE(test::eventually([&] { return pill()["kind"] == "idle"; }));

  // While recording the pill keeps its recording state.
  audio->capture.recording->store(true);
  OverlayState listening;
  listening.kind = OverlayKind::Recording;
  listening.label = "Listening";
  set_overlay_state(h(), listening);
  ASSERT_EQ(invoke("overlay_run_action", {{"kind", "open-ai"}}), "null");
  ASSERT_TRUE(threads_done());
  EXPECT_EQ(pill()["kind"], "recording");
  EXPECT_EQ(payloads("overlay-action").back(), "open-ai");
  EXPECT_FALSE(invoke("overlay_run_action"));  // kind is required
}

TEST_F(OverlayCommandsTest, BackendStatusIsAFixedAnswer) {
  start_shell();
  EXPECT_EQ(invoke("get_overlay_backend_status"),
            R"({"backend":"webview","active":false,"reason":"Compositor-native overlay is only available on GNOME Wayland"})");
}

TEST_F(OverlayCommandsTest, HideTemporarilyHidesThePillEvenWithShowOverlayOnAndCancelsShowsNotResets) {
  start_shell();
  ASSERT_TRUE(overlay().show());
  const auto shows = dictation->overlay_show_generation.load();
  const auto states = dictation->overlay_state_generation.load();
  ASSERT_EQ(invoke("hide_overlay_temporarily"), "null");
  EXPECT_FALSE(visible(overlay()));
  EXPECT_EQ(dictation->overlay_show_generation.load(), shows + 1);
  EXPECT_EQ(dictation->overlay_state_generation.load(), states);
}

}  // namespace
}  // namespace quelby::dictation
