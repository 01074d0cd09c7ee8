/*
 * Reads and changes the boards, columns and cards of one store. A change takes boards_lock, loads
 * its own BoardStore, edits it in memory, stamps what it touched and saves; an error before the
 * save drops that copy, so nothing is half applied. Queries work on a view under the same lock and
 * hand back copies. Deletion keeps the record, marks it with deleted_at and adds a tombstone, so
 * lookups here ask live() as well as comparing ids. Helpers that take a store or a vector neither
 * lock nor save: that is left to their caller.
 */
#include "boards/board_ops.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "boards/boards_store.h"
#include "core/ids.h"
#include "core/text.h"
#include "notes/attachments/attachment_store.h"
#include "notes/store/notes_time.h"

namespace quelby::boards {

namespace {

// The ISO 8601 stamps are compared as text, which follows time order as long as they share one
// format.
bool created_newer(const Board& a, const Board& b) { return a.created_at > b.created_at; }

// The pointer leads into board.columns, so it goes stale once a column is added or erased.
Column* column_of(Board& board, std::string_view column_id) {
  for (auto& c : board.columns)
    if (c.id == column_id) return &c;
  return nullptr;
}

// The board as it stands in the saved store (live or not).
core::Result<Board> saved_board(const BoardStore& store, std::string_view board_id,
                                std::string_view message = "Board not found after save: {}") {
  // Searches the BoardStore the caller has just saved, so the file is not read again. The board is
  // returned as a copy, because that store ends with the caller.
  for (const auto& b : store.boards)
    if (b.id == board_id) return b;
  // The message is only known at run time, so fmt::runtime is needed to pass it as a format
  // string. It must hold one placeholder at most, for the board id.
  return core::fail(not_found_error(fmt::format(fmt::runtime(message), board_id)));
}

// The lowest-order column, first on ties; nullptr when there is none.
const Column* lowest_column(const Board& board, std::string_view except = {}, bool use_except = false) {
  const Column* best = nullptr;
  for (const auto& c : board.columns) {
    // The flag decides whether a column is left out, not an empty id, so the default arguments
    // exclude nothing.
    if (use_except && c.id == except) continue;
    if (best == nullptr || c.order < best->order) best = &c;
  }
  return best;
}

// One change of one column: find board and column, apply, stamp, save.
template <class Change>
core::Result<Board> change_column(const BoardsFile& file, std::string_view board_id, std::string_view column_id,
                                  Change change) {
  // Held from the load to the save. Without it, another change could save in between and be
  // overwritten by this older copy.
  auto lock = boards_lock(file);
  BoardStore store = lock.boards_store_load();
  Board* board = boards_find_live(store.boards, board_id);
  if (board == nullptr) return core::fail(not_found_error(board_not_found(board_id)));
  Column* column = column_of(*board, column_id);
  if (column == nullptr) return core::fail(not_found_error(column_not_found(column_id)));
  // Runs only when both board and column were found. It gets a reference into the loaded store, so
  // what it sets is what the save below writes.
  change(*column);
  board->updated_at = boards_change_stamp(board->updated_at);
  if (auto st = lock.boards_store_save(store); !st) return std::unexpected(st.error());
  return saved_board(store, board_id);
}

}  // namespace

core::Error not_found_error(std::string message) { return core::Error(core::ErrorKind::NotFound, std::move(message)); }

std::string board_not_found(std::string_view board_id) { return fmt::format("Board not found: {}", board_id); }
std::string column_not_found(std::string_view column_id) { return fmt::format("Column not found: {}", column_id); }
std::string card_not_found(std::string_view card_id) { return fmt::format("Card not found: {}", card_id); }

// A deleted board with the same id is passed over and the search goes on. The pointer leads into
// the vector and must not be used after an element is added to it.
Board* boards_find_live(std::vector<Board>& boards, std::string_view board_id) {
  for (auto& b : boards)
    if (b.id == board_id && b.live()) return &b;
  return nullptr;
}

const Board* boards_find_live(const std::vector<Board>& boards, std::string_view board_id) {
  for (const auto& b : boards)
    if (b.id == board_id && b.live()) return &b;
  return nullptr;
}

Card* cards_find_live(std::vector<Card>& cards, std::string_view card_id) {
  for (auto& c : cards)
    if (c.id == card_id && c.live()) return &c;
  return nullptr;
}

const Card* cards_find_live(const std::vector<Card>& cards, std::string_view card_id) {
  for (const auto& c : cards)
    if (c.id == card_id && c.live()) return &c;
  return nullptr;
}

// Turns an optional column choice into a column id that is on the board. With no choice it takes
// the lowest order: for orders 2, 0, 0 that is the second column.
core::Result<std::string> boards_resolve_column(const std::vector<Board>& boards, std::string_view board_id,
                                                std::optional<std::string_view> column_id) {
  const Board* board = boards_find_live(boards, board_id);
  if (board == nullptr) return core::fail(not_found_error(board_not_found(board_id)));
  // A named column that is not on this board is an error; it does not fall back to the lowest one,
  // so a card cannot land somewhere the caller did not ask for.
  if (column_id) {
    for (const auto& c : board->columns)
      if (c.id == *column_id) return c.id;
    return core::fail(not_found_error(column_not_found(*column_id)));
  }
  const Column* lowest = lowest_column(*board);
  if (lowest == nullptr) return core::fail(core::ErrorKind::NotFound, std::string(kBoardHasNoColumns));
  return lowest->id;
}

namespace {
// One body for the const and the mutable overload below; CardT sets which kind of pointer comes
// out. The pointers lead into the caller's vector and last only until it grows or shrinks.
template <class CardT, class List>
std::vector<CardT*> column_cards_sorted(List& cards, std::string_view board_id, std::string_view column_id) {
  std::vector<CardT*> out;
  for (auto& c : cards)
    if (c.live() && c.board_id == board_id && c.column_id == column_id) out.push_back(&c);
  // Stable, so cards of equal order stay as the store lists them and the result does not vary
  // between calls.
  std::stable_sort(out.begin(), out.end(), [](const Card* a, const Card* b) { return a->order < b->order; });
  return out;
}
}  // namespace

std::vector<const Card*> boards_column_cards_sorted(const std::vector<Card>& cards, std::string_view board_id,
                                                    std::string_view column_id) {
  return column_cards_sorted<const Card>(cards, board_id, column_id);
}

std::vector<Card*> boards_column_cards_sorted(std::vector<Card>& cards, std::string_view board_id,
                                              std::string_view column_id) {
  return column_cards_sorted<Card>(cards, board_id, column_id);
}

// Gives the order that puts a card at the end of a column. Orders are fractional: 1 and 2.5 give
// 3.5. Since the search starts at 0, an empty column, or one with only negative orders, gives 1.
double boards_next_order(const std::vector<Card>& cards, std::string_view board_id, std::string_view column_id) {
  double highest = 0.0;
  for (const auto& c : cards) {
    // Deleted cards do not hold a place, and a NaN order is left out because it cannot be ranked.
    if (!c.live() || c.board_id != board_id || c.column_id != column_id || std::isnan(c.order)) continue;
    highest = std::max(highest, c.order);
  }
  return highest + 1.0;
}

// Adds the card to the store in memory and returns a copy; the caller must hold the lock and save.
// Board and column are not checked here, so resolve them first. Adding may move store.cards, which
// makes earlier Card pointers stale.
Card card_new(BoardStore& store, std::string_view board_id, std::string_view column_id, std::string_view title,
              std::string_view description, std::vector<Label> labels, std::optional<std::string> due,
              std::optional<std::string> source_meeting_id, std::optional<std::string> linked_note_id) {
  // Read once, so that the creation time, the update time and the first activity entry agree.
  const std::string now = utc_now_iso8601();
  Card c;
  c.id = core::new_uuid_v4();
  c.board_id = std::string(board_id);
  c.column_id = std::string(column_id);
  // Worked out before the card joins the store, so it counts only the cards already in the column.
  c.order = boards_next_order(store.cards, board_id, column_id);
  c.title = std::string(title);
  c.description = std::string(description);
  c.labels = std::move(labels);
  c.due = std::move(due);
  c.source_meeting_id = std::move(source_meeting_id);
  c.linked_note_id = std::move(linked_note_id);
  c.activity.push_back(ActivityEntry{core::new_uuid_v4(), "created", "Card created", now});
  c.created_at = now;
  c.updated_at = now;
  store.cards.push_back(c);
  return c;
}

// Only builds the board; the caller adds it to a store and saves.
Board board_new_with_default_columns(std::string_view name, std::optional<std::string> scope_note_id,
                                     std::optional<std::string> source_meeting_id, const std::string& now) {
  Board b;
  b.id = core::new_uuid_v4();
  b.name = std::string(name);
  b.scope_note_id = std::move(scope_note_id);
  // The columns get orders 0 to 3, which makes "To do" the lowest and so the default place for new
  // cards.
  std::int32_t order = 0;
  for (const char* column : {"To do", "In progress", "Blocked", "Done"})
    b.columns.push_back(Column{core::new_uuid_v4(), column, order++, std::nullopt, std::nullopt});
  b.source_meeting_id = std::move(source_meeting_id);
  b.created_at = now;
  b.updated_at = now;
  return b;
}

// ---------------------------------------------------------------- queries

core::Result<BoardView> get_board_view(const BoardsFile& file, std::string_view board_id) {
  auto lock = boards_lock(file);
  const BoardStore& store = lock.boards_store_view();
  const Board* board = boards_find_live(store.boards, board_id);
  if (board == nullptr) return core::fail(not_found_error(board_not_found(board_id)));
  BoardView view;
  view.board = *board;
  view.columns = board->columns;
  // The keys are views of the ids in the store, which stay put because the store is only read
  // here.
  std::unordered_map<std::string_view, std::int32_t> column_order;
  for (const auto& c : board->columns) column_order.emplace(c.id, c.order);
  struct Keyed {
    std::int32_t column_order;
    const Card* card;
  };
  std::vector<Keyed> keyed;
  for (const auto& c : store.cards) {
    if (!c.live() || c.board_id != board_id) continue;
    auto it = column_order.find(c.column_id);
    // A card whose column is not on the board is still shown: the largest order places it after
    // the cards of the known columns.
    keyed.push_back({it == column_order.end() ? std::numeric_limits<std::int32_t>::max() : it->second, &c});
  }
  // Column order decides first, then the card's own order: with columns A (0) and B (1), a card of
  // order 5 in A comes before one of order 1 in B.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.column_order != b.column_order) return a.column_order < b.column_order;
    return a.card->order < b.card->order;
  });
  view.cards.reserve(keyed.size());
  // Full copies, so the view does not depend on the store after the lock is released.
  for (const auto& k : keyed) view.cards.push_back(*k.card);
  return view;
}

