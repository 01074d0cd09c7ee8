/*
 * Manages notebooks, the trash and to-do state on the same `file.update` pattern as the note
 * edits, where answering false skips the save. Trashing only sets `deleted_at` and adds
 * tombstones; the records go later, when the trash is emptied or purged. Those removals first mark
 * what goes, one flag per record in store order, and then hand the flags to `remove_records`,
 * which takes the revisions along. The listing functions only read, and sort copies.
 */
#include "notes/store/notebook_ops.h"

#include <algorithm>
#include <unordered_set>

#include "core/ids.h"
#include "notes/store/note_ops.h"

namespace quelby::notes {

namespace {

core::Error notebook_missing(std::string_view id) {
  return {core::ErrorKind::NotFound, notebook_not_found_error(id)};
}

// Finds trashed notebooks too. Adding to `store.notebooks` makes the pointer stale.
Notebook* find_notebook(NotesStore& store, std::string_view id) {
  auto it = std::find_if(store.notebooks.begin(), store.notebooks.end(), [&](const Notebook& b) { return b.id == id; });
  return it == store.notebooks.end() ? nullptr : &*it;
}

// Drops the given notes and notebooks, and the revisions of those notes.
void remove_records(NotesStore& store, const std::vector<bool>& drop_note, const std::vector<bool>& drop_book) {
  // The flags match records by position, so they must have been built from these same vectors with
  // nothing added or removed since. Here `gone` collects the ids whose revisions go too.
  std::unordered_set<std::string> gone;
  std::size_t i = 0;
  for (const auto& n : store.notes)
    if (drop_note[i++]) gone.insert(n.id);
  // A revision stays while a kept note still has its id (ids can repeat in a damaged file).
  for (std::size_t k = 0; k < store.notes.size(); ++k)
    if (!drop_note[k]) gone.erase(store.notes[k].id);
  i = 0;
  // The predicate counts its own calls to find the flag of each note, relying on the vector being
  // visited in order. The counter is captured by reference, so copies of the predicate share it,
  // and it must be back at 0 before each pass.
  std::erase_if(store.notes, [&](const Note&) { return drop_note[i++]; });
  i = 0;
  std::erase_if(store.notebooks, [&](const Notebook&) { return drop_book[i++]; });
  if (!gone.empty())
    std::erase_if(store.revisions, [&](const NoteRevision& r) { return gone.contains(r.note_id); });
}

template <class T>
void sort_newest_first(std::vector<T>& items, auto key) {
  // Stable, so records with equal keys keep their store order.
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return key(a) > key(b); });
}

}  // namespace

core::Result<Notebook> notes_create_notebook(const NotesFile& file, std::string_view name) {
  Notebook created;
  auto st = file.update([&](NotesStore& store) -> core::Result<bool> {
    std::string now = file.store_now();
    // Both times come from one reading of the clock, so a new notebook has equal creation and
    // update times.
    created = Notebook{new_uuid_text(), std::string(name), now, now, std::nullopt};
    store.notebooks.push_back(created);
    return true;
  });
  if (!st) return std::unexpected(st.error());
  return created;
}

core::Result<Notebook> notes_rename_notebook(const NotesFile& file, std::string_view notebook_id,
                                             std::string_view name) {
  Notebook result;
  auto st = file.update([&](NotesStore& store) -> core::Result<bool> {
    Notebook* book = find_notebook(store, notebook_id);
    if (!book) return std::unexpected(notebook_missing(notebook_id));
    // Notes refer to their notebook by id, so none of them has to change with the name.
    book->name = std::string(name);
    book->updated_at = file.change_stamp(book->updated_at);
    result = *book;
    return true;
  });
  if (!st) return std::unexpected(st.error());
  return result;
}

core::Status notes_delete_notebook(const NotesFile& file, std::string_view notebook_id) {
  return file.update([&](NotesStore& store) -> core::Result<bool> {
    const std::string now = file.store_now();  // one time for the notebook and all its notes
    Notebook* book = find_notebook(store, notebook_id);
    if (!book) return std::unexpected(notebook_missing(notebook_id));
    book->deleted_at = now;
    store.tombstones.push_back(Tombstone{book->id, "notebook", now, true});
    std::vector<std::string> ids;
    // Takes notes that are already in the trash as well; they get the new deletion time and
    // another tombstone. A notebook with two notes adds three tombstones in all.
    for (const auto& n : store.notes)
      if (n.notebook_id == notebook_id) ids.push_back(n.id);
    for (const auto& id : ids) {
      // Needs no check for the end, as the id was just read from this same vector.
      auto it = std::find_if(store.notes.begin(), store.notes.end(), [&](const Note& n) { return n.id == id; });
      it->deleted_at = now;
      store.tombstones.push_back(Tombstone{id, "note", now, true});
    }
    notes_store_reindex_titles(store.notes);
    return true;
  });
}

