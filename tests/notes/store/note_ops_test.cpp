/*
 * Exercises the life of a single note: creation, edits with their revision history, trash and
 * restore, reminder and due setters, and reading a section out of its text. Tests change the note
 * through the public calls, then load the store again to see what was saved. Where a state is hard
 * to reach that way, such as a fired flag, they load the store, change it by hand and save it
 * before the next call. Calls that must change nothing are checked by comparing the whole file's
 * text before and after.
 */
#include "notes/store/note_ops.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "notes/store/note_links.h"
#include "notes/store/notes_json.h"
#include "notes_fixture.h"

namespace quelby::notes {
namespace {

using testing::NotesFixture;

// Keeps the stored order, oldest first, which the tests rely on when they take the first entry as
// the baseline.
std::vector<NoteRevision> revisions_of(const NotesStore& s, const std::string& id) {
  std::vector<NoteRevision> out;
  for (const auto& r : s.revisions)
    if (r.note_id == id) out.push_back(r);
  return out;
}

// Every note made here starts with the tag "a" in the default notebook, so tag tests know the
// value they are changing.
Note make_note(const NotesFixture& fx, std::string title = "Title", std::string content = "Body") {
  auto n = notes_create_note(fx.file(), "default", title, content, NoteSource::Manual, {"a"});
  EXPECT_TRUE(n) << n.error().message;
  return *n;
}

// An empty optional leaves that part of the note as it is, which lets a test change the content or
// the tags alone.
core::Result<Note> edit(const NotesFixture& fx, const std::string& id, std::optional<std::string> content,
                        std::optional<std::vector<std::string>> tags = std::nullopt) {
  return notes_update_note(fx.file(), id, std::nullopt, std::move(content), std::move(tags),
                           RevisionSource::user_edit());
}

TEST(NoteCreate, MakesDefaultNotebooksOnDemandOnly) {
  NotesFixture fx;
  auto note = notes_create_note(fx.file(), "default", "T", "C", NoteSource::Dictation, {"x"}, "raw");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->id.size(), 36u);
  EXPECT_EQ(note->created_at, fx.now_text());
  EXPECT_EQ(note->raw_transcription, "raw");
  ASSERT_TRUE(notes_create_note(fx.file(), "unfiled", "T", "", NoteSource::Manual, {}));
  NotesStore s = fx.file().load();
  ASSERT_EQ(s.notebooks.size(), 2u);
  EXPECT_EQ(s.notebooks[0].name, "Notes");
  EXPECT_EQ(s.notebooks[1].name, "Unfiled");
  // Creating a note records no revision. The baseline is added by the first edit.
  EXPECT_TRUE(s.revisions.empty());