std::vector<Board> get_boards(const BoardsFile& file, std::optional<std::string_view> scope_note_id) {
  auto lock = boards_lock(file);
  const BoardStore& store = lock.boards_store_view();
  std::vector<Board> out;
  for (const auto& b : store.boards) {
    if (!b.live()) continue;
    // With no note id this selects the boards tied to no note, not all boards; get_all_boards is
    // the one that ignores the scope.
    const bool match = scope_note_id ? (b.scope_note_id && *b.scope_note_id == *scope_note_id) : !b.scope_note_id;
    if (match) out.push_back(b);
  }
  std::stable_sort(out.begin(), out.end(), created_newer);
  return out;
}

// Ignores outer spaces and ASCII case, so " Plan " finds "plan". Of several matches in one scope
// the most recently created wins, because get_boards sorts that way.
std::optional<Board> boards_find_by_name(const BoardsFile& file, std::string_view name,
                                         std::optional<std::string_view> note_id) {
  const std::string_view wanted = core::text::trim(name);
  auto find_in = [&](std::vector<Board> boards) -> std::optional<Board> {
    for (auto& b : boards)
      if (core::text::ascii_iequals(core::text::trim(b.name), wanted)) return std::move(b);
    return std::nullopt;
  };
  if (note_id) {
    // The note's own boards come before those tied to no note; a board tied to a different note is
    // not found. No lock is held here, since get_boards takes it on each call.
    if (auto b = find_in(get_boards(file, *note_id))) return b;
  }
  return find_in(get_boards(file));
}

