#include "notes/sync/notes_cloud_sync.h"

#include <algorithm>
#include <limits>
#include <set>
#include <tuple>
#include <unordered_map>

#include "core/ids.h"
#include "core/log.h"
#include "core/cloud_versions.h"
#include "notes/store/notes_time.h"
#include "notes/sync/record_cycle.h"

namespace quelby::notes {

namespace {

constexpr std::string_view kNotesCloudSyncLog = "quelby_lib::notes::sync";

std::optional<std::string> string_or_none(const core::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

// Non-negative integers, each kept to its low 32 bits; others skipped.
std::vector<std::uint32_t> u32_list(const core::Json& array) {
  std::vector<std::uint32_t> out;
  for (const auto& v : array) {
    if (v.is_number_unsigned()) {
      out.push_back(static_cast<std::uint32_t>(v.get<std::uint64_t>() & 0xFFFFFFFFu));
    } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
      out.push_back(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v.get<std::int64_t>()) & 0xFFFFFFFFu));
    }
  }
  return out;
}

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// Index of the records by id; the first of repeated ids wins, as a linear
// search would find it.
template <class T>
std::unordered_map<std::string, std::size_t> index_by_id(const std::vector<T>& records) {
  std::unordered_map<std::string, std::size_t> index;
  index.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) index.emplace(records[i].id, i);
  return index;
}

using TombstoneKey = std::tuple<std::string, std::string, std::string>;

TombstoneKey key_of(const Tombstone& t) { return {t.id, t.kind, t.deleted_at}; }

// (kind, id) of every pending tombstone.
std::set<std::pair<std::string, std::string>> pending_of(const NotesStore& store) {
  std::set<std::pair<std::string, std::string>> out;
  for (const auto& t : store.tombstones) out.emplace(t.kind == "notebook" ? "notebook" : "note", t.id);
  return out;
}

std::uint64_t notebook_secs(const Notebook& notebook) {
  return store_time_secs(notebook.updated_at.empty() ? notebook.created_at : notebook.updated_at);
}

// When a notebook last changed here, for the push: one made on demand has
// no version of its own (it goes out as of 1970, losing to any name given
// elsewhere) but is new since it was made.
std::uint64_t notebook_push_secs(const Notebook& notebook) {
  if (notebook.updated_at == kNotebookMadeOnDemand) return store_time_secs(notebook.created_at);
  return notebook_secs(notebook);
}

std::string notebook_tie_key(const Notebook& notebook) { return tie_key(notebook_push_row(notebook)); }

// The fired flags are this computer's delivery state, not the note's.
std::string note_tie_key(const Note& note) {
  nlohmann::json row = note_push_row(note);
  for (const char* key : {"lead_fired", "reminder_fired", "todo_due_fired"}) row["metadata"].erase(key);
  return tie_key(std::move(row));
}

Note note_from_row(const ApiNote& row, const std::string& row_time) {
  Note note;
  note.id = row.client_id;
  note.notebook_id = row.folder_client_id.value_or("default");
  note.title = row.title;
  note.content = row.content;
  note.created_at = row_time;
  note.updated_at = row_time;
  note.source = NoteSource::Manual;
  apply_note_metadata(note, row.metadata);
  return note;
}

// The record as this computer last exchanged it is what the cloud holds
// (its own push, or the row it took): nothing changed here since.
bool unchanged_since_exchange(const std::vector<core::CloudVersion>& versions, const Note& note) {
  return core::cloud_holds(versions, "note", note.id, note_push_row(note));
}
bool unchanged_since_exchange(const std::vector<core::CloudVersion>& versions, const Notebook& notebook) {
  return core::cloud_holds(versions, "notebook", notebook.id, notebook_push_row(notebook));
}

// A pulled deletion is applied unless the record changed here after it (a
// restore, an edit made after the deletion): then this version goes out
// again. A record unchanged since the cloud held it yields whatever its
// stamp says: the deletion came after that version (a clock ahead here
// stamped it later than the cloud's time of the deletion).
template <class Record>
bool changed_after(const std::vector<core::CloudVersion>& versions, const Record& record, std::uint64_t local_secs,
                   const std::string& deleted_at) {
  return local_secs > parse_timestamp_secs(deleted_at) && !unchanged_since_exchange(versions, record);
}

