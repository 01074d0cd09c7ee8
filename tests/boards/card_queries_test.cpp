// The task list, card search with its snippets, linked cards, the reminder
// walk and the fired lead times.
#include "boards/card_queries.h"

#include <gtest/gtest.h>

#include "boards/board_ops.h"
#include "boards_fixture.h"
#include "core/time.h"

namespace quelby::boards {
namespace {

using testing::board;
using testing::card;
using testing::column;

// Checks the read side of the cards: each test saves a hand-made store, runs a query on the file
// and compares the results in sequence. The reminder walk differs, as it steps through a vector in
// memory with a cursor, and so do the snippet helpers, which take plain text. The last test covers
// the one call that writes, marking a lead time as fired. Card titles often double as ids, which
// keeps the expected lists readable.
class CardQueriesTest : public testing::BoardsTest {};

std::vector<std::string> titles(const std::vector<CardDueSummary>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.title);
  return out;
}

// The result is dereferenced unchecked, so text has to be a valid RFC 3339 time.
core::TimePoint at(const char* text) { return *core::parse_rfc3339(text); }

TEST_F(CardQueriesTest, TasksListOpenCardsByDueThenCompletedOnes) {
  BoardStore s;
  s.boards = {board("b", "Board", {column("c", "Col", 0)}), board("gone", "G", {column("g", "G", 0)})};
  s.boards[1].deleted_at = "d";
  auto due = [&](const char* title, const char* when, const char* column_id = "c") {
    Card c = card(title, "b", column_id, 1, title);
    c.due = when;
    s.cards.push_back(c);
    // Points into the vector and holds only until the next push_back, which may move the cards;
    // callers use it at once.
    return &s.cards.back();
  };
  due("free text", "soon-ish");
  due("bare", "2025-03-01");
  due("offset", "2025-03-01T08:00:00+02:00");
  // The blanks around the date must not stop it from being parsed, and the unknown column leaves
  // the card listed with an empty column name.
  due("lost column", " 2025-02-01T00:00:00Z ", "nowhere");
  due("done", "2000-01-01T00:00:00Z")->completed = "2000-01-02T00:00:00Z";
  // Both tie cards name the same instant in different spellings, a space or lower-case t and z, so
  // only their titles can decide, and a-tie comes first.
  due("b-tie", "2025-04-01 10:00:00.5Z");
  due("a-tie", "2025-04-01t10:00:00.5z");
  s.cards.push_back(card("no due", "b", "c", 1));
  Card deleted = card("deleted", "b", "c", 1);
  deleted.due = "2025-01-01";
  deleted.deleted_at = "d";
  s.cards.push_back(deleted);
  Card orphan = card("orphan", "gone", "g", 1);
  orphan.due = "2025-01-01";
  s.cards.push_back(orphan);
  save(s);
  // Open cards sort by instant: 1 February, then 1 March 06:00 UTC, then the bare date at the end
  // of 1 March, then the April tie. Text that is no date follows them, and completed cards come
  // last, even one due in 2000.
  auto tasks = get_my_tasks(file, at("2025-03-01T12:00:00Z"));
  EXPECT_EQ(titles(tasks),
            (std::vector<std::string>{"lost column", "offset", "bare", "a-tie", "b-tie", "free text", "done"}));
  EXPECT_TRUE(tasks[0].overdue);
  EXPECT_EQ(tasks[0].column_name, "");
  EXPECT_EQ(tasks[0].due, " 2025-02-01T00:00:00Z ") << "as stored";
  EXPECT_TRUE(tasks[1].overdue) << "08:00+02:00 is 06:00 UTC";
  EXPECT_FALSE(tasks[2].overdue) << "a bare date lasts until 23:59:59 UTC";
  // A due text that cannot be parsed is not overdue, and neither is a completed card, however old
  // its date.
  EXPECT_FALSE(tasks[5].overdue);
  EXPECT_FALSE(tasks[6].overdue);
  EXPECT_EQ(tasks[6].completed, "2000-01-02T00:00:00Z");
  EXPECT_EQ(tasks[1].board_name, "Board");
  EXPECT_EQ(tasks[1].column_name, "Col");
  // One second before 06:00 UTC, the instant that 08:00+02:00 stands for.
  EXPECT_FALSE(get_my_tasks(file, at("2025-03-01T05:59:59Z"))[1].overdue);
  EXPECT_TRUE(get_my_tasks(file, at("2025-03-02T00:00:00Z"))[2].overdue);
  // At the due second itself a card is not yet overdue; the time has to be past it.
  EXPECT_FALSE(get_my_tasks(file, at("2025-03-01T23:59:59Z"))[2].overdue);
}

TEST_F(CardQueriesTest, SearchRanksTitleHitsFirstWithSnippets) {
  BoardStore s;
  // Both boards use the column id c, so a column's name has to be looked up within the card's own
  // board.
  s.boards = {board("z", "Zed", {column("c", "Col", 0)}), board("a", "Alpha", {column("c", "Col A", 0)})};
  auto add = [&](const char* board_id, const char* title, std::string description = {}) {
    Card c = card(title, board_id, "c", 1, title);
    c.description = std::move(description);
    s.cards.push_back(c);
    return &s.cards.back();
  };
  add("z", "Budget review", "the BUDGET is due");
  add("a", "Plain", "x")->labels = {{"Other", std::nullopt}, {"budgetary", "red"}};
  // Valid only until the next add, so both fields are filled in first.
  Card* both = add("a", "Checked", "");
  both->checklist = {{"i1", "no", false}, {"i2", "Fix budget", false}};
  both->labels = {{"budget", std::nullopt}};
  add("a", "A budget title", std::string(150, 'd'));
  add("a", "nothing here", "");
  add("z", "Budget empty", "");
  save(s);
  auto hits = search_cards(file, "  BUDGET ");
  // Five of the six cards match, with the query trimmed and its case ignored. The three title hits
  // come first and then the two others, each group by title and regardless of board.
  ASSERT_EQ(hits.size(), 5u);
  EXPECT_EQ(hits[0].title, "A budget title");
  // The match is in the title only, so the snippet is the start of the description: 100 of its 150
  // characters and an ellipsis.
  EXPECT_EQ(hits[0].snippet, std::string(100, 'd') + "\xE2\x80\xA6");
  EXPECT_EQ(hits[0].column_name, "Col A");
  EXPECT_EQ(hits[1].title, "Budget empty");
  EXPECT_EQ(hits[1].snippet, "");
  EXPECT_EQ(hits[2].title, "Budget review");
  EXPECT_EQ(hits[2].snippet, "the BUDGET is due");
  EXPECT_EQ(hits[3].title, "Checked");
  EXPECT_EQ(hits[3].snippet, "Fix budget") << "a checklist item before a label";
  EXPECT_EQ(hits[4].title, "Plain");
  // The label that matched is shown, not the card's first one.
  EXPECT_EQ(hits[4].snippet, "budgetary");
  EXPECT_TRUE(search_cards(file, " \t ").empty());
  EXPECT_EQ(card_search_hit_json({hits[4]}),
            R"([{"card_id":"Plain","board_id":"a","board_name":"Alpha","column_name":"Col A","title":"Plain","snippet":"budgetary"}])");
}

TEST_F(CardQueriesTest, SearchKeepsFiftyHits) {
  auto b = create_board(file, "B");
  BoardStore s = load();
  // Starting at 100 keeps all the numbers at three digits, so sorting titles as text agrees with
  // counting; "hit 10" would sort before "hit 2".
  for (int i = 0; i < 60; ++i) s.cards.push_back(card("k" + std::to_string(100 + i), b->id, b->columns[0].id, 1,
                                                      "hit " + std::to_string(100 + i)));
  save(s);
  auto hits = search_cards(file, "hit");
  ASSERT_EQ(hits.size(), 50u);
  EXPECT_EQ(hits.front().title, "hit 100");
  EXPECT_EQ(hits.back().title, "hit 149");
}

TEST_F(CardQueriesTest, SnippetsCountCharactersAroundTheMatch) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += static_cast<char>('a' + i % 26);
  text.replace(60, 3, "#@!");
  const std::string snippet = card_snippet_around_match(text, "#@!");
  // The match covers positions 60 to 62. With 50 characters kept on each side the snippet runs
  // from 10 to 112, which is 103 characters, and both cut ends get an ellipsis.
  EXPECT_EQ(snippet, "\xE2\x80\xA6" + text.substr(10, 103) + "\xE2\x80\xA6");
  EXPECT_EQ(card_snippet_around_match("XYZ and more", "xyz"), "XYZ and more");
  // Characters, not bytes: 60 two-byte letters before the match.
  std::string wide;
  for (int i = 0; i < 60; ++i) wide += "\xC3\xA9";
  wide += "hit";
  // Of the 60 letters before the match 10 are cut, which is 20 bytes. Counting bytes instead would
  // cut 70 of the 120.
  EXPECT_EQ(card_snippet_around_match(wide, "hit"), "\xE2\x80\xA6" + wide.substr(20));
  // Exactly 100 characters still fit, so no ellipsis is added.
  EXPECT_EQ(card_snippet_head(std::string(100, 'x')), std::string(100, 'x'));
}

