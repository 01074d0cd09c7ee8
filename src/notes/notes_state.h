#pragma once
// The notes subsystem's share of the shared application state: the search
// index and embedder the start-up warm-up fills, the sync thread's wake link,
// reminders on screen, the sync-in-progress flags and the attachment sync's
// worker.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "core/guarded.h"
#include "core/wake_channel.h"
#include "core/worker.h"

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
  core::Guarded<std::map<std::string, Instant>> reminder_toasts;  // reminder id -> when shown
  std::atomic<bool> notes_sync_running{false};
  std::atomic<bool> dictionary_sync_running{false};
  std::atomic<bool> attachments_sync_running{false};
  // The attachment sync the attachment commands start; last, so it is
  // joined before the flags it clears go.
  core::Guarded<core::Worker> attachments_sync_worker;
};

}  // namespace quelby::notes
