/*
 * Settles which version of a record a sync keeps, and turns an oversized batch of deletions into a
 * trip and the text the user reads. When two versions share a second, version_winner compares keys
 * of the kind tie_key builds, and own_version_stands can then overrule its verdict. A GuardTrip
 * from deletion_guard feeds both guard_notice and guard_trip_key. The functions keep no state, so
 * the caller has to remember trips and offers between syncs.
 */
#include "notes/sync/sync_guard.h"

#include <algorithm>

#include <fmt/format.h>

#include "notes/sync/cloud_sync_protocol.h"

namespace quelby::notes {

namespace {

// Kinds not listed read well as they are and pass through. For those the result views the caller's
// own text, so it must be used while that text lives.
std::string_view kind_noun(std::string_view kind) {
  if (kind == "folders") return "notebooks";
  if (kind == "boards+cards") return "boards and cards";
  if (kind == "transcriptions") return "dictation history entries";
  return kind;
}

}  // namespace

VersionWinner version_winner(const RecordVersion& local, const RecordVersion& pulled) {
  if (pulled.secs != local.secs) return pulled.secs > local.secs ? VersionWinner::Pulled : VersionWinner::Local;
  // Keys count only within one second. With local (100, "b") and pulled (100, "c") the answer is
  // Pulled; the other computer has the two swapped and gets Local, so both end with "c".
  if (pulled.key == local.key) return VersionWinner::Same;
  return pulled.key > local.key ? VersionWinner::Pulled : VersionWinner::Local;
}

VersionWinner own_version_stands(bool own, VersionWinner winner) {
  // Same passes through, so an own row equal to the record does not turn into a local win.
  return own && winner == VersionWinner::Pulled ? VersionWinner::Local : winner;
}

std::string tie_key(nlohmann::json row, std::initializer_list<std::string_view> drop) {
  // Erasing by key throws on JSON that is not an object, so such a value is serialised whole. The
  // row is a copy: the caller's keeps its keys.
  if (row.is_object()) {
    row.erase("updated_at");
    for (std::string_view key : drop) row.erase(std::string(key));
  }
  return compact_json(row);
}

std::optional<GuardTrip> deletion_guard(std::string_view kind, GuardSide side, std::size_t deletions,
                                        std::size_t live) {
  if (!clobber_storm_guard(deletions, live)) return std::nullopt;
  // The trip owns its kind, so it may outlive the view passed in.
  return GuardTrip{std::string(kind), side, deletions, live};
}

bool offer_stands(const std::vector<HeldDeletion>& offered, const std::vector<HeldDeletion>& pulled) {
  // One shared deletion is enough: offered a and b, pulled b alone, and the offer stands. Either
  // list empty gives false.
  return std::any_of(pulled.begin(), pulled.end(), [&](const HeldDeletion& p) {
    return std::any_of(offered.begin(), offered.end(),
                       [&](const HeldDeletion& o) { return o.kind == p.kind && o.id == p.id; });
  });
}

GuardNotice offer_withdrawn_notice(std::string_view kind, std::size_t count) {
  // An offered batch holds a whole group: notes with their notebooks, cards with their boards.
  const std::string_view noun = kind == "notes" || kind == "folders"  ? std::string_view("notes and notebooks")
                                : kind == "boards" || kind == "cards" ? std::string_view("boards and cards")
                                                                      : kind_noun(kind);
  return {"Held deletions no longer asked for",
          fmt::format("The cloud no longer asks to delete the {} {} held back on this computer: they were changed or "
                      "brought back since, here or on another computer. None of them was deleted here.",
                      count, noun)};
}

GuardNotice guard_notice(const GuardTrip& trip, bool offered) {
  // Tested before the side, so neither side nor offered changes this text. Here live is worded as
  // synchronised entries, not as items on this computer.
  if (trip.kind == "vocabulary") {
    // Its guard forgets the removals rather than keeping them pending.
    return {"Dictionary removals kept from the cloud",
            fmt::format("{} of the {} synchronised dictionary entries were gone from this computer at once, not "
                        "removed one by one in Quelby (a settings file replaced, for example). They were not deleted "
                        "in the cloud or on your other computers, and they stay there; add them here again, or change "
                        "them on another computer, to have them back on this one.",
                        trip.deletions, trip.live)};
  }
  const std::string_view noun = kind_noun(trip.kind);
  if (trip.side == GuardSide::Pull && offered) {
    return {"Deletions from the cloud held back",
            fmt::format("The cloud asked to delete {} of the {} {} on this computer at once. None of them was "
                        "deleted here; they wait for your answer. Choose \"Delete them here\" to delete them on this "
                        "computer too.",
                        trip.deletions, trip.live, noun)};
  }
  if (trip.side == GuardSide::Pull) {
    return {"Deletions from the cloud held back",
            fmt::format("The cloud asked to delete {} of the {} {} on this computer at once. None of them was "
                        "deleted here; they are asked for again at every sync until fewer would go.",
                        trip.deletions, trip.live, noun)};
  }
  // Push trips end here whatever offered says. Live counts what is left, so deletions may exceed
  // it: 30 deletions with 5 left is a normal reading.
  return {"Deletions kept from the cloud",
          fmt::format("{} deletions of {} were not made on this computer one by one and would remove them while "
                      "only {} are left here. They were not sent, and stay pending while they are 10 or more and at "
                      "least half as many as the {} here.",
                      trip.deletions, noun, trip.live, noun)};
}

std::string guard_trip_key(const GuardTrip& trip) {
  // The counts stay out of the key, so a trip growing from 12 to 15 deletions keeps its key, while
  // push and pull of one kind differ.
  return trip.kind + (trip.side == GuardSide::Pull ? ":pull" : ":push");
}

}  // namespace quelby::notes
