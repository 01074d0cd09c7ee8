// boards.json read strictly and written byte for byte.
#include "boards/boards_records.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace quelby::boards {
namespace {

// Every record kind, with the optional fields both set and unset.
const char* const kDocument = R"({
  "boards": [
    {
      "id": "b1",
      "name": "Plan \"A\"\nline ✓",
      "scope_note_id": null,
      "columns": [
        {
          "id": "c1",
          "name": "To do",
          "order": 0,
          "wip_limit": null,
          "color": null
        },
        {
          "id": "c2",
          "name": "Done",
          "order": -3,
          "wip_limit": 4294967295,
          "color": "green"
        }
      ],
      "source_meeting_id": "m1",
      "created_at": "2025-01-01T00:00:00Z",
      "updated_at": "2025-01-02T00:00:00Z"
    },
    {
      "id": "b2",
      "name": "",
      "scope_note_id": "n1",
      "columns": [],
      "source_meeting_id": null,
      "created_at": "x",
      "updated_at": "y",
      "deleted_at": "z"
    }
  ],
  "cards": [
    {
      "id": "k1",
      "board_id": "b1",
      "column_id": "c1",
      "order": 2.0,
      "title": "T",
      "description": "tab\there \u0001",
      "checklist": [
        {
          "id": "i1",
          "text": "one",
          "done": true
        }
      ],
      "labels": [
        {
          "name": "red",
          "color": "#f00"
        },
        {
          "name": "plain",
          "color": null
        }
      ],
      "due": "2025-03-01T09:30:00Z",
      "reminder_fired": true,
      "reminder_at": null,
      "reminder_at_fired": false,
      "lead_times": [],
      "lead_fired": [
        15,
        4294967295
      ],
      "completed": null,
      "comments": [
        {
          "id": "cm1",
          "body": "hi",
          "created_at": "t"
        }
      ],
      "activity": [
        {
          "id": "a1",
          "kind": "created",
          "summary": "Card created",
          "created_at": "t"
        }
      ],
      "source_meeting_id": null,
      "linked_note_id": "n9",
      "created_at": "t",
      "updated_at": "t"
    },
    {
      "id": "k2",
      "board_id": "b1",
      "column_id": "gone",
      "order": 1e16,
      "title": "",
      "description": "",
      "checklist": [],
      "labels": [],
      "due": null,
      "reminder_fired": false,
      "reminder_at": "r",
      "reminder_at_fired": true,
      "lead_times": null,
      "lead_fired": [],
      "completed": "done",
      "comments": [],
      "activity": [],
      "source_meeting_id": "m1",
      "linked_note_id": null,
      "created_at": "t",
      "updated_at": "t",
      "deleted_at": "d"
    }
  ],
  "tombstones": [
    {
      "id": "k0",
      "kind": "something else",
      "deleted_at": "t"
    }
  ]
})";

// A failed write is recorded but does not stop the test; the caller then compares whatever the
// string holds.
std::string written(const BoardStore& store) {
  std::string out;
  EXPECT_TRUE(boards_store_serialize(out, store));
  return out;
}

TEST(BoardsRecords, TheDocumentReadsAndWritesBackByteForByte) {
  auto store = boards_store_from_json(kDocument);
  ASSERT_TRUE(store) << store.error().message;
  // Stops the test before the indexing below if the boards were not read.
  ASSERT_EQ(store->boards.size(), 2u);
  // The largest uint32, so the limit must not pass through a signed 32-bit type on the way.
  EXPECT_EQ(store->boards[0].columns[1].wip_limit, 4294967295u);
  EXPECT_EQ(store->cards[0].labels[1].color, std::nullopt);
  // The first card has [] and the second null. Both must keep their own form, so an empty list may
  // not be folded into "unset".
  EXPECT_TRUE(store->cards[0].lead_times.has_value());
  EXPECT_FALSE(store->cards[1].lead_times.has_value());
  EXPECT_EQ(store->cards[1].order, 1e16);
  // Holds because the document is already in the written form: two-space indentation, deleted_at
  // present only where it is set, no by_user on an unmarked tombstone and no placements key for an
  // empty list.
  EXPECT_EQ(written(*store), kDocument);
}

