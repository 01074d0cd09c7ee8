// The note commands over the bridge: quick save, lists, move, trash,
// restore, purge, the trash, redo and the vector search status.
#include "notes/commands/note_commands.h"

#include <filesystem>
#include <fstream>

#include "notes/attachments/attachment_store.h"
#include "notes/commands/note_commands_fixture.h"
#include "notes/jobs/note_hook.h"
#include "notes/search/live_queries.h"
#include "notes/store/notes_json.h"

namespace quelby::notes {
namespace {

using testing::commands_notebook;
using testing::search_note;

// Each test starts from two live notes in different notebooks, n1 in nb1 and n2 in nb2, so a
// command on one can be seen to leave the other alone. SetUp opens no database: tests that check
// index rows call open_db() themselves, and the rest run against the store file alone.
class NoteCommands : public testing::NoteCommandsFixture {
protected:
  void SetUp() override {
    NotesStore store;
    store.notebooks = {commands_notebook("nb1", "Work"), commands_notebook("nb2", "Home")};
    store.notes = {search_note("n1", "Budget", "quarterly budget", {"money"}, "nb1", "1700000005"),
                   search_note("n2", "Garden", "plant tulips", {}, "nb2", "1700000004")};
    seed(store);
    start_commands();
  }
  // Counts matches instead of looking for one, so a tombstone written twice shows up as 2. Each
  // comparison adds 0 or 1, and the kind is checked because the id alone does not say what was
  // deleted.
  std::size_t tombstones_of(const std::string& id) {
    std::size_t n = 0;
    for (const auto& t : file().load().tombstones) n += t.kind == "note" && t.id == id;
    return n;
  }
};

// Walks one store through a refused save, a first save that makes the notebook and a second that
// must reuse it; the steps depend on each other and cannot be reordered.
TEST_F(NoteCommands, QuickSaveFilesIntoDictationsIndexesAndWakes) {
  open_db();
  // Spaces, a newline and a tab together count as empty. The refusal has to come before any side
  // effect, hence the notebook count and the wake check that follow.
  EXPECT_EQ(error("quick_save_to_notes", {{"text", "  \n\t "}}), "Nothing to save \u2014 text is empty.");
  EXPECT_EQ(file().load().notebooks.size(), 2u);  // no notebook made for a blank text
  EXPECT_FALSE(woken());

  // A small-letter "dictations" does not count.
  ASSERT_TRUE(ok("create_notebook", {{"name", "dictations"}}).is_object());
  const std::string long_line(70, 'x');
  // The raw body is taken here because the next two checks are about the order of keys in the
  // text, which a look-up by name in parsed JSON would not show.
  auto body = h().invoke("quick_save_to_notes", Json{{"text", long_line + "\nmore"}}.dump(), "main");
  ASSERT_TRUE(body) << body.error().message;
  // rfind with position 0 can match at the start alone, so this is a prefix test: note_id must be
  // the first key.
  EXPECT_EQ(body->rfind("{\"note_id\":", 0), 0u) << *body;
  EXPECT_LT(body->find("\"notebook_id\""), body->find("\"title\""));
  const auto saved = Json::parse(*body);
  // The title comes from the first line only: its 70 letters are cut to 64 and three dots are
  // added, while "more" after the line break stays out. The full text is still kept in
  // raw_transcription, checked below.
  EXPECT_EQ(saved["title"], "Dictation: " + std::string(64, 'x') + "...");
  auto note = notes_get_live_note(file(), saved["note_id"].get<std::string>());
  ASSERT_TRUE(note);
  EXPECT_EQ(note->notebook_id, saved["notebook_id"]);
  EXPECT_EQ(note->tags, (std::vector<std::string>{"dictation", "quick-save"}));
  EXPECT_EQ(note->raw_transcription, long_line + "\nmore");
  EXPECT_EQ(note->source, NoteSource::Dictation);
  EXPECT_EQ(rows("fts_notes", note->id), 1);
  EXPECT_TRUE(woken());

  // The comparison is exact, so the small-letter notebook made above adds 0 and the one made by
  // the save adds 1.
  std::size_t dictations = 0;
  for (const auto& nb : file().load().notebooks) dictations += nb.name == "Dictations";
  EXPECT_EQ(dictations, 1u);
  // A second save must find the notebook by name and file into the same id, not make another.
  auto again = ok("quick_save_to_notes", {{"text", "second"}});
  EXPECT_EQ(again["notebook_id"], saved["notebook_id"]);
}

// No database is opened, so the lists and the plain search have to answer from the store file.
TEST_F(NoteCommands, ListsAndSearchesLeaveOutTheTrash) {
  ASSERT_TRUE(ok("delete_note", {{"noteId", "n2"}}).is_null());
  // Both sides are parsed JSON, so the command is held to the same notes and fields as the library
  // list, whatever the spacing of the text.
  EXPECT_EQ(ok("get_notes_list"), Json::parse(notes_to_json(notes_list_live_notes(file()))));
  EXPECT_EQ(ok("get_notes_list").size(), 1u);
  EXPECT_TRUE(ok("search_notes", {{"query", "tulips"}}).empty());
  // An empty query filters nothing: with n2 in the trash, the one live note is the answer. The
  // next line shows that case is ignored.
  EXPECT_EQ(ok("search_notes", {{"query", ""}}).size(), 1u);
  EXPECT_EQ(ok("search_notes", {{"query", "BUDGET"}})[0]["id"], "n1");
  // The word does occur, but in n1, which is in nb1; the notebook filter must rule it out.
  EXPECT_TRUE(ok("search_notes", {{"query", "budget"}, {"notebookId", "nb2"}}).empty());
  EXPECT_EQ(ok("get_notebooks").size(), 2u);
  EXPECT_EQ(ok("is_notes_enabled"), true);
}

// Deleting must clear the vector row even when no embedder is loaded, since removing a row needs
// no new embedding. The second half follows the note's attachment through trash, restore and
// emptying.
TEST_F(NoteCommands, DeleteTakesTheNoteOutOfBothIndexesEvenWithoutTheModel) {
  open_db(true);
  // The edit is what gets the seeded note indexed. It has to run while the embedder is still
  // there, or there would be no vector row whose removal could be tested.
  ASSERT_TRUE(ok("update_note", {{"noteId", "n1"}, {"content", "indexed now"}}).is_object());
  ASSERT_EQ(rows("vec_notes", "n1"), 1);
  state->embedder.take();  // the model went away since the note was indexed
  auto folder = attachments_folder(config.path());
  {
    // The inner block ends the lock's lifetime before the commands and listings below work on the
    // same attachments folder.
    auto lock = attachments_lock(folder);
    AttachmentStore store;
    LocalAttachment a;
    a.client_id = "0b6f7a1e-6c0d-4d69-9d55-3f2b1d0c9a11";
    a.owner_type = "note";
    // Owner type and owner id together tie the file to n1; the listings below look it up by this
    // pair.
    a.owner_client_id = "n1";
    a.filename = "a.txt";
    a.status = "active";
    a.created_at = a.updated_at = "2026-01-01T00:00:00Z";
    store.attachments.push_back(a);
    ASSERT_TRUE(lock.attachments_store_save(store));
  }
  clear();
  ASSERT_TRUE(ok("delete_note", {{"noteId", "n1"}}).is_null());
  EXPECT_EQ(rows("fts_notes", "n1"), 0);
  EXPECT_EQ(rows("vec_notes", "n1"), 0);
  // Position 0 is n1, from the seed order. The note is still stored and merely marked as deleted,
  // which is what makes the restore below possible.
  EXPECT_TRUE(file().load().notes.at(0).deleted_at.has_value());
  EXPECT_EQ(calendar_log(), (std::vector<std::string>{"remove:n1"}));
  // A delete over the bridge announces nothing, unlike restore, move and purge, whose tests expect
  // events.
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(error("delete_note", {{"noteId", "nope"}}), "Note not found: nope");
  // In the trash the note keeps its files: a restore brings them back, and
  // only emptying the trash removes them.
  EXPECT_EQ(attachments_list_for_owner(folder, "note", "n1").size(), 1u);
  ASSERT_TRUE(ok("restore_note", {{"noteId", "n1"}}).is_object());
  EXPECT_EQ(attachments_list_for_owner(folder, "note", "n1").size(), 1u);
  // The restore made the note live again, so it has to go back to the trash before emptying can
  // reach it.
  ASSERT_TRUE(ok("delete_note", {{"noteId", "n1"}}).is_null());
  ASSERT_TRUE(ok("empty_notes_trash").is_null());
  EXPECT_TRUE(attachments_list_for_owner(folder, "note", "n1").empty());
}

TEST_F(NoteCommands, RestoreBringsTheNoteBackIntoSearch) {
  open_db();
  ASSERT_TRUE(ok("delete_note", {{"noteId", "n2"}}).is_null());
  // Drops what the delete left behind, so the event list at the end belongs to the restore alone.
  clear();
  auto restored = ok("restore_note", {{"noteId", "n2"}});
  EXPECT_TRUE(restored["deleted_at"].is_null());
  // The delete took the text out of the index, so finding it again shows that the restore indexed
  // the note anew.
  EXPECT_EQ(indexed("n2"), "plant tulips");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"note-list-updated", "note-graph-updated"}));
}