// The pulled deletions that would mark a live record here (each id once,
// as the kind path `kind`).
template <class Record, class Secs>
std::vector<HeldDeletion> deletions_pulled(std::string_view kind, const std::vector<Record>& records,
                                           const std::vector<core::CloudVersion>& versions,
                                           const std::vector<std::pair<std::string, std::string>>& rows, Secs secs_of) {
  const auto index = index_by_id(records);
  std::set<std::string> ids;
  std::vector<HeldDeletion> out;
  for (const auto& [id, deleted_at] : rows) {
    auto it = index.find(id);
    if (it == index.end() || !records[it->second].live()) continue;
    const Record& record = records[it->second];
    if (!changed_after(versions, record, secs_of(record), deleted_at) && ids.insert(id).second) {
      out.push_back(HeldDeletion{std::string(kind), id, deleted_at});
    }
  }
  return out;
}

template <class Row>
std::vector<std::pair<std::string, std::string>> deleted_rows(const std::vector<Row>& rows) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& row : rows)
    if (row.deleted_at) out.emplace_back(row.client_id, *row.deleted_at);
  return out;
}

bool pulled_live_row(const std::vector<ApiFolder>& folders, const std::vector<ApiNote>& notes, const Tombstone& t) {
  const auto live_with_id = [&](const auto& row) { return !row.deleted_at && row.client_id == t.id; };
  if (t.kind == "notebook") return std::any_of(folders.begin(), folders.end(), live_with_id);
  return std::any_of(notes.begin(), notes.end(), live_with_id);
}

template <class Record>
std::size_t live_count(const std::vector<Record>& records) {
  return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [](const Record& r) { return r.live(); }));
}

struct MergeRun {
  NotesStore& store;
  const std::set<std::pair<std::string, std::string>> pending;
  std::uint64_t sync_secs;
  const NotesMergePlan& plan;
  NotesMergeCounts counts;
  // Notes whose pulled deletion the guard holds: re-homing leaves them be.
  std::set<std::string> held_notes = {};
};

void merge_folder(MergeRun& m, std::unordered_map<std::string, std::size_t>& index, const ApiFolder& row) {
  auto it = index.find(row.client_id);
  if (row.deleted_at) {
    if (it == index.end()) return;
    Notebook& notebook = m.store.notebooks[it->second];
    if (!notebook.live()) return;
    if (changed_after(m.store.cloud_versions, notebook, notebook_secs(notebook), *row.deleted_at)) {
      m.counts.reassert_notebooks.insert(notebook.id);
      return;
    }
    if (!m.plan.apply_deletions) return;
    notebook.deleted_at = *row.deleted_at;
    ++m.counts.notebooks;
    m.counts.pulled_notebooks.insert(notebook.id);
    return;
  }
  if (m.pending.contains({"notebook", row.client_id})) return;  // the local deletion wins
  const std::uint64_t row_secs = parse_timestamp_secs(row.updated_at);
  const std::string row_time = std::to_string(row_secs);
  Notebook incoming{row.client_id, row.name, row_time, row_time, std::nullopt};
  if (it == index.end()) {
    m.store.notebooks.push_back(std::move(incoming));
    index.emplace(row.client_id, m.store.notebooks.size() - 1);
    ++m.counts.notebooks;
    m.counts.pulled_notebooks.insert(row.client_id);
    m.counts.taken_notebooks.insert(row.client_id);
    return;
  }
  Notebook& notebook = m.store.notebooks[it->second];
  // Trashed here, its deletion confirmed or pulled: the cloud holds it live
  // again, so a change came after the deletion and it comes back here too.
  const bool revived = !notebook.live();
  switch (own_version_stands(!revived && unchanged_since_exchange(m.store.cloud_versions, incoming),
                             version_winner({notebook_secs(notebook), notebook_tie_key(notebook)},
                                            {row_secs, notebook_tie_key(incoming)}))) {
    case VersionWinner::Same:
      m.counts.taken_notebooks.insert(notebook.id);
      if (!revived) return;
      notebook.deleted_at.reset();
      ++m.counts.notebooks;
      return;
    case VersionWinner::Local:
      notebook.deleted_at.reset();
      m.counts.reassert_notebooks.insert(notebook.id);
      if (revived) ++m.counts.notebooks;
      return;
    case VersionWinner::Pulled: break;
  }
  notebook.name = row.name;
  notebook.updated_at = row_time;
  notebook.deleted_at.reset();
  ++m.counts.notebooks;
  m.counts.pulled_notebooks.insert(notebook.id);
  m.counts.taken_notebooks.insert(notebook.id);
}