TEST(BoardsRecords, AnEmptyStoreIsThreeEmptyLists) {
  // Placements are the exception among the lists: when there are none, the key is left out.
  EXPECT_EQ(written(BoardStore{}), "{\n  \"boards\": [],\n  \"cards\": [],\n  \"tombstones\": []\n}");
  // In the array form the lists are taken by position and missing ones count as empty, so [], [[]]
  // and four empty lists all give an empty store. Whitespace around the document is allowed.
  for (const char* empty : {"{}", "[]", "[[]]", " \n\t{\"placements\": []}\r\n", "[[], [], [], []]"}) {
    auto store = boards_store_from_json(empty);
    ASSERT_TRUE(store) << empty << ": " << store.error().message;
    EXPECT_EQ(*store, BoardStore{}) << empty;
  }
}

TEST(BoardsRecords, LoosePartsAreReadAndDroppedOnTheNextWrite) {
  // Optional keys missing, unknown keys, labels as strings, array forms.
  auto store = boards_store_from_json(R"({"tombstones": [["t1", "card", "d"]], "extra": {"a": [1, 2]},
    "boards": [{"columns": [["c1", "Col", 7]], "name": "B", "id": "b1", "created_at": "c",
                "updated_at": "u", "priority": 3, "deleted_at": null}],
    "cards": [{"id": "k1", "board_id": "b1", "column_id": "c1", "order": 1.25e1, "title": "t",
               "created_at": "c", "updated_at": "u", "priority": "high",
               "labels": ["s", {"name": "n", "color": "blue"}, {"color": "red"}, {}],
               "checklist": [["i1", "x", false]], "comments": [["m1", "b", "c"]],
               "activity": [["a1", "k", "s", "c"]]}]})");
  ASSERT_TRUE(store) << store.error().message;
  const Card& c = store->cards[0];
  // The input says 1.25e1. Only the value is kept, not its spelling, so the next write gives 12.5.
  EXPECT_EQ(c.order, 12.5);
  EXPECT_EQ(c.description, "");
  // The four input labels in turn: a bare string becomes a name without a colour, a full object
  // keeps both, a missing name becomes empty, and {} gives an empty name and no colour.
  EXPECT_EQ(c.labels, (std::vector<Label>{{"s", std::nullopt}, {"n", "blue"}, {"", "red"}, {"", std::nullopt}}));
  EXPECT_EQ(c.checklist[0], (ChecklistItem{"i1", "x", false}));
  // The column came as ["c1", "Col", 7], read as id, name and order; the optional values after
  // them may be left off.
  EXPECT_EQ(store->boards[0].columns[0].order, 7);
  const std::string text = written(*store);
  // The board had a numeric "priority" and the card a text one. An unknown key is skipped whatever
  // its type.
  EXPECT_EQ(text.find("priority"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  // The board's "deleted_at": null reads as unset and is not written again, so the first such key
  // in the text lies past the start of the tombstones.
  EXPECT_GT(text.find("\"deleted_at\""), text.find("\"tombstones\"")) << "only the tombstone's own";
  EXPECT_NE(text.find("\"order\": 12.5,"), std::string::npos);
  // The input had no scope_note_id, yet the key is written as null; deleted_at, in contrast, is
  // dropped when unset.
  EXPECT_NE(text.find("\"scope_note_id\": null,"), std::string::npos);
  // What is written reads back to the same store.
  auto again = boards_store_from_json(text);
  // The text may differ from the loose input, but the store may not: one rewrite settles the form
  // and loses none of the known fields.
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *store);
}

// A card with the seven required keys, and one more member spliced in.
std::string card_doc(const std::string& extra) {
  // The extra member goes in verbatim after updated_at, so it can also repeat a key:
  // card_doc("\"order\": 2") gives a card with two orders. An empty string adds no comma and
  // leaves the plain card.
  return R"({"cards": [{"id": "k", "board_id": "b", "column_id": "c", "order": 1, "title": "t",
             "created_at": "c", "updated_at": "u")" +
         (extra.empty() ? "" : ", " + extra) + "}]}";
}