  const std::string before = fx.disk();
  // Notebook ids are matched exactly: "default" is made on demand, but "Default" is an unknown
  // notebook. The refusal must leave the file as it was.
  auto missing = notes_create_note(fx.file(), "Default", "T", "", NoteSource::Manual, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Notebook not found: Default");
  EXPECT_EQ(fx.disk(), before);
}

TEST(NoteCreate, IntoATrashedNotebookLeavesItTrashed) {
  NotesFixture fx;
  NotesStore s;
  s.notebooks.push_back({"old", "Old", "1", "1", "2"});
  ASSERT_TRUE(fx.file().save(s));
  ASSERT_TRUE(notes_create_note(fx.file(), "old", "T", "", NoteSource::Manual, {}));
  // Parses the file's text directly, because a load would repair the notebook and hide what was
  // saved.
  EXPECT_EQ(notes_store_from_json(fx.disk())->notebooks.at(0).deleted_at, "2");
  // The next load gives the live note its notebook back.
  EXPECT_TRUE(fx.file().load().notebooks.at(0).live());
}

TEST(NoteUpdate, UnchangedEditSavesNothing) {
  NotesFixture fx;
  Note n = make_note(fx);
  const std::string before = fx.disk();
  // With the clock moved on, a needless new stamp would show up in the comparison of the file.
  fx.advance(10);
  auto same = notes_update_note(fx.file(), n.id, std::nullopt, std::string("Body"), std::nullopt,
                                RevisionSource::user_edit());
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, n);
  EXPECT_EQ(fx.disk(), before);
}

TEST(NoteUpdate, FirstEditRecordsBaselineThenOnePerEdit) {
  NotesFixture fx;
  Note n = make_note(fx);
  const std::string created = n.updated_at;
  fx.advance(5);
  auto e1 = edit(fx, n.id, "Body 2");
  ASSERT_TRUE(e1);
  auto revs = revisions_of(fx.file().load(), n.id);
  ASSERT_EQ(revs.size(), 2u);
  EXPECT_EQ(revs[0].content, "Body");
  // The baseline carries the note's time before the edit, so the history shows when that text was
  // current.
  EXPECT_EQ(revs[0].timestamp, created);
  EXPECT_FALSE(revs[0].parent_revision_id);
  EXPECT_EQ(revs[0].source, RevisionSource::user_edit());
  EXPECT_EQ(revs[1].parent_revision_id, revs[0].revision_id);
  EXPECT_EQ(e1->current_revision, revs[1].revision_id);
  EXPECT_EQ(e1->updated_at, fx.now_text());

  // Same tags in another order are a change.
  auto e2 = edit(fx, n.id, std::nullopt, std::vector<std::string>{"b", "a"});
  auto e3 = edit(fx, n.id, std::nullopt, std::vector<std::string>{"a", "b"});
  ASSERT_TRUE(e2 && e3);
  // The first edit left two revisions, and each of the two tag changes adds one, even though the
  // second only swaps the order.
  EXPECT_EQ(revisions_of(fx.file().load(), n.id).size(), 4u);
}

TEST(NoteUpdate, EditBelowTheNewestDropsTheRedoBranch) {
  NotesFixture fx;
  Note n = make_note(fx);
  // The history is now Body, v1, v2, v3. Two undos step back to v1 without dropping anything, so
  // v2 and v3 are still there for the next edit to remove.
  for (const char* c : {"v1", "v2", "v3"}) ASSERT_TRUE(edit(fx, n.id, c));
  ASSERT_TRUE(notes_undo_last_change(fx.file(), n.id));  // at v2
  ASSERT_TRUE(notes_undo_last_change(fx.file(), n.id));  // at v1
  auto e = notes_update_note(fx.file(), n.id, std::nullopt, std::string("w"), std::nullopt,
                             RevisionSource::ai_action("Rewrite"));
  ASSERT_TRUE(e);
  std::vector<std::string> contents;
  for (const auto& r : revisions_of(fx.file().load(), n.id)) contents.push_back(r.content);
  EXPECT_EQ(contents, (std::vector<std::string>{"Body", "v1", "w"}));
  auto revs = revisions_of(fx.file().load(), n.id);
  // The new revision hangs from v1, where the undos had stopped, so a later undo leads back to v1.
  EXPECT_EQ(revs[2].parent_revision_id, revs[1].revision_id);
  EXPECT_EQ(revs[2].source, RevisionSource::ai_action("Rewrite"));
}

TEST(NoteUpdate, PrunesToTheNewestHundred) {
  NotesFixture fx;
  Note n = make_note(fx);
  // 99 edits give 100 revisions (baseline included), all in one second.
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(edit(fx, n.id, "v" + std::to_string(i)));
  auto before = revisions_of(fx.file().load(), n.id);
  ASSERT_EQ(before.size(), 100u);
  // This edit makes 101 revisions, one over the limit, so the baseline is dropped.
  ASSERT_TRUE(edit(fx, n.id, "last"));
  auto after = revisions_of(fx.file().load(), n.id);
  ASSERT_EQ(after.size(), 100u);
  // The baseline is the oldest; the first revision (its child) becomes a root.
  EXPECT_EQ(after[0].revision_id, before[1].revision_id);
  // Its parent is no longer stored, so the link must be cleared and undo ends here.
  EXPECT_FALSE(after[0].parent_revision_id);
  EXPECT_EQ(after.back().content, "last");
}

TEST(NoteDeleteRestore, TombstonesAndNotebookComeBack) {
  NotesFixture fx;
  Note n = make_note(fx);
  ASSERT_TRUE(notes_delete_note(fx.file(), n.id));
  fx.advance(7);
  ASSERT_TRUE(notes_delete_note(fx.file(), n.id));  // again: a later time, a second tombstone
  NotesStore s = fx.file().load();
  EXPECT_EQ(s.notes[0].deleted_at, fx.now_text());
  EXPECT_EQ(s.tombstones.size(), 2u);
  // Trashing sets the deletion time but leaves the time of the last change alone.
  EXPECT_EQ(s.notes[0].updated_at, n.updated_at);

  // Trashes the notebook as well, by hand. Its one note is in the trash too, so a load has no
  // reason to bring it back before the restore does.
  s.notebooks[0].deleted_at = "3";
  s.tombstones.push_back({"default", "notebook", "3"});
  ASSERT_TRUE(fx.file().save(s));
  fx.advance(1);
  auto back = notes_restore_note(fx.file(), n.id);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->deleted_at);
  EXPECT_EQ(back->updated_at, fx.now_text());
  s = fx.file().load();
  // Restoring removes both tombstones of the note and the one of its notebook. One left behind
  // would still record a deletion of something that is live.
  EXPECT_TRUE(s.tombstones.empty());
  EXPECT_TRUE(s.notebooks[0].live());
  EXPECT_EQ(s.notebooks[0].updated_at, fx.now_text());