// Purges a live note directly, without a stop in the trash, and checks each place that held its
// text: store, revisions and both indexes.
TEST_F(NoteCommands, PurgeRemovesTheNoteWithEverythingThatHoldsItsText) {
  open_db(true);
  // Gives the purge something to remove: the edit leaves revisions and a vector row, and the two
  // assertions after it make sure of that.
  ASSERT_TRUE(ok("update_note", {{"noteId", "n1"}, {"content", "secret plan"}}).is_object());
  ASSERT_FALSE(file().load().revisions.empty());
  ASSERT_EQ(rows("vec_notes", "n1"), 1);
  clear();
  ASSERT_TRUE(ok("purge_note_forever", {{"noteId", "n1"}}).is_null());
  const auto store = file().load();
  EXPECT_EQ(store.notes.size(), 1u);
  for (const auto& r : store.revisions) EXPECT_NE(r.note_id, "n1");
  EXPECT_EQ(rows("fts_notes", "n1"), 0);
  EXPECT_EQ(rows("vec_notes", "n1"), 0);
  // The text is gone, but one record of the deletion by id must stay behind.
  EXPECT_EQ(tombstones_of("n1"), 1u);
  EXPECT_EQ(calendar_log(), (std::vector<std::string>{"remove:n1"}));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"note-list-updated"}));

  // The refused purge must not write the file at all. The modification time is compared because a
  // rewrite with the same content would not show in the data.
  const auto before = std::filesystem::last_write_time(file().path());
  EXPECT_EQ(error("purge_note_forever", {{"noteId", "n1"}}), "Note not found: n1");
  EXPECT_EQ(std::filesystem::last_write_time(file().path()), before);
  EXPECT_EQ(tombstones_of("n1"), 1u);
}

