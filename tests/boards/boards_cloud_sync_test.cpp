// The boards cycle against the fake cloud service, over a real boards.json
// in a temporary folder.
#include "boards/boards_cloud_sync.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "boards/board_ops.h"
#include "boards_fixture.h"
#include "fakes/fake_cloud.h"
#include "support/log_capture.h"

namespace quelby::boards {
namespace {

using test::Behaviour;
using test::FakeResponse;
using testing::board;
using testing::card;
using testing::column;

std::string boards_iso(std::uint64_t secs) { return notes::unix_secs_to_iso8601(secs); }

// The row has no created_at and no server_updated_at, so the tests that need a server stamp add
// it. Its column has the id k1, as in board_at, but another name, which shows afterwards whose
// columns were kept.
nlohmann::json board_row(std::string id, std::uint64_t updated) {
  return {{"client_id", id},
          {"name", "cloud " + id},
          {"columns", nlohmann::json::array({{{"id", "k1"}, {"name", "Cloud column"}, {"order", 0}}})},
          {"updated_at", boards_iso(updated)}};
}

// Order 3.5 and the "cloud" title differ from what card_at builds (order 1.0), so a check on
// either tells a pulled card from a local one.
nlohmann::json card_row(std::string id, std::string board_id, std::uint64_t updated) {
  return {{"client_id", id},
          {"board_client_id", board_id},
          {"column_id", "k1"},
          {"order", 3.5},
          {"title", "cloud " + id},
          {"updated_at", boards_iso(updated)}};
}

Board board_at(std::string id, std::uint64_t updated) {
  Board b = board(std::move(id), "local", {column("k1", "Local column", 0)}, boards_iso(updated));
  return b;
}

// Both stamps get the same second. The merge tests compare updated_at with the pulled row and
// check that created_at outlives a pull.
Card card_at(std::string id, std::string board_id, std::uint64_t updated) {
  Card c = card(std::move(id), std::move(board_id), "k1", 1.0);
  c.created_at = c.updated_at = boards_iso(updated);
  return c;
}

class BoardsCloudSyncTest : public testing::BoardsTest {
protected:
  void SetUp() override {
    BoardsTest::SetUp();
    // The fake knows this token before any request runs. endpoint() sends the same one, so a 401
    // in these tests comes from a reply set on purpose.
    cloud.add_session("ada@example.com", "tok-1");
  }
  notes::CloudSyncEndpoint endpoint() const { return {*core::HttpClient::create(), cloud.base_url(), "tok-1"}; }
  core::Result<BoardsSyncResult> run(std::string_view cursor) { return boards_cloud_sync(file, endpoint(), cursor); }
  void reply(const std::string& kind, const nlohmann::json& rows) {
    cloud.set_reply("GET", "/api/" + kind, FakeResponse::json(rows.dump()));
  }
  // Gives JSON null when there was no such call, which lets a loop walk through the pushes until
  // it meets null.
  nlohmann::json pushed(const std::string& kind, std::size_t call = 0) const {
    auto calls = cloud.calls("POST", "/api/" + kind);
    if (calls.size() <= call) return nullptr;
    return nlohmann::json::parse(calls[call].body);
  }
  // Counts the batch requests and the single deletes together, so a check on it holds whichever
  // way a deletion is sent. The paths ending in a slash match every id below them.
  std::size_t delete_requests() const {
    return cloud.calls("POST", "/api/boards/delete").size() + cloud.calls("POST", "/api/cards/delete").size() +
           cloud.calls("DELETE", "/api/boards/").size() + cloud.calls("DELETE", "/api/cards/").size();
  }
  // A save puts a new file in place of the old one, so a changed inode shows that a save took
  // place even if the content is the same. Gives 0 if the file can't be read.
  ino_t inode() const {
    struct stat st {};
    return ::stat(boards_path().c_str(), &st) == 0 ? st.st_ino : 0;
  }