std::vector<Board> get_all_boards(const BoardsFile& file) {
  auto lock = boards_lock(file);
  const BoardStore& store = lock.boards_store_view();
  std::vector<Board> out;
  for (const auto& b : store.boards)
    if (b.live()) out.push_back(b);
  // The last changed board comes first; creation time settles only equal update stamps.
  std::stable_sort(out.begin(), out.end(), [](const Board& a, const Board& b) {
    if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
    return a.created_at > b.created_at;
  });
  return out;
}

// ---------------------------------------------------------------- changes

core::Result<Board> create_board(const BoardsFile& file, std::string_view name,
                                 std::optional<std::string> scope_note_id) {
  auto lock = boards_lock(file);
  BoardStore store = lock.boards_store_load();
  Board board = board_new_with_default_columns(name, std::move(scope_note_id), std::nullopt, utc_now_iso8601());
  // The store gets a copy, so the local board can be returned after the save without looking it up
  // again.
  store.boards.push_back(board);
  if (auto st = lock.boards_store_save(store); !st) return std::unexpected(st.error());
  return board;
}

core::Result<Board> rename_board(const BoardsFile& file, std::string_view board_id, std::string_view name) {
  auto lock = boards_lock(file);
  BoardStore store = lock.boards_store_load();
  Board* board = boards_find_live(store.boards, board_id);
  if (board == nullptr) return core::fail(not_found_error(board_not_found(board_id)));
  board->name = std::string(name);
  board->updated_at = boards_change_stamp(board->updated_at);
  if (auto st = lock.boards_store_save(store); !st) return std::unexpected(st.error());
  return saved_board(store, board_id);
}

