// What the board and card commands do after the store change: the board
// list event, the cards' attachments, their inbox notices and calendar
// entries, and the sync wake.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <mutex>

#include "boards/boards_commands.h"
#include "boards/boards_state.h"
#include "boards/card_calendar.h"
#include "commands/dispatch.h"
#include "core/wake_channel.h"
#include "notes/attachments/attachment_store.h"
#include "notifications/notifications_state.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace quelby::boards {
namespace {

class BoardFollowUps : public test::RecordingShell {
protected:
  void SetUp() override {
    ::setenv("QUELBY_BOARDS_DIR", dir.path().c_str(), 1);
    ::setenv("QUELBY_CONFIG_DIR", dir.path().c_str(), 1);
    state->boards_sync_wake.put(wake.sender);
    calendar->refresh = [this](const host::AppHandle&, const Card& card) {
      std::lock_guard lock(mu);
      refreshed.push_back(card.id + "=" + card.due.value_or("none"));
    };
    calendar->remove = [this](const host::AppHandle&, std::string_view id) {
      std::lock_guard lock(mu);
      removed.emplace_back(id);
    };
    commands::ArmRegistry arms;
    register_boards_commands(arms);
    dispatcher = commands::Dispatcher::create(std::move(arms));
    start([&](host::ShellBuilder& b) {
      b.invoke_handler(dispatcher->handler());
      b.manage(state);
      b.manage(calendar);
      b.manage(inbox);
    });
  }
  void TearDown() override {
    ::unsetenv("QUELBY_BOARDS_DIR");
    ::unsetenv("QUELBY_CONFIG_DIR");
  }
  Json ok(std::string_view command, const Json& args) {
    auto r = h().invoke(command, args.dump(), "main");
    EXPECT_TRUE(r) << command << ": " << (r ? "" : r.error().message);
    return r ? Json::parse(*r) : Json();
  }
  void attach(const std::string& client_id, const std::string& card_id) {
    auto lock = notes::attachments_lock(folder);
    auto store = lock.attachments_store_load();
    notes::LocalAttachment a;
    a.client_id = client_id;
    a.owner_type = "card";
    a.owner_client_id = card_id;
    a.filename = "a.txt";
    a.status = "active";
    a.created_at = a.updated_at = "2026-01-01T00:00:00Z";
    store.attachments.push_back(a);
    ASSERT_TRUE(lock.attachments_store_save(store));
  }
  std::size_t live_attachments(const std::string& card_id) {
    return notes::attachments_list_for_owner(folder, "card", card_id).size();
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events()) out.push_back(name);
    return out;
  }
  bool woken() {
    bool any = false;
    while (wake.receiver->try_recv()) any = true;
    return any;
  }

  test::TempDir dir;
  notes::AttachmentsFolder folder = notes::attachments_folder(dir.path());
  std::shared_ptr<BoardsState> state = std::make_shared<BoardsState>();
  std::shared_ptr<CardCalendarExport> calendar = std::make_shared<CardCalendarExport>();
  std::shared_ptr<notifications::NotificationsState> inbox =
      std::make_shared<notifications::NotificationsState>(notifications::InboxOptions{
          [d = dir.path()]() -> std::optional<std::filesystem::path> { return d; }, {}});
  core::WakeChannelPair wake = core::make_wake_channel();
  std::shared_ptr<commands::Dispatcher> dispatcher;
  std::mutex mu;
  std::vector<std::string> removed;
  std::vector<std::string> refreshed;
};

TEST_F(BoardFollowUps, CreatingABoardAnnouncesItThenWakes) {
  auto board = ok("create_board", {{"name", "Work"}, {"scopeNoteId", nullptr}});
  EXPECT_TRUE(board["scope_note_id"].is_null());
  EXPECT_EQ(names(), std::vector<std::string>{"board-list-updated"});
  EXPECT_TRUE(woken());
  clear();
  EXPECT_FALSE(h().invoke("rename_board", Json{{"boardId", "nope"}, {"name", "x"}}.dump(), "main"));
  EXPECT_TRUE(events().empty());
}

