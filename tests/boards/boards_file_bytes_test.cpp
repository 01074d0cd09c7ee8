// boards.json and the boards' compact answers held to the bytes in
// tests/fixtures/stores/: every field set and unset, orders of every
// written form, the extreme integers, unicode and escapes.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "boards/board_views.h"
#include "boards/boards_records.h"
#include "support/test_support.h"
#include "test_paths.h"

namespace quelby::boards {
namespace {

// Reads from the source tree, so an edited fixture is picked up on the next run without being
// copied anywhere.
std::string boards_fixture(const std::string& name) {
  return test::read_file(std::string(QUELBY_SOURCE_DIR) + "/tests/fixtures/stores/" + name);
}

// Collects the characters that need care in JSON: every control character from 0x00 to 0x1F, a
// quote, a backslash, a slash, DEL, the line separator U+2028, and UTF-8 characters of two, three
// and four bytes. The control characters are pushed one at a time because a NUL inside the literal
// would end the string early.
std::string odd_text() {
  std::string s = "ctl:";
  for (int c = 0; c < 0x20; ++c) s.push_back(static_cast<char>(c));
  s += " \"q\" \\b/s \x7f \xE2\x80\xA8 \xC3\xBC \xE6\x97\xA5 \xF0\x9F\x98\x80";
  return s;
}

// Orders in each of the forms a card's order is written in.
constexpr double kOrders[] = {0.0,   -0.0,   0.5,   -2.5,   1e-7,    1.5e-7, 1e-5,   0.0001, 0.1 + 0.2,
                              1e15,  1e16,   -1e16, 123456.789, 1.7976931348623157e308, 5e-324, 3.0, 2.0000000001};

// The single source for both fixtures, so a change to any value, or to the order of the pushes,
// changes the expected bytes. The compact forms also pick records by index: cards[0] is k-full,
// cards[1] is k-bare and cards[2] is the first of the order cards.
BoardStore rich_boards_store() {
  BoardStore s;
  Board b1;
  b1.id = "b1";
  b1.name = "Plan \"A\" \xE2\x9C\x93";
  b1.scope_note_id = "n1";
  // The column fields go by position: id, name, order, wip_limit, color. The orders reach both
  // ends of int32. A limit of 0 differs from no limit, and an empty colour from no colour.
  b1.columns = {{"c1", "To do", 0, std::nullopt, std::nullopt},
                {"c2", "Doing \xF0\x9F\x98\x80", -3, 0u, "#00ff00"},
                {"c3", "Done", std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::uint32_t>::max(), "green"},
                {"c4", "", std::numeric_limits<std::int32_t>::max(), 7u, ""}};
  b1.source_meeting_id = "m1";
  b1.created_at = "2025-01-01T00:00:00Z";
  b1.updated_at = "2025-01-02T00:00:00Z";
  s.boards.push_back(b1);
  Board b2;
  // The counterpart to b1: no name, no columns and no optional field but deleted_at, which b1
  // leaves unset.
  b2.id = "b2";
  b2.created_at = "x";
  b2.updated_at = "y";
  b2.deleted_at = "z";
  s.boards.push_back(b2);

  Card full;
  full.id = "k-full";
  full.board_id = "b1";
  full.column_id = "c2";
  full.order = 2.0;
  full.title = "T \xC3\xBC";
  full.description = odd_text();
  full.checklist = {{"i1", "one", true}, {"i2", "two \"x\"", false}};
  // The second label has no colour and is written as null; the third has an empty one and is
  // written as "".
  full.labels = {{"red", "#f00"}, {"plain", std::nullopt}, {"", ""}};
  full.due = "2025-03-01T09:30:00Z";
  full.reminder_fired = true;
  full.reminder_at = "2025-02-28T09:30:00Z";
  full.reminder_at_fired = true;
  full.lead_times = std::vector<std::uint32_t>{0, 15, 4294967295u};
  full.lead_fired = {15, 4294967295u};
  full.completed = "2025-03-02T00:00:00Z";
  full.comments = {{"cm1", "hi \\ there\n", "t1"}};
  full.activity = {{"a1", "created", "Card created", "t0"}, {"a2", "moved", "Moved \xE2\x86\x92 Done", "t2"}};
  full.source_meeting_id = "m1";
  full.linked_note_id = "n9";
  full.created_at = "t0";
  full.updated_at = "t2";
  s.cards.push_back(full);

  Card bare;
  bare.id = "k-bare";
  bare.board_id = "b1";
  // No column of b1 has this id. The records are stored as they are, without checking that a
  // card's column exists.
  bare.column_id = "gone";
  // An empty list is a set value and is written as [], unlike the null of an unset one. With the
  // filled list in k-full and the unset one in the order cards, all three forms are covered.
  bare.lead_times = std::vector<std::uint32_t>{};
  bare.deleted_at = "d";
  s.cards.push_back(bare);

  int n = 0;
  // One card per entry of kOrders, named by position: k-o0 holds 0.0, k-o1 holds -0.0, and so on
  // to k-o16 for the seventeen values.
  for (double order : kOrders) {
    Card c;
    c.id = "k-o" + std::to_string(n++);
    c.board_id = "b1";
    c.column_id = "c1";
    c.order = order;
    c.title = "order";
    c.created_at = "t";
    c.updated_at = "t";
    s.cards.push_back(c);
  }

  // The two placements differ in their last field, unset and then set. The second also names
  // column c9, which b2 does not have.
  s.placements.push_back({"p1", "b1", "n1", "c1", 1.25, "t", "t", std::nullopt});
  s.placements.push_back({"p2", "b2", "n2", "c9", -1e16, "t", "u", "d"});
  // The last value is by_user. The second kind is arbitrary text, showing that it is kept as a
  // string and not held to a fixed list.
  s.tombstones.push_back({"k0", "card", "t", false});
  s.tombstones.push_back({"b0", "something else \xC3\xBC", "", false});
  return s;
}

// The compact answers, one per line.
std::string boards_compact_forms(const BoardStore& s) {
  std::string out;
  // A newline inside a value, as in the search snippet below, is escaped by JSON, so each answer
  // stays on one line of the fixture.
  auto line = [&](const std::string& text) { out += text + "\n"; };
  line(card_to_json(s.cards[0]));
  line(card_to_json(s.cards[1]));
  line(cards_to_json(s.cards));
  line(cards_to_json({}));
  line(board_to_json(s.boards[0]));
  line(boards_to_json(s.boards));
  line(columns_to_json(s.boards[0].columns));
  // Only two of the cards are passed in, so the view must write the lists it is given and not the
  // whole store.
  line(board_view_json({s.boards[0], s.boards[0].columns, {s.cards[0], s.cards[2]}}));
  line(card_link_summary_json({{"k", "b", "B \"1\"", "c", "C", "T \xC3\xBC", std::nullopt},
                               {"k2", "b", "B", "c", "C", "", "done"}}));
  line(card_search_hit_json({{"k", "b", "B", "C", "T", "\xE2\x80\xA6snippet\n"}}));
  line(card_due_summary_json({{"k", "b", "B", "c", "C", "T", "2025-01-01", std::nullopt, true},
                              {"k2", "b", "B", "c", "C", "T", std::nullopt, "x", false}}));
  line(card_due_summary_json({}));
  return out;
}

TEST(BoardsFileBytes, TheStoreIsWrittenAsTheFixtureAndReadBackEqual) {
  const BoardStore store = rich_boards_store();
  const std::string fixture = boards_fixture("boards.json");
  // The serializer has to replace what the string held; appending would leave this text at the
  // front and fail the comparison.
  std::string out = "left over";
  ASSERT_TRUE(boards_store_serialize(out, store));
  // This is the check that pins the sign of -0.0, since == on doubles takes it as equal to 0.0.
  EXPECT_EQ(out, fixture);
  auto back = boards_store_from_json(fixture);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, store);
}

TEST(BoardsFileBytes, TheCompactAnswersAreWrittenAsTheFixture) {
  EXPECT_EQ(boards_compact_forms(rich_boards_store()), boards_fixture("boards_compact.txt"));
}

// A card text of ill-formed UTF-8 would make the whole file unreadable on
// the next load; it is mended as it is written instead.
TEST(BoardsFileBytes, IllFormedTextIsMendedSoTheFileStaysReadable) {
  BoardStore store;
  Card c;
  c.id = "k";
  c.board_id = "b";
  c.column_id = "c";
  // Holds two faults: 0xE9 opens a three-byte sequence but a space follows, and the text ends
  // after two bytes of another three-byte sequence.
  c.title = "caf\xE9 \xE2\x82";
  c.labels = {{"\xff", std::nullopt}};
  store.cards.push_back(c);
  std::string out;
  ASSERT_TRUE(boards_store_serialize(out, store));
  auto back = boards_store_from_json(out);
  ASSERT_TRUE(back) << back.error().message;
  // The lone 0xE9 becomes one U+FFFD and the space survives. The cut-off pair at the end becomes
  // two, one for each byte.
  EXPECT_EQ(back->cards[0].title, "caf\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(back->cards[0].labels[0].name, "\xEF\xBF\xBD");
  // The compact writer mends text too: the raw byte must not reach an answer either.
  EXPECT_EQ(card_to_json(c).find('\xE9'), std::string::npos);
}

// The tombstone's "by_user" is in its table: written when set, so a file
// that holds it keeps it.
TEST(BoardsFileBytes, AUsersTombstoneKeepsItsMarkThroughARewrite) {
  auto store = boards_store_from_json(R"({"tombstones": [{"id": "k", "kind": "card", "deleted_at": "t", "by_user": true}]})");
  ASSERT_TRUE(store) << store.error().message;
  ASSERT_TRUE(store->tombstones.at(0).by_user);
  std::string out;
  ASSERT_TRUE(boards_store_serialize(out, *store));
  // Matching the line breaks and indentation as well pins by_user as the last key of the
  // tombstone, right after deleted_at.
  EXPECT_NE(out.find("\"deleted_at\": \"t\",\n      \"by_user\": true\n    }"), std::string::npos) << out;
  EXPECT_EQ(boards_store_from_json(out).value(), *store);
}

}  // namespace
}  // namespace quelby::boards
