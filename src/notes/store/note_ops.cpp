/*
 * Creates, edits, trashes and restores single notes, and sets their reminder and to-do fields. The
 * store is changed inside a lambda handed to `file.update`, which answers true to have it saved,
 * false to leave the file alone, or an error. Pointers into the store are good only inside that
 * lambda, so results are copied to a local before it ends. Edits keep a tree of revisions linked
 * by `parent_revision_id`, with the note's `current_revision` marking where it stands. Steps that
 * add, trash, restore or reword a note finish by reindexing titles; the reminder and to-do setters
 * share `notes_change_live_note`, which does not.
 */
#include "notes/store/note_ops.h"

#include <algorithm>
#include <unordered_set>

#include "core/ids.h"
#include "core/text.h"

namespace quelby::notes {

namespace {

core::Error not_found(std::string_view id) { return {core::ErrorKind::NotFound, note_not_found_error(id)}; }

// Finds trashed notes as well as live ones. The pointer goes stale as soon as `store.notes` grows
// or shrinks.
Note* find_note(NotesStore& store, std::string_view id) {
  auto it = std::find_if(store.notes.begin(), store.notes.end(), [&](const Note& n) { return n.id == id; });
  return it == store.notes.end() ? nullptr : &*it;
}

// Skips trashed notes while searching, so a live note is found even behind a trashed one with the
// same id.
Note* find_live_note(NotesStore& store, std::string_view id) {
  auto it =
      std::find_if(store.notes.begin(), store.notes.end(), [&](const Note& n) { return n.id == id && n.live(); });
  return it == store.notes.end() ? nullptr : &*it;
}

// Removes every descendant of `parent` among the note's revisions.
void drop_redo_branch(NotesStore& store, std::string_view note_id, const std::string& parent) {
  // Walks down from `parent` with a stack. With A the parent of B and D, and B the parent of C,
  // starting at A dooms B, C and D. An id is pushed only the first time it enters `doomed`, so
  // parent links that form a loop cannot keep the walk going.
  std::unordered_set<std::string> doomed;
  std::vector<std::string> frontier{parent};
  while (!frontier.empty()) {
    std::string current = std::move(frontier.back());
    frontier.pop_back();
    for (const auto& r : store.revisions) {
      if (r.note_id == note_id && r.parent_revision_id == current && doomed.insert(r.revision_id).second)
        frontier.push_back(r.revision_id);
    }
  }
  // Only a loop in the parent links can put the starting revision in the set; it must stay, since
  // the next edit hangs from it.
  doomed.erase(parent);
  if (doomed.empty()) return;
  std::erase_if(store.revisions, [&](const NoteRevision& r) { return doomed.contains(r.revision_id); });
}

// Keeps the note's newest kMaxRevisionsPerNote revisions.
void prune_revisions(NotesStore& store, std::string_view note_id) {
  std::vector<std::pair<std::string, std::string>> mine;  // timestamp, id
  for (const auto& r : store.revisions)
    if (r.note_id == note_id) mine.emplace_back(r.timestamp, r.revision_id);
  // Also keeps the subtraction below from wrapping around, as the sizes are unsigned.
  if (mine.size() <= kMaxRevisionsPerNote) return;
  // Oldest first. Revisions with equal timestamps keep their store order, so the one stored
  // earlier goes first.
  std::stable_sort(mine.begin(), mine.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::unordered_set<std::string> doomed;
  // With 103 revisions and a limit of 100, entries 0 to 2 are doomed.
  for (std::size_t i = 0; i < mine.size() - kMaxRevisionsPerNote; ++i) doomed.insert(mine[i].second);
  std::erase_if(store.revisions, [&](const NoteRevision& r) { return doomed.contains(r.revision_id); });
  // A kept revision whose parent went becomes a root, so no parent link points at a removed
  // revision and undo ends there.
  for (auto& r : store.revisions) {
    if (r.note_id == note_id && r.parent_revision_id && doomed.contains(*r.parent_revision_id))
      r.parent_revision_id.reset();
  }
}

}  // namespace

// Builds the note and, where needed, its notebook in one save, so a failure leaves neither behind.
core::Result<Note> notes_create_note_in(const NotesFile& file, std::string_view notebook_id, std::string_view title,
                                        std::string_view content, NoteSource source, std::vector<std::string> tags,
                                        std::optional<std::string> raw_transcription,
                                        std::optional<std::string> meeting_id) {
  Note created;
  auto st = file.update([&](NotesStore& store) -> core::Result<bool> {
    // Trashed notebooks count as known, so a note can be put into one without bringing it back.
    bool known = std::any_of(store.notebooks.begin(), store.notebooks.end(),
                             [&](const Notebook& b) { return b.id == notebook_id; });
    if (!known) {
      // Only ids that have a role name are made on demand; any other unknown id is an error before
      // anything has changed.
      const auto name = role_notebook_name(notebook_id);
      if (!name) return core::fail(core::ErrorKind::NotFound, notebook_not_found_error(notebook_id));
      store.notebooks.push_back(notebook_made_on_demand(std::string(notebook_id), std::string(*name), file.store_now()));
    }
    Note note;
    note.id = core::new_uuid_v4();
    note.notebook_id = std::string(notebook_id);
    note.title = std::string(title);
    note.content = std::string(content);
    note.created_at = file.store_now();
    note.updated_at = file.store_now();
    note.source = source;
    // The moves empty the captured parameters, so this lambda is good for a single run.
    note.tags = std::move(tags);
    note.raw_transcription = std::move(raw_transcription);
    note.meeting_id = std::move(meeting_id);
    store.notes.push_back(std::move(note));
    notes_store_reindex_titles(store.notes);
    // Copied after the reindex, so the answer also holds whatever that wrote to the note.
    created = store.notes.back();
    return true;
  });
  if (!st) return std::unexpected(st.error());
  return created;
}

core::Result<Note> notes_create_note(const NotesFile& file, std::string_view notebook_id, std::string_view title,
                                     std::string_view content, NoteSource source, std::vector<std::string> tags,
                                     std::optional<std::string> raw_transcription) {
  return notes_create_note_in(file, notebook_id, title, content, source, std::move(tags),
                              std::move(raw_transcription), std::nullopt);
}

core::Result<Note> notes_update_note(const NotesFile& file, std::string_view note_id,
                                     std::optional<std::string> title, std::optional<std::string> content,
                                     std::optional<std::vector<std::string>> tags, const RevisionSource& source) {
  // The empty function means no condition: the check is skipped when `still_as_read` holds
  // nothing.
  return notes_update_note_if(file, note_id, {}, std::move(title), std::move(content), std::move(tags), source);
}

core::Result<Note> notes_update_note_if(const NotesFile& file, std::string_view note_id,
                                        const std::function<bool(const Note&)>& still_as_read,
                                        std::optional<std::string> title, std::optional<std::string> content,
                                        std::optional<std::vector<std::string>> tags, const RevisionSource& source) {
  Note result;
  auto st = file.update([&](NotesStore& store) -> core::Result<bool> {
    // Trashed notes can be edited too; nothing here clears `deleted_at`.
    Note* note = find_note(store, note_id);
    if (!note) return std::unexpected(not_found(note_id));
    if (still_as_read && !still_as_read(*note))
      return std::unexpected(core::Error(core::ErrorKind::Invalid, std::string(kNoteChangedMeanwhileError)));
    std::string new_title = title ? *title : note->title;
    std::string new_content = content ? *content : note->content;
    std::vector<std::string> new_tags = tags ? *tags : note->tags;
    // Setting a title to the text it already has ends here: no revision, no new `updated_at`, no
    // save, and the stored note as the answer.
    if (new_title == note->title && new_content == note->content && new_tags == note->tags) {
      result = *note;
      return false;
    }
    const std::string id = note->id;
    std::optional<std::string> parent;
    bool has_revisions = std::any_of(store.revisions.begin(), store.revisions.end(),
                                     [&](const NoteRevision& r) { return r.note_id == id; });
    // A revision holds the state after its edit, so the state before the first edit needs one of
    // its own. Changing "A" to "B" stores a root with "A", dated with the note's old `updated_at`,
    // and a child with "B"; undo can then reach "A".
    if (!has_revisions) {
      NoteRevision baseline{core::new_uuid_v4(), id,           std::nullopt,   note->title,
                            note->content,       note->tags,   note->updated_at, RevisionSource::user_edit()};
      parent = baseline.revision_id;
      store.revisions.push_back(std::move(baseline));
    } else {
      // May be unset although revisions exist; the new revision then becomes another root and no
      // branch is dropped.
      parent = note->current_revision;
    }
    // An edit after an undo gives up the undone states. With A, B, C in a row and the note back at
    // B, an edit to D removes C and hangs D from B.
    if (parent) drop_redo_branch(store, id, *parent);
    NoteRevision revision{core::new_uuid_v4(), id,       parent, new_title, new_content, new_tags,
                          file.store_now(),    source};
    // Taken before the move below, for `current_revision`.
    const std::string revision_id = revision.revision_id;
    store.revisions.push_back(std::move(revision));
    // Runs after the new revision is in, so that one counts towards the limit as well.
    prune_revisions(store, id);
    note = find_note(store, id);
    note->title = std::move(new_title);
    note->content = std::move(new_content);
    note->tags = std::move(new_tags);
    note->updated_at = file.change_stamp(note->updated_at);
    note->current_revision = revision_id;
    notes_store_reindex_titles(store.notes);
    result = *find_note(store, id);
    return true;
  });
  if (!st) return std::unexpected(st.error());
  return result;
}

core::Status notes_delete_note(const NotesFile& file, std::string_view note_id) {
  return file.update([&](NotesStore& store) -> core::Result<bool> {
    std::string now = file.store_now();
    Note* note = find_note(store, note_id);
    if (!note) return std::unexpected(not_found(note_id));
    // Only marks the note: it and its revisions stay in the store, which is what lets
    // `notes_restore_note` bring it back. The tombstone carries the same time.
    note->deleted_at = now;
    store.tombstones.push_back(Tombstone{note->id, "note", now, true});
    notes_store_reindex_titles(store.notes);
    return true;
  });
}

core::Result<Note> notes_restore_note(const NotesFile& file, std::string_view note_id) {
  std::optional<Note> result;
  auto st = file.update([&](NotesStore& store) -> core::Result<bool> {
    // A live note with this id does not match, so restoring one answers that it is not in the
    // trash.
    auto it = std::find_if(store.notes.begin(), store.notes.end(),
                           [&](const Note& n) { return n.id == note_id && !n.live(); });
    if (it == store.notes.end()) return core::fail(core::ErrorKind::NotFound, note_not_in_trash_error(note_id));
    // After the deletion it undoes as well as after the version.
    const auto after_deletion = [&](const auto& record) {
      // Uses the later of the two times: last updated at second 100 and deleted at second 500, the
      // stamp is made from "500".
      return file.change_stamp(std::to_string(std::max(parse_timestamp_secs(record.updated_at),
                                                       parse_timestamp_secs(record.deleted_at.value_or("")))));
    };
    // Has to come before the reset, which takes away the deletion time it reads.
    it->updated_at = after_deletion(*it);
    it->deleted_at.reset();
    const std::string id = it->id;
    const std::string notebook = it->notebook_id;
    std::erase_if(store.tombstones, [&](const Tombstone& t) { return t.kind == "note" && t.id == id; });
    // A note needs a live notebook, so a trashed one comes back with it. The other notes of that
    // notebook stay in the trash.
    auto book = std::find_if(store.notebooks.begin(), store.notebooks.end(),
                             [&](const Notebook& b) { return b.id == notebook && !b.live(); });
    if (book != store.notebooks.end()) {
      book->updated_at = after_deletion(*book);
      book->deleted_at.reset();
    }
    std::erase_if(store.tombstones, [&](const Tombstone& t) { return t.kind == "notebook" && t.id == notebook; });
    notes_store_reindex_titles(store.notes);
    if (Note* again = find_note(store, id)) result = *again;
    return true;
  });
  if (!st) return std::unexpected(st.error());
  if (!result) return core::fail(core::ErrorKind::NotFound, note_vanished_error(note_id));
  return *result;
}

core::Result<Note> notes_change_live_note(const NotesFile& file, std::string_view note_id,
                                          const std::function<void(Note&)>& change) {
  Note result;
  auto st = file.update([&](NotesStore& store) -> core::Result<bool> {
    // Stamps and saves even if `change` leaves the note as it was. Titles are not reindexed, so
    // the callers change only reminder and to-do fields.
    Note* note = find_live_note(store, note_id);
    if (!note) return std::unexpected(not_found(note_id));
    change(*note);
    note->updated_at = file.change_stamp(note->updated_at);
    result = *note;
    return true;
  });
  if (!st) return std::unexpected(st.error());
  return result;
}

core::Result<Note> notes_set_reminder(const NotesFile& file, std::string_view note_id,
                                      std::optional<std::string_view> reminder_at) {
  // Checked before the update, so a time that cannot be read touches nothing. Success holds an
  // optional, which is unset when the reminder is to be cleared.
  auto time = normalise_utc_time(reminder_at, "reminder");
  if (!time) return std::unexpected(time.error());
  return notes_change_live_note(file, note_id, [&](Note& note) {
    // The alert is armed again only by a real change. With 9:00 stored and fired, setting 9:00
    // again keeps it fired, while 10:00 or clearing resets the flag.
    if (*time ? note.reminder_at != *time : note.reminder_at.has_value()) note.reminder_fired = false;
    note.reminder_at = *time;
  });
}

core::Result<Note> notes_set_todo_due(const NotesFile& file, std::string_view note_id,
                                      std::optional<std::string_view> due) {
  auto time = normalise_due_time(due);
  if (!time) return std::unexpected(time.error());
  return notes_change_live_note(file, note_id, [&](Note& note) {
    // The lead alerts depend on the due time, so a changed one forgets which of them have fired.
    if (*time ? note.todo_due != *time : note.todo_due.has_value()) {
      note.todo_due_fired = false;
      note.lead_fired.clear();
    }
    // A due time turns the note into a to-do; clearing the time leaves the flag as it is.
    if (*time) note.is_todo = true;
    note.todo_due = *time;
  });
}

core::Result<Note> notes_set_todo(const NotesFile& file, std::string_view note_id, bool is_todo) {
  return notes_change_live_note(file, note_id, [&](Note& note) {
    note.is_todo = is_todo;
    // Drops the completion time along with the flag, but keeps the due time.
    if (!is_todo) note.todo_completed.reset();
  });
}

std::optional<std::string> notes_extract_section(std::string_view content, std::string_view section_id) {
  auto heading = notes_section_heading(section_id);
  if (!heading) return std::nullopt;
  std::size_t at = notes_find_whole_line(content, *heading);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t lf = content.find('\n', at);
  // The body starts on the line after the heading. A heading that ends the text without a line
  // feed gives an empty section, not nullopt.
  std::size_t start = lf == std::string_view::npos ? content.size() : lf + 1;
  std::size_t end = notes_section_end(content, start);
  // Only line feeds are trimmed from the ends of this view; spaces stay. A body of "\ntext\n\n"
  // becomes "text".
  std::string_view body = content.substr(start, end - start);
  while (!body.empty() && body.front() == '\n') body.remove_prefix(1);
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  return std::string(body);
}

}  // namespace quelby::notes