// The pulled text of a note whose deletion here is still pending, kept
// once as a revision.
void keep_as_revision(MergeRun& m, const Note& note, const ApiNote& row) {
  const bool kept = std::any_of(m.store.revisions.begin(), m.store.revisions.end(), [&](const NoteRevision& r) {
    return r.note_id == note.id && r.source.kind == RevisionSource::Kind::SyncMerge && r.title == row.title &&
           r.content == row.content;
  });
  if (kept) return;
  m.store.revisions.push_back(NoteRevision{core::new_uuid_v4(), note.id, note.current_revision, row.title,
                                           row.content, note.tags,
                                           std::to_string(parse_timestamp_secs(row.updated_at)),
                                           RevisionSource::of(RevisionSource::Kind::SyncMerge)});
  ++m.counts.revisions_kept;
}

void merge_note(MergeRun& m, std::unordered_map<std::string, std::size_t>& index, const ApiNote& row) {
  auto it = index.find(row.client_id);
  if (row.deleted_at) {
    if (it == index.end()) return;
    Note& note = m.store.notes[it->second];
    if (!note.live()) return;
    if (changed_after(m.store.cloud_versions, note, store_time_secs(note.updated_at), *row.deleted_at)) {
      m.counts.reassert_notes.insert(note.id);
      return;
    }
    if (!m.plan.apply_deletions) {
      m.held_notes.insert(note.id);
      return;
    }
    note.deleted_at = *row.deleted_at;
    ++m.counts.notes;
    m.counts.pulled_notes.insert(note.id);
    return;
  }
  const std::uint64_t row_secs = parse_timestamp_secs(row.updated_at);
  const std::string row_time = std::to_string(row_secs);
  Note incoming = note_from_row(row, row_time);
  if (m.pending.contains({"note", row.client_id})) {
    // The local deletion wins; what the other computer wrote stays readable.
    if (it != index.end() && version_winner({store_time_secs(m.store.notes[it->second].updated_at),
                                             note_tie_key(m.store.notes[it->second])},
                                            {row_secs, note_tie_key(incoming)}) == VersionWinner::Pulled) {
      keep_as_revision(m, m.store.notes[it->second], row);
    }
    return;
  }
  if (it == index.end()) {
    m.store.notes.push_back(std::move(incoming));
    index.emplace(row.client_id, m.store.notes.size() - 1);
    ++m.counts.notes;
    m.counts.pulled_notes.insert(row.client_id);
    m.counts.taken_notes.insert(row.client_id);
    return;
  }
  Note& note = m.store.notes[it->second];
  const std::uint64_t local_secs = store_time_secs(note.updated_at);
  // Trashed here, its deletion confirmed or pulled: the cloud holds it live
  // again (a restore or an edit elsewhere came after the deletion), so it
  // comes back here too; an edit made here in the trash since goes out.
  const bool revived = !note.live();
  switch (own_version_stands(!revived && unchanged_since_exchange(m.store.cloud_versions, incoming),
                             version_winner({local_secs, note_tie_key(note)}, {row_secs, note_tie_key(incoming)}))) {
    case VersionWinner::Same:
      m.counts.taken_notes.insert(note.id);
      if (!revived) return;
      note.deleted_at.reset();
      ++m.counts.notes;
      return;
    case VersionWinner::Local:
      note.deleted_at.reset();
      m.counts.reassert_notes.insert(note.id);
      if (revived) ++m.counts.notes;
      return;
    case VersionWinner::Pulled: break;
  }
  if (local_secs > m.sync_secs) {
    // Both sides changed: the local text survives as a revision.
    m.store.revisions.push_back(NoteRevision{core::new_uuid_v4(), note.id, note.current_revision, note.title,
                                             note.content, note.tags, std::to_string(local_secs),
                                             RevisionSource::of(RevisionSource::Kind::SyncMerge)});
  }
  note.title = row.title;
  note.content = row.content;
  // The wire's null is the default notebook.
  note.notebook_id = row.folder_client_id.value_or("default");
  note.updated_at = row_time;
  apply_note_metadata(note, row.metadata);
  note.deleted_at.reset();
  ++m.counts.notes;
  m.counts.pulled_notes.insert(note.id);
  m.counts.taken_notes.insert(note.id);
}