// Moving to the trash already records the tombstone, so the purge that follows has to find it and
// leave the count at 1.
TEST_F(NoteCommands, PurgingATrashedNoteAddsNoSecondTombstone) {
  ASSERT_TRUE(ok("delete_note", {{"noteId", "n2"}}).is_null());
  ASSERT_EQ(tombstones_of("n2"), 1u);
  ASSERT_TRUE(ok("purge_note_forever", {{"noteId", "n2"}}).is_null());
  EXPECT_EQ(tombstones_of("n2"), 1u);
}

// Two commands empty the trash and differ in one point: empty_notes_trash announces the change and
// empty_trash_notes does not.
TEST_F(NoteCommands, EmptyingTheTrashKeepsTheDeletionsForSyncAndWakesIt) {
  struct Case {
    const char* command;
    const char* note;
    bool announces;
  };
  // The cases share one store: the first round removes n2 and the second n1, so each needs its own
  // note, and the trash is empty after the loop.
  for (const Case& c : {Case{"empty_trash_notes", "n2", false}, Case{"empty_notes_trash", "n1", true}}) {
    // The delete's own wake is read off and its events are cleared before the command runs;
    // otherwise the checks below could pass or fail on what the delete did.
    ASSERT_TRUE(ok("delete_note", {{"noteId", c.note}}).is_null());
    (void)woken();
    clear();
    ASSERT_TRUE(ok(c.command).is_null()) << c.command;
    for (const auto& n : file().load().notes) EXPECT_NE(n.id, c.note) << c.command;
    EXPECT_EQ(tombstones_of(c.note), 1u) << c.command;
    EXPECT_TRUE(woken()) << c.command;
    EXPECT_EQ(event_names(), c.announces ? std::vector<std::string>{"note-list-updated"} : std::vector<std::string>{})
        << c.command;
  }
  // Emptying an empty trash is a success with a null answer, not an error.
  EXPECT_TRUE(ok("empty_notes_trash").is_null());  // nothing in the trash
}