  test::FakeCloud cloud;
};

TEST_F(BoardsCloudSyncTest, FirstCyclePushesEveryLiveRecordAndSaves) {
  BoardStore s;
  s.boards = {board_at("b1", 1000), board_at("b-gone", 1000)};
  // Deleted but without a tombstone: the board is left out of the push, and no delete request goes
  // out for it either.
  s.boards[1].deleted_at = boards_iso(1001);
  // Eight cards make a body large enough to be compressed, while the single board stays below the
  // limit. One cycle thus covers both ways of sending.
  for (int i = 0; i < 8; ++i) s.cards.push_back(card_at("c" + std::to_string(i), "b1", 2000));
  save(s);
  const ino_t before = inode();

  auto out = run("");
  ASSERT_TRUE(out) << out.error().message;
  // An empty cursor stands for the start of the epoch. Since nothing was pulled, no row moves it
  // on, and the same time comes back as text.
  EXPECT_EQ(out->cursor, "1970-01-01T00:00:00Z");
  EXPECT_EQ(out->boards_pulled + out->cards_pulled, 0u);
  EXPECT_EQ(out->boards_pushed, 1u);
  EXPECT_EQ(out->cards_pushed, 8u);
  EXPECT_FALSE(out->clobber_guard_tripped);
  EXPECT_EQ(cloud.calls("GET", "/api/boards").at(0).raw.query.at("since"), "1970-01-01T00:00:00Z");
  EXPECT_EQ(cloud.calls("GET", "/api/cards").at(0).raw.query.at("since"), "1970-01-01T00:00:00Z");
  const auto boards = cloud.calls("POST", "/api/boards").at(0);
  EXPECT_FALSE(boards.gzipped);  // under 512 bytes
  EXPECT_EQ(nlohmann::json::parse(boards.body)["boards"].size(), 1u);
  const auto cards = cloud.calls("POST", "/api/cards").at(0);
  EXPECT_TRUE(cards.gzipped);
  EXPECT_EQ(cards.raw.header("Content-Encoding"), "gzip");
  // The fake keeps the unpacked text in body and the request as received in raw, so a compressed
  // push can be parsed like any other.
  EXPECT_EQ(nlohmann::json::parse(cards.body)["cards"][7]["client_id"], "c7");
  EXPECT_EQ(delete_requests(), 0u);
  EXPECT_NE(inode(), before);  // saved even with nothing changed
}

TEST_F(BoardsCloudSyncTest, CursorForms) {
  // A cursor made of digits is read as seconds: 86400 is one day, so the pull asks from
  // 1970-01-02. With a plus sign it doesn't count as a number and is passed on untouched, then
  // returned as it was.
  for (const auto& [cursor, since] : std::vector<std::pair<std::string, std::string>>{
           {"86400", "1970-01-02T00:00:00Z"}, {"+86400", "+86400"}}) {
    auto out = run(cursor);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(cloud.calls("GET", "/api/boards").back().raw.query.at("since"), since);
    EXPECT_EQ(cloud.calls("GET", "/api/cards").back().raw.query.at("since"), since);
    EXPECT_EQ(out->cursor, since);
  }
  // A boards row, then a cards row with a later stamp; one without a server
  // stamp counts by its updated_at; one in the cursor's second changes nothing.
  const std::uint64_t C = 1'700'000'000;
  auto b = board_row("b1", C + 10);
  b["server_updated_at"] = boards_iso(C + 100);
  auto c1 = card_row("c1", "b1", C + 300);
  c1["server_updated_at"] = "";
  auto c2 = card_row("c2", "b1", C + 1);
  c2["server_updated_at"] = boards_iso(C + 300) ;
  reply("boards", nlohmann::json::array({b}));
  reply("cards", nlohmann::json::array({c1, c2}));
  auto out = run(boards_iso(C));
  ASSERT_TRUE(out) << out.error().message;
  // The cursor ends at the latest stamp over both pulls. It starts at C, the board's server stamp
  // takes it to C + 100, c1 to C + 300 through its updated_at, and c2 with the same second leaves
  // it there.
  EXPECT_EQ(out->cursor, boards_iso(C + 300));
  // Both pulls ask with the cursor the cycle started from.
  EXPECT_EQ(cloud.calls("GET", "/api/cards").back().raw.query.at("since"), boards_iso(C));
}

TEST_F(BoardsCloudSyncTest, MergesPulledRows) {
  const std::uint64_t C = 1'700'000'000;
  BoardStore s;
  // Each board covers one outcome. "same" ties with its row at C + 10 and the local one stays;
  // "older-here" loses to C + 11; "revived" has a newer row but also a pending tombstone.
  s.boards = {board_at("same", C + 10), board_at("older-here", C + 10), board_at("revived", C + 10)};
  s.boards[2].deleted_at = boards_iso(C + 10);
  // "edited" is newer than the deletion at C + 2, "kept" is older than its row at C + 11, and
  // "touched" has the very second of its deletion. A tie keeps local content against a content
  // row, yet loses against a deletion.
  s.cards = {card_at("edited", "same", C + 500), card_at("kept", "same", C + 10), card_at("touched", "same", C + 2)};
  // The alerts are set on the card that the pull overwrites, to show that they outlive the cloud's
  // version.
  s.cards[1].reminder_at = "2025-01-01T00:00:00Z";
  s.cards[1].lead_times = std::vector<std::uint32_t>{30};
  s.tombstones = {{"revived", "board", boards_iso(C + 10)}};
  save(s);
  reply("boards", nlohmann::json::array({board_row("same", C + 10), board_row("older-here", C + 11),
                                         board_row("revived", C + 20), board_row("new-board", C + 5)}));
  auto dead = card_row("edited", "same", C + 1);
  dead["deleted_at"] = boards_iso(C + 2);
  // A deletion for a card this store doesn't have: it creates no record and isn't counted as
  // pulled.
  auto ghost = card_row("ghost", "same", C + 1);
  ghost["deleted_at"] = boards_iso(C + 2);
  auto touched = card_row("touched", "same", C + 1);
  touched["deleted_at"] = boards_iso(C + 2);
  // The orphan names a board that is in neither the store nor the pull. It is stored all the same,
  // with its board id as sent.
  reply("cards", nlohmann::json::array({dead, ghost, touched, card_row("kept", "same", C + 11),
                                        card_row("orphan", "nowhere", C + 12)}));

  auto out = run(boards_iso(C));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->boards_pulled, 2u);  // older-here, new-board
  EXPECT_EQ(out->cards_pulled, 3u);   // touched (marked), kept, orphan

