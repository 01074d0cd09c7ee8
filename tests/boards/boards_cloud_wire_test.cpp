/*
 * Checks how boards and cards are turned into the cloud's JSON and back, with no server or file
 * involved. Inward, the answer's text becomes typed rows, and a row is then laid over a local card
 * or made into a new one. Outward, a selection by time picks the records to push and each is
 * written as an object with fixed keys. The stamps set for alerts on this device stay out of both
 * directions.
 */
#include "boards/boards_cloud_wire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "boards_fixture.h"
#include "support/log_capture.h"

namespace quelby::boards {
namespace {

using testing::board;
using testing::card;
using testing::column;

TEST(BoardsCloudWire, ACardRowTakesItsDefaults) {
  // Four keys are enough for a card. An unknown key such as "created_at" is skipped, a null "due"
  // reads as absent, and blanks around the array are allowed. The missing server stamp becomes an
  // empty text, not an error.
  auto rows = api_cards_from_text(
      R"( [{"client_id":"c1","board_client_id":"b1","column_id":"todo","updated_at":"2025-01-01T00:00:00Z",)"
      R"("due":null,"created_at":"ignored"}] )");
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  const ApiCard& r = rows->front();
  EXPECT_EQ(r.title, "");
  EXPECT_EQ(r.description, "");
  EXPECT_EQ(r.order, 0.0);
  EXPECT_TRUE(r.checklist.empty() && r.labels.empty() && r.comments.empty() && r.activity.empty());
  EXPECT_FALSE(r.due);
  EXPECT_EQ(r.server_updated_at, "");
  EXPECT_TRUE(api_cards_from_text("[]")->empty());
}

TEST(BoardsCloudWire, BadRowsFailTheWholeAnswer) {
  // Both heads leave their object open, so each case can add fields before closing it. card_head
  // lacks the column, which is what its one case is about.
  const std::string card_head = R"({"client_id":"c1","board_client_id":"b1","updated_at":"x")";
  const std::string card_ok = R"({"client_id":"c1","board_client_id":"b1","column_id":"k","updated_at":"x")";
  struct Case {
    std::string body;
    std::string error;
  };
  // An empty error means that the text must fail, with no demand on the message. Text after the
  // array, a repeated key and an object in place of the array are all refused, as is a label that
  // is a number.
  const std::vector<Case> cards = {
      {"[" + card_head + "}]", "missing field `column_id`"},
      {"[" + card_ok + R"(,"title":null}])", "invalid type: null, expected a string"},
      {"[" + card_ok + R"(,"order":"1"}])", ""},
      {"[" + card_ok + R"(,"labels":[7]}])", std::string(kLabelReprError)},
      {"[" + card_ok + R"(,"checklist":[{"id":"i","text":"t"}]}])", "missing field `done`"},
      {"[" + card_ok + R"(,"comments":[{"id":"i","body":"b"}]}])", "missing field `created_at`"},
      {"[" + card_ok + R"(,"activity":[{"id":"i","kind":"k","summary":"s"}]}])", "missing field `created_at`"},
      {"[" + card_ok + R"(,"title":"a","title":"b"}])", "duplicate field `title`"},
      {"[" + card_ok + R"(,"reminder_fired":1}])", ""},
      {"[" + card_ok + "}] x", ""},
      {"{}", ""},
  };
  for (const auto& c : cards) {
    auto rows = api_cards_from_text(c.body);
    ASSERT_FALSE(rows) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(rows.error().message, c.error) << c.body;
    }
  }
  const std::string board_ok = R"({"client_id":"b1","name":"B","updated_at":"x")";
  // A column's order must be a whole number in the signed 32-bit range. 2147483648 is one above
  // its maximum, and 1e2 is refused although it equals 100, because it is written as a
  // floating-point number.
  const std::vector<Case> boards = {
      {"[" + board_ok + R"(,"columns":[{"id":"k","name":"K","order":1.5}]}])", ""},
      {"[" + board_ok + R"(,"columns":[{"id":"k","name":"K","order":2147483648}]}])", ""},
      {"[" + board_ok + R"(,"columns":[{"id":"k","name":"K","order":1e2}]}])", ""},
      {R"([{"client_id":"b1","updated_at":"x"}])", "missing field `name`"},
  };
  for (const auto& c : boards) {
    auto rows = api_boards_from_text(c.body);
    ASSERT_FALSE(rows) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(rows.error().message, c.error) << c.body;
    }
  }
  // The counterpart to the cases above: a negative order is valid, and a null limit counts as
  // none.
  auto fine = api_boards_from_text("[" + board_ok + R"(,"columns":[{"id":"k","name":"K","order":-3,"wip_limit":null}]}])");
  ASSERT_TRUE(fine) << fine.error().message;
  EXPECT_EQ(fine->front().columns.at(0).order, -3);
  auto no_columns = api_boards_from_text("[" + board_ok + "}]");
  ASSERT_TRUE(no_columns);
  EXPECT_TRUE(no_columns->front().columns.empty());
}

