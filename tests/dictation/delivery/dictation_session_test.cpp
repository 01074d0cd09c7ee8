// The dictation session from a recorded capture to text in the focused
// application, on the simulated desktop with a microphone that plays real
// speech (espeak-ng) and a stand-in recogniser; and its two choices (the
// focused application, the effective mode).
#include "dictation/delivery/dictation_session.h"

#include "settings/history_store.h"
#include "settings/settings_store.h"

#include <nlohmann/json.hpp>

#include <atomic>

#include "audio/audio_state.h"
#include "core/process.h"
#include "dictation/capture/capture_start.h"
#include "dictation/delivery/enhancement.h"
#include "dictation/dictation_desktop.h"
#include "dictation/hotkeys/hotkey_actions.h"
#include "dictation/modes/in_place_edit.h"
#include "dictation/speech_mic.h"
#include "fakes/llm_fake.h"
#include "host/keyring.h"
#include "llm/llm_services.h"
#include "telemetry/dictation_telemetry.h"
#include <fstream>
#include "dictation/forwarding_injector.h"
#include "support/log_capture.h"

namespace quelby::dictation {
namespace {

namespace w = host::win32;

// The real injector, recording the paste category each paste asked for.
class CategoryRecorder final : public test::ForwardingInjector {
public:
  using ForwardingInjector::ForwardingInjector;
  // Notes the category before passing the call on, so a paste that is then refused is recorded as
  // well. The lock covers just the list and is released before the real paste runs. A missing hint
  // is stored as "none".
  core::Status clipboard_paste_inject(std::string_view text, std::optional<std::string_view> hint, bool focus_aware,
                                      bool auto_paste) override {
    {
      std::lock_guard lock(mu);
      hints.push_back(hint ? std::string(*hint) : "none");
    }
    return ForwardingInjector::clipboard_paste_inject(text, hint, focus_aware, auto_paste);
  }
  // Hands out a copy made under the lock, so the caller can compare it while a later paste adds to
  // the list.
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return hints;
  }

private:
  std::mutex mu;
  std::vector<std::string> hints;
};

// One spoken sentence, made once for the whole suite.
const std::filesystem::path& speech_wav() {
  // Both are function statics, made on the first call and kept until the process ends. The folder
  // comes first because the file is written into it, and it has to outlive each test that plays
  // the file.
  static test::TempDir dir;
  static const std::filesystem::path path = test_speech::espeak_wav(dir.path(), "speech", "we ship on friday");
  return path;
}

class DictationSessionTest : public test_desktop::DictationDesktop {
protected:
  // Settings and the session hook are put in place before the base SetUp. The last three lines
  // have to follow it, because h() needs the running shell and the recorder wraps the injector
  // that is in place by then.
  void SetUp() override {
    audio->devices = test_speech::speech_microphone(speech_wav());

    auto& s = settings->value;
    s.stt_backend = "local";
    s.whisper_model = "base";
    // dictate() ends the recording itself, so nothing else may stop it earlier.
    s.auto_stop_enabled = false;
    s.hotkey_mode = "toggle";
    s.media_pause_on_record = false;
    s.surrounding_field_enabled = false;
    // The category of the application reaches the formatting when this and llm_enabled are both
    // on. The DictationEffectiveMode test below shows that with either one off the category falls
    // back to "other".
    s.context_aware = true;
    s.llm_enabled = true;
    s.language = "en";

    // The hook leads to the real dictation_session, so stopping a recording runs the code under
    // test and not a replacement. The settings snapshot is moved through, as this lambda has no
    // further use for it.
    services->dictation_session = [](const host::AppHandle& a, settings::AppSettings snap) {
      dictation_session(a, std::move(snap));
    };
    // The recogniser: the GPU server's place in the pipeline.
    services->cuda_server_transcribe = [this](const stt_local::DecodeOptions&, std::span<const float> samples,
                                              const std::optional<std::string>&) {
      heard_samples = samples.size();
      // Runs after the recording has ended and before any text exists. Tests use this gap to close
      // the target window between the press and the paste.
      if (before_transcript) before_transcript();
      // The words are fixed whatever the audio holds, so the expected texts do not depend on how
      // well speech is recognised.
      return std::optional<std::string>(transcript);
    };
    DictationDesktop::SetUp();
    h().manage(audio);
    // Wraps the current injector and then takes its place, so pastes still go to the real one
    // through the recorder.
    recorder = std::make_shared<CategoryRecorder>(input->text_injector);
    input->text_injector = recorder;
  }

