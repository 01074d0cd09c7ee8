#pragma once
// What every synchronised kind shares beyond the wire: which of two versions
// of a record wins, and the deletion guard that refuses a destructive step
// in either direction.
//
// Versions: the newer one wins; in the same second the one with the greater
// key (its pushed row as compact JSON, times and device-local state left
// out), so two computers that hold the two versions pick the same one. A
// change is stamped after the version it edits (core::stamp_after), so it
// beats every version it has seen whatever the clocks say, and a row that
// is this computer's own version pulled back never wins over what was
// edited here since. A computer whose version beat a pulled row pushes it
// again, since the cloud holds the loser.
//
// The guard: a step that would delete at least 10 of a kind's items and at
// least half of its live items (the larger of them and 1) is not taken. On
// the push side it counts only tombstones the user did not make here
// (deletions made one by one or with a board always go out); on the pull
// side the rows the cloud marks deleted. A tripped guard keeps what it held
// (tombstones stay, pulled deletions are asked for again from the same
// cursor) and its trip is reported to the user once.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "notes/held_deletions.h"

namespace quelby::notes {

struct RecordVersion {
  std::uint64_t secs = 0;
  std::string key;
};

enum class VersionWinner { Local, Pulled, Same };

VersionWinner version_winner(const RecordVersion& local, const RecordVersion& pulled);

// A pulled row that is this computer's own version of the record (`own`:
// its push, or the row it took, as core::CloudVersions holds it) never wins
// over the record as it stands here: what changed since was made on top of
// it, in whatever second.
VersionWinner own_version_stands(bool own, VersionWinner winner);

// The compact JSON of a pushed row without "updated_at" and the `drop` keys.
std::string tie_key(nlohmann::json row, std::initializer_list<std::string_view> drop = {});

enum class GuardSide { Push, Pull };

// One tripped guard: `deletions` held back of a kind that has `live` items.
struct GuardTrip {
  std::string kind;  // the kind path: "notes", "folders", "cards", "meetings", ...
  GuardSide side = GuardSide::Push;
  std::size_t deletions = 0;
  std::size_t live = 0;

  bool operator==(const GuardTrip&) const = default;
};

// The trip when `deletions` of `live` trip the guard.
std::optional<GuardTrip> deletion_guard(std::string_view kind, GuardSide side, std::size_t deletions,
                                        std::size_t live);

// The push side over one store's tombstones: those the user made here always
// go; the others go too unless they trip the guard with `live` items left.
// `send` gets the tombstones to send, in store order.
template <class Tombstone>
std::optional<GuardTrip> push_deletion_guard(std::string_view kind, const std::vector<Tombstone>& tombstones,
                                             std::size_t live, std::vector<const Tombstone*>& send) {
  std::size_t unowned = 0;
  for (const auto& t : tombstones) unowned += t.by_user ? 0 : 1;
  auto trip = deletion_guard(kind, GuardSide::Push, unowned, live);
  for (const auto& t : tombstones) {
    if (!trip || t.by_user) send.push_back(&t);
  }
  return trip;
}

// Whether any of `pulled` (the deletions a pull would make now) is among
// `offered` (a held batch the user was offered and has not answered): then
// the batch still stands and waits for the answer.
bool offer_stands(const std::vector<HeldDeletion>& offered, const std::vector<HeldDeletion>& pulled);

// The user's text of a trip: a title and a body.
struct GuardNotice {
  std::string title;
  std::string body;
};
// `offered`: the held deletions are offered to the user ("Delete them
// here"), and wait for the answer rather than for fewer to go.
GuardNotice guard_notice(const GuardTrip& trip, bool offered = false);

// The word the inbox gets when an offered batch of `count` deletions of
// `kind` no longer stands (its records changed or came back since) and its
// offer is withdrawn.
GuardNotice offer_withdrawn_notice(std::string_view kind, std::size_t count);

// "<kind>:push" or "<kind>:pull": one notice per key while it keeps tripping.
std::string guard_trip_key(const GuardTrip& trip);

}  // namespace quelby::notes
