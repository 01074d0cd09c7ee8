#pragma once
// A deletion made on another computer that a sync's pull guard held back
// (too many at once): kept in NotesState until the user accepts it
// (sync_apply_held_deletions) or a cycle no longer holds it.
#include <string>

namespace quelby::notes {

struct HeldDeletion {
  std::string kind;  // the kind path: "notes", "folders", "boards", "cards"
  std::string id;
  std::string deleted_at;  // the cloud's deletion time

  bool operator==(const HeldDeletion&) const = default;
};

}  // namespace quelby::notes