core::Status delete_board(const BoardsFile& file, std::string_view board_id) {
  std::vector<std::string> card_ids;
  {
    auto lock = boards_lock(file);
    BoardStore store = lock.boards_store_load();
    Board* board = boards_find_live(store.boards, board_id);
    if (board == nullptr) return core::fail(not_found_error(board_not_found(board_id)));
    // One stamp serves deleted_at, updated_at and the tombstone, so the three agree. It is made
    // from the old updated_at, so it must be taken before that field is overwritten.
    const std::string now = boards_change_stamp(board->updated_at);
    board->deleted_at = now;
    board->updated_at = now;
    store.tombstones.push_back(BoardTombstone{board->id, "board", now, true});
    // The ids are gathered in full first because they are needed again after the lock, when the
    // store copy is gone.
    for (const auto& c : store.cards)
      if (c.live() && c.board_id == board_id) card_ids.push_back(c.id);
    for (const auto& id : card_ids) {
      Card* card = cards_find_live(store.cards, id);
      if (card == nullptr) continue;  // a repeated id: its first live card is done already
      // Each card is stamped from its own last change, so its stamp may differ from the board's.
      const std::string at = boards_change_stamp(card->updated_at);
      card->deleted_at = at;
      card->updated_at = at;
      store.tombstones.push_back(BoardTombstone{id, "card", at, true});
    }
    // A failed save returns here, before any attachment is removed, so cards that remain in the
    // saved store keep their files.
    if (auto st = lock.boards_store_save(store); !st) return st;
  }
  // After the boards lock: no operation holds two store locks.
  const notes::AttachmentsFolder attachments = notes::attachments_folder();
  for (const auto& id : card_ids) notes::attachments_delete_for_owner(attachments, "card", id);
  return {};
}

