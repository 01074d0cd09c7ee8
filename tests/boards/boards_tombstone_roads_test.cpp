// Every road by which a pending board or card deletion may leave
// boards.json: only once the cloud confirmed both batch deletes, and never
// while a pull from a cursor held back still brings its record live.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "boards/boards_cloud_sync.h"
#include "boards_fixture.h"
#include "fakes/fake_cloud.h"

namespace quelby::boards {
namespace {

using test::Behaviour;
using test::FakeResponse;

class BoardsTombstoneRoads : public testing::BoardsTest {};

nlohmann::json pulled_card(const std::string& id, bool deleted) {
  nlohmann::json row = {{"client_id", id},          {"board_client_id", "b"}, {"column_id", "k1"},
                        {"title", "t"},             {"updated_at", "2023-11-14T22:30:00Z"}};
  if (deleted) row["deleted_at"] = "2023-11-14T22:30:00Z";
  return row;
}

TEST_F(BoardsTombstoneRoads, ATombstoneGoesOnlyWhenBothBatchesWereDoneAndNoPullBringsItBack) {
  // Eleven pulled deletions of 21 live cards trip the pull guard, which
  // holds the cursor.
  nlohmann::json tripping = nlohmann::json::array();
  for (int i = 0; i < 11; ++i) tripping.push_back(pulled_card("live" + std::to_string(i), true));
  nlohmann::json tripping_and_back = tripping;
  tripping_and_back.push_back(pulled_card("c-dead", false));
  struct Reply {
    std::string method, path;
    FakeResponse answer;
  };
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    std::vector<std::string> kept;
  };
  const std::vector<std::string> both = {"b-dead", "c-dead"};
  const std::vector<Case> cases = {
      {"both batches done", {}, {}},
      {"the boards batch refused", {{"POST", "/api/boards/delete", FakeResponse::json("{}", 503)}}, both},
      {"the cards batch unanswered", {{"POST", "/api/cards/delete", FakeResponse::of(Behaviour::Drop)}}, both},
      {"a per-id delete refused after a batch 404",
       {{"POST", "/api/cards/delete", FakeResponse::json("{}", 404)},
        {"DELETE", "/api/cards/", FakeResponse::json("{}", 500)}},
       both},
      {"a per-id delete answered 404 after a batch 404",
       {{"POST", "/api/cards/delete", FakeResponse::json("{}", 404)},
        {"DELETE", "/api/cards/", FakeResponse::json("{}", 404)}},
       {}},
      {"the held-back pull brings the card live",
       {{"GET", "/api/cards", FakeResponse::json(tripping_and_back.dump())}},
       {"c-dead"}},
      {"the held-back pull without it", {{"GET", "/api/cards", FakeResponse::json(tripping.dump())}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoardStore s;
    s.boards = {testing::board("b", "Plan", {testing::column("k1", "To do", 0)}, "2023-01-01T00:00:00Z")};
    for (int i = 0; i < 21; ++i) {
      Card card = testing::card("live" + std::to_string(i), "b", "k1", i);
      card.created_at = card.updated_at = "2023-01-01T00:00:00Z";
      s.cards.push_back(card);
    }
    s.tombstones = {{"b-dead", "board", "x", true}, {"c-dead", "card", "x", true}};
    save(s);
    test::FakeCloud cloud;
    cloud.add_session("ada@example.com", "tok-1");
    for (const auto& r : c.replies) {
      cloud.queue_reply(r.method, r.path, r.answer);
      // The client sends a request once more when its connection closed
      // before any answer: unanswered means unanswered both times.
      if (r.answer.behaviour == Behaviour::Drop) cloud.queue_reply(r.method, r.path, r.answer);
    }
    auto out = boards_cloud_sync(file, {*core::HttpClient::create(), cloud.base_url(), "tok-1"}, "1700000000");
    ASSERT_TRUE(out) << out.error().message;
    // Both batches go out, whatever the first one got.
    EXPECT_FALSE(cloud.calls("POST", "/api/boards/delete").empty());
    EXPECT_FALSE(cloud.calls("POST", "/api/cards/delete").empty());
    std::vector<std::string> kept;
    for (const auto& t : load().tombstones) kept.push_back(t.id);
    EXPECT_EQ(kept, c.kept);
  }
}

}  // namespace
}  // namespace quelby::boards
