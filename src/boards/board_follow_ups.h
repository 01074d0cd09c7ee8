#pragma once
// What follows a board or card change besides its answer, shared by the
// board commands and the MCP board tools: the sync wake, the card's calendar
// entry, the inbox notices the change made stale, and what a deletion
// leaves behind (attachments, notices, entries).
#include <string>
#include <string_view>
#include <vector>

#include "boards/boards_records.h"
#include "core/result.h"
#include "host/shell.h"

namespace quelby::boards {

class BoardsFile;

// Asks the boards sync thread to run soon; no thread is no error.
void boards_wake_sync(const host::AppHandle& app);

// The card's calendar entry written or removed as the card now stands, or
// removed; nothing without the export connected.
void card_calendar_refresh(const host::AppHandle& app, const Card& card);
void card_calendar_remove(const host::AppHandle& app, std::string_view card_id);

// The inbox prefixes of the card's notices of the kinds named: due "d",
// reminder "r", lead "l" (the lead prefix keeps its ":" so that it covers
// this card's alerts and none of another's).
std::vector<std::string> card_notice_prefixes(std::string_view card_id, std::string_view kinds);
void card_withdraw_notices(const host::AppHandle& app, std::string_view card_id, std::string_view kinds);

// A card that is gone: its calendar entry, attachments and notices.
void card_deleted_follow_ups(const host::AppHandle& app, std::string_view card_id);

// Deletes the board; each card it held live then loses what a deleted card
// loses. The cards are read before the deletion (afterwards they are gone).
core::Status boards_delete_board_with_cards(const host::AppHandle& app, const BoardsFile& file,
                                            std::string_view board_id);

}  // namespace quelby::boards
