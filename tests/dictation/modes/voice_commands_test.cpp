// The voice-command dispatcher on a running shell: every action's result
// text and kind, the settings it changes and saves, the gates, and the
// launches the program-starter stand-in records.
#include "dictation/modes/voice_commands.h"

#include <nlohmann/json.hpp>

#include <atomic>

#include <future>
#include <thread>

#include "dictation/agent_commands.h"
#include "dictation/modes/command_desktop.h"
#include "dictation/modes/voice_meeting_commands.h"
#include "dictation/modes/voice_note_commands.h"
#include "meeting/meeting_state.h"
#include "meeting/record/meeting_history.h"
#include "support/whisper_test_models.h"
#include "notes/search/live_queries.h"
#include "notes/store/notes_store.h"
#include "dictation/modes/instruction_edit.h"
#include "host/media.h"

namespace quelby::dictation {
namespace {

using Kind = CommandOutcomeKind;
namespace media = host::media;

// The terminator at the very end closes the last sentence and does not count as a place to cut:
// "One. Two." is cut after "One.", not after "Two.".
TEST(RemoveLastSentence, ARunOfTerminatorsFollowedBySpaceOrTheEndIsOneBoundary) {
  struct Case {
    std::string text, expected;
  };
  // Tabs and line breaks count as the space after a terminator. Abbreviations get no special
  // treatment, so "See e.g. the notes." is cut after "e.g.". Empty text gives empty text.
  const std::vector<Case> cases = {
      {"One. Two. Three", "One. Two."},
      {"One. Two.", "One."},
      {"Hello world", ""},
      {"  Just one.  ", ""},
      {"", ""},
      {"Really?! I doubt it.", "Really?!"},
      {"Wait... What now?", "Wait..."},
      {"It costs 3.50 today. Or less", "It costs 3.50 today."},
      {"It costs 3.50 today", ""},
      {"See e.g. the notes.", "See e.g."},
      {"First.\nSecond!\tThird?", "First.\nSecond!"},
  };
  for (const auto& c : cases) EXPECT_EQ(remove_last_sentence(c.text), c.expected) << c.text;
}

TEST(ResolveDictationLanguage, CodesAndEnglishNamesInAnyCase) {
  struct Case {
    std::string value;
    std::optional<std::string> code;
  };
  // The value is trimmed and compared without case, either as a code or as an English name. Two
  // letters are not enough by themselves: "zz" is rejected because it is not a known code, and
  // "français" because it is not the English name.
  const std::vector<Case> cases = {
      {"fr", "fr"},       {"FR", "fr"},          {"French", "fr"},   {" french ", "fr"}, {"français", std::nullopt},
      {"zz", std::nullopt}, {"", std::nullopt},  {"Catalan", "ca"},  {"no", "no"},       {"Norwegian", "no"},
      {"e1", std::nullopt}, {"ukrainian", "uk"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_dictation_language(c.value), c.code) << c.value;
}

// Shared helpers for the command tests: run() sends one action through the dispatcher and returns
// its outcome, while with_settings() and live() write and read the live settings under their
// mutex.
class VoiceCommandsTest : public test_command::CommandDesktop {
protected:
  CommandOutcome run(std::string action, std::string value = "", std::string description = "") {
    return execute_voice_command(h(), llm::VoiceCommand{std::move(action), std::move(value), std::move(description)});
  }
  // This changes the live value alone: nothing is saved or announced, so a test can set up a gate
  // without adding events. fn runs with the mutex held and should keep to the value it is given,
  // since live() takes the same mutex.
  template <class Fn>
  void with_settings(Fn fn) {
    std::lock_guard lock(settings->mutex);
    fn(settings->value);
  }
  // Returns a copy, so checks can run on it after the lock is released.
  settings::AppSettings live() {
    std::lock_guard lock(settings->mutex);
    return settings->value;
  }
};

// Each row is checked against both the live and the saved settings, and the change event must come
// once when something was set and not at all when the value was rejected or already in force.
TEST_F(VoiceCommandsTest, SettingsCommandsChangeTheLiveSettingsSaveAndAnnounce) {
  struct Case {
    std::string action, value, description;
    CommandOutcome expected;
    // Tested on the live settings and again on the saved ones, so a row fails if the two drift
    // apart.
    std::function<bool(const settings::AppSettings&)> holds;
    bool announced;
  };
  // The rows run in order on the same settings, and several rely on the row before: the unknown
  // mode must leave "email" in place, and "zz" must leave "de". The toggles set a state rather
  // than flip it, and the exact text "true" is what turns them on, so "True", "0" and "yes" all
  // turn them off. An unknown mode is reported as Done, an unknown language as Failed.
  const std::vector<Case> cases = {
      {"set_mode", "email", "Email style", {Kind::Done, "Email style"},
       [](const auto& s) { return s.llm_mode == "email" && s.llm_enabled; }, true},
      {"set_mode", "Professional", "", {Kind::Done, "Unknown mode: Professional"},
       [](const auto& s) { return s.llm_mode == "email"; }, false},
      {"toggle_llm", "True", "", {Kind::Done, ""}, [](const auto& s) { return !s.llm_enabled; }, true},
      {"toggle_llm", "true", "On", {Kind::Done, "On"}, [](const auto& s) { return s.llm_enabled; }, true},
      {"toggle_llm", "0", "", {Kind::Done, ""}, [](const auto& s) { return !s.llm_enabled; }, true},
      {"toggle_context_aware", "true", "", {Kind::Done, ""}, [](const auto& s) { return s.context_aware; }, true},
      {"toggle_context_aware", "yes", "", {Kind::Done, ""}, [](const auto& s) { return !s.context_aware; }, true},
      {"set_language", "English", "", {Kind::Done, "Already in en"},
       [](const auto& s) { return s.language == "en"; }, false},
      {"set_language", "FR", "", {Kind::Done, "Dictation language set to fr"},
       [](const auto& s) { return s.language == "fr"; }, true},
      {"set_language", " german ", "Deutsch", {Kind::Done, "Deutsch"},
       [](const auto& s) { return s.language == "de"; }, true},
      {"set_language", "zz", "", {Kind::Failed, "Command failed: \"zz\" isn't a recognized dictation language"},
       [](const auto& s) { return s.language == "de"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.value);
    // Events from the previous row are dropped first, so the count below belongs to this row.
    clear();
    EXPECT_EQ(run(c.action, c.value, c.description), c.expected);
    EXPECT_TRUE(c.holds(live()));
    EXPECT_TRUE(c.holds(saved_settings()));
    EXPECT_EQ(payloads_of("settings-changed").size(), c.announced ? 1u : 0u);
  }
}

TEST_F(VoiceCommandsTest, AFailedSaveKeepsTheChangeAndStillAnnouncesIt) {
  // Without write permission the settings cannot be saved. The permission is given back straight
  // after the command, before the remaining checks, so the directory can be cleaned up whatever
  // they find.
  std::filesystem::permissions(config.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  EXPECT_EQ(run("set_language", "Spanish", ""), (CommandOutcome{Kind::Done, "Dictation language set to es"}));
  std::filesystem::permissions(config.path(), std::filesystem::perms::owner_all);
  // The live language has moved to "es" even though the save failed, and the outcome above is
  // still Done.
  EXPECT_EQ(live().language, "es");
  EXPECT_EQ(payloads_of("settings-changed").size(), 1u);
}

TEST_F(VoiceCommandsTest, NavigationPastePathsAndTheAgentConversation) {
  std::atomic<int> scratchpads{0};
  // A conversation has to exist beforehand, or the check that clearing removes it would prove
  // nothing.
  dictation->agent_conversation_id.set("conv-1");
  struct Case {
    std::string action, value, description;
    bool scratchpad_on, scratchpad_built;
    CommandOutcome expected;
    std::vector<std::string> navigated;
  };
  // Section names are matched exactly, so "Notes" is unknown while "notes" opens. A description
  // replaces the default text for plain sections, but the scratchpad, terminal-mode and history
  // actions keep their own wording. The scratchpad row with the setting off is Refused, the one
  // with no hook is Failed.
  const std::vector<Case> cases = {
      {"navigate", "notes", "", true, true, {Kind::Done, "Opened notes"}, {"\"notes\""}},
      {"navigate", "dictionary", "Here you go", true, true, {Kind::Done, "Here you go"}, {"\"dictionary\""}},
      {"navigate", "Notes", "", true, true, {Kind::Failed, "Command failed: Unknown app section Notes"}, {}},
      {"navigate", "scratchpad", "ignored", false, true, {Kind::Refused, "The scratchpad is turned off in Settings"}, {}},
      {"navigate", "scratchpad", "ignored", true, true, {Kind::Done, "Opened the scratchpad"}, {}},
      {"navigate", "scratchpad", "", true, false,
       {Kind::Failed, "Command failed: the scratchpad is not available in this build"}, {}},
      {"terminal_mode_on", "x", "ignored", true, true, {Kind::Done, "Terminal mode on — pasting with Ctrl+Shift+V"}, {}},
      {"clear_agent_history", "", "", true, true, {Kind::Done, "Agent conversation history cleared"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.value);
    clear();
    with_settings([&](auto& s) { s.scratchpad_enabled = c.scratchpad_on; });
    // An empty hook is how the command learns that this build has no scratchpad, so it is reset
    // for each row and filled again where the row wants one.
    services->scratchpad_spawn_mic_thread = nullptr;
    if (c.scratchpad_built) services->scratchpad_spawn_mic_thread = [&](const host::AppHandle&) { ++scratchpads; };
    EXPECT_EQ(run(c.action, c.value, c.description), c.expected);
    // Payloads are compared as JSON text, hence the inner quotes. Opening the scratchpad sends no
    // navigation event, as it goes through the hook.
    EXPECT_EQ(payloads_of("command-navigate"), c.navigated);
  }
  // Three rows ask for the scratchpad, but one is stopped by the setting and one has no hook,
  // which leaves a single call.
  EXPECT_EQ(scratchpads.load(), 1);
  EXPECT_TRUE(dictation->terminal_mode.load());
  EXPECT_FALSE(dictation->agent_conversation_id.get().has_value());
  // Clearing the history is the last row, so no later clear() has wiped its event. Keep it last if
  // rows are added.
  EXPECT_EQ(payloads_of("agent-history-updated"), (std::vector<std::string>{"null"}));
  EXPECT_EQ(run("terminal_mode_off"), (CommandOutcome{Kind::Done, "Terminal mode off — pasting with Ctrl+V"}));
  EXPECT_FALSE(dictation->terminal_mode.load());
}

// A switched-off feature is refused before the action does anything, and an action name the
// dispatcher does not know ends in the "Didn't understand" fallback.
TEST_F(VoiceCommandsTest, GatesFallbacksAndTheActionsNotInThisBuild) {
  struct Case {
    std::string action, value, description;
    bool advanced, notes;
    CommandOutcome expected;
  };
  // A refusal ignores the description, as the undo row shows with "Undone". The fallback does use
  // it and otherwise quotes the value. Action names are matched with their case, so "Set_Mode"
  // falls through too. Searching trims its text, while the message for a note that was not found
  // quotes the value untrimmed.
  const std::vector<Case> cases = {
      {"delete_last_sentence", "", "", false, true, {Kind::Refused, "Advanced edit commands are disabled in Settings"}},
      {"undo", "", "Undone", false, true, {Kind::Refused, "Advanced edit commands are disabled in Settings"}},
      {"create_note", "Groceries", "", true, false, {Kind::Refused, "Notes are disabled in Settings"}},
      {"search_notes", " pricing ", "", true, true, {Kind::Done, "Searching notes for: pricing"}},
      {"search_notes", "", "", true, true, {Kind::Done, "Opened notes search"}},
      {"open_note", " Groceries", "", true, true, {Kind::Failed, "Command failed: No note matches \" Groceries\""}},
      {"stop_meeting", "", "", true, true, {Kind::Refused, "No meeting is currently recording"}},
      {"unknown", "", "", true, true, {Kind::Failed, "Didn't understand: \"\""}},
      {"Set_Mode", "email", "", true, true, {Kind::Failed, "Didn't understand: \"email\""}},
      {"dance", "salsa", "I can't dance", true, true, {Kind::Failed, "I can't dance"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    with_settings([&](auto& s) {
      s.advanced_command_actions = c.advanced;
      s.notes_enabled = c.notes;
    });
    EXPECT_EQ(run(c.action, c.value, c.description), c.expected);
  }
  // The events of all rows add up here because the loop does not clear them: one trimmed query and
  // one empty one.
  EXPECT_EQ(payloads_of("command-note-search"), (std::vector<std::string>{"\"pricing\"", "\"\""}));
  // The misspelt "Set_Mode" row must not have changed the mode.
  EXPECT_EQ(live().llm_mode, "smart");
}

// The front end's side of a confirmation: answers each request with the
// answer set for it (-1: none), from another thread as its command would.
struct ConfirmingFrontEnd {
  ConfirmingFrontEnd(host::AppHandle& h, std::shared_ptr<DictationState> d) {
    // The listener holds its own references to the state and the answer, so it stays valid even
    // after this object is gone.
    h.subscribe_emitted([d = std::move(d), answer = answer](const host::Event& e) {
      // Read when the event arrives, so a test can store a new answer before each command.
      const int yes = answer->load();
      if (e.name != "command-confirm-required" || yes < 0) return;
      // The command blocks until it is answered, so the reply has to come from a different thread.
      // It is repeated until a pending request accepts it, because the event may be seen before
      // the request is ready to be decided.
      std::thread([d, yes] { (void)test::eventually([&] { return command_confirm_decision(*d, yes == 1); }); }).detach();
    });
  }
  std::shared_ptr<std::atomic<int>> answer = std::make_shared<std::atomic<int>>(-1);
};

// One note goes through its whole life here, and the steps build on each other: it is created,
// opened by part of its title, kept after two refusals, then renamed and finally deleted under the
// new name.
TEST_F(VoiceCommandsTest, NotesAreOpenedCreatedAndOnlyDeletedOrRenamedOnceTheUserAgrees) {
  with_settings([](auto& s) {
    s.notes_enabled = true;
    // A blank notebook setting counts as unset, so the new note must land in the notebook
    // "default".
    s.notes_default_notebook = "  ";
  });
  EXPECT_EQ(run("create_note", "  "), (CommandOutcome{Kind::Failed, "Command failed: a note title is required"}));
  EXPECT_EQ(run("create_note", " Groceries "), (CommandOutcome{Kind::Done, "Created note: Groceries"}));
  const auto created = notes::notes_list_live_notes(notes::notes_file());
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].notebook_id, "default");
  EXPECT_EQ(run("open_note", "grocer"), (CommandOutcome{Kind::Done, "Opening note: Groceries"}));
  // Creating a note opens it as well, so the create and the open that succeeded give two events.
  // The blank title gave none.
  EXPECT_EQ(payloads_of("command-note-open").size(), 2u);

  struct Case {
    std::string action, value;
    std::optional<bool> answer;
    CommandOutcome expected;
  };
  // The first four rows fail before the user is asked: a value that is not JSON, a missing "to",
  // an array instead of an object, and a title that matches nothing. The two refusals come next
  // and must leave "Groceries" in place, since the agreed rename looks for it, and the deletion
  // then looks for "Shopping".
  const std::vector<Case> cases = {
      {"rename_note", "Groceries to Shopping", true, {Kind::Failed, "Command failed: rename_note value must be JSON {from, to}"}},
      {"rename_note", R"({"from":"Groceries"})", true, {Kind::Failed, "Command failed: rename_note needs both from and to"}},
      {"rename_note", R"(["Groceries","Shopping"])", true, {Kind::Failed, "Command failed: rename_note needs both from and to"}},
      {"rename_note", R"({"from":"Nothing","to":"X"})", true, {Kind::Failed, "Command failed: No note matches \"Nothing\""}},
      {"rename_note", R"({"from":"Groceries","to":"Shopping \"list\""})", false,
       {Kind::Done, "Cancelled \u2014 \"Groceries\" unchanged"}},
      {"delete_note", "Groceries", false, {Kind::Done, "Cancelled \u2014 \"Groceries\" left intact"}},
      {"rename_note", R"({"from":"Groceries","to":"Shopping"})", true, {Kind::Done, "Renamed to: Shopping"}},
      {"delete_note", "Shopping", true, {Kind::Done, "Deleted note: Shopping"}},
  };
  ConfirmingFrontEnd front_end(h(), dictation);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Stored before the command runs, as the listener reads it while the command is waiting.
    front_end.answer->store(c.answer ? (*c.answer ? 1 : 0) : -1);
    const auto got = run(c.action, c.value);
    EXPECT_EQ(got, c.expected) << got.text;
  }
  EXPECT_TRUE(notes::notes_list_live_notes(notes::notes_file()).empty());
  const auto asked = payloads_of("command-confirm-required");
  // Four of the eight rows got as far as asking: two refused and two agreed.
  ASSERT_EQ(asked.size(), 4u);
  const auto first_ask = nlohmann::json::parse(asked[0]);
  EXPECT_EQ(first_ask["description"], "Rename note \"Groceries\" \u2192 \"Shopping \"list\"\"?");
  EXPECT_EQ(first_ask["detail"], (nlohmann::json{{"id", created[0].id}, {"from", "Groceries"}, {"to", "Shopping \"list\""}}));
  // The raw text is checked because parsing loses the order of the fields: nlohmann::json keeps
  // object keys sorted. rfind with position 0 is a test for the beginning of the string.
  EXPECT_EQ(asked[0].rfind(R"({"action":"rename_note","description":)", 0), 0u);
  EXPECT_NE(asked[0].find(R"("timeout_ms":6000})"), std::string::npos);
  // The prompt is taken down once per request, whether the answer was yes or no.
  EXPECT_EQ(payloads_of("command-confirm-hide").size(), 4u);
  // The refused deletion must not be announced, so just the agreed one appears, with the id the
  // note had from the start.
  EXPECT_EQ(payloads_of("command-note-deleted"), (std::vector<std::string>{"\"" + created[0].id + "\""}));
}

TEST_F(VoiceCommandsTest, MeetingActionsPickTheirMeetingAndOnlyStartTheWork) {
  // Declared first so that it outlives the meeting state that is created after it.
  test::WhisperModelsHome home;  // the meetings folder
  auto session = std::make_shared<meeting::MeetingState>();
  h().manage(session);
  const meeting::MeetingStore& meetings = *session->store;
  EXPECT_EQ(run("summarize_meeting", ""),
            (CommandOutcome{Kind::Failed, "Command failed: No meeting with a ready transcript found"}));
  meeting::Meeting budget;
  budget.id = "m-budget";
  budget.title = "Budget Review";
  budget.started_at = "2026-01-02T10:00:00Z";
  // The copy keeps the same start time, so the transcript is what sets the two meetings apart when
  // the latest transcribed one is looked up.
  meeting::Meeting standup = budget;
  standup.id = "m-standup";
  standup.title = "Standup";
  standup.transcript_lines = {"Ada: done"};
  ASSERT_TRUE(meetings.save(budget));
  ASSERT_TRUE(meetings.save(standup));
  EXPECT_EQ(find_meeting_by_title(meetings, "  budget "), "m-budget");  // found by title, transcript or not
  EXPECT_EQ(find_meeting_by_title(meetings, "retro"), std::nullopt);
  EXPECT_EQ(find_latest_transcribed_meeting(meetings), "m-standup");
  // With no title the latest meeting that has a transcript is taken, here the standup.
  EXPECT_EQ(run("summarize_meeting", ""), (CommandOutcome{Kind::Done, "Summarizing meeting"}));
  // A title match is enough to start the work: the budget meeting has no transcript and the
  // command still answers Done. A title that matches nothing fails and does not fall back to the
  // latest meeting.
  EXPECT_EQ(run("generate_meeting_protocol", "budget", "On it"), (CommandOutcome{Kind::Done, "On it"}));
  EXPECT_EQ(run("generate_meeting_protocol", "retro"),
            (CommandOutcome{Kind::Failed, "Command failed: No meeting with a ready transcript found"}));
  // The two commands that started work opened the meeting section, and the failed ones opened
  // nothing.
  EXPECT_EQ(payloads_of("command-navigate"), (std::vector<std::string>{"\"meeting\"", "\"meeting\""}));

  // No meeting part wired here: the start answers, then reports its failure.
  EXPECT_EQ(run("start_meeting"), (CommandOutcome{Kind::Done, "Starting meeting recording"}));
  // The command has already returned Done, so its failure arrives later as an event and has to be
  // waited for.
  ASSERT_TRUE(test::eventually([&] { return !payloads_of("transcription-error").empty(); }));
  EXPECT_EQ(payloads_of("transcription-error").back(),
            "\"Meeting error: Meeting recording is not available in this build.\"");
}

// A request blocks its caller until it is decided, runs out of time or is replaced by a newer one.
// The last two both return false.
TEST_F(VoiceCommandsTest, AnUnansweredOrReplacedConfirmationCountsAsNo) {
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(request_command_confirmation(h(), *dictation, "delete_note", "Delete?", nullptr, std::chrono::milliseconds(200)));
  // The full 200 ms must have passed, which rules out a refusal given without waiting.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
  EXPECT_EQ(payloads_of("command-confirm-hide").size(), 1u);
  EXPECT_FALSE(command_confirm_decision(*dictation, true));  // nothing pending any more

  // Runs on its own thread because the call would otherwise hold up the test for its ten seconds.
  auto first = std::async(std::launch::async, [&] {
    return request_command_confirmation(h(), *dictation, "delete_note", "First?", nullptr, std::chrono::seconds(10));
  });
  // The timed-out request above already sent one event, so the second one means "First?" has been
  // asked. Starting the other request sooner could swap the two.
  ASSERT_TRUE(test::eventually([&] { return payloads_of("command-confirm-required").size() == 2; }));
  auto second = std::async(std::launch::async, [&] {
    return request_command_confirmation(h(), *dictation, "rename_note", "Second?", nullptr, std::chrono::seconds(10));
  });
  // Waiting for this result first makes sure the yes below cannot reach the old request.
  EXPECT_FALSE(first.get());  // dropped by the newer request
  // Retried because the second thread may not have its request pending yet.
  ASSERT_TRUE(test::eventually([&] { return command_confirm_decision(*dictation, true); }));
  EXPECT_TRUE(second.get());
  EXPECT_FALSE(command_confirm_decision(*dictation, true));  // a second decision finds nothing
}

TEST_F(VoiceCommandsTest, EditsWithNothingToEditSayWhatIsMissing) {
  // With the setting off these actions would be refused at the gate and never look for text.
  with_settings([](auto& s) { s.advanced_command_actions = true; });
  // The window is open but has neither a selection nor a recorded paste, the two places an edit
  // takes its text from.
  ASSERT_NE(open("notepad.exe", "Notepad"), 0u);
  for (const char* action : {"delete_last_sentence", "shorten", "formalize", "bulletize", "apply_instruction"}) {
    SCOPED_TRACE(action);
    EXPECT_EQ(run(action, "make it rhyme"),
              (CommandOutcome{Kind::Failed,
                              "Command failed: No editable text available - select text or dictate something first"}));
  }
  // The check for editable text comes before the model is called, so no request goes out.
  EXPECT_TRUE(fake.requests().empty());
}

// A selection is edited in place if there is one, and otherwise the recorded last paste is used.
// Each edit must change just its own stretch of the window's text.
TEST_F(VoiceCommandsTest, VoiceEditsReplaceTheSelectionOrTheLastPasteAndUndoTakesItBack) {
  with_settings([](auto& s) { s.advanced_command_actions = true; });
  const auto editor = open("notepad.exe", "Notepad");
  ASSERT_NE(editor, 0u);
  // A highlighted passage: its last sentence goes, the rest of the field stays.
  desktop->set_window_text(editor, "Keep this. One. Two. Three");
  // "Keep this. " is 11 characters and "One. Two. Three" is 15, so 11 to 26 selects everything
  // after the first sentence. Cutting "Three" leaves "One. Two." in its place.
  desktop->set_selection(editor, 11, 26);
  EXPECT_EQ(run("delete_last_sentence"), (CommandOutcome{Kind::Done, "Deleted last sentence"}));
  EXPECT_EQ(desktop->window_text(editor), "Keep this. One. Two.");

  // The last paste, reworked by the model in place.
  desktop->set_window_text(editor, "");
  const std::string pasted = "we ship on friday";
  ASSERT_TRUE(input->text_injector->clipboard_paste_inject(pasted, std::nullopt, false, true));
  // The text was injected directly, so the record of it that voice edits and undo work from is set
  // by hand and has to match what was pasted.
  dictation->last_injection.set(EditTarget{FocusTarget{std::nullopt, std::nullopt, "Notepad"}, pasted,
                                           EditTargetSource::Injected});
  fake.set_reply("We ship Friday.");
  EXPECT_EQ(run("shorten", "", "Made it shorter"), (CommandOutcome{Kind::Done, "Made it shorter"}));
  EXPECT_EQ(desktop->window_text(editor), "We ship Friday.");
  EXPECT_NE(fake.last_request().body.find("Make this text shorter while preserving the core meaning."),
            std::string::npos);
  // Reworking the last paste leaves this history empty, so the undo below acts on the last
  // injected text. It removes "We ship Friday." and does not bring back the wording before the
  // edit, which leaves the window empty.
  EXPECT_TRUE(dictation->instruction_undo_history.get().empty());
  EXPECT_EQ(run("undo"), (CommandOutcome{Kind::Done, "Undid last injected text"}));
  EXPECT_EQ(desktop->window_text(editor), "");
}

// The recorded paste belongs to Notepad, but a second window is in front when the edit comes.
// Neither window may change, or the edit would land in text the user did not mean.
TEST_F(VoiceCommandsTest, AnEditWhoseWindowLostTheFocusTouchesNothing) {
  with_settings([](auto& s) { s.advanced_command_actions = true; });
  const auto editor = open("notepad.exe", "Notepad");
  const std::string pasted = "we ship on friday";
  ASSERT_TRUE(input->text_injector->clipboard_paste_inject(pasted, std::nullopt, false, true));
  dictation->last_injection.set(EditTarget{FocusTarget{std::nullopt, std::nullopt, "Notepad"}, pasted,
                                           EditTargetSource::Injected});
  // Opened after the paste was recorded, so the focus has moved on by the time the commands run.
  const auto other = open("wordpad.exe", "WordPad");
  desktop->set_window_text(other, "Dear team,");
  fake.set_reply("We ship Friday.");
  for (const char* action : {"formalize", "undo", "delete_last_sentence"}) {
    SCOPED_TRACE(action);
    const auto got = run(action);
    EXPECT_EQ(got.kind, Kind::Failed) << got.text;
    // Just the prefix is checked, because the three actions may each give a different reason.
    EXPECT_TRUE(got.text.starts_with("Command failed: ")) << got.text;
    EXPECT_EQ(desktop->window_text(editor), pasted);
    EXPECT_EQ(desktop->window_text(other), "Dear team,");
  }
}

// Apps: only what the allow-list holds, or any installed application when
// the user allowed that.
class VoiceLaunchTest : public VoiceCommandsTest {
protected:
  // The text state is replaced before the base SetUp runs, so whatever that sets up finds this one
  // with its faked application listing.
  void SetUp() override {
    text::AppDiscoveryOptions apps;
    // Stands in for the PowerShell call that lists applications: one per line, with name and id
    // separated by a tab. Each call is counted so that tests can see when a listing took place.
    apps.run = [this](const std::vector<std::string>&, std::chrono::milliseconds) {
      ++listings;
      return core::Result<host::PowerShellRun>(
          host::PowerShellRun{0, "Paint\tMicrosoft.Paint_8wekyb3d8bbwe!App\r\nCalculator\tMicrosoft.WindowsCalculator!App\r\n", ""});
    };
    text = std::make_shared<text::TextState>(std::move(apps));
    VoiceCommandsTest::SetUp();
  }
  // Flattens the targets of all recorded starts, oldest first. The record keeps growing, so
  // callers compare it with a count taken earlier.
  std::vector<std::string> opened() {
    std::vector<std::string> out;
    for (const auto& r : text->programs.runs()) out.insert(out.end(), r.opened.begin(), r.opened.end());
    return out;
  }
  std::atomic<int> listings{0};
};

TEST_F(VoiceLaunchTest, AppsStartOnlyFromTheAllowListOrWhenAnyInstalledAppIsAllowed) {
  const std::vector<settings::VoiceLaunchEntry> allow = {{"Calculator", "shell:AppsFolder\\Microsoft.WindowsCalculator!App"}};
  struct Case {
    std::vector<settings::VoiceLaunchEntry> allowlist;
    bool any_installed;
    std::string value, description;
    CommandOutcome expected;
    std::vector<std::string> opened;
    bool listed;
  };
  // A value can hold alternatives separated by "|", tried in turn and compared without case:
  // "Rechner|calculator" starts Calculator through the second. When none fits, the message names
  // the first. An app outside the allow-list is Refused, while one that is not installed is
  // Failed. For an installed app the start target is "shell:AppsFolder\" followed by its listed
  // id.
  const std::vector<Case> cases = {
      {{}, false, "calculator", "", {Kind::Refused, "Voice app launch is off — add an app in Settings → Voice Commands"}, {}, false},
      {allow, false, "Rechner|calculator", "", {Kind::Done, "Launching Calculator"},
       {"shell:AppsFolder\\Microsoft.WindowsCalculator!App"}, false},
      {allow, false, "Rechner|Taschenrechner", "",
       {Kind::Refused, "Command failed: \"Rechner\" is not in the voice launch allowlist"}, {}, false},
      {allow, false, "paint", "", {Kind::Refused, "Command failed: \"paint\" is not in the voice launch allowlist"}, {}, false},
      {{}, true, "paint", "Opening Paint", {Kind::Done, "Opening Paint"}, {"shell:AppsFolder\\Microsoft.Paint_8wekyb3d8bbwe!App"}, true},
      {{}, true, "photoshop", "", {Kind::Failed, "Command failed: no installed app matching \"photoshop\""}, {}, true},
      {{}, true, " | ", "", {Kind::Failed, "Command failed: no installed app matching \"\""}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    with_settings([&](auto& s) {
      s.voice_launch_allowlist = c.allowlist;
      s.voice_launch_any_installed = c.any_installed;
    });
    // The recorded starts and listings carry over from earlier rows, so both are noted here and
    // only what this row adds is compared.
    const auto runs_before = text->programs.runs().size();
    const int listed_before = listings.load();
    EXPECT_EQ(run("launch_app", c.value, c.description), c.expected);
    std::vector<std::string> now;
    const auto runs = text->programs.runs();
    for (auto i = runs_before; i < runs.size(); ++i) now.insert(now.end(), runs[i].opened.begin(), runs[i].opened.end());
    EXPECT_EQ(now, c.opened);
    // The installed applications are listed once and then kept.
    if (!c.listed) {
      EXPECT_EQ(listings.load(), listed_before);
    }
  }
  // Three rows needed the list, yet it was fetched once. The allow-list rows did without it.
  EXPECT_EQ(listings.load(), 1);
}

TEST_F(VoiceLaunchTest, PagesAndSearchesOpenOnlyWebAddressesWithTheSpokenTextAsOneParameter) {
  struct Case {
    std::string action, value, description;
    CommandOutcome expected;
    std::vector<std::string> opened;
  };
  const std::vector<Case> cases = {
      {"open_browser", "", "", {Kind::Done, "Opened browser"}, {"https://www.google.com/"}},
      {"open_url", " 'example.org/docs' ", "", {Kind::Done, "Opened https://example.org/docs"}, {"https://example.org/docs"}},
      {"open_url", "file:///etc/passwd", "", {Kind::Failed, ""}, {}},
      {"open_url", "", "", {Kind::Failed, "Command failed: URL is empty"}, {}},
      {"web_search", "  ", "", {Kind::Failed, "Command failed: Search query is empty"}, {}},
      {"web_search", "cats & dogs #1", "", {Kind::Done, "Searching web for cats & dogs #1"},
       {"https://www.google.com/search?q=cats+%26+dogs+%231"}},
      {"youtube_search", "lofi & jazz", "Looking", {Kind::Done, "Looking"},
       {"https://www.youtube.com/results?search_query=lofi+%26+jazz"}},
      {"play_apple_music", "abba", "", {Kind::Done, "Opening Apple Music for abba"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.value);
    const auto before = opened().size();
    const auto got = run(c.action, c.value, c.description);
    EXPECT_EQ(got.kind, c.expected.kind) << got.text;
    // An empty expected text means the wording is left open, as in the "file:" row. The kind and
    // the prefix are still checked.
    if (!c.expected.text.empty()) {
      EXPECT_EQ(got.text, c.expected.text);
    }
    if (c.expected.kind == Kind::Failed) {
      EXPECT_TRUE(got.text.starts_with("Command failed: ")) << got.text;
    }
    auto now = opened();
    // Drops what earlier rows opened, so a failed row must show an empty list.
    now.erase(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(before));
    // The exact address is left open for this action: one page must open and it must contain the
    // search text.
    if (c.action == "play_apple_music") {
      ASSERT_EQ(now.size(), 1u);
      EXPECT_NE(now[0].find("abba"), std::string::npos) << now[0];
    } else {
      EXPECT_EQ(now, c.opened);
    }
  }
  // Each page went through one start command, never split into more.
  for (const auto& r : text->programs.runs()) EXPECT_EQ(r.commands, (std::vector<std::string>{"start"}));
}

TEST_F(VoiceLaunchTest, PauseStopsWhatPlaysAndResumeRestartsExactlyThat) {
  auto& system = dictation->media_pause->media();
  // One session plays and the other is already paused. The pause command may take note of the
  // first alone, since resuming the second would start something the user had stopped.
  const auto player = system.add_session({"Spotify.exe", media::PlaybackStatus::Playing});
  const auto idle = system.add_session({"vlc.exe", media::PlaybackStatus::Paused});
  EXPECT_EQ(run("media_pause", "", "ignored"), (CommandOutcome{Kind::Done, "Paused playback"}));
  EXPECT_EQ(system.status(player), media::PlaybackStatus::Paused);
  EXPECT_EQ(run("media_resume", "", "ignored"), (CommandOutcome{Kind::Done, "Resumed playback"}));
  // Playback restarts after the command has answered, so the status is polled.
  ASSERT_TRUE(test::eventually([&] { return system.status(player) == media::PlaybackStatus::Playing; }));
  EXPECT_EQ(system.play_requests(idle), 0u);
  // Resuming uses up the list of paused sessions, so a later resume does not start them from it
  // again.
  EXPECT_TRUE(dictation->voice_paused_media.get().empty());
}

// Having nothing to pause or resume counts as Done with its own text, not as a failure.
TEST_F(VoiceLaunchTest, PauseAndResumeWithNothingToDoSaySo) {
  auto& system = dictation->media_pause->media();
  EXPECT_EQ(run("media_pause"), (CommandOutcome{Kind::Done, "Nothing is playing"}));
  EXPECT_EQ(run("media_resume"), (CommandOutcome{Kind::Done, "Nothing to resume"}));
  // A second resume finds the list empty and resumes any paused session.
  const auto paused = system.add_session({"Music.exe", media::PlaybackStatus::Paused});
  // No voice command paused this session, so it is not on the list. With the list empty, resume
  // falls back to a session that is paused.
  EXPECT_EQ(run("media_resume"), (CommandOutcome{Kind::Done, "Resumed playback"}));
  EXPECT_EQ(system.status(paused), media::PlaybackStatus::Playing);
}

}  // namespace
}  // namespace quelby::dictation