TEST(BoardsCloudWire, PushObjectsKeepTheirKeysInByteOrder) {
  Board b = board("b1", "Plan", {column("todo", "To do", 0), column("done", "Done", 1)});
  b.columns[1].wip_limit = 3;
  b.columns[1].color = "#0f0";
  b.source_meeting_id = "m1";
  // The stamp is rewritten in UTC with whole seconds: 05:06:07.891 at +02:00 becomes 03:06:07Z.
  // The time inside a comment isn't touched, as the card's "00.5Z" below shows.
  b.updated_at = "2025-03-04T05:06:07.891+02:00";
  EXPECT_EQ(board_to_api_json(b).dump(),
            R"({"client_id":"b1","columns":[{"color":null,"id":"todo","name":"To do","order":0,"wip_limit":null},)"
            R"({"color":"#0f0","id":"done","name":"Done","order":1,"wip_limit":3}],"name":"Plan",)"
            R"("scope_note_id":null,"source_meeting_id":"m1","updated_at":"2025-03-04T03:06:07Z"})");

  Card c = card("c1", "b1", "todo", 2.0, "Write it");
  c.labels = {{"urgent", std::nullopt}, {"blue", "#00f"}};
  c.checklist = {{"i1", "step", true}};
  c.comments = {{"k1", "looks good", "2025-01-02T00:00:00.5Z"}};
  c.activity = {{"a1", "created", "Created card", "2025-01-01T00:00:00Z"}};
  // These alert settings are filled in to show that they don't leave the device: the expected text
  // has no key for the reminder time, the lead times or those already fired.
  c.reminder_at = "2025-05-01T09:00:00Z";
  c.lead_times = std::vector<std::uint32_t>{15};
  c.lead_fired = {15};
  c.due = "2025-05-02";
  // The whole text is compared, so a new, renamed or missing key fails here. Unset values go out
  // as null, and the order keeps its decimal form, 2.0.
  EXPECT_EQ(card_to_api_json(c)->dump(),
            R"({"activity":[{"created_at":"2025-01-01T00:00:00Z","id":"a1","kind":"created","summary":"Created card"}],)"
            R"("board_client_id":"b1","checklist":[{"done":true,"id":"i1","text":"step"}],"client_id":"c1",)"
            R"("column_id":"todo","comments":[{"body":"looks good","created_at":"2025-01-02T00:00:00.5Z","id":"k1"}],)"
            R"("completed":null,"description":"","due":"2025-05-02","labels":[{"color":null,"name":"urgent"},)"
            R"({"color":"#00f","name":"blue"}],"linked_note_client_id":null,"order":2.0,"reminder_fired":false,)"
            R"("source_meeting_id":null,"title":"Write it","updated_at":"2025-01-01T00:00:00Z"})");
}