core::Result<Board> add_column(const BoardsFile& file, std::string_view board_id, std::string_view name) {
  auto lock = boards_lock(file);
  BoardStore store = lock.boards_store_load();
  Board* board = boards_find_live(store.boards, board_id);
  if (board == nullptr) return core::fail(not_found_error(board_not_found(board_id)));
  // Counted in 64 bits so that adding 1 to the largest 32-bit order cannot overflow. Orders 0, 1
  // and 5 give 6, a lone -4 gives -3, and a board without columns starts at 0.
  std::int64_t order = 0;
  if (!board->columns.empty()) {
    std::int64_t highest = std::numeric_limits<std::int64_t>::min();
    for (const auto& c : board->columns) highest = std::max<std::int64_t>(highest, c.order);
    order = highest + 1;
  }
  // Refused rather than wrapped to a negative order, which would put the new column first.
  // reorder_columns numbers from 0 again and so makes room.
  if (order > std::numeric_limits<std::int32_t>::max())
    return core::fail(core::ErrorKind::Invalid, "Column order out of range: reorder the columns first");
  board->columns.push_back(
      Column{core::new_uuid_v4(), std::string(name), static_cast<std::int32_t>(order), std::nullopt, std::nullopt});
  board->updated_at = boards_change_stamp(board->updated_at);
  if (auto st = lock.boards_store_save(store); !st) return std::unexpected(st.error());
  return saved_board(store, board_id);
}

core::Result<Board> rename_column(const BoardsFile& file, std::string_view board_id, std::string_view column_id,
                                  std::string_view name) {
  return change_column(file, board_id, column_id, [&](Column& c) { c.name = std::string(name); });
}

core::Result<Board> set_column_color(const BoardsFile& file, std::string_view board_id, std::string_view column_id,
                                     std::optional<std::string> color) {
  // No value clears the colour. Moving it out is fine because change_column runs the change at
  // most once.
  return change_column(file, board_id, column_id, [&](Column& c) { c.color = std::move(color); });
}

core::Result<Board> set_column_wip_limit(const BoardsFile& file, std::string_view board_id, std::string_view column_id,
                                         std::optional<std::uint32_t> limit) {
  // No value removes the limit. The cards already in the column are not counted against it.
  return change_column(file, board_id, column_id, [&](Column& c) { c.wip_limit = limit; });
}

// The column's live cards move to the end of the lowest-order remaining column, and then the
// column goes. Both happen in one save, so the stored file does not show one without the other.
core::Result<Board> delete_column(const BoardsFile& file, std::string_view board_id, std::string_view column_id) {
  auto lock = boards_lock(file);
  BoardStore store = lock.boards_store_load();
  Board* board = boards_find_live(store.boards, board_id);
  if (board == nullptr) return core::fail(not_found_error(board_not_found(board_id)));
  if (column_of(*board, column_id) == nullptr) return core::fail(not_found_error(column_not_found(column_id)));
  if (board->columns.size() == 1)
    return core::fail(core::ErrorKind::Invalid, "Cannot delete the only column on a board");
  // The column being deleted is left out of the search; otherwise it could be chosen as the
  // destination for its own cards.
  const Column* dest = lowest_column(*board, column_id, true);
  if (dest == nullptr) return core::fail(core::ErrorKind::Invalid, "No destination column for cards");
  // Copied because dest points into board->columns, which the erase below rearranges.
  const std::string dest_id = dest->id;
  std::vector<std::string> moving;
  for (const auto& c : store.cards)
    if (c.live() && c.board_id == board_id && c.column_id == column_id) moving.push_back(c.id);
  for (const auto& id : moving) {
    // Worked out again for each card, since the one just moved now counts: if the highest order
    // there is 2, two cards get 3 and 4.
    const double order = boards_next_order(store.cards, board_id, dest_id);
    for (auto& c : store.cards) {
      if (c.id != id) continue;
      c.column_id = dest_id;
      c.order = order;
      c.updated_at = boards_change_stamp(c.updated_at);
      break;
    }
  }
  std::erase_if(board->columns, [&](const Column& c) { return c.id == column_id; });
  board->updated_at = boards_change_stamp(board->updated_at);
  if (auto st = lock.boards_store_save(store); !st) return std::unexpected(st.error());
  return saved_board(store, board_id);
}