  // Press, a moment of speech, stop; waits for the session's last event.
  void dictate() {
    // Taken before the press because events of earlier dictations in the same test are still in
    // the list. The wait below needs the sum to grow beyond this number.
    const auto done = payloads_of("transcription-done").size() + payloads_of("transcription-error").size();
    // The application in front is remembered before the capture is claimed and started, in the
    // same order as a press, so the session later has something to fall back on.
    capture_focused_app_before_recording(h());
    ASSERT_TRUE(claim_capture(h(), CaptureMode::Dictation));
    start_recording(h());
    // Waits for a real amount of audio before stopping, so the recogniser is handed actual speech
    // and not an empty buffer.
    ASSERT_TRUE(test::eventually([&] { return audio->capture.buffer->get().size() >= 24000; }));
    stop_recording_and_transcribe(h());
    // The end event alone is not enough: the capture mode must be idle again too, or the claim in
    // a following dictate() could meet a session that is still ending.
    ASSERT_TRUE(test::eventually([&] {
      return payloads_of("transcription-done").size() + payloads_of("transcription-error").size() > done &&
             current_capture_mode(h()) == CaptureMode::Idle;
    }));
    // The record step ends with "transcription-done", also after a failed paste.
    ASSERT_TRUE(test::eventually([&] { return !payloads_of("transcription-done").empty(); }));
  }
  std::vector<settings::HistoryEntry> history() { return settings::history_store_load(dir.path()); }
  // The correction watch's first line: skipped, not started or started.
  static std::size_t watch_tries(test::LogCapture& logs) {
    // The three phrases are added up because the tests ask whether the watch was tried, not
    // whether it could start on the simulated desktop.
    return logs.count("watch skipped") + logs.count("watch NOT started") + logs.count("watch started");
  }

  std::shared_ptr<audio::AudioState> audio = std::make_shared<audio::AudioState>();
  std::shared_ptr<CategoryRecorder> recorder;
  std::string transcript = "um we ship on friday";
  std::function<void()> before_transcript;
  // Atomic because the recogniser hook writes it while the test's own thread may be reading.
  std::atomic<std::size_t> heard_samples{0};
};

TEST_F(DictationSessionTest, SpeechEndsAsCleanTextInTheEditorWithTheClipboardBackAndAHistoryEntry) {
  test::LogCapture logs;
  const auto editor = open("notepad.exe", "Notepad");
  // Text that is already there shows that the paste adds to the field and does not replace its
  // content.
  desktop->set_window_text(editor, "Plan: ");
  ASSERT_TRUE(desktop->other_set_clipboard_text("the user's copy"));
  // With "um" as a filler word, "um we ship on friday" becomes "We ship on friday." The raw text
  // in the history entry keeps the filler.
  settings->value.filler_words = {"um"};
  dictate();
  EXPECT_GT(heard_samples.load(), 3200u);
  EXPECT_EQ(desktop->window_text(editor), "Plan: We ship on friday.");
  EXPECT_EQ(desktop->clipboard_text(), std::optional<std::string>("the user's copy"));
  const auto entries = history();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].raw_text, "um we ship on friday");
  EXPECT_EQ(entries[0].processed_text, "We ship on friday.");
  EXPECT_EQ(entries[0].source_app, std::optional<std::string>("Notepad"));
  EXPECT_EQ(entries[0].model_name, "base");
  EXPECT_FALSE(entries[0].llm_used);
  EXPECT_EQ(recorder->taken(), std::vector<std::string>{"document-editor"});
  const auto last = last_injection_copy(*dictation);
  ASSERT_TRUE(last);
  // Injected marks text that really is in a field and can be taken back. The failed pastes in
  // later tests leave Selection here.
  EXPECT_EQ(last->source, EditTargetSource::Injected);
  EXPECT_EQ(last->text, "We ship on friday.");
  EXPECT_EQ(payloads_of("transcription-done").back(), "\"We ship on friday.\"");
  // The pasted text is watched for the user's corrections.
  EXPECT_EQ(watch_tries(logs), 1u);
  // The session used up what the press remembered.
  EXPECT_EQ(dictation->pre_recording_app.get(), std::nullopt);
  EXPECT_EQ(dictation->focus_target.get(), std::nullopt);
}