TEST_F(CardQueriesTest, LinkedCardsAreLiveCardsOfLiveBoards) {
  BoardStore s;
  s.boards = {board("b", "B", {column("c", "C", 0)}), board("d", "D", {column("c", "C", 0)})};
  s.boards[1].deleted_at = "x";
  s.cards = {card("k1", "b", "c", 1), card("k2", "b", "c", 2), card("k3", "d", "c", 1), card("k4", "b", "c", 3)};
  for (auto& c : s.cards) c.linked_note_id = "n";
  s.cards[1].deleted_at = "x";
  s.cards[3].completed = "done";
  save(s);
  // k2 is deleted and k3 sits on a deleted board. k4 is completed, which does not exclude it here,
  // unlike in the reminder walk.
  auto linked = get_cards_linked_to_note(file, "n");
  ASSERT_EQ(linked.size(), 2u);
  EXPECT_EQ(linked[0].card_id, "k1");
  EXPECT_EQ(linked[1].completed, "done");
  EXPECT_TRUE(get_cards_linked_to_note(file, "").empty());
  EXPECT_EQ(card_link_summary_json({}), "[]");
}

TEST_F(CardQueriesTest, TheReminderWalkYieldsOpenDueCardsOfTheGivenBoards) {
  std::vector<Card> cards = {card("ok", "b", "c", 1), card("done", "b", "c", 1), card("dead", "b", "c", 1),
                             card("other", "x", "c", 1), card("blank", "b", "c", 1), card("ok2", "b", "c", 1)};
  for (auto& c : cards) c.due = " 2025-01-01 ";
  cards[1].completed = "t";
  cards[2].deleted_at = "t";
  cards[4].due = "  ";
  // The cursor points at the vector, so the cards must outlive it and stay in place during the
  // walk.
  CardReminderCursor cursor{&cards};
  const std::unordered_set<std::string> live = {"b"};
  auto first = card_reminder_items_next(cursor, live);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (CardReminderItem{"ok", "b", "ok", " 2025-01-01 "}));
  // One call passes over the completed, the deleted, the other board's and the blank-due card to
  // reach the next match.
  EXPECT_EQ(card_reminder_items_next(cursor, live)->card_id, "ok2");
  EXPECT_FALSE(card_reminder_items_next(cursor, live));
  // A fresh cursor, since the first has run to its end; with no boards given it yields nothing.
  CardReminderCursor none{&cards};
  EXPECT_FALSE(card_reminder_items_next(none, {}));
}

TEST_F(CardQueriesTest, LeadTimesAreMarkedOnceWithoutTouchingTheCard) {
  BoardStore s;
  s.cards = {card("k", "b", "c", 1)};
  // The card is deleted and its board is not in the store, yet the mark is still recorded.
  s.cards[0].deleted_at = "d";
  save(s);
  ASSERT_TRUE(card_mark_lead_fired(file, "k", 15));
  const std::string once = disk();
  ASSERT_TRUE(card_mark_lead_fired(file, "k", 15));
  // Marking the same lead time again leaves the file's bytes as they were.
  EXPECT_EQ(disk(), once);
  BoardStore after = load();
  EXPECT_EQ(after.cards[0].lead_fired, std::vector<std::uint32_t>{15});
  // The mark does not count as a change to the card, so its version stays.
  EXPECT_EQ(after.cards[0].updated_at, "2025-01-01T00:00:00Z");
  // An unknown card is a success that writes nothing, not an error.
  EXPECT_TRUE(card_mark_lead_fired(file, "nobody", 5));
  EXPECT_EQ(disk(), once);
}

}  // namespace
}  // namespace quelby::boards