std::vector<Note> notes_list_trashed(const NotesFile& file) {
  std::vector<Note> out;
  file.read([&](const NotesStore& store) {
    for (const auto& n : store.notes)
      if (!n.live()) out.push_back(n);
  });
  // Reading `deleted_at` without a check relies on `out` holding only notes that are not live.
  sort_newest_first(out, [](const Note& n) { return parse_timestamp_secs(*n.deleted_at); });
  return out;
}

core::Status notes_empty_trash(const NotesFile& file) {
  return file.update([&](NotesStore& store) -> core::Result<bool> {
    // Flags for every note and notebook, live ones included, since `remove_records` looks them up
    // by position.
    std::vector<bool> drop_note, drop_book;
    for (const auto& n : store.notes) drop_note.push_back(!n.live());
    for (const auto& b : store.notebooks) drop_book.push_back(!b.live());
    remove_records(store, drop_note, drop_book);
    notes_store_reindex_titles(store.notes);
    return true;
  });
}

core::Result<std::string> notes_notebook_named_or_new(const NotesFile& file, std::string_view name) {
  std::optional<std::string> found;
  const auto role = role_notebook_id(name);
  auto st = file.update([&](NotesStore& store) -> core::Result<bool> {
    // Only a live notebook with exactly this name is taken as it stands, and then nothing is
    // saved.
    for (const auto& nb : store.notebooks) {
      if (nb.live() && nb.name == name) {
        found = nb.id;
        return false;
      }
    }
    const std::string now = file.store_now();
    // Looks by the role's id, whatever the notebook is called now and whether or not it is
    // trashed.
    Notebook* own = role ? find_notebook(store, *role) : nullptr;
    if (role && !own) {
      // Under its role's id: two computers that each make it make one.
      store.notebooks.push_back(notebook_made_on_demand(std::string(*role), std::string(name), now));
      found = *role;
    } else if (own && !own->live()) {
      // The role's trashed notebook comes back rather than a second one.
      own->deleted_at.reset();
      // It may have been renamed before it was trashed, and the caller asked for this name.
      own->name = std::string(name);
      own->updated_at = file.change_stamp(own->updated_at);
      found = own->id;
      // Without this, the old deletion would still be on record for a notebook that is live again.
      // Its notes are left as they are, so trashed ones stay trashed.
      std::erase_if(store.tombstones, [&](const Tombstone& t) { return t.kind == "notebook" && t.id == *found; });
    } else {
      // None has the role, or its notebook bears another name now: a new one.
      store.notebooks.push_back(Notebook{new_uuid_text(), std::string(name), now, now, std::nullopt});
      found = store.notebooks.back().id;
    }
    return true;
  });
  if (!st) return core::fail(st.error());
  // Set on both the saving and the non-saving path, so it holds an id whenever the update
  // succeeded.
  return *found;
}

core::Status notes_purge_note(const NotesFile& file, std::string_view note_id) {
  return file.update([&](NotesStore& store) -> core::Result<bool> {
    std::vector<bool> drop_note;
    bool found = false;
    for (const auto& n : store.notes) {
      // Marks every note with the id, so repeated ones go together.
      drop_note.push_back(n.id == note_id);
      found |= n.id == note_id;
    }
    if (!found) return core::fail(core::ErrorKind::NotFound, note_not_found_error(note_id));
    remove_records(store, drop_note, std::vector<bool>(store.notebooks.size(), false));
    // A note purged out of the trash normally has its tombstone already, which is marked rather
    // than doubled; a live note has none yet and gets one below.
    bool marked = false;
    for (auto& t : store.tombstones) {
      if (t.kind != "note" || t.id != note_id) continue;
      t.by_user = true;  // purged by the user now, whoever made it
      marked = true;
    }
    if (!marked) store.tombstones.push_back(Tombstone{std::string(note_id), "note", file.store_now(), true});
    notes_store_reindex_titles(store.notes);
    return true;
  });
}