  // The note is live now, so a second restore finds nothing in the trash.
  auto again = notes_restore_note(fx.file(), n.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Note not found in trash: " + n.id);
}

TEST(NoteDeleteRestore, TrashChangesLinks) {
  NotesFixture fx;
  Note target = make_note(fx, "Target", "");
  Note source = make_note(fx, "Source", "[[target]]");
  EXPECT_EQ(source.outgoing_links, std::vector<std::string>{target.id});
  ASSERT_TRUE(notes_delete_note(fx.file(), target.id));
  // The unresolved entry is the link as written, "target", not the title "Target" of the trashed
  // note.
  EXPECT_EQ(fx.file().load().notes[1].unresolved_links, std::vector<std::string>{"target"});
  ASSERT_TRUE(notes_restore_note(fx.file(), target.id));
  EXPECT_EQ(fx.file().load().notes[1].outgoing_links, std::vector<std::string>{target.id});
}

// No note links to itself here, so no later load relinks the store: the
// update itself must resolve the links the new title answers.
TEST(NoteUpdate, ARenameResolvesTheLinksToTheNewTitleAtOnce) {
  NotesFixture fx;
  Note source = make_note(fx, "Source", "see [[Target]]");
  Note renamed = make_note(fx, "Draft", "plain text");
  EXPECT_EQ(source.unresolved_links, std::vector<std::string>{"Target"});
  ASSERT_TRUE(notes_update_note(fx.file(), renamed.id, std::string("Target"), std::nullopt, std::nullopt,
                                RevisionSource::user_edit()));
  const auto store = fx.file().load();
  EXPECT_EQ(store.notes[0].outgoing_links, std::vector<std::string>{renamed.id});
  EXPECT_TRUE(store.notes[0].unresolved_links.empty());
  const auto backlinks = notes_backlinks(fx.file(), renamed.id);
  ASSERT_EQ(backlinks.size(), 1u);
  EXPECT_EQ(backlinks[0].id, source.id);
}

TEST(NoteSetters, ReminderAndDueRules) {
  NotesFixture fx;
  Note n = make_note(fx);
  auto r = notes_set_reminder(fx.file(), n.id, " 2026-03-01T09:30:00Z ");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->reminder_at, "2026-03-01T09:30:00Z");

  // The fired marks are put in by hand, so that the setters below have something to keep or clear.
  NotesStore s = fx.file().load();
  s.notes[0].reminder_fired = true;
  s.notes[0].todo_due = "2026-03-02T10:00:00Z";
  s.notes[0].todo_due_fired = true;
  s.notes[0].lead_fired = {15};
  ASSERT_TRUE(fx.file().save(s));