// There is no partial reading: one bad label or column refuses the whole document, not just its
// own record. Skipping unknown keys does not loosen this, since a repeated key inside the unknown
// member "x" is refused as well.
TEST(BoardsRecords, AnyFaultMakesTheWholeDocumentUnreadable) {
  // Each entry carries one kind of fault. Among the numbers, 2147483648 is one above the int32
  // maximum and 1e309 overflows a double. The values 15.0 and 1e1 are whole but refused for lead
  // times, because an integer field takes no fraction or exponent. The short board array ends
  // after created_at and so lacks updated_at. The title bytes 0xC3 0x28 are an opening byte
  // without its continuation.
  const std::string bad[] = {
      "\xEF\xBB\xBF{}",
      "{\"boards\": [], \"boards\": []}",
      card_doc("\"labels\": [{\"name\": \"a\", \"name\": \"b\"}]"),
      card_doc("\"x\": {\"k\": 1, \"k\": 2}"),
      "{} x",
      "{},",
      "[[], [], [], [], [], []]",
      "[[], [], ]",
      "null",
      "3",
      "\"boards\"",
      "{\"boards\": null}",
      R"({"boards": [{"id": "b", "name": "n", "columns": [{"id": "c", "name": "n", "order": 1.5}], "created_at": "c", "updated_at": "u"}]})",
      R"({"boards": [{"id": "b", "name": "n", "columns": [{"id": "c", "name": "n", "order": "1"}], "created_at": "c", "updated_at": "u"}]})",
      R"({"boards": [{"id": "b", "name": "n", "columns": [{"id": "c", "name": "n"}], "created_at": "c", "updated_at": "u"}]})",
      R"({"boards": [{"id": "b", "name": "n", "columns": [{"id": "c", "name": "n", "order": 2147483648}], "created_at": "c", "updated_at": "u"}]})",
      R"({"boards": [{"id": "b", "name": "n", "columns": [{"id": "c", "name": "n", "order": 1, "wip_limit": -1}], "created_at": "c", "updated_at": "u"}]})",
      R"({"boards": [["b", "n", null, [], null, "c"]]})",
      card_doc("\"order\": 2"),  // repeated
      R"({"cards": [{"id": "k", "board_id": "b", "column_id": "c", "order": "2", "title": "t", "created_at": "c", "updated_at": "u"}]})",
      R"({"cards": [{"id": "k", "board_id": "b", "column_id": "c", "order": 1e309, "title": "t", "created_at": "c", "updated_at": "u"}]})",
      R"({"cards": [{"id": "k", "board_id": "b", "column_id": "c", "order": NaN, "title": "t", "created_at": "c", "updated_at": "u"}]})",
      card_doc("\"description\": null"),
      card_doc("\"lead_fired\": [15.0]"),
      card_doc("\"lead_fired\": [-5]"),
      card_doc("\"lead_times\": [1e1]"),
      card_doc("\"labels\": [7]"),
      card_doc("\"labels\": [[\"a\"]]"),
      card_doc("\"labels\": null"),
      card_doc("\"labels\": [{\"name\": 1}]"),
      card_doc("\"checklist\": [{\"id\": \"i\", \"text\": \"t\"}]"),
      card_doc("\"comments\": [[\"i\", \"b\"]]"),
      card_doc("\"activity\": [[\"i\", \"k\", \"s\", \"c\", \"x\"]]"),
      card_doc("\"reminder_fired\": 1"),
      card_doc("\"due\": 5"),
      card_doc("\"title\": \"\xC3\x28\""),
      "{\"boards\": [], \xFF}",
  };
  // Checks only that reading fails, not the message. The offending text is printed, so an entry
  // that slips through can be found.
  for (const auto& text : bad) EXPECT_FALSE(boards_store_from_json(text)) << text;
}

TEST(BoardsRecords, CardArraysHoldTwentyOneOrTwentyTwoValues) {
  // The 21 values follow the written key order from id to updated_at, each optional field at its
  // empty or null value. Adding a card field shifts the positions and the counts checked below.
  const std::string base =
      R"("k", "b", "c", 1, "t", "", [], [], null, false, null, false, null, [], null, [], [], null, null, "c", "u")";
  auto c21 = boards_store_from_json("{\"cards\": [[" + base + "]]}");
  ASSERT_TRUE(c21) << c21.error().message;
  // With 21 values the last one, deleted_at, is simply unset.
  EXPECT_FALSE(c21->cards[0].deleted_at);
  auto c22 = boards_store_from_json("{\"cards\": [[" + base + ", \"d\"]]}");
  ASSERT_TRUE(c22);
  EXPECT_EQ(c22->cards[0].deleted_at, "d");
  // 23 values are one too many: surplus entries are refused, not ignored.
  EXPECT_FALSE(boards_store_from_json("{\"cards\": [[" + base + ", \"d\", \"e\"]]}"));
  // Cutting at the last comma drops "u" and leaves 20 values. Unlike deleted_at, updated_at may
  // not be left off.
  EXPECT_FALSE(boards_store_from_json("{\"cards\": [[" + base.substr(0, base.rfind(',')) + "]]}"));
}