TEST_F(BoardFollowUps, DeletingABoardRemovesTheAttachmentsOfItsLiveCardsOnly) {
  const std::string board = ok("create_board", {{"name", "Work"}})["id"];
  std::vector<std::string> cards;
  for (int i = 0; i < 4; ++i) cards.push_back(ok("create_card", {{"boardId", board}, {"title", "t"}})["id"]);
  const std::vector<std::string> uuids{"0b6f7a1e-6c0d-4d69-9d55-3f2b1d0c9a10", "0b6f7a1e-6c0d-4d69-9d55-3f2b1d0c9a11",
                                       "0b6f7a1e-6c0d-4d69-9d55-3f2b1d0c9a12", "0b6f7a1e-6c0d-4d69-9d55-3f2b1d0c9a13"};
  ASSERT_TRUE(ok("delete_card", {{"cardId", cards[3]}}).is_null());
  for (std::size_t i = 0; i < 4; ++i) attach(uuids[i], cards[i]);
  clear();
  (void)woken();
  ASSERT_TRUE(ok("delete_board", {{"boardId", board}}).is_null());
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(live_attachments(cards[i]), 0u) << i;
  EXPECT_EQ(live_attachments(cards[3]), 1u);  // already deleted: not the board's any more
  EXPECT_EQ(names(), std::vector<std::string>{"board-list-updated"});
  EXPECT_TRUE(woken());
  clear();
  auto again = h().invoke("delete_board", Json{{"boardId", board}}.dump(), "main");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Board not found: " + board);
  EXPECT_TRUE(events().empty());
}

TEST_F(BoardFollowUps, DeletingACardTakesItsNoticesAttachmentsAndCalendarEntry) {
  const std::string board = ok("create_board", {{"name", "Work"}})["id"];
  const std::string card = ok("create_card", {{"boardId", board}, {"title", "t"}})["id"];
  const std::string other = ok("create_card", {{"boardId", board}, {"title", "u"}})["id"];
  for (const std::string& key : {"card-due:" + card, "card-rem:" + card, "card-lead:" + card + ":30",
                                 "card-due:" + other}) {
    notifications::NewNotification n;
    n.category = "reminder";
    n.dedup_key = key;
    inbox->inbox.notification_inbox_push(std::move(n));
  }
  attach("0b6f7a1e-6c0d-4d69-9d55-3f2b1d0c9a20", card);
  ASSERT_TRUE(ok("delete_card", {{"cardId", card}}).is_null());
  const auto items = inbox->inbox.load().items;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].dedup_key, "card-due:" + other);
  EXPECT_EQ(live_attachments(card), 0u);
  EXPECT_EQ(removed, std::vector<std::string>{card});
  auto unknown = h().invoke("delete_card", Json{{"cardId", "nope"}}.dump(), "main");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Card not found: nope");
  EXPECT_EQ(removed.size(), 1u);
}

TEST_F(BoardFollowUps, TheWipLimitIsAnOptionalUnsignedLimit) {
  auto board = ok("create_board", {{"name", "Work"}});
  const std::string id = board["id"];
  const std::string column = board["columns"][0]["id"];
  auto set = ok("set_column_wip_limit", {{"boardId", id}, {"columnId", column}, {"limit", 0}});
  EXPECT_EQ(set["columns"][0]["wip_limit"], 0);
  for (const Json& bad : {Json(-1), Json(2.5), Json(4294967296ull)}) {
    EXPECT_FALSE(h().invoke("set_column_wip_limit",
                            Json{{"boardId", id}, {"columnId", column}, {"limit", bad}}.dump(), "main"))
        << bad;
  }
  auto cleared = ok("set_column_wip_limit", {{"boardId", id}, {"columnId", column}, {"limit", nullptr}});
  EXPECT_FALSE(cleared["columns"][0].contains("wip_limit") && !cleared["columns"][0]["wip_limit"].is_null());
}

TEST_F(BoardFollowUps, ADueDateIsStoredAsGivenAndRefreshesTheCalendarEntry) {
  const std::string board = ok("create_board", {{"name", "Work"}})["id"];
  const std::string card = ok("create_card", {{"boardId", board}, {"title", "t"}})["id"];
  EXPECT_EQ(ok("set_card_due", {{"cardId", card}, {"due", "  "}})["due"], "  ");
  ASSERT_TRUE(ok("set_card_due", {{"cardId", card}, {"due", nullptr}}).is_object());
  EXPECT_EQ(refreshed, (std::vector<std::string>{card + "=  ", card + "=none"}));
  EXPECT_FALSE(h().invoke("set_card_due", Json{{"cardId", "nope"}}.dump(), "main"));
  EXPECT_EQ(refreshed.size(), 2u);
}

}  // namespace
}  // namespace quelby::boards
