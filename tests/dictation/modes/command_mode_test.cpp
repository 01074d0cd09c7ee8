// Command mode from the hotkey on the simulated desktop: speech, the fake
// model's classification, the command, and what the pill and the events say.
#include "dictation/modes/command_mode.h"

#include <nlohmann/json.hpp>

#include "dictation/modes/command_desktop.h"
#include "support/log_capture.h"

namespace quelby::dictation {
namespace {

using test_command::CommandDesktop;

class CommandModeTest : public CommandDesktop {};

TEST_F(CommandModeTest, ASpokenCommandIsClassifiedCarriedOutSavedAndReported) {
  arm_command_hotkey();
  // The window is opened before the hotkey is pressed, because the application in front at the
  // start is what the model is told about.
  const auto editor = open("notepad.exe", "Notepad");
  ASSERT_NE(editor, 0u);
  classify_as("set_mode", "email", "Switched to email style");
  speak_command();

  EXPECT_EQ(results(), (std::vector<std::string>{"Switched to email style"}));
  EXPECT_EQ(payloads_of("command-mode"), (std::vector<std::string>{"true", "false"}));
  EXPECT_EQ(payloads_of("enhancing"), (std::vector<std::string>{"true", "false"}));
  const auto labels = pill_labels();
  for (const char* label : {"Listening", "Understanding", "Command complete"}) {
    EXPECT_NE(std::find(labels.begin(), labels.end(), label), labels.end()) << label;
  }
  // The change is live, switches the rework on, is saved and announced.
  {
    // The live settings are shared with the application, so they are read under their lock. SetUp
    // left the rework off, so finding it on shows that set_mode did more than change the mode.
    std::lock_guard lock(settings->mutex);
    EXPECT_EQ(settings->value.llm_mode, "email");
    EXPECT_TRUE(settings->value.llm_enabled);
  }
  const auto saved = saved_settings();
  EXPECT_EQ(saved.llm_mode, "email");
  EXPECT_TRUE(saved.llm_enabled);
  EXPECT_EQ(payloads_of("settings-changed"), (std::vector<std::string>{"null"}));
  // The model saw the transcript, the language and the application in front.
  const std::string body = fake.last_request().body;
  EXPECT_NE(body.find("open my notes please"), std::string::npos);
  EXPECT_NE(body.find("Notepad"), std::string::npos);
  EXPECT_EQ(dictation->pre_recording_app.get(), "Notepad");
  // Nothing is typed by the command itself.
  EXPECT_EQ(desktop->window_text(editor), "");
}

// The result text decides the pill; refusals and misunderstandings are no
// "Command complete".
TEST_F(CommandModeTest, EachKindOfResultShowsItsPillState) {
  struct Case {
    std::string action, value, description;
    bool notes_enabled;
    std::string result;
    std::string pill;
  };
  // The classifier fills a blank description and maps unknown sections and
  // modes to "unknown".
  const std::vector<Case> cases = {
      {"set_mode", "Professional", "", true, "Switched to professional mode", "Command complete"},
      {"unknown", "", "", true, "Could not understand command", "Command failed"},
      {"navigate", "cellar", "", true, "Could not understand command", "Command failed"},
      {"search_notes", "pricing", "", false, "Notes are disabled in Settings", "Command failed"},
      {"shorten", "", "", true, "Advanced edit commands are disabled in Settings", "Command failed"},
      {"terminal_mode_on", "", "", true, "Terminal mode on — pasting with Ctrl+Shift+V", "Command complete"},
  };
  arm_command_hotkey();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.value);
    {
      std::lock_guard lock(settings->mutex);
      settings->value.notes_enabled = c.notes_enabled;
    }
    // Events of the previous case are dropped so that results() holds one entry and the last pill
    // belongs to this case.
    clear();
    classify_as(c.action, c.value, c.description);
    speak_command();
    EXPECT_EQ(results(), (std::vector<std::string>{c.result}));
    EXPECT_EQ(pill_labels().back(), c.pill);
  }
  // The last row really switched terminal mode on; a matching result text alone would not prove
  // it.
  EXPECT_TRUE(dictation->terminal_mode.load());
}