TEST(BoardsRecords, OrdersTakeTheShortestRoundTripFormWithAFraction) {
  // The cases sit on both sides of the switch to exponent form: 1e15 is written out in full and
  // 1e16 is not, 1e-5 becomes 0.00001 while 1e-7 keeps its exponent. A whole number written out in
  // full gets ".0", so 2 becomes 2.0; the exponent forms get no such ending.
  const std::pair<double, const char*> cases[] = {
      {2.0, "2.0"},          {-3.0, "-3.0"},    {2.5, "2.5"},         {0.125, "0.125"},
      {1e16, "1e16"},        {1e15, "1000000000000000.0"},            {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},    {1e-5, "0.00001"}, {0.1, "0.1"},         {123456.789, "123456.789"},
      {1.2345678901234567e20, "1.2345678901234567e20"},               {0.0, "0.0"},
      {2.0000000001, "2.0000000001"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(order_text(value), text) << text;
}

TEST(BoardsRecords, TheLabelRuleTakesAStringOrAnObject) {
  // A bare string is the name, with the colour left unset.
  EXPECT_EQ(*card_label_from_json(core::Json("x")), (Label{"x", std::nullopt}));
  // A null colour counts the same as a missing one, the missing name becomes empty, and the
  // unknown key is ignored.
  EXPECT_EQ(*card_label_from_json(core::Json::parse(R"({"color": null, "other": 1})")), (Label{"", std::nullopt}));
  // Covers both a value of the wrong type and an object with a wrongly typed field. Either way the
  // caller gets the same message, with no hint of which part was at fault.
  for (const char* bad : {"7", "true", "null", "[\"a\"]", R"({"name": 1})", R"({"color": 2})"}) {
    auto label = card_label_from_json(core::Json::parse(bad));
    ASSERT_FALSE(label) << bad;
    EXPECT_EQ(label.error().message, kLabelReprError);
  }
  // The object reader alone takes no string.
  EXPECT_FALSE(card_label_from_content(core::Json("x")));
}

TEST(BoardsRecords, ACardIsWrittenCompactWithItsKeysInOrder) {
  Card c;
  c.id = "k";
  c.board_id = "b";
  c.column_id = "c";
  // Assigned as a whole number but held as a double, so it is written as 3.0.
  c.order = 3;
  c.labels = {{"l", std::nullopt}};
  c.created_at = "t";
  c.updated_at = "t";
  // Pins the key order and the absence of spaces. Unset optionals appear as null and empty lists
  // as [], but deleted_at does not appear at all.
  EXPECT_EQ(card_to_json(c),
            R"({"id":"k","board_id":"b","column_id":"c","order":3.0,"title":"","description":"","checklist":[],)"
            R"("labels":[{"name":"l","color":null}],"due":null,"reminder_fired":false,"reminder_at":null,)"
            R"("reminder_at_fired":false,"lead_times":null,"lead_fired":[],"completed":null,"comments":[],)"
            R"("activity":[],"source_meeting_id":null,"linked_note_id":null,"created_at":"t","updated_at":"t"})");
  // Once set, deleted_at is added as the last key, after updated_at, leaving the keys before it
  // where they were.
  c.deleted_at = "d";
  EXPECT_TRUE(card_to_json(c).ends_with(R"("updated_at":"t","deleted_at":"d"})"));
  Board b;
  b.id = "b";
  // A column's order is an integer and is written as 2, without the fraction that a card's order
  // gets.
  b.columns = {Column{"c", "C", 2, std::nullopt, std::nullopt}};
  // created_at and updated_at are plain strings, not optionals, so on this board they are written
  // as "" and not as null.
  EXPECT_EQ(board_to_json(b), R"({"id":"b","name":"","scope_note_id":null,"columns":[{"id":"c","name":"C","order":2,)"
                              R"("wip_limit":null,"color":null}],"source_meeting_id":null,"created_at":"","updated_at":""})");
}

TEST(BoardsRecords, ANonFiniteOrderIsNeverWritten) {
  BoardStore store;
  Card c;
  // JSON has no notation for infinity, so any text written for it could not be read back.
  c.order = std::numeric_limits<double>::infinity();
  store.cards.push_back(c);
  std::string out;
  // The refusal is reported through the return value. What the string holds afterwards is not
  // checked, so a caller must not use it after a failure.
  EXPECT_FALSE(boards_store_serialize(out, store));
}

}  // namespace
}  // namespace quelby::boards