core::Result<std::uint64_t> notes_purge_old_trash(const NotesFile& file, std::uint32_t days) {
  std::uint64_t removed = 0;
  auto st = file.update([&](NotesStore& store) -> core::Result<bool> {
    const std::uint64_t now = parse_timestamp_secs(file.store_now());
    // Multiplied in 64 bits: 50,000 days are 4,320,000,000 seconds, more than 32 bits hold.
    const std::uint64_t span = std::uint64_t{days == 0 ? 1u : days} * 86400;
    // With now at 1,000,000 and 7 days (604,800 seconds) the cutoff is 395,200: a note deleted at
    // 395,199 goes, one at 395,200 stays. A span reaching back past zero gives cutoff 0, which
    // removes nothing, where the unsigned subtraction would wrap.
    const std::uint64_t cutoff = now > span ? now - span : 0;
    std::vector<bool> drop_note, drop_book;
    for (const auto& n : store.notes) {
      bool old = !n.live() && parse_timestamp_secs(*n.deleted_at) < cutoff;
      drop_note.push_back(old);
      // Adds 1 for a removed record and 0 for a kept one.
      removed += old;
    }
    for (const auto& b : store.notebooks) {
      bool old = !b.live() && parse_timestamp_secs(*b.deleted_at) < cutoff;
      drop_book.push_back(old);
      removed += old;
    }
    // Nothing was old enough, so the file is not written.
    if (removed == 0) return false;
    remove_records(store, drop_note, drop_book);
    notes_store_reindex_titles(store.notes);
    return true;
  });
  if (!st) return std::unexpected(st.error());
  return removed;
}

core::Result<Note> notes_move_note(const NotesFile& file, std::string_view note_id, std::string_view notebook_id) {
  Note result;
  auto st = file.update([&](NotesStore& store) -> core::Result<bool> {
    // The notebook is checked before the note, so with both unknown the error names the notebook.
    Notebook* book = nullptr;
    for (auto& b : store.notebooks)
      if (b.id == notebook_id && b.live() && !book) book = &b;
    if (!book) return std::unexpected(notebook_missing(notebook_id));
    auto it = std::find_if(store.notes.begin(), store.notes.end(),
                           [&](const Note& n) { return n.id == note_id && n.live(); });
    if (it == store.notes.end()) return core::fail(core::ErrorKind::NotFound, note_not_found_error(note_id));
    it->notebook_id = std::string(notebook_id);
    it->updated_at = file.change_stamp(it->updated_at);
    result = *it;
    return true;
  });
  if (!st) return std::unexpected(st.error());
  return result;
}

core::Result<Note> notes_toggle_todo_complete(const NotesFile& file, std::string_view note_id) {
  return notes_change_live_note(file, note_id, [&](Note& note) {
    if (note.todo_completed) {
      // Opening the note again only clears the completion time; it stays a to-do.
      note.todo_completed.reset();
    } else {
      // Completing a plain note makes it a to-do, so a completion time does not stand without the
      // flag.
      note.is_todo = true;
      note.todo_completed = iso_time_text(file.now());
    }
  });
}

core::Result<Note> notes_set_lead_times(const NotesFile& file, std::string_view note_id,
                                        std::optional<std::vector<std::uint32_t>> lead_times) {
  return notes_change_live_note(file, note_id, [&](Note& note) {
    // Compared before the move below replaces the old list. Unset and an empty list count as
    // different, while setting the same list again keeps the alerts that have fired.
    if (note.lead_times != lead_times) note.lead_fired.clear();
    note.lead_times = std::move(lead_times);
  });
}

std::vector<Note> notes_filter_by_source(const NotesFile& file, std::string_view source,
                                         std::optional<std::string_view> notebook_id) {
  std::vector<Note> out;
  file.read([&](const NotesStore& store) {
    for (const auto& n : store.notes) {
      if (notebook_id && n.notebook_id != *notebook_id) continue;
      // Compares names, so a source name that no note has gives an empty list, not an error.
      if (note_source_name(n.source) == source) out.push_back(n);
    }
  });
  // The key is returned by reference, which spares copying a string at each comparison.
  sort_newest_first(out, [](const Note& n) -> const std::string& { return n.updated_at; });
  return out;
}

std::string notes_now_iso8601(const NotesFile& file) { return iso_time_text(file.now()); }

std::string new_uuid_text() { return core::new_uuid_v4(); }

}  // namespace quelby::notes
