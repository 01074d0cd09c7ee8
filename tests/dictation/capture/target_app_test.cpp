// The target application of a capture and the small compatibility commands.
#include "dictation/capture/target_app.h"

#include <gtest/gtest.h>

#include "commands/dispatch.h"
#include "dictation/capture/capture_start.h"
#include "dictation/dictation_options.h"
#include "dictation/dictation_state.h"
#include "host/keyring.h"
#include "host/win32.h"
#include "host/win32_clipboard.h"
#include "input/app_classifier.h"
#include "input/input_state.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace quelby::dictation {
namespace {

namespace w = host::win32;

// Settings writes land here; one can be refused.
class TargetAppFiles final : public settings::SettingsFiles {
public:
  // This and read both report that nothing is stored, so the settings a test works with are those
  // it sets in memory.
  core::Result<bool> exists(const std::filesystem::path&) override { return false; }
  core::Result<std::string> read(const std::filesystem::path&) override {
    return core::fail(core::ErrorKind::NotFound, "no file");
  }
  core::Status write_atomic(const std::filesystem::path&, std::string_view) override {
    // Counted before the refusal, so a refused write still shows up in writes.
    ++writes;
    if (refuse) return core::fail(core::ErrorKind::Io, "disk full");
    return {};
  }
  int writes = 0;
  bool refuse = false;
};

// Runs the commands by name through a real dispatcher inside a recording shell. The fixture keeps
// shared pointers to the states it hands to the shell, so a test can change the settings or the
// desktop directly and see the effect through invoke, or the other way round.
class TargetAppTest : public test::RecordingShell {
protected:
  void SetUp() override {
    ::setenv("QUELBY_CONFIG_DIR", tmp.path().c_str(), 1);
    // The input state and its application context share one desktop, so opening an application in
    // a test changes what both of them see in front.
    input->desktop = desktop;
    input->app_context = std::make_shared<input::AppContext>(desktop);
    settings::SettingsStoreOptions o;
    o.keyring = std::make_shared<host::MemoryKeyring>();
    o.files = files;
    // A wait the store asks for returns at once, which keeps the tests quick.
    o.sleep = [](std::chrono::milliseconds) {};
    store = std::make_shared<settings::SettingsStore>(std::move(o));
    // The commands have to be registered before the registry is moved into the dispatcher; arms is
    // spent after that.
    commands::ArmRegistry arms;
    register_target_app_commands(arms);
    dispatcher = commands::Dispatcher::create(std::move(arms));
    start([&](host::ShellBuilder& b) {
      b.manage(settings);
      b.manage(store);
      b.manage(input);
      b.manage(dictation);
      b.invoke_handler(dispatcher->handler());
    });
  }
  // The environment belongs to the whole process, so the variable would otherwise carry over into
  // tests that run later.
  void TearDown() override { ::unsetenv("QUELBY_CONFIG_DIR"); }
  // Arguments go in as JSON and the answer comes back as JSON text: a command with nothing to
  // return gives null, and a string result keeps its quotes.
  core::Result<std::string> invoke(std::string_view command, std::string_view args = "{}") {
    return h().invoke(command, args, "main");
  }

