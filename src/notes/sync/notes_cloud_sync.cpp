#include "notes/sync/notes_cloud_sync.h"

#include <algorithm>
#include <limits>
#include <set>
#include <tuple>
#include <unordered_map>

#include "core/ids.h"
#include "core/log.h"
#include "notes/store/notes_time.h"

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

void merge_folder(NotesStore& store, std::unordered_map<std::string, std::size_t>& index, const ApiFolder& row,
                  NotesMergeCounts& counts) {
  auto it = index.find(row.client_id);
  if (row.deleted_at) {
    if (it != index.end() && store.notebooks[it->second].live()) {
      store.notebooks[it->second].deleted_at = *row.deleted_at;
      ++counts.notebooks;
    }
    return;
  }
  if (it == index.end()) {
    const std::string time = std::to_string(parse_timestamp_secs(row.updated_at));
    store.notebooks.push_back(Notebook{row.client_id, row.name, time, time, std::nullopt});
    index.emplace(row.client_id, store.notebooks.size() - 1);
    ++counts.notebooks;
    return;
  }
  Notebook& notebook = store.notebooks[it->second];
  if (notebook.name != row.name) {
    notebook.name = row.name;
    ++counts.notebooks;
  }
}

void merge_note(NotesStore& store, std::unordered_map<std::string, std::size_t>& index, const ApiNote& row,
                std::uint64_t sync_secs, NotesMergeCounts& counts) {
  auto it = index.find(row.client_id);
  if (row.deleted_at) {
    if (it != index.end() && store.notes[it->second].live()) {
      store.notes[it->second].deleted_at = *row.deleted_at;
      ++counts.notes;
    }
    return;
  }
  const std::uint64_t row_secs = parse_timestamp_secs(row.updated_at);
  const std::string row_time = std::to_string(row_secs);
  if (it == index.end()) {
    Note note;
    note.id = row.client_id;
    note.notebook_id = row.folder_client_id.value_or("default");
    note.title = row.title;
    note.content = row.content;
    note.created_at = row_time;
    note.updated_at = row_time;
    note.source = NoteSource::Manual;
    apply_note_metadata(note, row.metadata);
    store.notes.push_back(std::move(note));
    index.emplace(row.client_id, store.notes.size() - 1);
    ++counts.notes;
    return;
  }
  Note& note = store.notes[it->second];
  const std::uint64_t local_secs = store_time_secs(note.updated_at);
  if (row_secs <= local_secs) return;
  if (local_secs > sync_secs) {
    // Both sides changed: the local text survives as a revision.
    store.revisions.push_back(NoteRevision{core::new_uuid_v4(), note.id, note.current_revision, note.title,
                                           note.content, note.tags, std::to_string(local_secs),
                                           RevisionSource::of(RevisionSource::Kind::SyncMerge)});
  }
  note.title = row.title;
  note.content = row.content;
  if (row.folder_client_id) note.notebook_id = *row.folder_client_id;
  note.updated_at = row_time;
  apply_note_metadata(note, row.metadata);
  ++counts.notes;
}

using TombstoneKey = std::tuple<std::string, std::string, std::string>;

TombstoneKey key_of(const Tombstone& t) { return {t.id, t.kind, t.deleted_at}; }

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
                                   const std::vector<ApiNote>& notes, std::uint64_t sync_secs) {
  NotesMergeCounts counts;
  auto notebooks = index_by_id(store.notebooks);
  for (const auto& row : folders) merge_folder(store, notebooks, row, counts);
  auto by_id = index_by_id(store.notes);
  for (const auto& row : notes) merge_note(store, by_id, row, sync_secs, counts);
  return counts;
}

core::Result<NotesSyncOutcome> notes_cloud_sync(const NotesFile& file, const CloudSyncEndpoint& to,
                                                std::string_view stored_cursor) {
  const std::string since = sync_cursor_normalize(stored_cursor);
  const std::uint64_t sync_secs = parse_timestamp_secs(since);
  NotesSyncOutcome outcome;
  outcome.cursor = since;

  // The network phase works on a copy, without the notes lock.
  NotesStore copy = notes_store_load(file);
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

  merge_pulled_rows(copy, *folders, *notes, sync_secs);
  notes_store_repair_notebooks(copy, file.store_now());

  // Tombstones the cloud confirmed in this cycle; only these are dropped.
  std::set<TombstoneKey> confirmed;
  const std::size_t live_notes =
      static_cast<std::size_t>(std::count_if(copy.notes.begin(), copy.notes.end(), [](const Note& n) { return n.live(); }));
  if (clobber_storm_guard(copy.tombstones.size(), live_notes)) {
    core::log::warn(kNotesCloudSyncLog,
                    "[sync] clobber-storm guard tripped: {} pending tombstones vs {} active notes — skipping deletes "
                    "this cycle",
                    copy.tombstones.size(), live_notes);
    outcome.clobber_guard_tripped = true;
  } else if (!copy.tombstones.empty()) {
    std::vector<std::string> note_ids;
    std::vector<std::string> notebook_ids;
    for (const auto& t : copy.tombstones) (t.kind == "notebook" ? notebook_ids : note_ids).push_back(t.id);
    bool done = true;
    if (!note_ids.empty()) done = cloud_bulk_delete(to, "notes", note_ids) && done;
    if (!notebook_ids.empty()) done = cloud_bulk_delete(to, "folders", notebook_ids) && done;
    if (done) {
      for (const auto& t : copy.tombstones) confirmed.insert(key_of(t));
    }
  }

  nlohmann::json folder_rows = nlohmann::json::array();
  for (const auto& notebook : copy.notebooks) {
    if (notebook.live()) folder_rows.push_back(notebook_push_row(notebook));
  }
  if (!folder_rows.empty()) {
    outcome.notebooks_pushed = folder_rows.size();
    auto answer = cloud_post_json(to, to.base_url + "/api/folders", compact_json({{"folders", std::move(folder_rows)}}));
    if (auto st = cloud_push_outcome(answer, "folders"); !st) return std::unexpected(st.error());
  }
  nlohmann::json note_rows = nlohmann::json::array();
  for (const auto& note : copy.notes) {
    if (note.live() && store_time_secs(note.updated_at) >= sync_secs) note_rows.push_back(note_push_row(note));
  }
  if (!note_rows.empty()) {
    outcome.notes_pushed = note_rows.size();
    auto answer = cloud_post_json(to, to.base_url + "/api/notes", compact_json({{"notes", std::move(note_rows)}}));
    if (auto st = cloud_push_outcome(answer, "notes"); !st) return std::unexpected(st.error());
  }

  // The store as it is now, with the same merge replayed.
  auto saved = file.update([&](NotesStore& store) -> core::Result<bool> {
    const NotesMergeCounts counts = merge_pulled_rows(store, *folders, *notes, sync_secs);
    outcome.notes_pulled = counts.notes;
    outcome.notebooks_pulled = counts.notebooks;
    bool changed = counts.notes > 0 || counts.notebooks > 0;
    changed = notes_store_repair_notebooks(store, file.store_now()) || changed;
    if (!confirmed.empty()) {
      const auto before = store.tombstones.size();
      std::erase_if(store.tombstones, [&](const Tombstone& t) { return confirmed.contains(key_of(t)); });
      changed = changed || store.tombstones.size() != before;
    }
    return changed;
  });
  if (!saved) return std::unexpected(saved.error());
  return outcome;
}

}  // namespace quelby::notes
