// The view texts and the proposed-card reader.
#include "boards/board_views.h"

#include <gtest/gtest.h>

namespace quelby::boards {
namespace {

TEST(BoardViews, SummariesWriteTheirKeysInOrder) {
  // The values are positional. The empty fifth one is the column name, which is written as ""
  // instead of being dropped, so a reader can count on the key.
  EXPECT_EQ(card_due_summary_json({{"k", "b", "B", "c", "", "T", "2025-01-01", "done", false}}),
            R"([{"card_id":"k","board_id":"b","board_name":"B","column_id":"c","column_name":"","title":"T",)"
            R"("due":"2025-01-01","completed":"done","overdue":false}])");
  // Without a completion stamp the key stays and holds null. This text also has no "due" or
  // "overdue" key, which sets it apart from the due summary.
  EXPECT_EQ(card_link_summary_json({{"k", "b", "B", "c", "C", "T", std::nullopt}}),
            R"([{"card_id":"k","board_id":"b","board_name":"B","column_id":"c","column_name":"C","title":"T","completed":null}])");
  EXPECT_EQ(card_due_summary_json({}), "[]");
  EXPECT_EQ(card_search_hit_json({}), "[]");
  BoardView empty;
  // The columns appear twice in the text, once inside "board" and once beside it, so both copies
  // are filled here.
  empty.board.columns = {{"c", "C", 1, 3u, "red"}};
  empty.columns = empty.board.columns;
  EXPECT_EQ(board_view_json(empty),
            R"({"board":{"id":"","name":"","scope_note_id":null,"columns":[{"id":"c","name":"C","order":1,"wip_limit":3,)"
            R"("color":"red"}],"source_meeting_id":null,"created_at":"","updated_at":""},"columns":[{"id":"c","name":"C",)"
            R"("order":1,"wip_limit":3,"color":"red"}],"cards":[]})");
}

TEST(BoardViews, ProposedCardsComeAsObjectsOrShortArrays) {
  // An array fills the fields from the front: ["B"] gives just a title, and the fields it doesn't
  // reach stay empty. An unknown key such as "priority" is ignored, and a null owner reads like an
  // absent one.
  auto list = proposed_cards_deserialize(nlohmann::json::parse(
      R"([{"title": "A", "priority": 1}, ["B"], ["C", null, "2025-01-01", "body"], {"title": "D", "owner": null}])"));
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0], (ProposedCard{"A", {}, {}, {}}));
  EXPECT_EQ((*list)[1], (ProposedCard{"B", {}, {}, {}}));
  EXPECT_EQ((*list)[2], (ProposedCard{"C", {}, "2025-01-01", "body"}));
  EXPECT_TRUE(proposed_cards_deserialize(nlohmann::json::array())->empty());
  // A nullptr message means that only the failure is checked, not its text. One bad element fails
  // the whole list: the 5 after a good card leaves no partial result.
  const std::pair<const char*, const char*> bad[] = {
      {R"([{"owner": "x"}])", "missing field `title`"},
      {R"([{"title": null}])", "invalid type: null, expected a string"},
      {R"([[]])", "invalid length 0, expected struct ProposedCard with 4 elements"},
      {R"([["a", null, null, null, null]])", "invalid length 5, expected fewer elements in array"},
      {R"([{"title": "ok"}, 5])", nullptr},
      {R"({"title": "x"})", nullptr},
      {R"([["a", 3]])", nullptr},
  };
  for (const auto& [text, message] : bad) {
    auto r = proposed_cards_deserialize(nlohmann::json::parse(text));
    ASSERT_FALSE(r) << text;
    if (message != nullptr) {
      EXPECT_EQ(r.error().message, message) << text;
    }
  }
  auto dup = proposed_cards_deserialize(core::Json::parse(R"([{"title": "a", "owner": "x"}])"));
  EXPECT_TRUE(dup);
}

}  // namespace
}  // namespace quelby::boards
