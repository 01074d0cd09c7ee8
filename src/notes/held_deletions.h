#pragma once
// A deletion made on another computer that a sync's pull guard held back
// (too many at once): kept in NotesState, and on disk, until the user
// accepts it (sync_apply_held_deletions) or a cycle no longer holds it.
#include <string>
#include <vector>

#include "core/record.h"

namespace quelby::notes {

struct HeldDeletion {
  std::string kind;  // the kind path: "notes", "folders", "boards", "cards"
  std::string id;
  std::string deleted_at;  // the cloud's deletion time

  bool operator==(const HeldDeletion&) const = default;
};

inline auto record_fields(core::RecordTag<HeldDeletion>) {
  return core::record_table<HeldDeletion>("held deletion", core::field("kind", &HeldDeletion::kind).required(),
                                          core::field("id", &HeldDeletion::id).required(),
                                          core::field("deleted_at", &HeldDeletion::deleted_at).required());
}

// What one tripped pull guard ("<kind>:pull") holds, as the file keeps it.
struct HeldByGuard {
  std::string guard;
  std::vector<HeldDeletion> deletions;

  bool operator==(const HeldByGuard&) const = default;
};

inline auto record_fields(core::RecordTag<HeldByGuard>) {
  return core::record_table<HeldByGuard>("held deletions", core::field("guard", &HeldByGuard::guard).required(),
                                         core::field("deletions", &HeldByGuard::deletions).required());
}

}  // namespace quelby::notes
