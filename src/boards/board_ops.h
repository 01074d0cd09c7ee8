#pragma once
// Board queries and the operations on boards and columns, card creation and
// card deletion. Each operation is one load (and, when it changes
// something, one save) of boards.json under the boards lock; the helpers
// marked "lock held" take none and are for callers that hold it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "boards/board_views.h"
#include "boards/boards_records.h"
#include "core/result.h"

namespace quelby::boards {

class BoardsFile;

// The messages the operations answer with.
core::Error not_found_error(std::string message);
std::string board_not_found(std::string_view board_id);
std::string column_not_found(std::string_view column_id);
std::string card_not_found(std::string_view card_id);
inline constexpr std::string_view kBoardHasNoColumns = "Board has no columns";

// ---- queries

// The live board with its columns (stored order) and its live cards sorted
// by column order (a column the board lacks counts as the largest), then
// card order, stable.
core::Result<BoardView> get_board_view(const BoardsFile& file, std::string_view board_id);
// Live boards of that note, or without a note the unscoped ones; newest
// created_at first (byte order), stable.
std::vector<Board> get_boards(const BoardsFile& file, std::optional<std::string_view> scope_note_id = std::nullopt);
// The first board (the note's first, then unscoped ones) whose trimmed name
// equals the trimmed name, ASCII letters compared without case.
std::optional<Board> boards_find_by_name(const BoardsFile& file, std::string_view name,
                                         std::optional<std::string_view> note_id = std::nullopt);
// Live boards, updated_at then created_at descending.
std::vector<Board> get_all_boards(const BoardsFile& file);

// ---- lock held

// The first live board with that id.
Board* boards_find_live(std::vector<Board>& boards, std::string_view board_id);
const Board* boards_find_live(const std::vector<Board>& boards, std::string_view board_id);
// The first live card with that id.
Card* cards_find_live(std::vector<Card>& cards, std::string_view card_id);
const Card* cards_find_live(const std::vector<Card>& cards, std::string_view card_id);
// The given column of the live board, or its lowest-order column (first on
// ties).
core::Result<std::string> boards_resolve_column(const std::vector<Board>& boards, std::string_view board_id,
                                                std::optional<std::string_view> column_id);
// The live cards of one column, order ascending (strictly smaller first),
// stable.
std::vector<const Card*> boards_column_cards_sorted(const std::vector<Card>& cards, std::string_view board_id,
                                                    std::string_view column_id);
std::vector<Card*> boards_column_cards_sorted(std::vector<Card>& cards, std::string_view board_id,
                                              std::string_view column_id);
// max(0, live orders of the column, NaN skipped) + 1.
double boards_next_order(const std::vector<Card>& cards, std::string_view board_id, std::string_view column_id);
// A new card with its "created" entry, appended to the store and returned.
Card card_new(BoardStore& store, std::string_view board_id, std::string_view column_id, std::string_view title,
              std::string_view description, std::vector<Label> labels, std::optional<std::string> due,
              std::optional<std::string> source_meeting_id, std::optional<std::string> linked_note_id);
// "To do", "In progress", "Blocked", "Done" with orders 0 to 3.
Board board_new_with_default_columns(std::string_view name, std::optional<std::string> scope_note_id,
                                     std::optional<std::string> source_meeting_id, const std::string& now);

// ---- changes

core::Result<Board> create_board(const BoardsFile& file, std::string_view name,
                                 std::optional<std::string> scope_note_id = std::nullopt);
core::Result<Board> rename_board(const BoardsFile& file, std::string_view board_id, std::string_view name);
// Tombstones the board first, then each of its live cards.
core::Status delete_board(const BoardsFile& file, std::string_view board_id);
// Highest order + 1 (0 on a board without columns); refused past the
// largest 32-bit order.
core::Result<Board> add_column(const BoardsFile& file, std::string_view board_id, std::string_view name);
core::Result<Board> rename_column(const BoardsFile& file, std::string_view board_id, std::string_view column_id,
                                  std::string_view name);
core::Result<Board> set_column_color(const BoardsFile& file, std::string_view board_id, std::string_view column_id,
                                     std::optional<std::string> color);
core::Result<Board> set_column_wip_limit(const BoardsFile& file, std::string_view board_id, std::string_view column_id,
                                         std::optional<std::uint32_t> limit);
// Moves the column's cards to the lowest-order other column, after its
// cards, then removes it.
core::Result<Board> delete_column(const BoardsFile& file, std::string_view board_id, std::string_view column_id);
// Rewrites each column's order from its position in `column_ids` (the last
// one of a repeated id); unlisted columns follow in stored order.
core::Result<Board> reorder_columns(const BoardsFile& file, std::string_view board_id,
                                    const std::vector<std::string>& column_ids);
core::Result<Card> create_card(const BoardsFile& file, std::string_view board_id,
                               std::optional<std::string_view> column_id, std::string_view title);
core::Status delete_card(const BoardsFile& file, std::string_view card_id);
// The dues of `proposals` as cards store them, in order: blank is none; any
// other due must be a UTC time or a date (trimmed), or the whole list is
// refused with "Invalid due time: ..." before a card is made.
core::Result<std::vector<std::optional<std::string>>> proposal_dues(const std::vector<ProposedCard>& proposals);
// The meeting's board (or the note's), else a new one; each proposal with a
// title not already on it becomes a card in the lowest-order column.
core::Result<Board> meeting_create_board_from_action_items(const BoardsFile& file, std::string_view meeting_id,
                                                           std::string_view board_name,
                                                           const std::vector<ProposedCard>& items,
                                                           std::optional<std::string> scope_note_id = std::nullopt);

}  // namespace quelby::boards
