#pragma once
// The notes subsystem's share of the shared application state: the search
// index and embedder the start-up warm-up fills, the sync thread's wake link,
// reminder delivery attempts, the sync-in-progress flags and the job threads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/guarded.h"
#include "core/thread_group.h"
#include "core/wake_channel.h"
#include "notes/held_deletions.h"

namespace quelby::notes {

class SearchDb;
class LocalEmbedder;

using Instant = std::chrono::steady_clock::time_point;

struct NotesState {
  core::SharedSlot<SearchDb> search_db;
  core::SharedSlot<LocalEmbedder> embedder;
  // The notes.json read (NotesFile::read_version) the index last caught up
  // with; 0: none. Guarded by search_db.mutex.
  std::uint64_t search_index_read = 0;
  core::WakeSlot notes_sync_wake;
  // Keeps notes.json's follower (notes_follow_changes): every change saved
  // to it wakes the notes sync.
  std::shared_ptr<void> notes_file_follower;
  // A reminder notice's attempt key -> its failed OS deliveries in a row.
  core::Guarded<std::map<std::string, std::uint32_t>> reminder_attempts;
  std::atomic<bool> notes_sync_running{false};
  std::atomic<bool> dictionary_sync_running{false};
  std::atomic<bool> attachments_sync_running{false};
  std::atomic<bool> transcriptions_sync_running{false};  // history.json's cycles, one at a time
  std::atomic<bool> conversations_sync_running{false};
  // The deletion guards ("<kind>:push", "<kind>:pull") the user has been
  // told of and that have kept tripping since.
  core::Guarded<std::set<std::string>> guard_notices;
  // Per tripped pull guard ("<kind>:pull"), the deletions its last cycle
  // held back: what the user can accept from its notice.
  core::Guarded<std::map<std::string, std::vector<HeldDeletion>>> held_deletions;
  // Whether what the last run held is back in held_deletions: read once, on
  // first use (held_deletions_restore_once), never before the bridge answers.
  core::Guarded<bool> held_deletions_restored;
  // history.json could not be read for its sync and the user was told;
  // cleared by the next cycle that reads it.
  std::atomic<bool> history_unreadable_told{false};
  // The short-lived jobs (a one-shot sync, a window build), stopped with a
  // bound when the state goes.
  std::shared_ptr<core::ThreadGroup> jobs = std::make_shared<core::ThreadGroup>();
};

}  // namespace quelby::notes