TEST_F(DictationSessionTest, EachApplicationClassGetsItsPasteRules) {
  struct Case {
    const char* exe;
    const char* description;
    std::string category;
    std::string typed;
  };
  // A chat message loses its lone full stop; a terminal is asked for its
  // own paste shortcut.
  const std::vector<Case> cases = {
      {"slack.exe", "Slack", "chat-app", "We ship on friday"},
      {"powershell.exe", "Windows PowerShell", "terminal", "We ship on friday."},
  };
  for (const auto& c : cases) {
    const auto window = open(c.exe, c.description);
    dictate();
    EXPECT_EQ(desktop->window_text(window), c.typed) << c.description;
    EXPECT_EQ(recorder->taken().back(), c.category) << c.description;
    EXPECT_EQ(history().back().source_app, std::optional<std::string>(c.description));
    // Closed before the next round, so the window opened there is the one in front.
    desktop->close_window(window);
  }
  // Without context awareness the chat message keeps its full stop.
  settings->value.context_aware = false;
  const auto chat = open("slack.exe", "Slack");
  dictate();
  EXPECT_EQ(desktop->window_text(chat), "We ship on friday.");
  // The paste category does not depend on context awareness. Switching that off changes how the
  // text is written but not which paste rules are asked for.
  EXPECT_EQ(recorder->taken().back(), "chat-app");
}

TEST_F(DictationSessionTest, AWindowThatClosesOrRefusesBeforeThePasteLosesNothing) {
  struct Case {
    const char* name;
    bool elevated;
  };
  test::LogCapture logs;
  for (const Case c : {Case{"closed before the paste", false}, Case{"elevated window", true}}) {
    // Events and log lines are both counted per case below, so each round starts with neither.
    clear();
    logs.clear();
    const auto window = open("slack.exe", "Slack", c.elevated);
    // The hook refers to this round's window by reference, so it is reset right after dictate();
    // left in place, it would point at a variable that no longer exists.
    if (!c.elevated) before_transcript = [&] { desktop->close_window(window); };
    dictate();
    before_transcript = nullptr;
    const auto errors = payloads_of("transcription-error");
    ASSERT_EQ(errors.size(), 1u) << c.name;
    EXPECT_NE(errors[0].find("Auto-paste failed"), std::string::npos) << c.name;
    EXPECT_EQ(desktop->window_text(window), "") << c.name;
    // Recoverable from the history, and never taken back with an undo.
    EXPECT_EQ(history().back().processed_text, "We ship on friday") << c.name;
    EXPECT_EQ(last_injection_copy(*dictation)->source, EditTargetSource::Selection) << c.name;
    // Text that never reached the field is not watched.
    EXPECT_EQ(watch_tries(logs), 0u) << c.name;
  }
}

TEST_F(DictationSessionTest, AFailedPasteSaysWhetherTheTextIsOnTheClipboard) {
  struct Case {
    const char* name;
    bool elevated;
    std::string clipboard;  // after the failure
    std::string says;
  };
  const std::vector<Case> cases = {
      // No window to paste into: the user's own copy comes back.
      {"closed before the paste", false, "the user's copy", "Your clipboard was left as it was."},
      {"elevated window", true, "We ship on friday", "it may still be on the clipboard"},
  };
  for (const auto& c : cases) {
    clear();
    // Set again for each case, so the clipboard afterwards tells whether the user's copy came back
    // or the dictated text took its place.
    ASSERT_TRUE(desktop->other_set_clipboard_text("the user's copy"));
    const auto window = open("slack.exe", "Slack", c.elevated);
    if (!c.elevated) before_transcript = [&] { desktop->close_window(window); };
    dictate();
    before_transcript = nullptr;
    EXPECT_EQ(desktop->clipboard_text(), std::optional<std::string>(c.clipboard)) << c.name;
    const auto errors = payloads_of("transcription-error");
    ASSERT_EQ(errors.size(), 1u) << c.name;
    // Searching the raw payload works here because these phrases hold no character that JSON would
    // escape.
    EXPECT_NE(errors[0].find(c.says), std::string::npos) << c.name << ": " << errors[0];
  }
}

