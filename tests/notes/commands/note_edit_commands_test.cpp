// The note editing commands over the bridge: edit, to-do flag, undo,
// revision restore, existence, notebooks.
#include <filesystem>

#include "notes/commands/note_commands_fixture.h"
#include "notes/search/live_queries.h"

namespace quelby::notes {
namespace {

using testing::commands_notebook;
using testing::search_note;

// Two live notes in one notebook, n1 with tags and n2 without. SetUp opens no database, so tests
// that look at the index open it first.
class NoteEditCommands : public testing::NoteCommandsFixture {
protected:
  void SetUp() override {
    NotesStore store;
    store.notebooks = {commands_notebook("nb1", "Work")};
    store.notes = {search_note("n1", "Plan", "first draft", {"work", "q3"}, "nb1"),
                   search_note("n2", "Other", "other text", {}, "nb1")};
    seed(store);
    start_commands();
  }
  // Revision ids are made by the commands, so tests find them by note and content; the first
  // stored match wins. A miss marks the test as failed but does not stop it, and the empty id
  // returned then goes into the next call.
  std::string revision_of(const std::string& note, const std::string& content) {
    for (const auto& r : file().load().revisions)
      if (r.note_id == note && r.content == content) return r.revision_id;
    ADD_FAILURE() << "no revision of " << note << " with " << content;
    return "";
  }
};

TEST_F(NoteEditCommands, UpdateKeepsWhatIsNotGivenAndEmptyTagsClear) {
  open_db();
  (void)woken();
  // Null tags mean "not given", the same as leaving the key out, so the old tags stay. The empty
  // list a few lines below is a real value and clears them.
  auto edited = ok("update_note", {{"noteId", "n1"}, {"content", "second draft"}, {"tags", nullptr}});
  EXPECT_EQ(edited["title"], "Plan");
  EXPECT_EQ(edited["tags"], Json::array({"work", "q3"}));
  EXPECT_EQ(indexed("n1"), "second draft");
  EXPECT_TRUE(woken());
  EXPECT_EQ(ok("update_note", {{"noteId", "n1"}, {"tags", Json::array()}})["tags"], Json::array());

  // An edit that changes nothing records no revision, yet the follow-ups run.
  const auto revisions = file().load().revisions.size();
  EXPECT_EQ(ok("update_note", {{"noteId", "n1"}})["content"], "second draft");
  EXPECT_EQ(file().load().revisions.size(), revisions);
  EXPECT_TRUE(woken());
}

TEST_F(NoteEditCommands, BadArgumentsAndUnknownNotesChangeNothing) {
  const auto before = file().load();
  // Wrong types are refused, not converted: numbers as tags, a number as title, and further down
  // the string "true" for a flag.
  EXPECT_FALSE(error("update_note", {{"noteId", "n1"}, {"tags", {1, 2}}}).empty());
  EXPECT_FALSE(error("update_note", {{"noteId", "n1"}, {"title", 5}}).empty());
  EXPECT_EQ(error("update_note", {{"noteId", "zz"}, {"title", "x"}}), "Note not found: zz");
  EXPECT_FALSE(error("set_note_todo", {{"noteId", "n1"}, {"isTodo", "true"}}).empty());
  EXPECT_FALSE(error("note_exists").empty());
  // One comparison covers all five refused calls, so none of them may have written part of its
  // change.
  EXPECT_EQ(file().load(), before);
  EXPECT_FALSE(woken());
  EXPECT_TRUE(calendar_log().empty());
}

TEST_F(NoteEditCommands, LargeContentIsStoredWhole) {
  // 10 * 1024 * 1024 is 10,485,760 bytes, enough to show a size limit or a cut on the way through
  // the bridge or the store. Comparing sizes keeps a failure message down to two numbers.
  const std::string big(10 * 1024 * 1024, 'a');
  auto edited = ok("update_note", {{"noteId", "n2"}, {"content", big}});
  EXPECT_EQ(edited["content"].get<std::string>().size(), big.size());
  EXPECT_EQ(notes_get_live_note(file(), "n2")->content.size(), big.size());
}

TEST_F(NoteEditCommands, SetTodoIndexesAndRefreshesTheCalendarEntry) {
  open_db();
  auto note = ok("set_note_todo", {{"noteId", "n1"}, {"isTodo", true}});
  EXPECT_EQ(note["is_todo"], true);
  EXPECT_EQ(rows("fts_notes", "n1"), 1);
  // Setting the flag refreshes the calendar entry once, even though the seeded note was given no
  // due date here.
  EXPECT_EQ(calendar_log(), (std::vector<std::string>{"refresh:n1"}));
}

TEST_F(NoteEditCommands, UndoAndRevisionRestoreReindexAndWake) {
  open_db();
  ASSERT_TRUE(ok("update_note", {{"noteId", "n1"}, {"content", "second draft"}}).is_object());
  (void)woken();
  EXPECT_EQ(ok("undo_note_cmd", {{"noteId", "n1"}})["content"], "first draft");
  EXPECT_EQ(indexed("n1"), "first draft");
  EXPECT_TRUE(woken());
  // The single undo went back to the oldest revision, which has no parent, so a second one has
  // nowhere to go.
  EXPECT_EQ(error("undo_note_cmd", {{"noteId", "n1"}}), "Nothing to undo");

  // The undone revision is still stored, which is what allows it to be found and restored by id.
  const std::string second = revision_of("n1", "second draft");
  auto restored = ok("restore_note_revision", {{"noteId", "n1"}, {"revisionId", second}});
  EXPECT_EQ(restored["content"], "second draft");
  // Restoring makes the old revision current again under its own id instead of adding a copy.
  EXPECT_EQ(restored["current_revision"], second);
  EXPECT_EQ(indexed("n1"), "second draft");
  EXPECT_TRUE(woken());
  // Restoring the revision that is already current is no error and gives the same tags.
  EXPECT_EQ(ok("restore_note_revision", {{"noteId", "n1"}, {"revisionId", second}})["tags"], restored["tags"]);
}

TEST_F(NoteEditCommands, RevisionRestoreChecksTheRevisionBelongsToTheNote) {
  ASSERT_TRUE(ok("update_note", {{"noteId", "n1"}, {"content", "second draft"}}).is_object());
  const std::string rev = revision_of("n1", "second draft");
  const auto before = file().load();
  // The revision exists but belongs to n1, so for n2 the answer is the same as for an unknown
  // revision.
  EXPECT_EQ(error("restore_note_revision", {{"noteId", "n2"}, {"revisionId", rev}}), "Revision not found");
  // Here note and revision are both unknown, and the error names the revision, not the note.
  EXPECT_EQ(error("restore_note_revision", {{"noteId", "zz"}, {"revisionId", "nope"}}), "Revision not found");
  EXPECT_EQ(file().load(), before);

  // Moves the note on to a third text, so that restoring the second one makes a visible change.
  ASSERT_TRUE(ok("update_note", {{"noteId", "n1"}, {"content", "third"}}).is_object());
  ASSERT_TRUE(ok("delete_note", {{"noteId", "n1"}}).is_null());
  // A note in the trash can still be set back to an old revision; this changes its content but
  // does not take it out of the trash.
  auto restored = ok("restore_note_revision", {{"noteId", "n1"}, {"revisionId", rev}});
  EXPECT_EQ(restored["content"], "second draft");
  EXPECT_TRUE(restored["deleted_at"].is_string());  // still in the trash
}

TEST_F(NoteEditCommands, ExistenceAndNotebooks) {
  EXPECT_EQ(ok("note_exists", {{"noteId", "n1"}}), true);
  EXPECT_EQ(ok("note_exists", {{"noteId", "zz"}}), false);
  ASSERT_TRUE(ok("delete_note", {{"noteId", "n2"}}).is_null());
  // A note in the trash counts as missing here, although it is still stored.
  EXPECT_EQ(ok("note_exists", {{"noteId", "n2"}}), false);

  auto made = ok("create_notebook", {{"name", "  Ideas "}});
  // The name is kept as given, with the spaces on both sides.
  EXPECT_EQ(made["name"], "  Ideas ");
  auto answer = invoke("delete_notebook", {{"notebookId", made["id"]}});
  // The whole envelope is compared, which pins a bare null as the success answer, with no other
  // key beside it.
  EXPECT_EQ(answer.dump(), R"({"ok":null})");
  EXPECT_EQ(ok("get_notebooks").size(), 1u);
  EXPECT_FALSE(error("delete_notebook", {{"notebookId", "nb-none"}}).empty());
}

}  // namespace
}  // namespace quelby::notes
