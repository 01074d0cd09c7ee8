// The scratch pad's commands over the bridge: its window, the hand-over to
// the notes page, and saves into the running meeting's note or notes of
// their own, on a real notes store and meetings folder.
#include "meeting/commands/scratchpad_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/dispatch.h"
#include "meeting/meeting_state.h"
#include "meeting/record/meeting_history.h"
#include "notes/jobs/scratchpad_window.h"
#include "notes/notes_state.h"
#include "notes/search/live_queries.h"
#include "notes/store/note_ops.h"
#include "settings/settings_state.h"
#include "support/bridge_client.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace quelby::meeting {
namespace {

// SetUp stores a meeting under this id, and OnlyTheMeetingIdFormIsLoaded asks for a neighbour that
// ends in Y instead of Z, so the two must stay different.
constexpr const char* kScratchMeeting = "01HZZZZZZZZZZZZZZZZZZZZZZZ";

// Commands run through a real dispatcher and bridge, on stores below a temporary config folder. A
// test puts the shared MeetingState into the situation it needs, invokes a command by name, then
// checks the JSON answer, the stored note and the events the shell recorded.
class ScratchpadCommands : public test::RecordingShell {
protected:
  void SetUp() override {
    ::setenv("QUELBY_CONFIG_DIR", config.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    // The record has to be on disk, since a save with a meeting id looks the meeting up in the
    // store and answers "not found" otherwise.
    Meeting m;
    m.id = kScratchMeeting;
    m.title = "Weekly sync";
    m.started_at = "2026-03-04T09:30:00Z";
    ASSERT_TRUE(meeting->store->save(m));
    commands::ArmRegistry arms;
    register_scratchpad_commands(arms);
    // The dispatcher takes the registry over by move, so the commands have to be registered before
    // this line.
    dispatcher = commands::Dispatcher::create(std::move(arms));
    start([&](host::ShellBuilder& b) {
      b.invoke_handler(dispatcher->handler());
      b.manage(meeting);
      b.manage(notes_state);
      b.manage(settings);
    });
    bridge = std::make_unique<test::BridgeClient>(h());
  }
  void TearDown() override {
    bridge.reset();
    ::unsetenv("QUELBY_CONFIG_DIR");
    ::unsetenv("XDG_CONFIG_HOME");
  }
  Json invoke(const std::string& command, const Json& args = Json::object()) { return bridge->invoke(command, args); }
  // The lookup's result is dereferenced without a check, so pass an id that a save has just
  // answered.
  notes::Note note(const std::string& id) { return *notes::notes_get_live_note(notes::notes_file(), id); }
  // An unknown id gives an empty string, which shows up as a failed name comparison instead of a
  // crash.
  std::string notebook_name(const std::string& id) {
    for (const auto& nb : notes::notes_file().load().notebooks)
      if (nb.id == id) return nb.name;
    return "";
  }
  // Marks a meeting as starting without any recording. The lifecycle and the id are set
  // separately, so std::nullopt gives a running meeting that has no id.
  void run_meeting(std::optional<std::string> id) {
    (void)meeting->lifecycle.begin_start();
    meeting->current_meeting_id.set(std::move(id));
  }
  // Event names in the order they were recorded, payloads dropped, so a test can compare the whole
  // sequence at once.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events()) out.push_back(name);
    return out;
  }