// A full disk: the history save fails too, so the notice of the failed
// paste points nowhere but holds the words.
TEST_F(DictationSessionTest, WhenHistoryCannotKeepAFailedPasteTheNoticeHoldsTheText) {
  test::LogCapture logs;
  test::write_file(dir / "blocked", "x");
  // The folder is a plain file, so no history file can be created inside it. This stands for a
  // full disk without needing one.
  services->config_dir = dir / "blocked";
  ASSERT_TRUE(desktop->other_set_clipboard_text("the user's copy"));
  const auto window = open("slack.exe", "Slack");
  before_transcript = [&] { desktop->close_window(window); };
  dictate();
  before_transcript = nullptr;
  EXPECT_EQ(desktop->clipboard_text(), std::optional<std::string>("the user's copy"));
  const auto errors = payloads_of("transcription-error");
  ASSERT_EQ(errors.size(), 1u);
  // Parsed first, because the check on the ending needs real line breaks and not their escaped
  // form.
  const std::string notice = nlohmann::json::parse(errors[0]).get<std::string>();
  EXPECT_EQ(notice.find("History when history is enabled"), std::string::npos) << notice;
  EXPECT_NE(notice.find("could not be saved to History either"), std::string::npos) << notice;
  EXPECT_TRUE(notice.ends_with("\n\nWe ship on friday")) << notice;
  EXPECT_TRUE(payloads_of("transcription-history-updated").empty());
  EXPECT_EQ(logs.count("[Quelby] Failed to save transcription history: "), 1u);
}

TEST_F(DictationSessionTest, AnEditOrUndoNeverLandsInAnotherWindowOfTheSameApplication) {
  const auto first = open("notepad.exe", "Notepad");
  dictate();
  ASSERT_EQ(desktop->window_text(first), "We ship on friday.");
  // The user moves to a second window of the same editor.
  std::uint32_t pid = 0;
  // The second window gets the process id of the first. The application is therefore the same, and
  // the window itself is the one thing that can make the edit refuse.
  desktop->GetWindowThreadProcessId(first, &pid);
  const auto second = desktop->create_window(w::WindowSpec{.pid = pid, .class_name = "Edit", .title = "second"});
  ASSERT_TRUE(desktop->focus(second));
  desktop->set_window_text(second, "other notes");
  const auto target = last_injection_copy(*dictation);
  ASSERT_TRUE(target);
  // The target still describes the first window while the second has the focus. Both the edit and
  // the undo must notice this before they change anything.
  auto edit = apply_command_replacement(h(), dictation_options_from_settings(settings->value).paste, *target, "X");
  ASSERT_FALSE(edit);
  EXPECT_EQ(edit.error().message, "Edit cancelled — focus moved to a different window");
  auto undo = undo_last_injected_edit(h());
  ASSERT_FALSE(undo);
  EXPECT_EQ(undo.error().message, "Edit cancelled — focus moved to a different window");
  EXPECT_EQ(desktop->window_text(second), "other notes");
  EXPECT_EQ(desktop->window_text(first), "We ship on friday.");
}

// The paste does not wait for the history to succeed. With the text in the editor, a failed save
// is logged and the dictation still ends with its done event.
TEST_F(DictationSessionTest, AnUnwritableHistoryStillPastesAndIsLogged) {
  test::LogCapture logs;
  test::write_file(dir / "blocked", "x");
  services->config_dir = dir / "blocked";
  const auto editor = open("notepad.exe", "Notepad");
  dictate();
  EXPECT_EQ(desktop->window_text(editor), "We ship on friday.");
  EXPECT_EQ(logs.count("[Quelby] Failed to save transcription history: "), 1u);
  EXPECT_TRUE(payloads_of("transcription-history-updated").empty());
}

