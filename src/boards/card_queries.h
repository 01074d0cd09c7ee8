#pragma once
// Questions about cards across every board: the task list, text search, the
// cards linked to a note, the cards that need a calendar entry, and the
// record of fired lead-time alerts.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "boards/board_views.h"
#include "boards/boards_records.h"
#include "core/result.h"

namespace quelby::boards {

class BoardsFile;

inline constexpr std::size_t kCardSearchLimit = 50;

// Every live card with a due on a live board: open before completed, then
// the due time (unreadable last; a bare date is 23:59:59 UTC), then title
// bytes. `now` (the system clock when unset) decides `overdue`.
std::vector<CardDueSummary> get_my_tasks(const BoardsFile& file,
                                         std::optional<std::chrono::system_clock::time_point> now = std::nullopt);
// At most 50 live cards whose title, description, a label or a checklist
// item contains the trimmed, lower-cased query; title hits first.
std::vector<CardSearchHit> search_cards(const BoardsFile& file, std::string_view query);
std::vector<CardLinkSummary> get_cards_linked_to_note(const BoardsFile& file, std::string_view note_id);

// The snippet around the first match of `query` (lower case) in `text`: 50
// characters either side, "…" where cut.
std::string card_snippet_around_match(std::string_view text, std::string_view query);
// The first 100 characters and "…", or the whole text when not longer.
std::string card_snippet_head(std::string_view text);

struct CardReminderItem {
  std::string card_id;
  std::string board_id;
  std::string title;
  std::string due;  // as stored
  bool operator==(const CardReminderItem&) const = default;
};

// A walk over the loaded store's cards, for a caller that holds the lock.
struct CardReminderCursor {
  const std::vector<Card>* cards = nullptr;
  std::size_t next = 0;
};

// The next live, open card of a board in `live_boards` whose due is not
// blank; nullopt at the end.
std::optional<CardReminderItem> card_reminder_items_next(CardReminderCursor& cursor,
                                                         const std::unordered_set<std::string>& live_boards);

// Adds `minutes` to the first card's (live or deleted) lead_fired unless it
// is there; updated_at stays. No such card: nothing is saved.
core::Status card_mark_lead_fired(const BoardsFile& file, std::string_view card_id, std::uint32_t minutes);

}  // namespace quelby::boards