core::Result<Board> reorder_columns(const BoardsFile& file, std::string_view board_id,
                                    const std::vector<std::string>& column_ids) {
  auto lock = boards_lock(file);
  BoardStore store = lock.boards_store_load();
  Board* board = boards_find_live(store.boards, board_id);
  if (board == nullptr) return core::fail(not_found_error(board_not_found(board_id)));
  std::unordered_map<std::string_view, std::size_t> position;
  // A repeated id keeps its last position. An id that is not on the board is never looked up and
  // so has no effect.
  for (std::size_t i = 0; i < column_ids.size(); ++i) position[column_ids[i]] = i;
  std::vector<std::pair<std::size_t, std::size_t>> ranked;  // rank, column index
  for (std::size_t i = 0; i < board->columns.size(); ++i) {
    auto it = position.find(board->columns[i].id);
    // Columns left out of the list follow the listed ones in their present sequence. For columns
    // A, B, C and the list C, A the ranks are 1, 3, 0, which gives the sequence C, A, B.
    ranked.emplace_back(it != position.end() ? it->second : column_ids.size() + i, i);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Only the order fields change; the columns stay where they are in the vector. Numbering by
  // place closes the gaps in the ranks, and the limit keeps the cast within 32 bits.
  for (std::size_t n = 0; n < ranked.size(); ++n)
    board->columns[ranked[n].second].order = static_cast<std::int32_t>(std::min<std::size_t>(
        n, static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())));
  board->updated_at = boards_change_stamp(board->updated_at);
  if (auto st = lock.boards_store_save(store); !st) return std::unexpected(st.error());
  return saved_board(store, board_id);
}

core::Result<Card> create_card(const BoardsFile& file, std::string_view board_id,
                               std::optional<std::string_view> column_id, std::string_view title) {
  auto lock = boards_lock(file);
  BoardStore store = lock.boards_store_load();
  // Resolved on the store that is about to be saved and under the same lock, so the column cannot
  // disappear before the card is in it.
  auto column = boards_resolve_column(store.boards, board_id, column_id);
  if (!column) return std::unexpected(column.error());
  Card card = card_new(store, board_id, *column, title, "", {}, std::nullopt, std::nullopt, std::nullopt);
  if (auto st = lock.boards_store_save(store); !st) return std::unexpected(st.error());
  return card;
}

core::Status delete_card(const BoardsFile& file, std::string_view card_id) {
  {
    auto lock = boards_lock(file);
    BoardStore store = lock.boards_store_load();
    // Only a live card matches, so deleting the same card again gives a not-found error and adds
    // no second tombstone.
    Card* card = cards_find_live(store.cards, card_id);
    if (card == nullptr) return core::fail(not_found_error(card_not_found(card_id)));
    const std::string now = boards_change_stamp(card->updated_at);
    card->deleted_at = now;
    card->updated_at = now;
    store.tombstones.push_back(BoardTombstone{std::string(card_id), "card", now, true});
    if (auto st = lock.boards_store_save(store); !st) return st;
  }
  // After the boards lock: no operation holds two store locks.
  notes::attachments_delete_for_owner(notes::attachments_folder(), "card", card_id);
  return {};
}

// Gives one entry per proposal at the same index, which the caller relies on to pair them. The
// first due time that cannot be normalised fails the whole list.
core::Result<std::vector<std::optional<std::string>>> proposal_dues(const std::vector<ProposedCard>& proposals) {
  std::vector<std::optional<std::string>> dues;
  dues.reserve(proposals.size());
  for (const auto& p : proposals) {
    auto due = notes::normalise_due_time(p.due);
    if (!due) return std::unexpected(due.error());
    dues.push_back(std::move(*due));
  }
  return dues;
}