  const BoardStore after = load();
  // The pending tombstone wins over the newer row: the board stays deleted
  // and its deletion goes out; confirmed, the deleted board is not kept.
  ASSERT_EQ(after.boards.size(), 3u);
  EXPECT_EQ(after.boards[0].name, "local");
  EXPECT_EQ(after.boards[1].name, "cloud older-here");
  EXPECT_EQ(after.boards[1].columns.at(0).name, "Cloud column");
  // A board already here keeps its created_at when a row is taken. A new one has no such stamp in
  // its row, so it starts with the row's updated_at, C + 5.
  EXPECT_EQ(after.boards[1].created_at, boards_iso(C + 10));
  EXPECT_EQ(after.boards[2].id, "new-board");
  EXPECT_EQ(after.boards[2].created_at, boards_iso(C + 5));
  EXPECT_TRUE(after.tombstones.empty());
  EXPECT_EQ(cloud.calls("POST", "/api/boards/delete").at(0).body, R"({"ids":["revived"]})");

  // An edit made here after the deletion stands; one in its second does not
  // (and the cloud holds that deletion, so the card is not kept).
  ASSERT_EQ(after.cards.size(), 3u);
  EXPECT_FALSE(after.cards[0].deleted_at);
  EXPECT_EQ(after.cards[0].title, "edited");
  EXPECT_EQ(after.cards[1].title, "cloud kept");
  EXPECT_EQ(after.cards[1].order, 3.5);
  EXPECT_EQ(after.cards[1].reminder_at, "2025-01-01T00:00:00Z");
  EXPECT_EQ(after.cards[1].lead_times, std::vector<std::uint32_t>{30});
  EXPECT_EQ(after.cards[2].board_id, "nowhere");