TEST_F(NoteCommands, MoveReindexesWakesAndAnnounces) {
  open_db();
  (void)woken();
  auto moved = ok("move_note_to_notebook", {{"noteId", "n1"}, {"notebookId", "nb2"}});
  EXPECT_EQ(moved["notebook_id"], "nb2");
  EXPECT_EQ(rows("fts_notes", "n1"), 1);
  EXPECT_TRUE(woken());
  EXPECT_EQ(event_names(), (std::vector<std::string>{"note-list-updated", "note-graph-updated"}));
  clear();
  // A move to an unknown notebook is refused and announces nothing. Just the presence of an error
  // is checked, not its wording.
  EXPECT_FALSE(error("move_note_to_notebook", {{"noteId", "n1"}, {"notebookId", "nb-none"}}).empty());
  EXPECT_TRUE(events().empty());
  {
    // The wake handle is shared state, so it is reset under its mutex. With no handle there is
    // nothing to wake, and the move must still succeed.
    std::lock_guard lock(state->notes_sync_wake.mutex);  // the sync worker never started
    state->notes_sync_wake.value.reset();
  }
  EXPECT_EQ(ok("move_note_to_notebook", {{"noteId", "n1"}, {"notebookId", "nb1"}})["notebook_id"], "nb1");
}

TEST_F(NoteCommands, RedoStepsForwardAfterAnUndoAndStopsAtTheNewest) {
  open_db();
  EXPECT_EQ(error("redo_note_cmd", {{"noteId", "n1"}}), "Nothing to redo");  // never had a revision
  ASSERT_TRUE(ok("update_note", {{"noteId", "n1"}, {"content", "v2"}, {"tags", {"a", "b"}}}).is_object());
  // The first edit of a note also stores its old text as a revision, which is why one undo is
  // enough to reach the seeded content.
  auto undone = ok("undo_note_cmd", {{"noteId", "n1"}});
  EXPECT_EQ(undone["content"], "quarterly budget");
  EXPECT_EQ(indexed("n1"), "quarterly budget");
  (void)woken();
  auto redone = ok("redo_note_cmd", {{"noteId", "n1"}});
  EXPECT_EQ(redone["content"], "v2");
  // Redo brings back the whole revision, tags included, not just the content.
  EXPECT_EQ(redone["tags"], Json::array({"a", "b"}));
  EXPECT_EQ(indexed("n1"), "v2");
  EXPECT_TRUE(woken());
  // After one undo there was one step forward; with v2 current again, no child revision is left.
  EXPECT_EQ(error("redo_note_cmd", {{"noteId", "n1"}}), "Nothing to redo");
  EXPECT_EQ(error("redo_note_cmd", {{"noteId", "zz"}}), "Note not found: zz");
}

// When a revision has two children, redo follows the one stored first, whatever came later.
TEST_F(NoteCommands, RedoTakesTheFirstStoredChild) {
  auto store = file().load();
  // All revisions get the same timestamp, so time cannot decide between the children and the
  // storage order has to.
  auto rev = [](std::string id, std::optional<std::string> parent, std::string content) {
    NoteRevision r;
    r.revision_id = std::move(id);
    r.note_id = "n1";
    r.parent_revision_id = std::move(parent);
    r.content = std::move(content);
    r.timestamp = "1700000000";
    return r;
  };
  // r1 and r2 both have r0 as parent. With r0 current, redo could go to either, and r1 is expected
  // because it stands earlier in the list.
  store.revisions = {rev("r0", std::nullopt, "root"), rev("r1", "r0", "first child"), rev("r2", "r0", "second")};
  store.notes[0].current_revision = "r0";
  // Replaces the store that SetUp wrote, after the commands were started; the redo has to work
  // from this new content.
  seed(store);
  auto redone = ok("redo_note_cmd", {{"noteId", "n1"}});
  EXPECT_EQ(redone["content"], "first child");
  EXPECT_EQ(redone["current_revision"], "r1");
}

