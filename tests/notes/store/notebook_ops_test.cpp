/*
 * Covers notebooks and the calls that work on many notes at once: trashing and purging, moving,
 * to-do state, lead times and the filter by source. Deletion has two stages, and the tests follow
 * both: items first get a deletion time and a tombstone, and later leave the store when the trash
 * is emptied or purged. Times may be stored as decimal seconds or as ISO text, so ordering and age
 * are tested with both forms. As loading can repair a store, results are mostly read back through
 * a fresh load.
 */
#include "notes/store/notebook_ops.h"

#include <gtest/gtest.h>

#include "notes/store/note_ops.h"
#include "notes_fixture.h"

namespace quelby::notes {
namespace {

using testing::NotesFixture;

// On failure it reports the error and returns an empty id, so the test goes on without reading a
// missing result.
std::string new_note(const NotesFixture& fx, std::string_view notebook, std::string title = "T",
                     NoteSource source = NoteSource::Manual) {
  auto n = notes_create_note(fx.file(), notebook, title, "", source, {});
  EXPECT_TRUE(n) << n.error().message;
  return n ? n->id : std::string();
}

std::vector<std::string> ids_of(const std::vector<Note>& notes) {
  std::vector<std::string> out;
  for (const auto& n : notes) out.push_back(n.id);
  return out;
}

// Names are neither trimmed nor checked: two notebooks may share one, and a rename may leave it
// empty. Ids alone tell them apart, and a trashed notebook can still be renamed.
TEST(Notebooks, CreateRenameKeepNamesAsGiven) {
  NotesFixture fx;
  auto a = notes_create_notebook(fx.file(), "  Work ");
  auto b = notes_create_notebook(fx.file(), "  Work ");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(a->name, "  Work ");
  EXPECT_EQ(a->created_at, fx.now_text());
  ASSERT_TRUE(notes_delete_notebook(fx.file(), a->id));
  fx.advance(2);
  auto renamed = notes_rename_notebook(fx.file(), a->id, "");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->updated_at, fx.now_text());
  EXPECT_EQ(notes_rename_notebook(fx.file(), "nope", "x").error().message, "Notebook not found: nope");
}

TEST(Notebooks, DeleteTrashesEveryNoteWithOneTime) {
  NotesFixture fx;
  auto book = notes_create_notebook(fx.file(), "B");
  std::string n1 = new_note(fx, book->id), n2 = new_note(fx, book->id), n3 = new_note(fx, book->id);
  std::string other = new_note(fx, "default");
  // This note is already in the trash, with an earlier time, when its notebook is deleted.
  ASSERT_TRUE(notes_delete_note(fx.file(), n2));
  fx.advance(100);
  ASSERT_TRUE(notes_delete_notebook(fx.file(), book->id));
  NotesStore s = fx.file().load();
  // Holds in both directions: each note of the notebook has the new time, including n2, whose
  // earlier one is replaced, and the note outside it does not.
  for (const auto& n : s.notes) EXPECT_EQ(n.deleted_at == fx.now_text(), n.id != other) << n.id;
  std::vector<std::pair<std::string, std::string>> stones;
  // Starts at 1 to skip the tombstone from n2's own deletion, so n2 has two in all.
  for (std::size_t i = 1; i < s.tombstones.size(); ++i) stones.emplace_back(s.tombstones[i].kind, s.tombstones[i].id);
  EXPECT_EQ(stones, (std::vector<std::pair<std::string, std::string>>{
                        {"notebook", book->id}, {"note", n1}, {"note", n2}, {"note", n3}}));
  // The repair pass must not bring the notebook back: its notes are trashed too.
  EXPECT_FALSE(NotesFile(fx.path()).load().notebooks[0].live());
}

TEST(Trash, ListedNewestFirstWhateverTheTimeForm) {
  NotesFixture fx;
  std::string a = new_note(fx, "default"), b = new_note(fx, "default"), c = new_note(fx, "default"),
              d = new_note(fx, "default");
  NotesStore s = fx.file().load();
  s.notes[0].deleted_at = "1700000100";
  s.notes[1].deleted_at = "2023-11-14T22:20:00Z";  // 1700000400: from the cloud
  s.notes[2].deleted_at = "1700000100";
  // Compared as text this would come out as the newest, since "9" sorts after "1". As a number it
  // is the oldest.
  s.notes[3].deleted_at = "999999999";  // fewer digits, earlier
  ASSERT_TRUE(fx.file().save(s));
  // a and c have the same time and keep their stored order.
  EXPECT_EQ(ids_of(notes_list_trashed(fx.file())), (std::vector<std::string>{b, a, c, d}));
}

TEST(Trash, EmptyingKeepsTombstonesAndDropsRevisions) {
  NotesFixture fx;
  std::string keep = new_note(fx, "default"), gone = new_note(fx, "default");
  auto book = notes_create_notebook(fx.file(), "Old");
  // Each edit leaves a baseline and a new revision, so both notes have history when the trash is
  // emptied.
  ASSERT_TRUE(notes_update_note(fx.file(), gone, std::nullopt, std::string("x"), std::nullopt,
                                RevisionSource::user_edit()));
  ASSERT_TRUE(notes_update_note(fx.file(), keep, std::nullopt, std::string("y"), std::nullopt,
                                RevisionSource::user_edit()));
  ASSERT_TRUE(notes_delete_note(fx.file(), gone));
  ASSERT_TRUE(notes_delete_notebook(fx.file(), book->id));
  ASSERT_TRUE(notes_empty_trash(fx.file()));
  NotesStore s = fx.file().load();
  EXPECT_EQ(ids_of(s.notes), std::vector<std::string>{keep});
  ASSERT_EQ(s.notebooks.size(), 1u);
  for (const auto& r : s.revisions) EXPECT_EQ(r.note_id, keep);
  // The two revisions of the kept note: its baseline and its edit.
  EXPECT_EQ(s.revisions.size(), 2u);
  // Unsynced deletions still have to reach the cloud.
  EXPECT_EQ(s.tombstones.size(), 2u);
}

TEST(Trash, PurgeByAge) {
  NotesFixture fx;
  // The clock stands at the start of day 10, second 864000, so a limit of one day puts the cutoff
  // at 777600.
  fx.set_time(10 * 86400);
  std::string old_note = new_note(fx, "default"), fresh = new_note(fx, "default"), odd = new_note(fx, "default"),
              cloud = new_note(fx, "default"), live = new_note(fx, "default");
  NotesStore s = fx.file().load();
  s.notes[0].deleted_at = std::to_string(8 * 86400);          // two days ago
  // 777601, one second after the cutoff, so this note stays. The notebook below is at 777599, one
  // second before it, and goes.
  s.notes[1].deleted_at = std::to_string(9 * 86400 + 1);      // within a day
  s.notes[2].deleted_at = "yesterday";                        // unreadable counts as 1970
  s.notes[3].deleted_at = "1970-01-09T00:00:00.5Z";           // ISO, two days ago
  s.notebooks.push_back({"nb", "N", "1", "1", std::to_string(9 * 86400 - 1)});
  ASSERT_TRUE(fx.file().save(s));
  // Gives the trashed note a history, so that the purge has revisions to remove along with it.
  ASSERT_TRUE(notes_update_note(fx.file(), old_note, std::nullopt, std::string("x"), std::nullopt,
                                RevisionSource::user_edit()));

  auto removed = notes_purge_old_trash(fx.file(), 0);  // 0 counts as one day
  ASSERT_TRUE(removed);
  // Three notes and the notebook; revisions are not counted.
  EXPECT_EQ(*removed, 4u);
  s = fx.file().load();
  EXPECT_EQ(ids_of(s.notes), (std::vector<std::string>{fresh, live}));
  EXPECT_TRUE(s.revisions.empty());

  const std::string before = fx.disk();
  // Thirty days back from day 10 lies before 1970. The purge must then find nothing old enough and
  // leave the file untouched.
  EXPECT_EQ(notes_purge_old_trash(fx.file(), 30).value(), 0u);
  EXPECT_EQ(fx.disk(), before);
  (void)odd, (void)cloud;
}

TEST(NoteMoves, NotebookCheckedFirstAndOnlyLive) {
  NotesFixture fx;
  std::string n = new_note(fx, "default");
  auto book = notes_create_notebook(fx.file(), "B");
  auto trashed = notes_create_notebook(fx.file(), "T");
  ASSERT_TRUE(notes_delete_notebook(fx.file(), trashed->id));
  // Both ids are bad here, and the error names the notebook, which shows that it is checked before
  // the note.
  EXPECT_EQ(notes_move_note(fx.file(), "ghost", trashed->id).error().message, "Notebook not found: " + trashed->id);
  EXPECT_EQ(notes_move_note(fx.file(), "ghost", book->id).error().message, "Note not found: ghost");
  fx.advance(4);
  auto moved = notes_move_note(fx.file(), n, book->id);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->notebook_id, book->id);
  EXPECT_EQ(moved->updated_at, fx.now_text());
}

