#pragma once
// One cloud sync cycle of boards.json: pull boards, then cards (both since
// the cursor), merge (a live row wins with a later updated_at second, or in
// the same second with the greater push object, and then also undeletes,
// but never over a pending tombstone; a deleted row marks a live record),
// send the pending tombstones as two batch deletes (the deletion guard holds
// back only those the user did not make here), push the live boards and
// cards changed since the cursor and those that beat a pulled row, save.
//
// The requests run on a copy of the store without the boards lock, so board
// commands, tools and reminders never wait on the network; then, under the
// lock, the store is loaded afresh, the same merge replayed, the tombstones
// the service confirmed dropped and the store saved. Edits made meanwhile
// are kept, and a failed cycle writes nothing.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "boards/boards_cloud_wire.h"
#include "boards/boards_records.h"
#include "core/result.h"
#include "notes/sync/cloud_sync_protocol.h"
#include "notes/sync/sync_guard.h"

namespace quelby::boards {

class BoardsFile;

struct BoardsSyncResult {
  std::string cursor;  // the new cursor for the caller to store
  std::uint64_t boards_pulled = 0;
  std::uint64_t boards_pushed = 0;
  std::uint64_t cards_pulled = 0;
  std::uint64_t cards_pushed = 0;
  bool clobber_guard_tripped = false;
  // Every guard that held deletions back this cycle, push and pull.
  std::vector<notes::GuardTrip> guard_trips = {};
  // The pulled deletions the pull guard held back, boards and cards together.
  std::vector<notes::HeldDeletion> held_deletions = {};
};

// What the pull guard refused, kept for the replay on the current store: a
// board's deletion and its cards' are one batch, held or applied together.
struct BoardsMergePlan {
  bool apply_deletions = true;
};

struct BoardsMergeCounts {
  std::uint64_t boards = 0;
  std::uint64_t cards = 0;
  // Records whose version beat a pulled row: pushed again.
  std::set<std::string> reassert_boards;
  std::set<std::string> reassert_cards;
};

// Merges the pulled rows into `store` in answer order, boards first. A
// pending tombstone wins over a live row of its id; a live row of a record
// deleted here whose deletion is no longer pending brings it back.
BoardsMergeCounts boards_merge_pulled(BoardStore& store, const std::vector<ApiBoard>& boards,
                                      const std::vector<ApiCard>& cards, const BoardsMergePlan& plan = {});

// POST <base>/api/<kind>/delete {"ids":[...]} (kind "boards" or "cards"),
// sent once; a 404 falls back to one DELETE per id. Done without a request
// when there are no ids.
bool boards_cloud_delete_batch(const notes::CloudSyncEndpoint& to, const std::vector<std::string>& ids,
                               std::string_view kind);

// One cycle against `to`; `cursor` is the stored boards_last_sync_at. Fails
// with "cloud_unreachable", "session_expired", "pull boards failed: …",
// "pull cards failed: …", "push boards failed: …", "push cards failed: …",
// the decoding error or the save's error. On success the caller stores the
// result's cursor.
// A record changed while the requests ran holds the returned cursor at its
// time, so the next cycle pushes it. `offered`: pulled deletions an earlier
// cycle held back and offered to the user, who has not answered; while any
// of them would still be made, the whole batch waits however few it counts.
core::Result<BoardsSyncResult> boards_cloud_sync(const BoardsFile& file, const notes::CloudSyncEndpoint& to,
                                                 std::string_view cursor,
                                                 const std::vector<notes::HeldDeletion>& offered = {});

// Applies deletions the pull guard held back (the user accepted them): each
// live board or card named is marked deleted at the cloud's time. Answers
// how many were marked.
core::Result<std::uint64_t> boards_apply_held_deletions(const BoardsFile& file,
                                                        const std::vector<notes::HeldDeletion>& held);

}  // namespace quelby::boards