  // Must stay above meeting: members are initialised in declaration order, and the store's path is
  // built from config.path().
  test::TempDir config;
  // The folder is passed in explicitly because this initialiser runs before SetUp sets the
  // environment variables.
  std::shared_ptr<MeetingState> meeting =
      std::make_shared<MeetingState>(MeetingStore(config.path() / "quelby" / "meetings"));
  std::shared_ptr<notes::NotesState> notes_state = std::make_shared<notes::NotesState>();
  std::shared_ptr<settings::SettingsState> settings = std::make_shared<settings::SettingsState>();
  std::shared_ptr<commands::Dispatcher> dispatcher;
  std::unique_ptr<test::BridgeClient> bridge;
};

TEST_F(ScratchpadCommands, OutsideAMeetingEachSaveIsANoteInUnfiled) {
  EXPECT_EQ(invoke("scratchpad_save", {{"text", " \n "}})["error"], "Nothing to save \u2014 text is empty.");
  // The refusal comes before the store is touched: not even the "Unfiled" notebook has been
  // created.
  EXPECT_TRUE(notes::notes_file().load().notebooks.empty());
  auto first = invoke("scratchpad_save", {{"text", "\nBuy milk\n"}})["ok"];
  ASSERT_TRUE(first.is_object());
  // Three fields, all read below: a note outside a meeting carries no meeting_id or section_kind.
  EXPECT_EQ(first.size(), 3u);
  EXPECT_EQ(first["title"], "Dictation: Buy milk");
  EXPECT_EQ(notebook_name(first["notebook_id"]), "Unfiled");
  const auto stored = note(first["note_id"]);
  // The content keeps its outer line breaks, while the title made from the same text drops them.
  EXPECT_EQ(stored.content, "\nBuy milk\n");
  EXPECT_EQ(stored.tags, std::vector<std::string>{"scratchpad"});
  auto second = invoke("scratchpad_save", {{"text", "Call Bob"}})["ok"];
  EXPECT_EQ(second["notebook_id"], first["notebook_id"]);
  EXPECT_NE(second["note_id"], first["note_id"]);
  // Two events for three calls, as the refused save announced nothing.
  EXPECT_EQ(names(), (std::vector<std::string>{"note-list-updated", "note-list-updated"}));
}

TEST_F(ScratchpadCommands, AMeetingWithoutAnIdGoesToMeetingNotes) {
  // With no id there is no record to append to, so the text becomes a note of its own, in another
  // notebook and with an extra tag.
  run_meeting(std::nullopt);
  auto saved = invoke("scratchpad_save", {{"text", "idea"}})["ok"];
  EXPECT_EQ(notebook_name(saved["notebook_id"]), "Meeting notes");
  EXPECT_EQ(note(saved["note_id"]).tags, (std::vector<std::string>{"meeting-notes", "scratchpad"}));
}

TEST_F(ScratchpadCommands, SavesDuringAMeetingAppendTimeStampedEntries) {
  run_meeting(kScratchMeeting);
  // A meetingId of blanks counts as none given, so the running meeting is used.
  auto first = invoke("scratchpad_save", {{"text", "\n  first point \n"}, {"meetingId", "   "}})["ok"];
  ASSERT_TRUE(first.is_object()) << first;
  EXPECT_EQ(first["meeting_id"], kScratchMeeting);
  EXPECT_EQ(first["section_kind"], "scratchpad");
  auto second = invoke("scratchpad_save", {{"text", "second point"}})["ok"];
  EXPECT_EQ(second["note_id"], first["note_id"]);
  const auto section = notes::notes_extract_section(note(first["note_id"]).content, "scratchpad");
  ASSERT_TRUE(section);
  const std::string stamp = "\\*\\*[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}\\*\\*";
  // MatchesRegex has to match the whole section, so this also proves that the blanks around "first
  // point" are gone and that the rule stands between entries, not after the last.
  EXPECT_THAT(*section, ::testing::MatchesRegex(stamp + "\n\nfirst point\n\n---\n\n" + stamp + "\n\nsecond point"));
  EXPECT_EQ(meeting->store->load(kScratchMeeting)->canonical_note_id, first["note_id"]);
  EXPECT_EQ(names(), (std::vector<std::string>{"note-list-updated", "meeting-list-updated", "note-list-updated",
                                               "meeting-list-updated"}));
}

TEST_F(ScratchpadCommands, OnlyTheMeetingIdFormIsLoaded) {
  const auto before = notes::notes_file().load();
  for (const char* id : {"../x", "01HZZZZZZZZZZZZZZZZZZZZZZY"}) {
    EXPECT_EQ(invoke("scratchpad_save", {{"text", "x"}, {"meetingId", id}})["error"],
              "Meeting '" + std::string(id) + "' not found");
  }
  // Comparing the complete notes file shows that neither refused id left a notebook or a note
  // behind.
  EXPECT_EQ(notes::notes_file().load(), before);
  EXPECT_TRUE(events().empty());
}

TEST_F(ScratchpadCommands, WindowToggleCloseAndHandOver) {
  EXPECT_TRUE(invoke("scratchpad_toggle")["ok"].is_null());
  // The window may appear after the answer, so it is polled for; without the wait the second
  // toggle could run before there is a window to close.
  ASSERT_TRUE(test::eventually([&] { return h().window(notes::kScratchpadWindowLabel).has_value(); }));
  EXPECT_TRUE(invoke("scratchpad_toggle")["ok"].is_null());
  ASSERT_TRUE(test::eventually([&] { return !h().window(notes::kScratchpadWindowLabel).has_value(); }));
  // The toggle has already closed the window, so both calls show that closing an absent one still
  // succeeds.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(invoke("scratchpad_close").contains("ok"));
  EXPECT_TRUE(invoke("scratchpad_expand_to_notes")["ok"].is_null());
  EXPECT_TRUE(invoke("scratchpad_expand_to_notes", {{"noteId", "n1"}})["ok"].is_null());
  auto all = events();
  // Exactly two events: toggling and closing the window recorded none.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first, "open-notes-request");
  EXPECT_EQ(all[0].second, Json::parse(R"({"note_id":null})"));
  EXPECT_EQ(all[1].second, Json::parse(R"({"note_id":"n1"})"));
}

}  // namespace
}  // namespace quelby::meeting