core::Result<Board> meeting_create_board_from_action_items(const BoardsFile& file, std::string_view meeting_id,
                                                           std::string_view board_name,
                                                           const std::vector<ProposedCard>& items,
                                                           std::optional<std::string> scope_note_id) {
  // Done before the lock and the load, so a bad due time ends the call with no board created or
  // changed.
  auto dues = proposal_dues(items);
  if (!dues) return std::unexpected(dues.error());
  auto lock = boards_lock(file);
  BoardStore store = lock.boards_store_load();
  const std::string now = utc_now_iso8601();
  Board* board = nullptr;
  // The first live board in store order that matches either the meeting or the note is reused, so
  // an earlier match by note wins over a later match by meeting.
  for (auto& b : store.boards) {
    if (!b.live()) continue;
    const bool by_meeting = b.source_meeting_id && *b.source_meeting_id == meeting_id;
    const bool by_note = scope_note_id && b.scope_note_id && *b.scope_note_id == *scope_note_id;
    if (by_meeting || by_note) {
      board = &b;
      break;
    }
  }
  if (board != nullptr) {
    // Only missing links are filled in; a board already tied to a note or a meeting keeps that
    // tie.
    if (scope_note_id && !board->scope_note_id) board->scope_note_id = scope_note_id;
    if (!board->source_meeting_id) board->source_meeting_id = std::string(meeting_id);
    board->updated_at = boards_change_stamp(board->updated_at);
  } else {
    store.boards.push_back(board_new_with_default_columns(board_name, scope_note_id, std::string(meeting_id), now));
    // Taken after the push, which may move the boards and make older pointers stale.
    board = &store.boards.back();
  }
  const std::string board_id = board->id;
  const Column* target = lowest_column(*board);
  // Can happen only with a reused board, since a new one comes with four columns. Nothing has been
  // saved yet, so the links and stamp set above are dropped.
  if (target == nullptr) return core::fail(core::ErrorKind::NotFound, std::string(kBoardHasNoColumns));
  const std::string column_id = target->id;
  std::unordered_set<std::string> known;
  // Covers the whole board, not just the target column, so an item whose card has since moved to
  // another column is not added again.
  for (const auto& c : store.cards)
    if (c.live() && c.board_id == board_id) known.insert(core::text::to_lower_or_same(core::text::trim(c.title)));
  for (std::size_t i = 0; i < items.size(); ++i) {
    const ProposedCard& p = items[i];
    const std::string_view title = core::text::trim(p.title);
    // Blank titles are skipped, and so are titles already on the board, compared without outer
    // spaces and in lower case. This lets the same meeting be run again without doubling its
    // cards.
    if (title.empty() || known.contains(core::text::to_lower_or_same(title))) continue;
    std::vector<Label> labels;
    // A named owner becomes a label on the card; a blank one adds none.
    if (p.owner && !core::text::is_blank(*p.owner))
      labels.push_back(Label{std::string(core::text::trim(*p.owner)), std::nullopt});
    // Indexed by i, not by a count of cards made, so skipped items do not shift the due times.
    // Each entry is used once and can be moved out.
    std::optional<std::string> due = std::move((*dues)[i]);
    const std::string description = p.body ? std::string(core::text::trim(*p.body)) : std::string();
    // Each call goes after the cards before it, so new cards keep the order of the items: on a new
    // board they get 1, 2, 3.
    card_new(store, board_id, column_id, title, description, std::move(labels), std::move(due),
             std::string(meeting_id), scope_note_id);
  }
  // One save covers the board and its cards, so either all of them are stored or the call returns
  // the error.
  if (auto st = lock.boards_store_save(store); !st) return std::unexpected(st.error());
  return saved_board(store, board_id, "Board missing after save: {}");
}

}  // namespace quelby::boards