TEST(Todos, ToggleAndLeadTimes) {
  NotesFixture fx;
  fx.set_time(1'767'225'600);  // 2026-01-01T00:00:00Z
  std::string n = new_note(fx, "default");
  // The note was not a to-do before. Completing it makes it one, and the second toggle below
  // reopens it without undoing that.
  auto done = notes_toggle_todo_complete(fx.file(), n);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->is_todo);
  EXPECT_EQ(done->todo_completed, "2026-01-01T00:00:00Z");
  // Changed in the second it was made: stamped after that version.
  EXPECT_EQ(done->updated_at, "1767225601");
  auto open = notes_toggle_todo_complete(fx.file(), n);
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->todo_completed);
  EXPECT_TRUE(open->is_todo);

  NotesStore s = fx.file().load();
  s.notes[0].lead_times = std::vector<std::uint32_t>{10, 60};
  s.notes[0].lead_fired = {60};
  ASSERT_TRUE(fx.file().save(s));
  auto same = notes_set_lead_times(fx.file(), n, std::vector<std::uint32_t>{10, 60});
  // Setting the same list again keeps the record of what has fired, so the 60 lead is not
  // announced twice.
  EXPECT_EQ(same->lead_fired, std::vector<std::uint32_t>{60});
  // The same values in another order count as a new list and clear that record.
  auto reordered = notes_set_lead_times(fx.file(), n, std::vector<std::uint32_t>{60, 10});
  EXPECT_TRUE(reordered->lead_fired.empty());
  auto defaults = notes_set_lead_times(fx.file(), n, std::nullopt);
  EXPECT_FALSE(defaults->lead_times);
  // An empty list is kept as a value of its own, apart from the missing list above, which stands
  // for the defaults.
  auto empty = notes_set_lead_times(fx.file(), n, std::vector<std::uint32_t>{});
  ASSERT_TRUE(empty->lead_times);
  EXPECT_TRUE(empty->lead_times->empty());
}

TEST(SourceFilter, ExactNamesTrashIncluded) {
  NotesFixture fx;
  std::string a = new_note(fx, "default", "a", NoteSource::Meeting);
  fx.advance(1);
  std::string b = new_note(fx, "unfiled", "b", NoteSource::Meeting);
  new_note(fx, "default", "c", NoteSource::Manual);
  ASSERT_TRUE(notes_delete_note(fx.file(), a));
  // The trashed note is still listed, after the one made a second later.
  EXPECT_EQ(ids_of(notes_filter_by_source(fx.file(), "Meeting")), (std::vector<std::string>{b, a}));
  EXPECT_EQ(ids_of(notes_filter_by_source(fx.file(), "Meeting", "default")), std::vector<std::string>{a});
  // The source name is compared exactly, so a lower-case first letter finds nothing.
  EXPECT_TRUE(notes_filter_by_source(fx.file(), "meeting").empty());
}

}  // namespace
}  // namespace quelby::notes