TEST_F(DictationSessionTest, TheProgramsOwnWindowInFrontFallsBackToTheRememberedApplication) {
  test::LogCapture logs;
  const auto chat = open("slack.exe", "Slack");
  // Remembers Slack as the application at the press; the settle step needs this once the program's
  // own window is in front.
  capture_focused_app_before_recording(h());
  // The user clicked the program's own window after the press.
  desktop->open_app(w::AppSpec{.image_path = "C:\\Program Files\\Quelby\\quelby.exe",
                               .file_description = "Quelby",
                               .class_name = "Quelby",
                               .title = "Quelby"});
  dictation->focus_target.set(FocusTarget{.platform_id = std::nullopt, .second_text = std::nullopt, .app_name = "Slack"});
  const auto settled = settle_focused_app(*dictation, input->app_context.get(), dictation_options_from_settings(settings->value).mode);
  EXPECT_EQ(settled.app_name, std::optional<std::string>("Slack"));
  EXPECT_EQ(logs.count("[Quelby] Focused app: Slack (category: chat-app, paste_category: chat-app)"), 1u);
  EXPECT_EQ(dictation->pre_recording_app.get(), std::nullopt);
  (void)chat;

  // Nothing to be found anywhere: both logs with context awareness on.
  desktop->clear_foreground();
  // The first settle used up the remembered application and no window is in front now, so the name
  // stays empty.
  const auto none = settle_focused_app(*dictation, input->app_context.get(), dictation_options_from_settings(settings->value).mode);
  EXPECT_EQ(none.app_name, std::nullopt);
  // The shorter phrase is also the start of the longer line, so it is found twice, while the full
  // line below it is found once.
  EXPECT_EQ(logs.count("[Quelby] Focused app detection unavailable"), 2u);
  EXPECT_EQ(logs.count("[Quelby] Focused app detection unavailable; using base LLM mode"), 1u);
}

// The session with the settings store behind the lifetime statistics.
class CountedDictationTest : public DictationSessionTest {
protected:
  // The folder variable and the stored totals have to be ready before the base SetUp. The variable
  // is set before the store is created, so that the store works in the test's folder, and the
  // store must exist before the shell starts with it.
  void SetUp() override {
    ::setenv("QUELBY_CONFIG_DIR", dir.path().c_str(), 1);
    settings::SettingsStoreOptions o;
    o.keyring = keyring;
    // Any delay the store asks for ends at once, so saving costs the test no time.
    o.sleep = [](std::chrono::milliseconds) {};
    store = std::make_shared<settings::SettingsStore>(std::move(o));
    auto s = store->settings_snapshot();
    s.lifetime_words = 496;  // the first flame is 4 words away
    s.voice_profile_enabled = false;
    s.notify_transcription_done = true;
    ASSERT_TRUE(store->save_settings(s));
    // The session reads the shared settings while the totals are kept in the store. The two start
    // from the same numbers, and the test compares both at the end.
    settings->value.lifetime_words = s.lifetime_words;
    settings->value.voice_profile_enabled = false;
    settings->value.notify_transcription_done = true;
    // Has to be assigned before the base SetUp, because a shell builder is of use only until the
    // shell has been started.
    extra_setup = [this](host::ShellBuilder& b) { b.manage(store); };
    DictationSessionTest::SetUp();
  }
  // The variable is removed last, so it still holds while the base class tears down, and tests
  // that follow do not inherit it.
  void TearDown() override {
    DictationSessionTest::TearDown();
    ::unsetenv("QUELBY_CONFIG_DIR");
  }
  std::shared_ptr<settings::SettingsStore> store;
};

TEST_F(CountedDictationTest, DictationsWhosePasteFailedStillCountAndNotify) {
  // An elevated window refuses every paste.
  (void)open("notepad.exe", "Notepad", true);
  for (std::size_t n = 1; n <= 2; ++n) {
    dictate();
    // A failed paste reports before the record: wait for the record too.
    ASSERT_TRUE(test::eventually([&] { return payloads_of("transcription-done").size() == n; }));
  }
  ASSERT_EQ(history().size(), 2u);
  ASSERT_EQ(payloads_of("transcription-error").size(), 2u);
  // The statistics follow the record's "transcription-done".
  ASSERT_TRUE(test::eventually([&] { return h().os_notifications().size() == 2; }));
  const auto totals = store->settings_snapshot();
  EXPECT_EQ(totals.lifetime_dictations, 2u);
  // Each dictation counts four words, so 496 + 4 + 4 = 504.
  EXPECT_EQ(totals.lifetime_words, 504u);
  EXPECT_EQ(settings->value.lifetime_dictations, 2u);
  // The first dictation reaches 500 and crosses the milestone. The second goes from 500 to 504 and
  // crosses nothing, so one event is expected.
  EXPECT_EQ(payloads_of("milestone-crossed").size(), 1u);
  EXPECT_EQ(h().os_notifications().size(), 2u);
  // The error pill stays: no "Inserted" after a failed paste.
  for (const auto& label : pill_labels()) EXPECT_NE(label, "Inserted");
}