TEST(BoardsCloudWire, TheSelectionSkipsDeletedOlderAndNonFiniteRecords) {
  test::LogCapture logs(core::log::LevelFilter::Warn);
  // The limit is inclusive: "at" has exactly the threshold's second, :10, and is chosen, while
  // "before" at :09 is not. "gone" is newer than both but deleted, and deletions don't travel with
  // this push.
  std::vector<Card> cards = {card("at", "b", "k", 1), card("before", "b", "k", 2), card("gone", "b", "k", 3),
                             card("nan", "b", "k", 4)};
  cards[0].updated_at = "2025-01-01T00:00:10Z";
  cards[1].updated_at = "2025-01-01T00:00:09Z";
  cards[2].updated_at = "2025-01-01T00:00:20Z";
  cards[2].deleted_at = "2025-01-01T00:00:20Z";
  cards[3].updated_at = "2025-01-01T00:00:30Z";
  // JSON has no way to write NaN. The card is left out with a warning, so that one bad record
  // doesn't stop the others.
  cards[3].order = std::numeric_limits<double>::quiet_NaN();
  const std::uint64_t threshold = notes::parse_timestamp_secs("2025-01-01T00:00:10Z");
  const auto selected = cards_push_selection(cards, threshold);
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0]["client_id"], "at");
  EXPECT_EQ(logs.count("card nan has no finite order"), 1u) << logs.text();
  EXPECT_TRUE(boards_push_selection({}, 0).empty());
}

TEST(BoardsCloudWire, APulledCardKeepsTheAlertsSetOnThisDevice) {
  Card local = card("c1", "b1", "todo", 1, "Mine");
  local.reminder_at = "2025-05-01T09:00:00Z";
  local.reminder_at_fired = true;
  local.lead_times = std::vector<std::uint32_t>{10, 60};
  local.lead_fired = {60};
  local.created_at = "2024-12-01T00:00:00Z";
  // The local card starts out deleted and the row has no deleted_at, so applying the row brings
  // the card back.
  local.deleted_at = "2025-01-05T00:00:00Z";
  auto rows = api_cards_from_text(
      R"([{"client_id":"c1","board_client_id":"b2","column_id":"done","order":7.5,"title":"Theirs",)"
      R"("labels":["plain"],"reminder_fired":true,"linked_note_client_id":"n1","updated_at":"2025-02-01T00:00:00Z"}])");
  ASSERT_TRUE(rows) << rows.error().message;
  // Content, board, column and order come from the row, and a label given as plain text becomes
  // one without a colour. The reminder, the lead times, their fired marks and created_at aren't
  // the cloud's to change, so they must stay as they were.
  card_apply_api(local, rows->front());
  EXPECT_EQ(local.title, "Theirs");
  EXPECT_EQ(local.board_id, "b2");
  EXPECT_EQ(local.order, 7.5);
  EXPECT_EQ(local.labels, (std::vector<Label>{{"plain", std::nullopt}}));
  EXPECT_EQ(local.linked_note_id, "n1");
  EXPECT_FALSE(local.deleted_at);
  EXPECT_EQ(local.reminder_at, "2025-05-01T09:00:00Z");
  EXPECT_TRUE(local.reminder_at_fired);
  EXPECT_EQ(local.lead_times, (std::vector<std::uint32_t>{10, 60}));
  EXPECT_EQ(local.lead_fired, std::vector<std::uint32_t>{60});
  EXPECT_EQ(local.created_at, "2024-12-01T00:00:00Z");

  // The same row with no local card to lay it over: created_at is taken from the row's updated_at,
  // and there are no alerts until they are set here.
  const Card fresh = card_from_api(rows->front());
  EXPECT_EQ(fresh.created_at, "2025-02-01T00:00:00Z");
  EXPECT_FALSE(fresh.reminder_at || fresh.lead_times);
}

}  // namespace
}  // namespace quelby::boards