TEST_F(NoteCommands, VectorStatusNeedsBothModelFilesAsRegularFiles) {
  const auto dir = config.path() / "quelby" / "embedding-models" / "all-MiniLM-L6-v2";
  auto status = ok("get_vector_search_status");
  EXPECT_EQ(status, Json::parse(R"({"sqlite_vec_ready":false,"embedding_model_downloaded":false,
                                    "embedding_model_loaded":false,"hybrid_search_enabled":false})"));
  // A directory takes the model's name, so a check for mere existence would be fooled; the answer
  // must stay false although vocab.txt is a real file.
  std::filesystem::create_directories(dir / "model.onnx");
  std::ofstream(dir / "vocab.txt") << "x";
  EXPECT_EQ(ok("get_vector_search_status")["embedding_model_downloaded"], false);
  // The directory has to go first, as a file cannot be created under a name that a directory
  // holds.
  std::filesystem::remove(dir / "model.onnx");
  std::ofstream(dir / "model.onnx") << "x";
  EXPECT_EQ(ok("get_vector_search_status")["embedding_model_downloaded"], true);
  open_db();
  status = ok("get_vector_search_status");
  EXPECT_EQ(status["sqlite_vec_ready"], true);
  // An open database and downloaded files are not enough: hybrid search stays off until an
  // embedder is loaded, which the next step does.
  EXPECT_EQ(status["hybrid_search_enabled"], false);
  state->embedder.put(testing::search_embedder());
  EXPECT_EQ(ok("get_vector_search_status")["hybrid_search_enabled"], true);
}

// Starts with one notebook and no notes, registers the note hook commands and opens the database
// for every test.
class CreateNoteCommand : public testing::NoteCommandsFixture {
protected:
  void SetUp() override {
    NotesStore store;
    store.notebooks = {commands_notebook("nb1", "Work")};
    seed(store);
    start_commands(register_note_hook_commands);
    open_db();
  }
  // A complete, valid set of arguments apart from the source given. Tests change or remove one
  // field of it, so a refusal can be traced to that field.
  Json args(std::string source) {
    return {{"notebookId", "nb1"}, {"title", "T"}, {"content", "tulip bulbs"}, {"source", std::move(source)},
            {"tags", Json::array()}, {"rawTranscription", nullptr}};
  }
};

TEST_F(CreateNoteCommand, RefusalsCreateNothingAndWakeNothing) {
  const auto before = file().load();
  // Near misses of accepted names: "agent" and "manual" work in the next test, but all capitals or
  // a leading space are refused, and the message repeats the source as given.
  for (const char* source : {"AGENT", "Notes", "", " manual"}) {
    EXPECT_EQ(error("create_note", args(source)), std::string("Unknown note source: ") + source);
  }
  auto unknown = args("manual");
  unknown["notebookId"] = "nb-missing";
  EXPECT_EQ(error("create_note", unknown), "Notebook not found: nb-missing");
  auto untagged = args("manual");
  // Tags must be present even when there are none: leaving the key out is an error, while the
  // empty list in args() is fine.
  untagged.erase("tags");
  EXPECT_FALSE(error("create_note", untagged).empty());
  // The whole store is compared, so a half-made note or a changed notebook would show as well.
  EXPECT_EQ(file().load(), before);
  EXPECT_FALSE(woken());
}

TEST_F(CreateNoteCommand, ACreatedNoteIsIndexedAndWakesTheSync) {
  for (const char* source : {"Dictation", "agent", "Meeting", "manual"}) {
    auto note = ok("create_note", args(source));
    const std::string id = note["id"];
    // The null transcription passed in may come back as null or be left out; both count as none.
    EXPECT_FALSE(note.contains("raw_transcription") && !note["raw_transcription"].is_null()) << source;
    EXPECT_EQ(indexed(id).find("tulip bulbs") != std::string::npos, true) << source;
    EXPECT_TRUE(woken()) << source;
  }
}

}  // namespace
}  // namespace quelby::notes