TEST(DictationEffectiveMode, ProfilesMatchByTrimmedLowerCaseSubstringInStoredOrder) {
  auto s = settings::app_settings_default();
  s.llm_mode = "smart";
  s.llm_custom_prompt = "base prompt";
  s.context_aware = true;
  s.llm_enabled = true;
  // The blank name comes first as a trap: trimmed to nothing, it would be a substring of every
  // application name, so it has to be skipped. " slack " then matches "Slack.exe" once trimmed and
  // lower-cased, and it wins over "SLACK" because it is stored earlier.
  s.app_profiles = {settings::AppProfile{"   ", "casual", "never"},
                    settings::AppProfile{" slack ", "casual", "  "},
                    settings::AppProfile{"SLACK", "technical", "second"},
                    settings::AppProfile{"outlook", "professional", "Be formal."}};
  struct Case {
    std::optional<std::string> app;
    bool context_aware;
    bool llm_enabled;
    std::string category, mode, prompt;
  };
  // Slack's profile has a blank prompt, so it keeps its own mode, "casual", with the base prompt.
  // Outlook's profile has a written prompt, which turns the mode into "custom" whatever the
  // profile names. Notepad matches no profile and still gets its category. The last two rows show
  // that either switch turns off profiles and category together.
  const std::vector<Case> cases = {
      {"Slack.exe", true, true, "chat-app", "casual", "base prompt"},
      {"Microsoft Outlook", true, true, "email-client", "custom", "Be formal."},
      {"Notepad", true, true, "document-editor", "smart", "base prompt"},
      {std::nullopt, true, true, "other", "smart", "base prompt"},
      {"Slack.exe", false, true, "other", "smart", "base prompt"},
      {"Slack.exe", true, false, "other", "smart", "base prompt"},
  };
  for (const auto& c : cases) {
    s.context_aware = c.context_aware;
    s.llm_enabled = c.llm_enabled;
    const auto o = dictation_options_from_settings(s);
    const auto m = effective_mode(o.mode, o.text.formatting, c.app, nullptr);
    EXPECT_EQ(m.app_category, c.category) << c.app.value_or("-");
    EXPECT_EQ(m.mode, c.mode) << c.app.value_or("-");
    EXPECT_EQ(m.custom_prompt, c.prompt) << c.app.value_or("-");
  }
  // The paragraphs setting is on but counts for nothing while smart formatting as a whole is off.
  s.smart_formatting_enabled = false;
  s.smart_formatting_paragraphs = true;
  const auto o = dictation_options_from_settings(s);
  EXPECT_FALSE(effective_mode(o.mode, o.text.formatting, std::nullopt, nullptr).flags.paragraphs);
}

}  // namespace
}  // namespace quelby::dictation