  // Pushed: what changed here since the cursor and what beat a pulled row;
  // never a row just taken from the pull.
  std::vector<std::string> boards_sent;
  const auto boards_body = pushed("boards");
  for (const auto& b : boards_body["boards"]) boards_sent.push_back(b["client_id"]);
  // "same" goes out because its stamp lies after the cursor and it held against its row. The two
  // boards taken from the pull would only return what the cloud just sent.
  EXPECT_EQ(boards_sent, (std::vector<std::string>{"same"}));
  std::vector<std::string> cards_sent;
  const auto cards_body = pushed("cards");
  for (const auto& c : cards_body["cards"]) cards_sent.push_back(c["client_id"]);
  EXPECT_EQ(cards_sent, (std::vector<std::string>{"edited"}));
}

// The cases sit on both limits. Nine tombstones pass even with no live row; from ten on, the guard
// trips if the live rows are at most twice as many, so 10 against 20 is held and 10 against 21 is
// sent.
TEST_F(BoardsCloudSyncTest, TheGuardHoldsBackMassDeletes) {
  struct Case {
    int tombstones;
    int live;
    bool trips;
  };
  for (const Case c : {Case{9, 0, false}, Case{10, 20, true}, Case{10, 21, false}}) {
    BoardStore s;
    s.boards = {board_at("b", 1)};
    // The board is itself a live row, so the loop starts at 1: for 20 live rows it adds 19 cards.
    // With 0 it adds none, and the board is marked deleted to leave nothing live.
    for (int i = 1; i < c.live; ++i) s.cards.push_back(card_at("c" + std::to_string(i), "b", 1));
    if (c.live == 0) s.boards[0].deleted_at = boards_iso(1);
    for (int i = 0; i < c.tombstones; ++i) s.tombstones.push_back({"t" + std::to_string(i), "card", boards_iso(1)});
    save(s);
    test::LogCapture logs(core::log::LevelFilter::Warn);
    // The fake keeps its calls from one case to the next, so the check needs the difference and
    // not the total.
    const std::size_t before = delete_requests();
    auto out = run(boards_iso(100));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->clobber_guard_tripped, c.trips);
    EXPECT_EQ(delete_requests() - before, c.trips ? 0u : 1u);
    // Held tombstones stay in the file for a later cycle, whereas those sent and confirmed are
    // dropped.
    EXPECT_EQ(load().tombstones.size(), c.trips ? static_cast<std::size_t>(c.tombstones) : 0u);
    if (c.trips) {
      EXPECT_EQ(logs.count("[boards-sync] clobber-storm guard tripped: 10 pending tombstones vs 20 live rows — "
                           "skipping deletes this cycle"),
                1u)
          << logs.text();
    }
  }
}

TEST_F(BoardsCloudSyncTest, TombstonesGoOutAsTwoBatches) {
  BoardStore s;
  s.boards = {board_at("live", 1)};
  // The list mixes the kinds and names c1 twice. The batches keep the order of the list and don't
  // remove the repeat. The stamps needn't be valid times for the deletions to go out.
  s.tombstones = {{"c1", "card", "x"}, {"b1", "board", "x"}, {"c2", "card", "x"}, {"c1", "card", "x"},
                  {"p1", "placement", "x"}};
  save(s);
  auto out = run(boards_iso(100));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(cloud.calls("POST", "/api/boards/delete").at(0).body, R"({"ids":["b1"]})");
  EXPECT_EQ(cloud.calls("POST", "/api/cards/delete").at(0).body, R"({"ids":["c1","c2","c1"]})");
  // Both done: every tombstone goes, other kinds too.
  EXPECT_TRUE(load().tombstones.empty());

  // Only other kinds: nothing sent, the list emptied.
  s.tombstones = {{"p1", "placement", "x"}};
  save(s);
  ASSERT_TRUE(run(boards_iso(100)));
  // Still one call each, both from the first run: a list with no board or card tombstone sends no
  // empty batch.
  EXPECT_EQ(cloud.calls("POST", "/api/boards/delete").size(), 1u);
  EXPECT_EQ(cloud.calls("POST", "/api/cards/delete").size(), 1u);
  EXPECT_TRUE(load().tombstones.empty());
}