  test::TempDir tmp;
  std::shared_ptr<TargetAppFiles> files = std::make_shared<TargetAppFiles>();
  std::shared_ptr<settings::SettingsState> settings = std::make_shared<settings::SettingsState>();
  std::shared_ptr<settings::SettingsStore> store;
  std::shared_ptr<input::InputState> input = std::make_shared<input::InputState>();
  std::shared_ptr<DictationState> dictation = std::make_shared<DictationState>();
  std::shared_ptr<w::Desktop> desktop = std::make_shared<w::Desktop>();
  std::shared_ptr<commands::Dispatcher> dispatcher;
};

// The target application on the input and dictation states alone.
class TargetAppStates : public ::testing::Test {
protected:
  void SetUp() override {
    input.desktop = desktop;
    input.app_context = std::make_shared<input::AppContext>(desktop);
  }
  std::shared_ptr<w::Desktop> desktop = std::make_shared<w::Desktop>();
  input::InputState input;
  DictationState dictation;
};

TEST_F(TargetAppStates, AClickOnOurOwnWindowDescribesTheApplicationRememberedAtTheStart) {
  dictation.pre_recording_app.set("Code");
  desktop->open_app({"C:\\Program Files\\Quelby\\quelby.exe", "Quelby"});
  EXPECT_EQ(focused_target_app(&input, &dictation), "Code code-editor");
  // With another application in front the remembered one no longer counts, although Code is still
  // stored.
  desktop->open_app({"C:\\Windows\\notepad.exe", "Notepad"});
  EXPECT_EQ(focused_target_app(&input, &dictation), "Notepad document-editor");
}

TEST_F(TargetAppStates, AMeetingApplicationGivesNoContext) {
  desktop->open_app({"C:\\Users\\me\\AppData\\Zoom\\bin\\Zoom.exe", "Zoom Meetings"});
  EXPECT_EQ(focused_target_app(&input, &dictation), std::nullopt);
}

TEST_F(TargetAppStates, TheApplicationInFrontIsRememberedWithItsWindowButNeverOurOwn) {
  const auto notepad = desktop->open_app({"C:\\Windows\\notepad.exe", "Notepad"});
  remember_focused_app(dictation, &input);
  EXPECT_EQ(dictation.pre_recording_app.get(), std::optional<std::string>("Notepad"));
  const auto target = dictation.focus_target.get();
  ASSERT_TRUE(target);
  // The target holds the window's id as well as the application's name, so it points to one
  // particular window.
  EXPECT_EQ(target->second_text, "window " + std::to_string(notepad));
  // Our own window clears both values. Leaving Notepad's in place would let a later capture take
  // an old target for the current one.
  desktop->open_app({"C:\\Program Files\\Quelby\\quelby.exe", "Quelby"});
  remember_focused_app(dictation, &input);
  EXPECT_EQ(dictation.pre_recording_app.get(), std::nullopt);
  EXPECT_FALSE(dictation.focus_target.get());
}

// Null states are accepted and mean that no application is known, so callers need no check of
// their own.
TEST(TargetApp, WithoutTheInputLayerThereIsNoApplication) {
  EXPECT_EQ(focused_app_name(nullptr), std::nullopt);
  EXPECT_EQ(focused_target(nullptr), std::nullopt);
  EXPECT_EQ(focused_target_app(nullptr, nullptr), std::nullopt);
}

TEST(PasteShortcutHint, OnlyTheExactOverrideOrTerminalModeAsksForTheTerminalShortcut) {
  DictationState dictation;
  PasteOptions options;
  options.paste_shortcut_override = "Terminal";
  // The override is compared with its case, so the capital T makes this an unknown value, not a
  // request for the terminal shortcut.
  EXPECT_EQ(paste_shortcut_hint(dictation, options), std::nullopt);
  options.paste_shortcut_override = "terminal";
  EXPECT_EQ(paste_shortcut_hint(dictation, options), "terminal");
  // auto does not ask for the terminal shortcut itself, so the answer below comes from
  // terminal_mode.
  options.paste_shortcut_override = "auto";
  dictation.terminal_mode = true;
  EXPECT_EQ(paste_shortcut_hint(dictation, options), "terminal");
}

TEST_F(TargetAppTest, DismissingTheHintComparesWithoutCaseAndAlwaysSaves) {
  settings->value.surrounding_field_hint_dismissed_apps = {"code"};
  // The name is trimmed and matched without case, so "  Code " is the stored code and the list
  // stays as it is. The settings are written all the same, which brings the count to 1.
  ASSERT_EQ(invoke("dismiss_a11y_hint_for_app", R"({"appClass":"  Code "})"), "null");
  EXPECT_EQ(settings->value.surrounding_field_hint_dismissed_apps, (std::vector<std::string>{"code"}));
  EXPECT_EQ(files->writes, 1);
  // A new name is stored trimmed but in its own spelling: case is ignored for the comparison, not
  // removed from the value.
  ASSERT_EQ(invoke("dismiss_a11y_hint_for_app", R"({"appClass":" Slack "})"), "null");
  EXPECT_EQ(settings->value.surrounding_field_hint_dismissed_apps, (std::vector<std::string>{"code", "Slack"}));
  // A blank name succeeds without adding an entry or writing, so the count stays at 2.
  ASSERT_EQ(invoke("dismiss_a11y_hint_for_app", R"({"appClass":"   "})"), "null");
  EXPECT_EQ(files->writes, 2);
  // A failed save must reach the caller as an error that still carries the store's reason, not end
  // in a silent null.
  files->refuse = true;
  auto refused = invoke("dismiss_a11y_hint_for_app", R"({"appClass":"Word"})");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("disk full"), std::string::npos) << refused.error().message;
}

TEST_F(TargetAppTest, CompatibilityCommandsAnswerTheirFixedValuesAfterTheArgumentsAreChecked) {
  EXPECT_EQ(invoke("vscode_paste_fix_supported"), R"({"supported":false})");
  EXPECT_EQ(invoke("vscode_paste_fix_status"), "[]");
  // Without arguments the error names the missing field; only a complete call gets as far as the
  // platform message below.
  auto missing = invoke("vscode_paste_fix_apply");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("editorId"), std::string::npos) << missing.error().message;
  auto apply = invoke("vscode_paste_fix_apply", R"({"editorId":"code"})");
  ASSERT_FALSE(apply);
  EXPECT_EQ(apply.error().message, "vscode_paste_fix is Linux-only");
  auto restart = invoke("restart_app_with_a11y_flag", R"({"appClass":"code"})");
  ASSERT_FALSE(restart);
  EXPECT_EQ(restart.error().message, "restart_app_with_a11y_flag is Linux-only");
}

TEST_F(TargetAppTest, CopyToClipboardPutsTheTextThereAndDetectNamesTheForegroundApp) {
  // No application has been opened yet, so the answer is a JSON null and not an empty string.
  EXPECT_EQ(invoke("detect_current_app_class"), "null");
  desktop->open_app({"C:\\Windows\\notepad.exe", "Notepad"});
  EXPECT_EQ(invoke("detect_current_app_class"), "\"Notepad\"");
  ASSERT_EQ(invoke("copy_to_clipboard", R"({"text":"Grüße"})"), "null");
  // Reads the clipboard from the same desktop without going through a command, which shows that
  // the text arrived there with its non-ASCII letters intact.
  w::ClipboardFacility clipboard(*desktop);
  EXPECT_EQ(clipboard.get_text().value(), "Grüße");
}

}  // namespace
}  // namespace quelby::dictation