  // Blank text clears the reminder, and the fired mark goes with it so that a later reminder
  // starts fresh.
  auto cleared = notes_set_reminder(fx.file(), n.id, "   ");
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->reminder_at);
  EXPECT_FALSE(cleared->reminder_fired);

  fx.advance(3);
  auto same_due = notes_set_todo_due(fx.file(), n.id, "2026-03-02T10:00:00Z");
  ASSERT_TRUE(same_due);
  // The due time is the same text as before, so the marks stay and nothing becomes due a second
  // time. The call still stamps the note and makes it a to-do.
  EXPECT_TRUE(same_due->todo_due_fired);
  EXPECT_EQ(same_due->lead_fired, std::vector<std::uint32_t>{15});
  EXPECT_TRUE(same_due->is_todo);
  EXPECT_EQ(same_due->updated_at, fx.now_text());

  auto moved = notes_set_todo_due(fx.file(), n.id, "2026-03-03T10:00:00+00:00");
  ASSERT_TRUE(moved);
  // A different due time has not fired yet, so the mark and the lead times already announced are
  // both reset.
  EXPECT_FALSE(moved->todo_due_fired);
  EXPECT_TRUE(moved->lead_fired.empty());

  auto no_due = notes_set_todo_due(fx.file(), n.id, std::nullopt);
  ASSERT_TRUE(no_due);
  EXPECT_FALSE(no_due->todo_due);
  // Taking the due time away does not turn the to-do back into a plain note.
  EXPECT_TRUE(no_due->is_todo);
}

TEST(NoteSetters, RefuseTimesTheSchedulerCannotRead) {
  NotesFixture fx;
  Note n = make_note(fx);
  const std::string before = fx.disk();
  // The setters are stricter than the due reader, which accepts an offset of two hours and a space
  // in place of the T. Here a time needs the T and a UTC zone, written as Z or, as in the test
  // above, +00:00.
  for (const char* bad : {"tomorrow", "2026-03-01T09:30:00", "2026-03-01T09:30:00+02:00", "2026-02-30T09:30:00Z",
                          "2026-03-01 09:30:00Z", "2026-02-30", "2026-3-01"}) {
    auto r = notes_set_reminder(fx.file(), n.id, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message.find("ISO-8601"), std::string::npos);
    EXPECT_FALSE(notes_set_todo_due(fx.file(), n.id, bad)) << bad;
  }
  // A due may be a date (all day); a reminder is a moment.
  EXPECT_FALSE(notes_set_reminder(fx.file(), n.id, "2026-03-01"));
  // None of the refused calls, two for each text and one for the bare date, may have written
  // anything.
  EXPECT_EQ(fx.disk(), before);
}

TEST(NoteSetters, TodoFlagAndTrashedNotes) {
  NotesFixture fx;
  Note n = make_note(fx);
  NotesStore s = fx.file().load();
  s.notes[0].is_todo = true;
  s.notes[0].todo_completed = "2026-01-01T00:00:00Z";
  s.notes[0].todo_due = "2026-01-02T00:00:00Z";
  ASSERT_TRUE(fx.file().save(s));
  auto off = notes_set_todo(fx.file(), n.id, false);
  ASSERT_TRUE(off);
  // Turning the flag off forgets the completion but keeps the due time.
  EXPECT_FALSE(off->todo_completed);
  EXPECT_EQ(off->todo_due, "2026-01-02T00:00:00Z");

  ASSERT_TRUE(notes_delete_note(fx.file(), n.id));
  // The three setters treat a trashed note as not found, while a text edit, tried below, still
  // goes through.
  for (auto r : {notes_set_todo(fx.file(), n.id, true), notes_set_reminder(fx.file(), n.id, std::nullopt),
                 notes_set_todo_due(fx.file(), n.id, std::nullopt)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Note not found: " + n.id);
  }
  EXPECT_TRUE(edit(fx, n.id, "edited in the trash"));
}

TEST(NoteSections, Extract) {
  const std::string text = "## Summary\nOne line.\n\n## Action Items\n- a\n";
  EXPECT_EQ(notes_extract_section(text, "summary"), "One line.");
  EXPECT_EQ(notes_extract_section(text, "action-items"), "- a");
  // The heading has to be the whole line; a longer one that merely starts with "Summary" does not
  // count.
  EXPECT_EQ(notes_extract_section("## Summary and more\ntext", "summary"), std::nullopt);
  EXPECT_EQ(notes_extract_section("## Summary\nx\n## Notes\nmine", "summary"), "x");
  // A heading with nothing after it gives an empty text, which differs from the missing section
  // below that gives no value.
  EXPECT_EQ(notes_extract_section("intro\n## Summary", "summary"), "");
  EXPECT_EQ(notes_extract_section(text, "notes"), std::nullopt);
  EXPECT_EQ(notes_extract_section("no heading", "summary"), std::nullopt);
}

}  // namespace
}  // namespace quelby::notes