TEST_F(CommandModeTest, AClassificationErrorIsAFailedCommand) {
  arm_command_hotkey();
  // The settings hold a different key, so the fake server refuses the request. The failure still
  // has to end the session with one result and switch enhancing off again, or the front end would
  // be left waiting.
  fake.require_key("another-key");
  speak_command();
  const auto got = results();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with("Command failed: Failed to classify voice command")) << got[0];
  EXPECT_EQ(pill_labels().back(), "Command failed");
  EXPECT_EQ(payloads_of("enhancing"), (std::vector<std::string>{"true", "false"}));
}

// Without a usable model, or with cloud recognition and nobody signed in, the
// hotkey records nothing.
TEST_F(CommandModeTest, APreflightThatFailsStartsNoRecording) {
  struct Case {
    std::string api_key, stt_backend, label;
  };
  // A usable model and a signed-in account are separate conditions: the first row takes the key
  // away with local recognition, the second restores it and asks for cloud recognition without an
  // account.
  const std::vector<Case> cases = {
      {"", "local", "AI not configured"},
      {"sk-test", "cloud", "Sign in required"},
  };
  arm_command_hotkey();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    {
      std::lock_guard lock(settings->mutex);
      settings->value.llm_api_key = c.api_key;
      settings->value.stt_backend = c.stt_backend;
      settings->value.cloud_user_email = "";
    }
    clear();
    tap_command_hotkey();
    ASSERT_TRUE(test::eventually([&] {
      const auto labels = pill_labels();
      return !labels.empty() && labels.back() == c.label;
    }));
    // The refusal pill can show before the mode is back at Idle, so this waits instead of checking
    // once.
    EXPECT_TRUE(test::eventually([&] { return current_capture_mode(h()) == CaptureMode::Idle; }));
    EXPECT_FALSE(capture_running(h()));
    EXPECT_TRUE(payloads_of("recording-state").empty());
    EXPECT_TRUE(results().empty());
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(CommandModeTest, AKeyGoneByTheEndOfTheRecordingAsksForAModel) {
  arm_command_hotkey();
  // The pre-flight passes; the copy the session checks has lost its key.
  account->ai_route_usable = [](const settings::AppSettings&) { return true; };
  {
    // Two checks guard the model: ai_route_usable at the hotkey, replaced here by one that agrees,
    // and the session's own after the speech. The blank key fails the second, so the speech is
    // recorded but no request is sent.
    std::lock_guard lock(settings->mutex);
    settings->value.llm_api_key = "";
  }
  speak_command();
  EXPECT_EQ(results(), (std::vector<std::string>{
                           "Voice commands require a configured LLM provider. Configure it in Settings."}));
  EXPECT_EQ(pill_labels().back(), "AI not configured");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(CommandModeTest, ACaptureWithoutSpeechWithdrawsCommandModeAndReportsNoResult) {
  arm_command_hotkey();
  transcript = "";
  tap_command_hotkey();
  ASSERT_TRUE(test::eventually([&] { return buffered() >= 24000; }));
  tap_command_hotkey();
  // The mode must be switched off even though nothing was recognised, so the second event, false,
  // is waited for; there is no result to wait for instead.
  ASSERT_TRUE(test::eventually([&] { return payloads_of("command-mode").size() == 2; }));
  ASSERT_TRUE(test::eventually([&] { return current_capture_mode(h()) == CaptureMode::Idle; }));
  EXPECT_EQ(payloads_of("command-mode"), (std::vector<std::string>{"true", "false"}));
  EXPECT_TRUE(results().empty());
  EXPECT_TRUE(fake.requests().empty());
}

TEST(CommandAutoStop, SpeechCountsFromAShortWordInEveryHotkeyMode) {
  struct Case {
    std::string hotkey_mode;
    bool enabled;
    audio::AutoStopConfig expected;
  };
  // The configured 900 applies only to toggle mode with auto-stop on. Hold mode and a switched-off
  // auto-stop both put 600000 in its place and in the last field, while 300 and 2.5 stay the same
  // in each row.
  const std::vector<Case> cases = {
      {"toggle", true, {300, 2.5f, 900, 300, 5000}},
      {"hold", true, {300, 2.5f, 600000, 300, 600000}},
      {"toggle", false, {300, 2.5f, 600000, 300, 600000}},
  };
  for (const auto& c : cases) {
    auto s = settings::app_settings_default();
    s.auto_stop_enabled = c.enabled;
    s.auto_stop_silence_ms = 900;
    s.hotkey_mode = c.hotkey_mode;
    EXPECT_EQ(command_auto_stop_config(dictation_options_from_settings(s).auto_stop), c.expected)
        << c.hotkey_mode << c.enabled;
  }
}

// The edits of a command check against the application in front when it
// starts, not the one an earlier capture remembered.
TEST_F(CommandModeTest, TheCommandStartRemembersTheApplicationInFront) {
  arm_command_hotkey();
  // Both places that remember an application get a stale name, so the test fails if the start
  // refreshes just one of them. WordPad is opened afterwards and is in front when the hotkey is
  // pressed.
  dictation->pre_recording_app.set("Old Editor");
  dictation->focus_target.set(FocusTarget{std::nullopt, std::nullopt, "Old Editor"});
  ASSERT_NE(open("wordpad.exe", "WordPad"), 0u);
  classify_as("terminal_mode_off", "");
  speak_command();
  EXPECT_EQ(dictation->pre_recording_app.get(), "WordPad");
  ASSERT_TRUE(dictation->focus_target.get().has_value());
  EXPECT_EQ(dictation->focus_target.get()->app_name, "WordPad");
}

TEST_F(CommandModeTest, ASpokenEditChangesTheHighlightedTextInTheApplicationInFront) {
  {
    // Without this switch an edit command is refused, as the shorten row in the table of results
    // shows.
    std::lock_guard lock(settings->mutex);
    settings->value.advanced_command_actions = true;
  }
  arm_command_hotkey();
  const auto editor = open("notepad.exe", "Notepad");
  desktop->set_window_text(editor, "Intro. One. Two. Three");
  // "Intro. " is 7 characters and "One. Two. Three" 15, so the range 7 to 22 covers the rest of
  // the field. The unfinished "Three" counts as the last sentence, and the space before it goes
  // with it.
  desktop->set_selection(editor, 7, 22);
  classify_as("delete_last_sentence", "");
  speak_command();
  EXPECT_EQ(results(), (std::vector<std::string>{"Deleted last sentence"}));
  EXPECT_EQ(pill_labels().back(), "Command complete");
  EXPECT_EQ(desktop->window_text(editor), "Intro. One. Two.");
}

// The log holds counts only: characters, not bytes, and never the words.
TEST_F(CommandModeTest, TheLogCountsTheTranscriptAndResultWithoutQuotingThem) {
  test::LogCapture logs;
  arm_command_hotkey();
  classify_as("terminal_mode_on", "");
  speak_command();
  // The wait is needed because the closing log line may come after the pill that speak_command
  // waited for.
  ASSERT_TRUE(logs.wait_count("Command finished", 1));
  const std::string text = logs.text();
  // "Terminal mode on — pasting with Ctrl+Shift+V": 44 characters, 46 bytes.
  EXPECT_NE(text.find("Command finished (action=terminal_mode_on, status=ok, result_chars=44)"), std::string::npos)
      << text;
  // "open my notes please" is 4 + 2 + 5 + 6 letters and three spaces: 20 characters in 4 words.
  EXPECT_NE(text.find("Command transcript captured (chars=20, words=4)"), std::string::npos);
  EXPECT_EQ(text.find("open my notes"), std::string::npos);
}

TEST_F(CommandModeTest, AnOpenUrlCommandOpensTheNormalisedPage) {
  arm_command_hotkey();
  classify_as("open_url", "example.com");
  speak_command();
  EXPECT_EQ(results(), (std::vector<std::string>{"Opened example.com"}));
  const auto runs = text->programs.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].commands, (std::vector<std::string>{"start"}));
  EXPECT_EQ(runs[0].opened, (std::vector<std::string>{"https://example.com/"}));
}

}  // namespace
}  // namespace quelby::dictation
