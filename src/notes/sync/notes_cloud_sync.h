#pragma once
// One cloud sync cycle of the notebooks ("folders" in the cloud) and notes
// of notes.json: pull, merge, confirm tombstones under the deletion guard,
// push what changed since the cursor (and what beat a pulled row), save.
// The requests run on a copy of the store without the notes lock; the merge
// is then replayed on the current store inside NotesFile::update, so edits
// saved meanwhile are kept and a failed cycle changes nothing. A store that
// started anew from a set-aside file pulls everything, sends no deletions
// and pushes only what was made since.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_io.h"
#include "core/record.h"
#include "core/result.h"
#include "notes/store/notes_store.h"
#include "notes/sync/cloud_sync_protocol.h"
#include "notes/sync/sync_guard.h"

namespace quelby::notes {

// A pulled notebook row.
struct ApiFolder {
  std::string client_id;
  std::string name;
  std::string updated_at;
  std::string server_updated_at;  // absent: empty; null is refused
  std::optional<std::string> deleted_at;
};

// A pulled note row.
struct ApiNote {
  std::string client_id;
  std::string title;
  std::string content;
  std::optional<std::string> folder_client_id;
  std::string updated_at;
  std::string server_updated_at;
  std::optional<std::string> deleted_at;
  core::Json metadata;  // absent: null
};

inline auto record_fields(core::RecordTag<ApiFolder>) {
  return core::record_table<ApiFolder>("ApiFolder", core::field("client_id", &ApiFolder::client_id).required(),
                                       core::field("name", &ApiFolder::name).required(),
                                       core::field("updated_at", &ApiFolder::updated_at).required(),
                                       core::field("server_updated_at", &ApiFolder::server_updated_at),
                                       core::field("deleted_at", &ApiFolder::deleted_at));
}

inline auto record_fields(core::RecordTag<ApiNote>) {
  return core::record_table<ApiNote>("ApiNote", core::field("client_id", &ApiNote::client_id).required(),
                                     core::field("title", &ApiNote::title).required(),
                                     core::field("content", &ApiNote::content).required(),
                                     core::field("folder_client_id", &ApiNote::folder_client_id),
                                     core::field("updated_at", &ApiNote::updated_at).required(),
                                     core::field("server_updated_at", &ApiNote::server_updated_at),
                                     core::field("deleted_at", &ApiNote::deleted_at),
                                     core::field("metadata", &ApiNote::metadata));
}

struct NotesSyncOutcome {
  std::string cursor;
  std::uint64_t notes_pulled = 0;
  std::uint64_t notes_pushed = 0;
  std::uint64_t notebooks_pulled = 0;
  std::uint64_t notebooks_pushed = 0;
  bool clobber_guard_tripped = false;
  // Every guard that held deletions back this cycle, push and pull.
  std::vector<GuardTrip> guard_trips = {};
  // The pulled deletions the pull guard held back, notes and notebooks
  // together (one decision for the batch).
  std::vector<HeldDeletion> held_deletions = {};
};

// A text read as store time: unsigned decimal seconds, an optional leading
// "+"; anything else (or an overflow) is 0.
std::uint64_t store_time_secs(std::string_view text);

// The pushed rows (keys in ascending byte order).
nlohmann::json notebook_push_row(const Notebook& notebook);
nlohmann::json note_push_row(const Note& note);

// Sets the note's to-do and reminder fields from a metadata object; any
// other value changes nothing.
void apply_note_metadata(Note& note, const core::Json& metadata);

// What the merge of one cycle decided before it ran: the pull guard's
// refusal holds for the replay on the current store too. A notebook's
// deletion and its notes' are one batch: held, none of them is applied.
struct NotesMergePlan {
  bool apply_deletions = true;
};

struct NotesMergeCounts {
  std::uint64_t notes = 0;
  std::uint64_t notebooks = 0;
  // Records whose version beat a pulled row: pushed again.
  std::set<std::string> reassert_notes;
  std::set<std::string> reassert_notebooks;
  // Records a pulled row created or changed.
  std::set<std::string> pulled_notes;
  std::set<std::string> pulled_notebooks;
  // Records the merge left as the cloud's row (created, changed or the same).
  std::set<std::string> taken_notes;
  std::set<std::string> taken_notebooks;
  // Pulled texts of notes with a pending tombstone, kept as revisions.
  std::uint64_t revisions_kept = 0;
  // The store's cloud versions changed.
  bool cloud_versions_changed = false;
};

// Merges the pulled rows into `store` (notebooks first); `sync_secs` is the
// cycle's cursor time S. A pending tombstone wins over a pulled live row of
// its id; a pulled deletion wins unless the record changed here after it. A
// live row of a record trashed here whose deletion is no longer pending
// brings it back (the cloud took a change after the deletion), with this
// version's text when it is the newer one, which then goes out again. The
// store's cloud versions follow what the rows say the cloud holds.
NotesMergeCounts merge_pulled_rows(NotesStore& store, const std::vector<ApiFolder>& folders,
                                   const std::vector<ApiNote>& notes, std::uint64_t sync_secs,
                                   const NotesMergePlan& plan = {});

// One cycle against `to`; `cursor` is the stored notes_last_sync_at. On
// success the caller stores the outcome's cursor. A record changed while the
// cycle ran holds the returned cursor at its time, so the next cycle pushes
// it. The cycle's own save does not tell the file's follower. `offered`: the
// pulled deletions an earlier cycle held back and offered to the user, who
// has not answered; while any of them would still be made, the whole batch
// waits (as a tripped guard holds it) however few it counts now.
core::Result<NotesSyncOutcome> notes_cloud_sync(const NotesFile& file, const CloudSyncEndpoint& to,
                                                std::string_view cursor,
                                                const std::vector<HeldDeletion>& offered = {});

// Applies deletions the pull guard held back (the user accepted them): each
// live note or notebook named is marked deleted at the cloud's time, unless
// it changed here after it. Answers how many records were marked.
core::Result<std::uint64_t> notes_apply_held_deletions(const NotesFile& file, const std::vector<HeldDeletion>& held);

}  // namespace quelby::notes