TEST_F(BoardsCloudSyncTest, ABatchAnswered404FallsBackToOneDeleteEach) {
  BoardStore s;
  // The slash in the first id must be escaped in the single delete's path. Unescaped, c/1 would
  // read as two path segments.
  s.tombstones = {{"c/1", "card", "x"}, {"c2", "card", "x"}};
  save(s);
  cloud.set_reply("POST", "/api/cards/delete", FakeResponse::json("{}", 404));
  // A 404 for a single delete counts as done, since the row is gone from the cloud either way. Its
  // tombstone is cleared like the other one, and the cycle doesn't fail.
  cloud.queue_reply("DELETE", "/api/cards/", FakeResponse::json("{}", 404));
  auto out = run(boards_iso(100));
  ASSERT_TRUE(out) << out.error().message;
  const auto each = cloud.calls("DELETE", "/api/cards/");
  ASSERT_EQ(each.size(), 2u);
  EXPECT_EQ(each[0].raw.target, "/api/cards/c%2F1");
  EXPECT_EQ(each[1].raw.target, "/api/cards/c2");
  EXPECT_EQ(each[0].raw.header("Authorization"), "Bearer tok-1");
  EXPECT_TRUE(load().tombstones.empty());
}

TEST_F(BoardsCloudSyncTest, AFailedBatchKeepsEveryTombstone) {
  BoardStore s;
  s.tombstones = {{"b1", "board", "x"}, {"c1", "card", "x"}};
  save(s);
  // Only the cards batch fails; the one for boards is accepted. The cycle still succeeds, because
  // deletions that didn't get through can wait for the next one.
  cloud.set_reply("POST", "/api/cards/delete", FakeResponse::json("{}", 500));
  auto out = run(boards_iso(100));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(load().tombstones.size(), 2u);
  ASSERT_TRUE(run(boards_iso(100)));
  // The boards batch goes out a second time although it was accepted before: tombstones are
  // dropped only when both batches are done. Deleting the same id twice must therefore be
  // harmless.
  EXPECT_EQ(cloud.calls("POST", "/api/boards/delete").size(), 2u);
  EXPECT_EQ(cloud.calls("POST", "/api/cards/delete").size(), 2u);
}