// A note made or moved into a notebook that another computer deleted
// meanwhile goes to "default" rather than bringing the notebook back. The
// new time follows from the two records alone, so both computers and both
// replays of a merge give the note the same version. A note in `held`
// (its deletion is held) stays as it was: a new time would make it a
// change of this computer's and bring it back everywhere. Answers the
// notes moved.
std::set<std::string> rehome_notes_of_deleted_notebooks(NotesStore& store, const std::set<std::string>& held) {
  const auto books = index_by_id(store.notebooks);
  std::set<std::string> moved;
  for (auto& note : store.notes) {
    if (!note.live() || held.contains(note.id)) continue;
    auto it = books.find(note.notebook_id);
    if (it == books.end() || store.notebooks[it->second].live()) continue;
    const std::uint64_t secs =
        std::max(store_time_secs(note.updated_at), parse_timestamp_secs(*store.notebooks[it->second].deleted_at)) + 1;
    note.notebook_id = "default";
    note.updated_at = std::to_string(secs);
    moved.insert(note.id);
  }
  return moved;
}

}  // namespace

std::uint64_t store_time_secs(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

nlohmann::json notebook_push_row(const Notebook& notebook) {
  const std::string& time = notebook.updated_at.empty() ? notebook.created_at : notebook.updated_at;
  return {{"client_id", notebook.id}, {"name", notebook.name}, {"updated_at", unix_secs_to_iso8601(store_time_secs(time))}};
}

nlohmann::json note_push_row(const Note& note) {
  nlohmann::json metadata = {
      {"is_todo", note.is_todo},
      {"lead_fired", note.lead_fired},
      {"lead_times", note.lead_times ? nlohmann::json(*note.lead_times) : nlohmann::json(nullptr)},
      {"reminder_at", optional_text(note.reminder_at)},
      {"reminder_fired", note.reminder_fired},
      {"todo_completed", optional_text(note.todo_completed)},
      {"todo_due", optional_text(note.todo_due)},
      {"todo_due_fired", note.todo_due_fired},
  };
  const bool no_folder = note.notebook_id.empty() || note.notebook_id == "default";
  return {{"client_id", note.id},
          {"content", note.content},
          {"folder_client_id", no_folder ? nlohmann::json(nullptr) : nlohmann::json(note.notebook_id)},
          {"metadata", std::move(metadata)},
          {"title", note.title},
          {"updated_at", unix_secs_to_iso8601(store_time_secs(note.updated_at))}};
}

void apply_note_metadata(Note& note, const core::Json& metadata) {
  if (!metadata.is_object()) return;
  if (auto it = metadata.find("is_todo"); it != metadata.end() && it->is_boolean()) note.is_todo = it->get<bool>();
  if (auto it = metadata.find("todo_due"); it != metadata.end()) note.todo_due = string_or_none(*it);
  if (auto it = metadata.find("todo_completed"); it != metadata.end()) note.todo_completed = string_or_none(*it);
  if (auto it = metadata.find("reminder_at"); it != metadata.end()) note.reminder_at = string_or_none(*it);
  if (auto it = metadata.find("reminder_fired"); it != metadata.end() && it->is_boolean()) {
    note.reminder_fired = it->get<bool>();
  }
  if (auto it = metadata.find("todo_due_fired"); it != metadata.end() && it->is_boolean()) {
    note.todo_due_fired = it->get<bool>();
  }
  if (auto it = metadata.find("lead_times"); it != metadata.end()) {
    if (it->is_null()) note.lead_times.reset();
    else if (it->is_array()) note.lead_times = u32_list(*it);
  }
  if (auto it = metadata.find("lead_fired"); it != metadata.end() && it->is_array()) note.lead_fired = u32_list(*it);
}

NotesMergeCounts merge_pulled_rows(NotesStore& store, const std::vector<ApiFolder>& folders,
                                   const std::vector<ApiNote>& notes, std::uint64_t sync_secs,
                                   const NotesMergePlan& plan) {
  MergeRun m{store, pending_of(store), sync_secs, plan, {}};
  auto notebooks = index_by_id(store.notebooks);
  for (const auto& row : folders) merge_folder(m, notebooks, row);
  auto by_id = index_by_id(store.notes);
  for (const auto& row : notes) merge_note(m, by_id, row);
  for (const auto& id : rehome_notes_of_deleted_notebooks(store, m.held_notes)) {
    m.counts.reassert_notes.insert(id);
    ++m.counts.notes;
  }
  if (!folders.empty() || !notes.empty()) {
    core::CloudVersions versions(store.cloud_versions);
    versions.note_pull("notebook", store.notebooks, folders, m.counts.taken_notebooks, m.counts.reassert_notebooks,
                       notebook_push_row);
    versions.note_pull("note", store.notes, notes, m.counts.taken_notes, m.counts.reassert_notes, note_push_row);
    std::vector<core::CloudVersion> now = versions.list();
    m.counts.cloud_versions_changed = now != store.cloud_versions;
    store.cloud_versions = std::move(now);
  }
  return std::move(m.counts);
}

core::Result<NotesSyncOutcome> notes_cloud_sync(const NotesFile& file, const CloudSyncEndpoint& to,
                                                std::string_view stored_cursor, const std::vector<HeldDeletion>& offered) {
  // The network phase works on a copy, without the notes lock.
  NotesStore copy = notes_store_load(file);
  // A store that started anew from a set-aside file pulls everything back.
  const std::optional<std::string> reset = copy.sync_reset_at;
  const std::string since = sync_cursor_normalize(reset ? std::string_view() : stored_cursor);
  const std::uint64_t sync_secs = parse_timestamp_secs(since);
  NotesSyncOutcome outcome;
  outcome.cursor = since;
  // A cycle from the start (after a sign-in, maybe to another account) knows
  // nothing of what this cloud holds.
  const bool from_start = sync_secs == 0;
  if (from_start) copy.cloud_versions.clear();

  auto raw_folders = cloud_pull_rows(to, "folders", since);
  if (!raw_folders) return std::unexpected(raw_folders.error());
  auto folders = cloud_rows_as<ApiFolder>(*raw_folders);
  if (!folders) return std::unexpected(folders.error());
  auto raw_notes = cloud_pull_rows(to, "notes", since);
  if (!raw_notes) return std::unexpected(raw_notes.error());
  auto notes = cloud_rows_as<ApiNote>(*raw_notes);
  if (!notes) return std::unexpected(notes.error());
  for (const auto& row : *folders) {
    outcome.cursor = sync_cursor_later(outcome.cursor, row_cursor_candidate(row.server_updated_at, row.updated_at));
  }
  for (const auto& row : *notes) {
    outcome.cursor = sync_cursor_later(outcome.cursor, row_cursor_candidate(row.server_updated_at, row.updated_at));
  }

  // The pull side of the guard. A notebook's deletion comes with its notes':
  // either kind tripping holds the whole batch, so no note is left in a
  // notebook deleted here (which would move it to "Notes" as a fresh change).
  NotesMergePlan plan;
  std::vector<HeldDeletion> doomed = deletions_pulled("notes", copy.notes, copy.cloud_versions, deleted_rows(*notes),
                                                      [](const Note& n) { return store_time_secs(n.updated_at); });
  const std::size_t doomed_notes = doomed.size();
  auto doomed_books =
      deletions_pulled("folders", copy.notebooks, copy.cloud_versions, deleted_rows(*folders), notebook_secs);
  doomed.insert(doomed.end(), doomed_books.begin(), doomed_books.end());
  const auto pull_guard = [&](std::string_view kind, std::size_t deletions, std::size_t live) {
    auto trip = deletion_guard(kind, GuardSide::Pull, deletions, live);
    if (!trip) return;
    core::log::warn(kNotesCloudSyncLog,
                    "[sync] deletion guard tripped: the cloud marked {} of {} live {} deleted — applying none of "
                    "them this cycle",
                    deletions, live, kind);
    plan.apply_deletions = false;
    outcome.guard_trips.push_back(std::move(*trip));
  };
  pull_guard("notes", doomed_notes, live_count(copy.notes));
  pull_guard("folders", doomed_books.size(), live_count(copy.notebooks));
  // A batch offered to the user waits for the answer while it stands, as
  // one trip (one offer) of the kind it holds most of.
  if (plan.apply_deletions && offer_stands(offered, doomed)) {
    plan.apply_deletions = false;
    outcome.guard_trips.push_back(doomed_notes > 0
                                      ? GuardTrip{"notes", GuardSide::Pull, doomed_notes, live_count(copy.notes)}
                                      : GuardTrip{"folders", GuardSide::Pull, doomed_books.size(),
                                                  live_count(copy.notebooks)});
  }
  // The refused deletions are asked for again.
  const bool cursor_held = !plan.apply_deletions;
  if (cursor_held) {
    outcome.cursor = since;
    outcome.held_deletions = std::move(doomed);
  }

  // What each record was when the copy was read: a version the replay finds
  // instead was saved while the cycle ran.
  const auto loaded_notes = record_cycle::versions_of(copy.notes);
  const auto loaded_books = record_cycle::versions_of(copy.notebooks);
  const NotesMergeCounts merged = merge_pulled_rows(copy, *folders, *notes, sync_secs, plan);
  notes_store_repair_notebooks(copy, file.store_now());

  // Tombstones the cloud confirmed in this cycle; only these are dropped.
  // Until the store has been pulled back whole it deletes nothing.
  std::set<TombstoneKey> confirmed;
  if (!reset && !copy.tombstones.empty()) {
    std::vector<const Tombstone*> sent;
    if (auto trip = push_deletion_guard("notes", copy.tombstones, live_count(copy.notes), sent)) {
      core::log::warn(kNotesCloudSyncLog,
                      "[sync] clobber-storm guard tripped: {} pending tombstones vs {} active notes — skipping deletes "
                      "this cycle",
                      trip->deletions, trip->live);
      outcome.clobber_guard_tripped = true;
      outcome.guard_trips.push_back(std::move(*trip));
    }
    std::vector<std::string> note_ids;
    std::vector<std::string> notebook_ids;
    for (const Tombstone* t : sent) (t->kind == "notebook" ? notebook_ids : note_ids).push_back(t->id);
    bool done = true;
    if (!note_ids.empty()) done = cloud_bulk_delete(to, "notes", note_ids) && done;
    if (!notebook_ids.empty()) done = cloud_bulk_delete(to, "folders", notebook_ids) && done;
    if (done) {
      for (const Tombstone* t : sent) {
        // A live row the held cursor brings again must still meet its tombstone.
        if (cursor_held && pulled_live_row(*folders, *notes, *t)) continue;
        confirmed.insert(key_of(*t));
      }
    }
  }

  // What changed here since the cloud last held it, whatever its stamp
  // says of this computer's clock (one behind the cloud's stamps its
  // changes before the cursor), and what beat a pulled row; after a reset
  // only what was made here since. A row the cloud holds already (taken
  // from a pull, or pushed before, and not changed since) stays out: sent
  // back, it would undo a deletion made elsewhere meanwhile; so does a
  // record whose pulled deletion is held back, until the user answers.
  const std::uint64_t reset_secs = reset ? store_time_secs(*reset) : 0;
  std::set<std::pair<std::string, std::string>> withheld;
  if (cursor_held) {
    for (const auto& h : outcome.held_deletions) withheld.emplace(h.kind == "folders" ? "notebook" : "note", h.id);
  }
  const auto select = [&](std::string_view kind, const auto& records, auto secs_of, auto push_row,
                          const std::set<std::string>& reassert, const std::set<std::string>& pulled) {
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& record : records) {
      if (!record.live()) continue;
      const bool again = reassert.contains(record.id);
      if (reset && (secs_of(record) < reset_secs || pulled.contains(record.id))) continue;
      if (!again && withheld.contains({std::string(kind), record.id})) continue;
      nlohmann::json row = push_row(record);
      if (!again && core::cloud_holds(copy.cloud_versions, kind, record.id, row)) continue;
      rows.push_back(std::move(row));
    }
    return rows;
  };
  const nlohmann::json folder_rows = select("notebook", copy.notebooks, notebook_push_secs, notebook_push_row,
                                            merged.reassert_notebooks, merged.pulled_notebooks);
  if (!folder_rows.empty()) {
    outcome.notebooks_pushed = folder_rows.size();
    auto answer = cloud_post_json(to, to.base_url + "/api/folders", compact_json({{"folders", folder_rows}}));
    if (auto st = cloud_push_outcome(answer, "folders"); !st) return std::unexpected(st.error());
  }
  const nlohmann::json note_rows =
      select("note", copy.notes, [](const Note& n) { return store_time_secs(n.updated_at); }, note_push_row,
             merged.reassert_notes, merged.pulled_notes);
  if (!note_rows.empty()) {
    outcome.notes_pushed = note_rows.size();
    auto answer = cloud_post_json(to, to.base_url + "/api/notes", compact_json({{"notes", note_rows}}));
    if (auto st = cloud_push_outcome(answer, "notes"); !st) return std::unexpected(st.error());
  }

  // The store as it is now, with the same merge replayed.
  std::optional<std::uint64_t> changed_meanwhile;
  auto saved = file.update([&](NotesStore& store) -> core::Result<bool> {
    const auto note_secs = [](const Note& n) { return store_time_secs(n.updated_at); };
    changed_meanwhile = record_cycle::earliest_change(
        loaded_books, store.notebooks, sync_secs, notebook_push_secs,
        record_cycle::earliest_change(loaded_notes, store.notes, sync_secs, note_secs));
    bool changed = from_start && !store.cloud_versions.empty();
    if (from_start) store.cloud_versions.clear();
    const NotesMergeCounts counts = merge_pulled_rows(store, *folders, *notes, sync_secs, plan);
    outcome.notes_pulled = counts.notes;
    outcome.notebooks_pulled = counts.notebooks;
    changed = counts.notes > 0 || counts.notebooks > 0 || counts.revisions_kept > 0 || counts.cloud_versions_changed ||
              changed;
    changed = notes_store_repair_notebooks(store, file.store_now()) || changed;
    if (!confirmed.empty()) {
      const auto before = store.tombstones.size();
      std::erase_if(store.tombstones, [&](const Tombstone& t) { return confirmed.contains(key_of(t)); });
      changed = changed || store.tombstones.size() != before;
    }
    // What the cloud holds now: the confirmed deletions, then the pushes.
    if (!confirmed.empty() || !folder_rows.empty() || !note_rows.empty()) {
      core::CloudVersions versions(store.cloud_versions);
      for (const auto& t : confirmed) versions.drop(std::get<1>(t) == "notebook" ? "notebook" : "note", std::get<0>(t));
      versions.set_pushed("notebook", folder_rows);
      versions.set_pushed("note", note_rows);
      versions.keep_only("notebook", store.notebooks);
      versions.keep_only("note", store.notes);
      std::vector<core::CloudVersion> now = versions.list();
      changed = changed || now != store.cloud_versions;
      store.cloud_versions = std::move(now);
    }
    if (reset && store.sync_reset_at == reset) {
      store.sync_reset_at.reset();
      changed = true;
    }
    return changed;
  }, NotesFile::Tell::Nobody);
  if (!saved) return std::unexpected(saved.error());
  // A change this cycle's push did not carry: the next cycle starts no later
  // than its time, so it is pushed then.
  if (changed_meanwhile) record_cycle::hold_cursor_at(outcome.cursor, *changed_meanwhile);
  return outcome;
}

core::Result<std::uint64_t> notes_apply_held_deletions(const NotesFile& file, const std::vector<HeldDeletion>& held) {
  std::uint64_t marked = 0;
  auto st = file.update([&](NotesStore& store) -> core::Result<bool> {
    const auto mark = [&](auto& records, const HeldDeletion& h, auto secs_of) {
      for (auto& record : records) {
        if (record.id != h.id || !record.live()) continue;
        if (changed_after(store.cloud_versions, record, secs_of(record), h.deleted_at)) return;
        record.deleted_at = h.deleted_at;
        ++marked;
        return;
      }
    };
    for (const auto& h : held) {
      if (h.kind == "notes") mark(store.notes, h, [](const Note& n) { return store_time_secs(n.updated_at); });
      if (h.kind == "folders") mark(store.notebooks, h, notebook_secs);
    }
    // A note kept live (changed since) leaves a notebook deleted here for
    // "Notes", as a merge moves it; left there, the store's repair would
    // bring the notebook back.
    (void)rehome_notes_of_deleted_notebooks(store, {});
    if (marked > 0) notes_store_reindex_titles(store.notes);
    return marked > 0;
  });
  if (!st) return std::unexpected(st.error());
  return marked;
}

}  // namespace quelby::notes