namespace quelby::dictation {
namespace {

// Dictations reworked by a language model served by the fake provider.
class EnhancedDictationTest : public DictationSessionTest {
protected:
  // The base SetUp comes first: h() needs the running shell, and the model settings below replace
  // what the base class has set.
  void SetUp() override {
    DictationSessionTest::SetUp();
    auto http = core::HttpClient::create();
    ASSERT_TRUE(http);
    h().manage(std::make_shared<llm::LlmServices>(
        llm::LlmServices{llm::LlmClient{*http, llm::ProviderEndpoints::all_at(fake.base_url())}, nullptr, {}}));
    h().manage(telemetry);
    auto& s = settings->value;
    s.llm_enabled = true;
    s.llm_provider = "openai";
    s.llm_api_key = "sk-test";
    s.llm_model = "gpt-4o-mini";
    s.llm_base_url = fake.base_url();
    s.llm_mode = "smart";
    // Off, so that the application in front does not influence the prompt or the text, and the
    // results depend on the provider's reply alone.
    s.context_aware = false;
    transcript = "we ship on friday";
  }
  // Reads the telemetry file for the current day, which holds one JSON object per line. If nothing
  // was written, the file cannot be opened, the first getline fails and the list is empty.
  std::vector<std::string> telemetry_lines() {
    std::vector<std::string> out;
    std::ifstream in(telemetry_dir.path() / "telemetry" / (telemetry::telemetry_day_key(telemetry::WallClock::now()) + ".jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  test::FakeLlmServer fake;
  test::TempDir telemetry_dir;
  // The folder is given as a callback that asks telemetry_dir when it is called, which keeps these
  // files apart from the history in dir.
  std::shared_ptr<telemetry::DictationTelemetry> telemetry = std::make_shared<telemetry::DictationTelemetry>(
      telemetry::DictationTelemetry::Options{
          .config_dir = [this] { return std::optional<std::filesystem::path>(telemetry_dir.path()); }, .now = {}});
};

TEST_F(EnhancedDictationTest, StreamedRepliesAreTypedIntoTheEditorPieceByPiece) {
  settings->value.dictation_incremental_paste = true;
  fake.set_reply("We ship on Friday, as planned.", 3);
  const auto editor = open("notepad.exe", "Notepad");
  dictate();
  // The pieces must join without a gap, a repeat or an extra full stop, so the whole field is
  // compared.
  EXPECT_EQ(desktop->window_text(editor), "We ship on Friday, as planned.");
  EXPECT_EQ(payloads_of("transcription-done").back(), "\"We ship on Friday, as planned.\"");
  EXPECT_TRUE(payloads_of("llm-error").empty());
  // The streaming flag has to be down again after the session, or the program would still count as
  // typing a reply.
  EXPECT_FALSE(dictation->dictation_streaming_active.load());
  const auto lines = telemetry_lines();
  ASSERT_EQ(lines.size(), 1u);
  const auto record = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(record["provider"], "openai");
  // "We ship on Friday, as planned." has six words and the transcript "we ship on friday" has
  // four, so the two counts cannot be mixed up unnoticed.
  EXPECT_EQ(record["final_words"], 6);
  EXPECT_EQ(record["original_words"], 4);
}

TEST_F(EnhancedDictationTest, StreamedPiecesThatCannotBePastedAreKeptAndReported) {
  test::LogCapture logs;
  logs.clear();  // lines held from before this test
  settings->value.dictation_incremental_paste = true;
  fake.set_reply("We ship on Friday, as planned.", 3);
  ASSERT_TRUE(desktop->other_set_clipboard_text("the user's copy"));
  const auto window = open("notepad.exe", "Notepad");
  // No window in front: every piece fails.
  before_transcript = [&] { desktop->close_window(window); };
  dictate();
  const std::string answer = "We ship on Friday, as planned.";
  EXPECT_EQ(history().back().processed_text, answer);
  // Differs from a whole paste into a closed window, where the user's copy comes back: after
  // failed pieces the complete answer is left on the clipboard.
  EXPECT_EQ(desktop->clipboard_text(), std::optional<std::string>(answer));
  EXPECT_EQ(payloads_of("transcription-done").back(), "\"" + answer + "\"");
  const auto errors = payloads_of("transcription-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Auto-paste failed"), std::string::npos);
  EXPECT_NE(errors[0].find("on the clipboard"), std::string::npos);
  // The success line must be absent as well as the failure line present, because the stream itself
  // did end normally.
  EXPECT_EQ(logs.count("[Quelby] Text injected via streaming chunks"), 0u);
  EXPECT_EQ(logs.count("[Quelby] Streamed chunks could not be pasted"), 1u);
  // Nothing of it is in a field: it cannot be taken back by an undo.
  EXPECT_EQ(last_injection_copy(*dictation)->source, EditTargetSource::Selection);
  EXPECT_EQ(watch_tries(logs), 0u);
}

TEST_F(EnhancedDictationTest, BlockingRepliesArePastedWhole) {
  fake.set_reply("We ship on Friday.");
  const auto editor = open("notepad.exe", "Notepad");
  dictate();
  EXPECT_EQ(desktop->window_text(editor), "We ship on Friday.");
  // The path without streaming writes its telemetry line too, one per dictation.
  EXPECT_EQ(telemetry_lines().size(), 1u);
}

TEST_F(EnhancedDictationTest, AFailingModelLeavesTheDictatedTextAndSaysWhy) {
  // The server now accepts a different key from the one in the settings, so the request is
  // refused.
  fake.require_key("another-key");
  const auto editor = open("notepad.exe", "Notepad");
  dictate();
  // The capital letter and the full stop come from the local formatting. The lower-case "friday"
  // shows that no model reply got in.
  EXPECT_EQ(desktop->window_text(editor), "We ship on friday.");
  EXPECT_EQ(payloads_of("llm-error").size(), 1u);
}

TEST_F(EnhancedDictationTest, AKeyTheModelEchoesReachesNeitherTheLogNorTheFrontEnd) {
  // A key of no known shape, stored for the custom provider.
  const std::string key = "cstm-4Kd8Qw2Ez6Rt1Yu9Io5P";
  auto keyring = std::make_shared<host::MemoryKeyring>();
  // Stored under the provider name "custom", the same name the settings select below.
  ASSERT_TRUE(keyring->set("quelby-llm", "custom", key));
  h().manage(std::shared_ptr<host::Keyring>(keyring));
  settings->value.llm_provider = "custom";
  // Left empty so that the key has to come from the keyring. The Authorization check in the loop
  // proves that it was found and sent.
  settings->value.llm_api_key = "";
  settings->value.llm_base_url = fake.base_url() + "/v1";
  struct Seen {
    std::mutex mu;
    std::vector<std::string> events;
  };
  // Shared with the subscriber, which keeps its own reference, so an event that arrives after the
  // test's locals are gone still has a list to go to.
  auto seen = std::make_shared<Seen>();
  // Takes every emitted event without a filter on the name, since the key must not turn up in an
  // event nobody thought of either.
  h().subscribe_emitted([seen](const host::Event& e) {
    std::lock_guard lock(seen->mu);
    seen->events.push_back(e.name + " " + e.payload);
  });
  const struct {
    test::FakeLlmServer::KeyEcho how;
    bool streamed;
  } cases[] = {{test::FakeLlmServer::KeyEcho::ErrorBody, false},
               {test::FakeLlmServer::KeyEcho::ErrorField, false},
               {test::FakeLlmServer::KeyEcho::StreamErrorEvent, true}};
  for (const auto& c : cases) {
    fake.echo_key(c.how);
    settings->value.dictation_incremental_paste = c.streamed;
    // Events are not cleared between the rounds, so the new error is recognised by the count
    // growing by one.
    const auto errors_before = payloads_of("llm-error").size();
    test::LogCapture log;
    open("notepad.exe", "Notepad");
    dictate();
    EXPECT_EQ(fake.last_request().header("Authorization"), "Bearer " + key);
    EXPECT_EQ(log.text().find(key), std::string::npos) << log.text();
    {
      std::lock_guard lock(seen->mu);
      // Goes through the events of the earlier rounds again, which also catches one that arrived
      // late.
      for (const auto& event : seen->events) EXPECT_EQ(event.find(key), std::string::npos) << event;
    }
    // The two plain replies must each raise one error for the user. The streamed case is held to
    // the key staying out of log and events.
    if (!c.streamed) {
      const auto errors = payloads_of("llm-error");
      ASSERT_EQ(errors.size(), errors_before + 1);
      // The marker shows that the provider's message did get through with the key replaced, and
      // was not simply dropped.
      EXPECT_NE(errors.back().find("[redacted]"), std::string::npos) << errors.back();
    }
  }
}

TEST_F(EnhancedDictationTest, AReplyTheGuardsRejectLeavesTheDictatedText) {
  // An empty reply is a successful request with nothing usable in it, unlike the refused key in
  // the test further up.
  fake.set_reply("");
  const auto editor = open("notepad.exe", "Notepad");
  dictate();
  EXPECT_EQ(desktop->window_text(editor), "We ship on friday.");
  const auto lines = telemetry_lines();
  // A rejected reply is still measured: the line is written and marked, while the user gets the
  // locally formatted text.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["validator_rejected"], true);
}

}  // namespace
}  // namespace quelby::dictation