TEST_F(BoardsCloudSyncTest, FailuresWriteNothing) {
  BoardStore s;
  s.boards = {board_at("b1", 1'700'000'000)};
  s.cards = {card_at("c1", "b1", 1'700'000'000)};
  s.tombstones = {{"old", "card", "x"}};
  save(s);
  // The file is compared as raw text, so any write that changes a record, a tombstone or the
  // layout would show.
  const std::string before = disk();
  struct Case {
    std::string method;
    std::string path;
    FakeResponse answer;
    std::string error;
  };
  // The cases follow the cycle: first the pulls, then the pushes. A row that can't be read gives
  // one general message here, without the field at fault. An expired session and a dropped
  // connection have fixed codes instead of the "pull" or "push" wording.
  const std::vector<Case> cases = {
      {"GET", "/api/boards", FakeResponse::json("{}", 404), "pull boards failed: 404 Not Found"},
      {"GET", "/api/cards", FakeResponse::json(R"({"error":"session_expired"})", 401), "session_expired"},
      {"GET", "/api/cards", FakeResponse::of(Behaviour::Drop), "cloud_unreachable"},
      {"GET", "/api/cards", FakeResponse::json(R"([{"client_id":"c","board_client_id":"b","updated_at":"x"}])"),
       "error decoding response body"},
      {"GET", "/api/boards", FakeResponse::json(R"([{"client_id":"b","name":null,"updated_at":"x"}])"),
       "error decoding response body"},
      {"POST", "/api/boards", FakeResponse::json("{}", 503), "push boards failed: 503 Service Unavailable"},
      {"POST", "/api/cards", FakeResponse::json(R"({"error":"session_expired"})", 401), "session_expired"},
      {"POST", "/api/cards", FakeResponse::of(Behaviour::Drop), "cloud_unreachable"},
  };
  for (const auto& c : cases) {
    // Every case starts from working replies, and the failing one is set last so that it replaces
    // its default. Otherwise the failure of one case would carry over into the next. The pulled
    // board matters too: in the push cases it has already been received, and it still must not
    // reach the file.
    reply("boards", nlohmann::json::array({board_row("pulled", 1'700'000'100)}));
    reply("cards", nlohmann::json::array());
    cloud.set_reply("POST", "/api/boards", FakeResponse::json("{}"));
    cloud.set_reply("POST", "/api/cards", FakeResponse::json("{}"));
    cloud.set_reply(c.method, c.path, c.answer);
    // Taken before the run, because the fake's calls add up over the cases.
    const std::size_t posts = cloud.calls("POST", c.path).size();
    auto out = run("");
    ASSERT_FALSE(out) << c.error;
    EXPECT_EQ(out.error().message, c.error);
    EXPECT_EQ(disk(), before) << c.error;
    if (c.answer.status == 503) {
      EXPECT_EQ(cloud.calls("POST", c.path).size() - posts, 2u);  // the plain retry
    }
  }
}

TEST_F(BoardsCloudSyncTest, TheLockIsFreeWhileTheRequestsRun) {
  save(BoardStore{});
  // A board command answered while the cycle waits for the pull: it would
  // wait for the whole cycle if the cycle held the lock.
  cloud.route("GET", "/api/boards", [this](const test::CloudRequest&) {
    // EXPECT and not ASSERT: the handler returns a value, and a fatal assertion can be used only
    // in a function returning void.
    EXPECT_TRUE(create_board(file, "made meanwhile"));
    return FakeResponse::json(nlohmann::json::array({board_row("pulled", 1'700'000'100)}).dump());
  });
  auto out = run("");
  ASSERT_TRUE(out) << out.error().message;
  // Both boards must be there. A cycle that merged into a store read before the request would
  // write that old copy back and lose the board made in between.
  const BoardStore after = load();
  ASSERT_EQ(after.boards.size(), 2u);
  EXPECT_EQ(after.boards[0].name, "made meanwhile");
  EXPECT_EQ(after.boards[1].id, "pulled");
}

// A clock behind the cloud's stamps an edit before the cursor: it goes out
// all the same, once.
TEST_F(BoardsCloudSyncTest, AnEditStampedBeforeTheCursorIsPushedOnce) {
  BoardStore s;
  // The board is stamped one second before the cursor used below, so a choice by time alone would
  // leave it out.
  s.boards = {board_at("b1", 1'700'000'000)};
  save(s);
  auto out = run(boards_iso(1'700'000'001));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->boards_pushed, 1u);
  ASSERT_EQ(cloud.calls("POST", "/api/boards").size(), 1u);
  // The first push was noted in the store, so the second cycle, which starts from the returned
  // cursor, finds nothing the cloud lacks.
  out = run(out->cursor);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->boards_pushed, 0u);
  EXPECT_EQ(cloud.calls("POST", "/api/boards").size(), 1u);
}

// A pushed record is held in the cloud as sent: a later cycle sends it again
// only once it changed here, unless the cycle starts from the beginning (a
// sign-in, maybe to another account).
TEST_F(BoardsCloudSyncTest, ARecordTheCloudHoldsGoesAgainOnlyOnceChangedHere) {
  auto b = create_board(file, "Plan");
  ASSERT_TRUE(b);
  ASSERT_TRUE(create_card(file, b->id, std::nullopt, "c"));
  auto out = run("");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->boards_pushed + out->cards_pushed, 2u);
  // This cursor lies long before both records' stamps, so by time they would go again. What keeps
  // them back is the note that the cloud holds them as they are.
  out = run(boards_iso(1));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->boards_pushed + out->cards_pushed, 0u);
  // The rename changes the board and not its card, so one record goes out.
  ASSERT_TRUE(rename_board(file, b->id, "Plan 2"));
  out = run(boards_iso(1));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->boards_pushed, 1u);
  EXPECT_EQ(out->cards_pushed, 0u);
  // An empty cursor drops what is known of the cloud's content, and both records are sent in full.
  out = run("");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->boards_pushed + out->cards_pushed, 2u);
}

TEST_F(BoardsCloudSyncTest, DeletionsTheUserMadeAreNeverHeldBack) {
  auto b = create_board(file, "Sprint");
  ASSERT_TRUE(b);
  std::vector<std::string> ids;
  for (int i = 0; i < 13; ++i) {
    auto c = create_card(file, b->id, std::nullopt, "card " + std::to_string(i));
    ASSERT_TRUE(c) << c.error().message;
    ids.push_back(c->id);
  }
  // This cycle puts the board and its 13 cards in the cloud before any is deleted.
  ASSERT_TRUE(run(""));
  // Ten cards deleted one by one leave 4 live rows: not a store that lost its file.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(delete_card(file, ids[static_cast<std::size_t>(i)]));
  auto out = run("");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_FALSE(out->clobber_guard_tripped);
  EXPECT_TRUE(out->guard_trips.empty());
  ASSERT_EQ(cloud.calls("POST", "/api/cards/delete").size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(cloud.calls("POST", "/api/cards/delete")[0].body)["ids"].size(), 10u);
  EXPECT_TRUE(load().tombstones.empty());
  // Deleting the board with its cards is the user's too.
  ASSERT_TRUE(delete_board(file, b->id));
  out = run("");
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->clobber_guard_tripped);
  EXPECT_TRUE(load().tombstones.empty());
}

TEST_F(BoardsCloudSyncTest, TheGuardHoldsTombstonesTheUserDidNotMakeAndSendsTheRest) {
  BoardStore s;
  s.boards = {board_at("b", 1)};
  for (int i = 0; i < 10; ++i) s.tombstones.push_back({"stray" + std::to_string(i), "card", boards_iso(1)});
  // The last value marks a deletion made by the user. The ten before it lack the mark, and only
  // those count towards the guard.
  s.tombstones.push_back({"mine", "card", boards_iso(1), true});
  save(s);
  auto out = run(boards_iso(100));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->clobber_guard_tripped);
  // The trip reports 10 held tombstones and 1 live row, the board; "mine" isn't in the count. On
  // the push side boards and cards are weighed together, on the pull side each kind by itself.
  EXPECT_EQ(out->guard_trips, (std::vector<notes::GuardTrip>{{"boards+cards", notes::GuardSide::Push, 10, 1}}));
  EXPECT_EQ(cloud.calls("POST", "/api/cards/delete").at(0).body, R"({"ids":["mine"]})");
  // "mine" was sent and confirmed, so it is gone, and the ten held ones remain.
  EXPECT_EQ(load().tombstones.size(), 10u);
}

TEST_F(BoardsCloudSyncTest, AMassDeletionFromTheCloudIsHeldBack) {
  const std::uint64_t C = 1'700'000'000;
  BoardStore s;
  s.boards = {board_at("b", C)};
  nlohmann::json rows = nlohmann::json::array();
  for (int i = 0; i < 12; ++i) {
    s.cards.push_back(card_at("c" + std::to_string(i), "b", C));
    if (i < 10) {
      rows.push_back(card_row("c" + std::to_string(i), "b", C));
      // Each deletion is newer than the local card, stamped C, so the merge would accept it if the
      // guard didn't step in.
      rows.back()["deleted_at"] = boards_iso(C + 5);
      rows.back()["server_updated_at"] = boards_iso(C + 6);
    }
  }
  save(s);
  reply("cards", rows);
  auto out = run(boards_iso(C));
  ASSERT_TRUE(out) << out.error().message;
  // The rows carry the server stamp C + 6, but the cursor stays at C. Moving it would skip the
  // held deletions in the next pull, and they would be lost.
  EXPECT_EQ(out->cursor, boards_iso(C));  // asked for again
  EXPECT_EQ(out->guard_trips, (std::vector<notes::GuardTrip>{{"cards", notes::GuardSide::Pull, 10, 12}}));
  const BoardStore after = load();
  EXPECT_TRUE(std::all_of(after.cards.begin(), after.cards.end(), [](const Card& c) { return c.live(); }));
  // From an empty cursor (a sign-in) what the cloud held is forgotten, yet
  // the held cards stay out of the push: sent, they would undo the deletion.
  const std::size_t pushes_before = cloud.calls("POST", "/api/cards").size();
  out = run("");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->guard_trips.size(), 1u);
  std::set<std::string> sent;
  // Reads the pushes made since pushes_before, until pushed() gives null. A set is enough, as what
  // matters is which cards went out and not in how many requests.
  for (std::size_t call = pushes_before; pushed("cards", call) != nullptr; ++call) {
    const nlohmann::json body = pushed("cards", call);
    for (const auto& row : body["cards"]) sent.insert(row.value("client_id", ""));
  }
  EXPECT_EQ(sent, (std::set<std::string>{"c10", "c11"}));
  // Nine go through.
  rows.erase(rows.begin());
  reply("cards", rows);
  out = run(boards_iso(C));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->guard_trips.empty());
  EXPECT_EQ(out->cursor, boards_iso(C + 6));
  const BoardStore later = load();
  EXPECT_EQ(std::count_if(later.cards.begin(), later.cards.end(), [](const Card& c) { return c.live(); }), 3);
}

// A board deleted elsewhere with its cards is one batch: the cards tripping
// the guard hold the board's deletion too.
TEST_F(BoardsCloudSyncTest, ABoardsDeletionIsHeldWithItsCards) {
  const std::uint64_t C = 1'700'000'000;
  BoardStore s;
  // One deleted board among three wouldn't trip a guard by itself. It is the 10 deletions against
  // 10 live cards that do.
  s.boards = {board_at("b", C), board_at("other", C), board_at("third", C)};
  nlohmann::json rows = nlohmann::json::array();
  for (int i = 0; i < 10; ++i) {
    s.cards.push_back(card_at("c" + std::to_string(i), "b", C));
    rows.push_back(card_row("c" + std::to_string(i), "b", C));
    rows.back()["deleted_at"] = boards_iso(C + 5);
  }
  save(s);
  nlohmann::json board = board_row("b", C);
  board["deleted_at"] = boards_iso(C + 5);
  reply("boards", nlohmann::json::array({board}));
  reply("cards", rows);
  auto out = run(boards_iso(C));
  ASSERT_TRUE(out) << out.error().message;
  // Only the cards are listed as a trip, though the board's deletion is held along with them.
  EXPECT_EQ(out->guard_trips, (std::vector<notes::GuardTrip>{{"cards", notes::GuardSide::Pull, 10, 10}}));
  // The board and its ten cards, with the board first. Each entry carries the kind, the id and the
  // deletion's stamp, enough to apply it later without another pull.
  EXPECT_EQ(out->held_deletions.size(), 11u);
  EXPECT_EQ(out->held_deletions.front(), (notes::HeldDeletion{"boards", "b", boards_iso(C + 5)}));
  const BoardStore after = load();
  EXPECT_TRUE(after.boards[0].live());
  // Accepted, the whole batch goes.
  auto applied = boards_apply_held_deletions(file, out->held_deletions);
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(*applied, 11u);
  const BoardStore accepted = load();
  EXPECT_FALSE(accepted.boards[0].live());
  EXPECT_TRUE(std::none_of(accepted.cards.begin(), accepted.cards.end(), [](const Card& c) { return c.live(); }));
}

}  // namespace
}  // namespace quelby::boards
