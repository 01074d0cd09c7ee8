// Board queries and the board, column and card-creation operations.
#include "boards/board_ops.h"

#include <gtest/gtest.h>

#include <limits>

#include "boards_fixture.h"
#include "core/ids.h"
#include "notes/attachments/attachment_store.h"

namespace quelby::boards {
namespace {

using testing::board;
using testing::card;
using testing::column;

// Tests that need a particular state build a store by hand and write it with save(), then run the
// operation on the file. Reading back with load() checks what was persisted, not just what the
// call returned.
class BoardOpsTest : public testing::BoardsTest {};

// Reduces a list to its ids in the given order, so one comparison checks both membership and
// sorting.
std::vector<std::string> ids(const std::vector<Card>& cards) {
  std::vector<std::string> out;
  for (const auto& c : cards) out.push_back(c.id);
  return out;
}
std::vector<std::string> ids(const std::vector<Board>& boards) {
  std::vector<std::string> out;
  for (const auto& b : boards) out.push_back(b.id);
  return out;
}

TEST_F(BoardOpsTest, TheViewSortsByColumnOrderThenCardOrder) {
  BoardStore s;
  // Stored columns run against their orders; the view keeps stored order.
  s.boards.push_back(board("b", "B", {column("late", "Late", 1), column("early", "Early", 0)}));
  // The orders are chosen to mislead a sort on card order alone: "y" at -5 still follows the whole
  // "early" column, and "gone" at -100 comes last because its column is not on the board. The card
  // of board "o" must not appear at all.
  s.cards = {card("x3", "b", "early", 3), card("gone", "b", "removed", -100), card("y", "b", "late", -5),
             card("x1", "b", "early", 1),  card("x25", "b", "early", 2.5),     card("other", "o", "early", 0),
             card("dead", "b", "early", 0)};
  // back() is the card "dead" here, so this has to run before "tie" is added.
  s.cards.back().deleted_at = "d";
  // Has the same column and order as "x1" but is stored later, so it must follow it: equal cards
  // keep their stored order.
  s.cards.push_back(card("tie", "b", "early", 1));
  save(s);
  auto view = get_board_view(file, "b");
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(ids(view->cards), (std::vector<std::string>{"x1", "tie", "x25", "x3", "y", "gone"}));
  EXPECT_EQ(view->columns, s.boards[0].columns);
  EXPECT_EQ(view->board, s.boards[0]);
  // Finding the text at position 0 fixes how the JSON starts: the board comes first, and its id
  // leads.
  EXPECT_EQ(board_view_json(*view).find(R"({"board":{"id":"b")"), 0u);
}

TEST_F(BoardOpsTest, ADeletedBoardIsNotFound) {
  BoardStore s;
  s.boards.push_back(board("b", "B", {column("c", "C", 0)}));
  s.boards[0].deleted_at = "d";
  s.cards = {card("k", "b", "c", 1)};
  save(s);
  // The board is still in the store with its column and a live card, yet reading and changing it
  // both answer as if it did not exist.
  auto view = get_board_view(file, "b");
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().message, "Board not found: b");
  EXPECT_EQ(add_column(file, "b", "x").error().message, "Board not found: b");
  EXPECT_EQ(delete_board(file, "b").error().message, "Board not found: b");
}

TEST_F(BoardOpsTest, BoardListsAreScopedAndNewestFirst) {
  BoardStore s;
  s.boards = {board("old", " Plan ", {}, "2025-01-01T00:00:00Z"), board("new", "plan", {}, "2025-02-01T00:00:00Z"),
              board("scoped", "PLAN", {}, "2024-01-01T00:00:00Z"), board("elsewhere", "Plan", {}, "2026-01-01"),
              board("deleted", "Plan", {}, "2027-01-01")};
  s.boards[2].scope_note_id = "n1";
  s.boards[3].scope_note_id = "n2";
  s.boards[4].deleted_at = "d";
  save(s);
  // Without a note, the list holds just the boards that have no scope, newest creation first. The
  // scoped boards do not leak in, although "elsewhere" is newer than both.
  EXPECT_EQ(ids(get_boards(file)), (std::vector<std::string>{"new", "old"}));
  EXPECT_EQ(ids(get_boards(file, "n1")), (std::vector<std::string>{"scoped"}));
  EXPECT_EQ(boards_find_by_name(file, "  pLaN\u3000", "n1")->id, "scoped");
  EXPECT_EQ(boards_find_by_name(file, "plan")->id, "new");
  EXPECT_EQ(boards_find_by_name(file, "plan", "n2")->id, "elsewhere");
  // No board is scoped to "n3", so the search falls back to an unscoped board with that name and
  // does not borrow one from another note.
  EXPECT_FALSE(boards_find_by_name(file, "plan", "n3")->scope_note_id);
  EXPECT_FALSE(boards_find_by_name(file, "nothing"));
  // Only ASCII letters fold.
  s.boards = {board("u", "Ärger", {})};
  save(s);
  EXPECT_FALSE(boards_find_by_name(file, "ärger"));
  EXPECT_TRUE(boards_find_by_name(file, "Ärger"));
}

TEST_F(BoardOpsTest, GetAllBoardsListsEveryLiveBoardByUpdateThenCreation) {
  BoardStore s;
  s.boards = {board("a", "A", {}, "2025-01-01"), board("b", "B", {}, "2025-03-01"), board("c", "C", {}, "2025-02-01")};
  // "a" is the oldest board but was updated last, so it leads. "b" and "c" share an update time,
  // and the later creation date puts "b" first. Scope does not matter here, so "c" is listed too,
  // while "d" is left out as deleted despite its 2030 date.
  s.boards[0].updated_at = "2025-09-09";
  s.boards[1].updated_at = "2025-05-05";
  s.boards[2].updated_at = "2025-05-05";
  s.boards[2].scope_note_id = "n";
  s.boards.push_back(board("d", "D", {}, "2030-01-01"));
  s.boards.back().deleted_at = "x";
  save(s);
  EXPECT_EQ(ids(get_all_boards(file)), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(BoardOpsTest, ANewBoardHasTheFourDefaultColumns) {
  auto b = create_board(file, "Mine", "note");
  ASSERT_TRUE(b);
  ASSERT_EQ(b->columns.size(), 4u);
  const char* names[] = {"To do", "In progress", "Blocked", "Done"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(b->columns[i].name, names[i]);
    EXPECT_EQ(b->columns[i].order, i);
    // A UUID in text form has 36 characters: 32 hex digits and four hyphens.
    EXPECT_EQ(b->columns[i].id.size(), 36u);
  }
  EXPECT_NE(b->columns[0].id, b->columns[1].id);
  EXPECT_EQ(b->created_at, b->updated_at);
  EXPECT_EQ(b->scope_note_id, "note");
  EXPECT_FALSE(b->source_meeting_id);
  // The returned board must equal the stored one in every compared field, so a caller can use the
  // answer without loading again.
  EXPECT_EQ(load().boards[0], *b);
  auto renamed = rename_board(file, b->id, "");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->name, "");
}

TEST_F(BoardOpsTest, AddColumnTakesTheHighestOrderPlusOneAndRefusesAnOverflow) {
  BoardStore s;
  // The highest order, 5, sits in the middle of the list. The next column must get 6, not 3 from
  // the last entry or from the count.
  s.boards = {board("empty", "E", {}), board("b", "B", {column("a", "A", 0), column("b5", "B", 5), column("c", "C", 2)}),
              board("max", "M", {column("m", "M", std::numeric_limits<std::int32_t>::max())})};
  save(s);
  EXPECT_EQ(add_column(file, "empty", "")->columns[0].order, 0);
  auto b = add_column(file, "b", "D");
  ASSERT_TRUE(b);
  ASSERT_EQ(b->columns.size(), 4u);
  EXPECT_EQ(b->columns[3].order, 6);
  EXPECT_EQ(b->columns[3].name, "D");
  // The largest 32-bit order has no successor, so the call fails, and the stored board keeps its
  // single column.
  EXPECT_FALSE(add_column(file, "max", "more"));
  EXPECT_EQ(load().boards[2].columns.size(), 1u);
}

TEST_F(BoardOpsTest, CreateCardTakesTheLowestColumnAndTheNextOrder) {
  BoardStore s;
  // "c0" and "c0b" share the lowest order. The one stored first wins when no column is given,
  // although "c2" stands ahead of both in the list.
  s.boards = {board("b", "B", {column("c2", "Two", 2), column("c0", "Zero", 0), column("c0b", "Zero too", 0)}),
              board("o", "O", {column("oc", "Other", 0)})};
  // The next order is one above the highest live card, counted from at least 0. "c2" gives 3 + 1 =
  // 4, since the deleted card at 10 is ignored. "c0b" holds only negative orders and gives 1, the
  // same as the empty "c0".
  s.cards = {card("a", "b", "c2", 1.5), card("z", "b", "c2", 3), card("dead", "b", "c2", 10),
             card("n1", "b", "c0b", -5), card("n2", "b", "c0b", -2)};
  s.cards[2].deleted_at = "d";
  save(s);
  auto first = create_card(file, "b", std::nullopt, "First");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->column_id, "c0");
  EXPECT_EQ(first->order, 1.0);
  EXPECT_EQ(create_card(file, "b", "c2", "x")->order, 4.0);
  EXPECT_EQ(create_card(file, "b", "c0b", "x")->order, 1.0);
  ASSERT_EQ(first->activity.size(), 1u);
  EXPECT_EQ(first->activity[0].kind, "created");
  EXPECT_EQ(first->activity[0].summary, "Card created");
  // Card and activity share one timestamp; reading the clock for each could make them differ.
  EXPECT_EQ(first->activity[0].created_at, first->created_at);
  EXPECT_EQ(first->updated_at, first->created_at);
  EXPECT_EQ(create_card(file, "b", "oc", "x").error().message, "Column not found: oc");
  EXPECT_EQ(create_card(file, "nope", std::nullopt, "x").error().message, "Board not found: nope");
  // Loads again before adding the bare board, because saving the old copy would throw away the
  // cards created above.
  s = load();
  s.boards.push_back(board("bare", "Bare", {}));
  save(s);
  EXPECT_EQ(create_card(file, "bare", std::nullopt, "x").error().message, "Board has no columns");
}

TEST_F(BoardOpsTest, DeletingACardTwiceFailsTheSecondTime) {
  auto b = create_board(file, "B");
  auto c = create_card(file, b->id, std::nullopt, "T");
  ASSERT_TRUE(delete_card(file, c->id));
  auto again = delete_card(file, c->id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Card not found: " + c->id);
  BoardStore s = load();
  // The refused second delete must not add another tombstone. The one that exists carries the same
  // time as the card's deleted_at and updated_at.
  ASSERT_EQ(s.tombstones.size(), 1u);
  EXPECT_EQ(s.tombstones[0], (BoardTombstone{c->id, "card", *s.cards[0].deleted_at, true}));
  EXPECT_EQ(s.cards[0].updated_at, *s.cards[0].deleted_at);
}

TEST_F(BoardOpsTest, DeletingABoardTombstonesItThenItsLiveCards) {
  BoardStore s;
  s.boards = {board("b", "B", {column("c", "C", 0)}), board("o", "O", {column("oc", "C", 0)})};
  s.cards = {card("k1", "b", "c", 1), card("dead", "b", "c", 2), card("k2", "b", "c", 3), card("ok", "o", "oc", 1)};
  s.cards[1].deleted_at = "earlier";
  save(s);
  ASSERT_TRUE(delete_board(file, "b"));
  s = load();
  // One for the board and one for each of its two live cards, in store order. The card deleted
  // earlier gets none, and the card of the other board stays alive.
  ASSERT_EQ(s.tombstones.size(), 3u);
  // Taken from the board and expected in all three tombstones: the whole deletion uses a single
  // timestamp.
  const std::string when = *s.boards[0].deleted_at;
  EXPECT_EQ(s.tombstones[0], (BoardTombstone{"b", "board", when, true}));
  EXPECT_EQ(s.tombstones[1], (BoardTombstone{"k1", "card", when, true}));
  EXPECT_EQ(s.tombstones[2], (BoardTombstone{"k2", "card", when, true}));
  EXPECT_EQ(s.cards[1].deleted_at, "earlier");
  EXPECT_FALSE(s.cards[3].deleted_at);
}

TEST_F(BoardOpsTest, DeletingACardOrItsBoardDeletesTheCardsAttachments) {
  auto b = create_board(file, "B");
  auto kept = create_card(file, b->id, std::nullopt, "kept");
  auto one = create_card(file, b->id, std::nullopt, "one");
  auto two = create_card(file, b->id, std::nullopt, "two");
  const notes::AttachmentsFolder folder = notes::attachments_folder();
  notes::AttachmentStore s;
  for (const auto* c : {&*kept, &*one, &*two}) {
    notes::LocalAttachment a;
    a.client_id = core::new_uuid_v4();
    a.owner_type = "card";
    a.owner_client_id = c->id;
    s.attachments.push_back(a);
  }
  {
    // The inner block ends the lock's life before the deletes below change the same attachment
    // store.
    auto lock = notes::attachments_lock(folder);
    ASSERT_TRUE(lock.attachments_store_save(s));
  }
  // Asks the store afresh on each call and names the cards that still have an attachment, so the
  // same check serves before and after the board goes.
  const auto live = [&] {
    std::vector<std::string> owners;
    for (const auto& c : {kept->id, one->id, two->id})
      if (!notes::attachments_list_for_owner(folder, "card", c).empty()) owners.push_back(c);
    return owners;
  };
  ASSERT_TRUE(delete_card(file, one->id));
  EXPECT_EQ(live(), (std::vector<std::string>{kept->id, two->id}));
  ASSERT_TRUE(delete_board(file, b->id));
  EXPECT_TRUE(live().empty());
  auto lock = notes::attachments_lock(folder);
  // One tombstone from deleting the card and two from deleting the board with its remaining cards.
  EXPECT_EQ(lock.attachments_store_load().tombstones.size(), 3u);
}

TEST_F(BoardOpsTest, DeletingAColumnMovesItsCardsAfterTheDestinationsCards) {
  auto b = create_board(file, "B");
  const std::string todo = b->columns[0].id;
  const std::string doing = b->columns[1].id;
  BoardStore s = load();
  // "t1" is stored before "t2" but has the higher order. After the move they get 8 and 9,
  // following "d1" at 7, so their relative order on the board is reversed.
  s.cards = {card("t1", b->id, todo, 5), card("d1", b->id, doing, 7), card("t2", b->id, todo, 1)};
  save(s);
  auto after = delete_column(file, b->id, todo);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->columns.size(), 3u);
  s = load();
  EXPECT_EQ(s.cards[0].column_id, doing);
  EXPECT_EQ(s.cards[0].order, 8.0);
  EXPECT_EQ(s.cards[2].order, 9.0) << "moved in store order, counting the ones moved before";
  // Moving a card because its column went away adds nothing to the card's activity.
  EXPECT_TRUE(s.cards[0].activity.empty());
  EXPECT_EQ(delete_column(file, b->id, "nope").error().message, "Column not found: nope");
  // Into an empty destination whose cards would all be negative: from 1.
  auto one = create_board(file, "One");
  s = load();
  // The same floor applies as for a new card: the highest order here is -4, but counting starts
  // from 0, so the moved card gets 1 and not -3.
  s.cards.push_back(card("neg", one->id, one->columns[1].id, -4));
  s.cards.push_back(card("mv", one->id, one->columns[0].id, 9));
  save(s);
  ASSERT_TRUE(delete_column(file, one->id, one->columns[0].id));
  EXPECT_EQ(load().cards.back().order, 1.0);
  BoardStore only;
  only.boards = {board("solo", "S", {column("c", "C", 0)})};
  save(only);
  EXPECT_EQ(delete_column(file, "solo", "c").error().message, "Cannot delete the only column on a board");
}

TEST_F(BoardOpsTest, ReorderColumnsRewritesOrdersOnly) {
  BoardStore s;
  s.boards = {board("b", "B", {column("a", "A", 9), column("b", "B", 8), column("c", "C", 7), column("d", "D", 6)})};
  save(s);
  auto orders = [](const Board& b) {
    std::vector<std::int32_t> out;
    for (const auto& c : b.columns) out.push_back(c.order);
    return out;
  };
  // With no ids given, the columns are numbered by their place in the store, not by their old
  // orders, which ran the other way from 9 to 6.
  EXPECT_EQ(orders(*reorder_columns(file, "b", {})), (std::vector<std::int32_t>{0, 1, 2, 3}));
  auto r = reorder_columns(file, "b", {"c", "zzz", "a", "c"});
  ASSERT_TRUE(r);
  // "c" at its last position (3), "a" at 2: a, c, then b and d in stored order.
  EXPECT_EQ(orders(*r), (std::vector<std::int32_t>{0, 2, 1, 3}));
  // Although "a" has order 0 just as before the call, the point is that "c" did not move in the
  // list: the stored sequence stays.
  EXPECT_EQ(r->columns[0].id, "a");
}

TEST_F(BoardOpsTest, ColumnColourAndLimitSetAndClear) {
  auto b = create_board(file, "B");
  const std::string c = b->columns[2].id;
  // A limit of 0 must stay distinct from no limit at all, which is what nullopt sets on the next
  // line.
  EXPECT_EQ(set_column_wip_limit(file, b->id, c, 0u)->columns[2].wip_limit, 0u);
  EXPECT_FALSE(set_column_wip_limit(file, b->id, c, std::nullopt)->columns[2].wip_limit);
  EXPECT_EQ(set_column_color(file, b->id, c, "red")->columns[2].color, "red");
  EXPECT_FALSE(set_column_color(file, b->id, c, std::nullopt)->columns[2].color);
  EXPECT_EQ(rename_column(file, b->id, c, "Waiting")->columns[2].name, "Waiting");
  EXPECT_EQ(rename_column(file, b->id, "x", "y").error().message, "Column not found: x");
}

TEST_F(BoardOpsTest, ActionItemsLandOnTheMeetingsBoardOnce) {
  // Covers the cleaning of each field: surrounding spaces go, an item with a blank title is
  // dropped, and a blank second or third field counts as missing. The second field ends up as a
  // label on the card.
  std::vector<ProposedCard> items = {{"  Write plan ", " Ann ", " 2025-06-01 ", " details "},
                                     {"   ", std::nullopt, std::nullopt, std::nullopt},
                                     {"Call", "   ", "", std::nullopt},
                                     {"Call", std::nullopt, std::nullopt, std::nullopt}};
  auto b = meeting_create_board_from_action_items(file, "m1", "Meeting", items);
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->name, "Meeting");
  EXPECT_EQ(b->source_meeting_id, "m1");
  BoardStore s = load();
  ASSERT_EQ(s.cards.size(), 3u) << "repeats within one request each become a card";
  EXPECT_EQ(s.cards[0].title, "Write plan");
  EXPECT_EQ(s.cards[0].description, "details");
  EXPECT_EQ(s.cards[0].labels, (std::vector<Label>{{"Ann", std::nullopt}}));
  EXPECT_EQ(s.cards[0].due, "2025-06-01");
  EXPECT_EQ(s.cards[0].source_meeting_id, "m1");
  EXPECT_EQ(s.cards[0].column_id, b->columns[0].id);
  EXPECT_TRUE(s.cards[1].labels.empty());
  EXPECT_FALSE(s.cards[1].due);
  // The three cards get 1, 2 and 3; the dropped blank item uses up no number.
  EXPECT_EQ(s.cards[2].order, 3.0);
  // Again: known titles (case and space aside) are skipped, same board.
  auto again = meeting_create_board_from_action_items(file, "m1", "Other name",
                                                      {{"WRITE PLAN", {}, {}, {}}, {"New", {}, {}, {}}}, "note1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, b->id);
  EXPECT_EQ(again->name, "Meeting");
  // The board had no note yet, so the second call fills it in, while the name from the first call
  // stays.
  EXPECT_EQ(again->scope_note_id, "note1");
  // Three cards plus "New". "WRITE PLAN" matches the stored "Write plan" and is skipped.
  EXPECT_EQ(load().cards.size(), 4u);
  // Another meeting with the same note reuses the note's board.
  auto third = meeting_create_board_from_action_items(file, "m2", "X", {}, "note1");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->id, b->id);
  // Being reused for "m2" does not change the board's source, so the next request for "m1" can
  // still find it.
  EXPECT_EQ(third->source_meeting_id, "m1");
}

}  // namespace
}  // namespace quelby::boards
