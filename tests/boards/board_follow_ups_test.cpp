// What the board and card commands do after the store change: the board
// list event, the cards' attachments, their inbox notices and calendar
// entries, and the sync wake.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>

#include "boards/boards_commands.h"
#include "boards/boards_state.h"
#include "boards/card_calendar.h"
#include "commands/dispatch.h"
#include "core/wake_channel.h"
#include "notes/attachments/attachment_store.h"
#include "notifications/notifications_state.h"
#include "notes/attachments/attachment_seed.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace quelby::boards {
namespace {

// Sends board commands through a dispatcher and shell, with the board, inbox and attachment stores
// in a temporary folder. The calendar callbacks are replaced by recorders, and the sync wake goes
// to a channel the test can read, so each side effect can be checked on its own.
class BoardFollowUps : public test::RecordingShell {
protected:
  void SetUp() override {
    ::setenv("QUELBY_CONFIG_DIR", dir.path().c_str(), 1);
    // The commands wake through this sender; woken() reads the receiver of the same pair.
    state->boards_sync_wake.put(wake.sender);
    // Records "id=due", with "none" for a missing due date, so a cleared date can be told from a
    // blank one such as "id=  ".
    calendar->refresh = [this](const host::AppHandle&, const Card& card) {
      std::lock_guard lock(mu);
      refreshed.push_back(card.id + "=" + card.due.value_or("none"));
    };
    calendar->remove = [this](const host::AppHandle&, std::string_view id) {
      std::lock_guard lock(mu);
      removed.emplace_back(id);
    };
    commands::ArmRegistry arms;
    // The commands must be registered before the registry is moved into the dispatcher, and the
    // dispatcher must exist before start(), whose callback asks it for the handler.
    register_boards_commands(arms);
    dispatcher = commands::Dispatcher::create(std::move(arms));
    start([&](host::ShellBuilder& b) {
      b.invoke_handler(dispatcher->handler());
      b.manage(state);
      b.manage(calendar);
      b.manage(inbox);
    });
  }
  // The variable belongs to the whole process, so it is removed before another test can pick up
  // this test's temporary folder.
  void TearDown() override { ::unsetenv("QUELBY_CONFIG_DIR"); }
  // Runs a command that is expected to succeed. A refusal records a failure and yields null JSON;
  // some commands also answer null on success, so the EXPECT, not the return value, tells the two
  // apart.
  Json ok(std::string_view command, const Json& args) {
    auto r = h().invoke(command, args.dump(), "main");
    EXPECT_TRUE(r) << command << ": " << (r ? "" : r.error().message);
    return r ? Json::parse(*r) : Json();
  }
  // Puts an attachment straight into the store without going through a command, so it adds no
  // event or wake to what a test counts. It does not look at the card, so a deleted card can be
  // given one too.
  void attach(const std::string& client_id, const std::string& card_id) {
    test::seed_attachment(folder, client_id, "card", card_id);
  }
  std::size_t live_attachments(const std::string& card_id) {
    return notes::attachments_list_for_owner(folder, "card", card_id).size();
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events()) out.push_back(name);
    return out;
  }
  // A card in the board's first column.
  std::string new_card(const Json& board, std::string_view title = "t") {
    // Needs the JSON of a whole board as create_board answers it, since the column id is taken
    // from there.
    return ok("create_card", {{"boardId", board["id"]}, {"columnId", board["columns"][0]["id"]}, {"title", title}})["id"];
  }
  // The dedup key is what ties a notice to a card: a kind, the card id and, for lead notices, a
  // trailing number.
  void notice(const std::string& key) {
    notifications::NewNotification n;
    n.category = "reminder";
    n.dedup_key = key;
    inbox->inbox.notification_inbox_push(std::move(n));
  }
  // Sorted so that comparisons do not depend on the order in which the inbox keeps its items. A
  // notice without a key would show up as an empty string.
  std::vector<std::string> notice_keys() {
    std::vector<std::string> out;
    for (const auto& item : inbox->inbox.load().items) out.push_back(item.dedup_key.value_or(""));
    std::sort(out.begin(), out.end());
    return out;
  }
  // Empties the channel, so several wakes count as one and the next call reports just what came
  // after this one. Tests call it and drop the result to discard the wakes of their setup.
  bool woken() {
    bool any = false;
    while (wake.receiver->try_recv()) any = true;
    return any;
  }

  // Must stay ahead of the folder, the board state and the inbox: members are initialised in
  // declaration order, and all three take their paths from it.
  test::TempDir dir;
  notes::AttachmentsFolder folder = notes::attachments_folder(dir.path());
  std::shared_ptr<BoardsState> state = std::make_shared<BoardsState>(BoardsFile(dir / "boards.json"));
  std::shared_ptr<CardCalendarExport> calendar = std::make_shared<CardCalendarExport>();
  std::shared_ptr<notifications::NotificationsState> inbox =
      std::make_shared<notifications::NotificationsState>(notifications::InboxOptions{
          [d = dir.path()]() -> std::optional<std::filesystem::path> { return d; }, {}});
  core::WakeChannelPair wake = core::make_wake_channel();
  std::shared_ptr<commands::Dispatcher> dispatcher;
  // Guards the two vectors below while the calendar callbacks append to them.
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
  // A refused command must leave the event list empty, hence the clear() just before it.
  EXPECT_FALSE(h().invoke("rename_board", Json{{"boardId", "nope"}, {"name", "x"}}.dump(), "main"));
  EXPECT_TRUE(events().empty());
}

TEST_F(BoardFollowUps, DeletingABoardRemovesTheAttachmentsOfItsLiveCardsOnly) {
  const Json made = ok("create_board", {{"name", "Work"}});
  const std::string board = made["id"];
  std::vector<std::string> cards;
  for (int i = 0; i < 4; ++i) cards.push_back(new_card(made));
  const std::vector<std::string> uuids{"0b6f7a1e-6c0d-4d69-9d55-3f2b1d0c9a10", "0b6f7a1e-6c0d-4d69-9d55-3f2b1d0c9a11",
                                       "0b6f7a1e-6c0d-4d69-9d55-3f2b1d0c9a12", "0b6f7a1e-6c0d-4d69-9d55-3f2b1d0c9a13"};
  // This card goes before its attachment is seeded. The attachment therefore outlives the card's
  // own deletion, and the test can see whether deleting the board touches it.
  ASSERT_TRUE(ok("delete_card", {{"cardId", cards[3]}}).is_null());
  for (std::size_t i = 0; i < 4; ++i) attach(uuids[i], cards[i]);
  // Drops the events and wakes of the setup so that the checks below see those of delete_board.
  // The removed list is kept on purpose, and already holds the fourth card.
  clear();
  (void)woken();
  ASSERT_TRUE(ok("delete_board", {{"boardId", board}}).is_null());
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(live_attachments(cards[i]), 0u) << i;
  EXPECT_EQ(live_attachments(cards[3]), 1u);  // already deleted: not the board's any more
  EXPECT_EQ(names(), std::vector<std::string>{"board-list-updated"});
  // The calendar entries of the cards the board held go too.
  EXPECT_EQ(std::set<std::string>(removed.begin(), removed.end()),
            (std::set<std::string>{cards[0], cards[1], cards[2], cards[3]}));
  EXPECT_TRUE(woken());
  clear();
  // A second delete is refused like an unknown board and must not announce the list again.
  auto again = h().invoke("delete_board", Json{{"boardId", board}}.dump(), "main");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Board not found: " + board);
  EXPECT_TRUE(events().empty());
}

TEST_F(BoardFollowUps, DeletingACardTakesItsNoticesAttachmentsAndCalendarEntry) {
  const Json board = ok("create_board", {{"name", "Work"}});
  const std::string card = new_card(board);
  const std::string other = new_card(board, "u");
  // Three notices of different kinds belong to the card and one to its neighbour. The lead key
  // carries a suffix after the card id, so comparing whole keys built from the id alone would miss
  // it.
  for (const std::string& key : {"card-due:" + card, "card-rem:" + card, "card-lead:" + card + ":30",
                                 "card-due:" + other})
    notice(key);
  attach("0b6f7a1e-6c0d-4d69-9d55-3f2b1d0c9a20", card);
  ASSERT_TRUE(ok("delete_card", {{"cardId", card}}).is_null());
  const auto items = inbox->inbox.load().items;
  // Just the neighbour's notice is left: four were pushed and the three of the deleted card went
  // with it.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].dedup_key, "card-due:" + other);
  EXPECT_EQ(live_attachments(card), 0u);
  EXPECT_EQ(removed, std::vector<std::string>{card});
  auto unknown = h().invoke("delete_card", Json{{"cardId", "nope"}}.dump(), "main");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Card not found: nope");
  // The refused delete must not reach the calendar, so the count stays at the one removal from
  // before.
  EXPECT_EQ(removed.size(), 1u);
}

TEST_F(BoardFollowUps, TheWipLimitIsAnOptionalUnsignedLimit) {
  auto board = ok("create_board", {{"name", "Work"}});
  const std::string id = board["id"];
  const std::string column = board["columns"][0]["id"];
  // Zero is a real limit and is stored as such; removing the limit takes an explicit null, as
  // below.
  auto set = ok("set_column_wip_limit", {{"boardId", id}, {"columnId", column}, {"limit", 0}});
  EXPECT_EQ(set["columns"][0]["wip_limit"], 0);
  // A negative number, a fraction, and 2^32, which is one more than 32 unsigned bits can hold.
  // Each has to be refused and not wrapped, truncated or rounded.
  for (const Json& bad : {Json(-1), Json(2.5), Json(4294967296ull)}) {
    EXPECT_FALSE(h().invoke("set_column_wip_limit",
                            Json{{"boardId", id}, {"columnId", column}, {"limit", bad}}.dump(), "main"))
        << bad;
  }
  auto cleared = ok("set_column_wip_limit", {{"boardId", id}, {"columnId", column}, {"limit", nullptr}});
  // Accepts either form of "no limit": the key left out or present as null.
  EXPECT_FALSE(cleared["columns"][0].contains("wip_limit") && !cleared["columns"][0]["wip_limit"].is_null());
}

TEST_F(BoardFollowUps, ADueDateIsStoredAsGivenAndRefreshesTheCalendarEntry) {
  const std::string card = new_card(ok("create_board", {{"name", "Work"}}));
  // A blank due date is neither trimmed nor treated as cleared; the calendar callback sees the
  // same two spaces.
  EXPECT_EQ(ok("set_card_due", {{"cardId", card}, {"due", "  "}})["due"], "  ");
  ASSERT_TRUE(ok("set_card_due", {{"cardId", card}, {"due", nullptr}}).is_object());
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(refreshed, (std::vector<std::string>{card + "=  ", card + "=none"}));
  // An unknown card fails before the calendar is refreshed, so the list keeps its two entries.
  EXPECT_FALSE(h().invoke("set_card_due", Json{{"cardId", "nope"}}.dump(), "main"));
  EXPECT_EQ(refreshed.size(), 2u);
}

TEST_F(BoardFollowUps, EachTimingChangeRemovesOnlyTheNoticesItMadeStale) {
  const Json board = ok("create_board", {{"name", "Work"}});
  const std::string other = new_card(board, "other");
  struct Case {
    std::string_view command;
    Json args;
    std::vector<std::string> kept;  // of due, rem, lead, in that order
  };
  // Setting and clearing a value are paired because both make the old notice stale. A due date
  // change also drops the lead notices, a new reminder drops just the reminder, completing drops
  // all kinds, and reopening drops none. Leaving reminderAt out altogether counts as clearing it.
  const std::vector<Case> cases{
      {"set_card_due", {{"due", "2030-01-01"}}, {"rem"}},
      {"set_card_due", {{"due", nullptr}}, {"rem"}},
      {"set_card_reminder", {{"reminderAt", "2030-01-01T09:00:00Z"}}, {"due", "lead"}},
      {"set_card_reminder", Json::object(), {"due", "lead"}},
      {"set_card_lead_times", {{"leadTimes", Json::array()}}, {"due", "rem"}},
      {"set_card_lead_times", {{"leadTimes", nullptr}}, {"due", "rem"}},
      {"set_card_completed", {{"completed", true}}, {}},
      {"set_card_completed", {{"completed", false}}, {"due", "lead", "rem"}},
  };
  for (const auto& c : cases) {
    const std::string card = new_card(board);
    // Two lead notices show that every one of them goes, not just the first match. The last key
    // belongs to another card and has to survive each case.
    for (const auto& key : {"card-due:" + card, "card-rem:" + card, "card-lead:" + card + ":30",
                            "card-lead:" + card + ":60", "card-due:" + other})
      notice(key);
    (void)woken();
    // The table is const and its cases do not know the card, so the arguments are copied and the
    // id is added here.
    Json args = c.args;
    args["cardId"] = card;
    ASSERT_TRUE(ok(c.command, args).is_object()) << c.command;
    EXPECT_TRUE(woken()) << c.command;
    std::vector<std::string> expected{"card-due:" + other};
    for (const auto& kind : c.kept) {
      if (kind == "lead") {
        expected.push_back("card-lead:" + card + ":30");
        expected.push_back("card-lead:" + card + ":60");
      } else {
        expected.push_back("card-" + kind + ":" + card);
      }
    }
    // notice_keys() answers in sorted order, so the expected list must be sorted the same way. For
    // a due date change it holds the other card's due key and this card's reminder key.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(notice_keys(), expected) << c.command << " " << c.args.dump();
    // Saves an empty inbox so that the next case starts clean; otherwise the notices kept here
    // would turn up in its list. The lock object ends with the iteration, before the next notice
    // is pushed.
    auto lock = inbox->inbox.notification_store_lock();
    ASSERT_TRUE(lock.notification_store_save({}));
  }
}

TEST_F(BoardFollowUps, CompletingAndReopeningACardRefreshTheCalendarEntry) {
  const std::string card = new_card(ok("create_board", {{"name", "Work"}}));
  ok("set_card_due", {{"cardId", card}, {"due", "2030-01-01"}});
  // Forgets the refresh caused by setting the due date, leaving the two from completing and
  // reopening.
  refreshed.clear();
  // Completion goes in as a boolean but is answered as a string; once reopened, the field is
  // absent or null.
  EXPECT_TRUE(ok("set_card_completed", {{"cardId", card}, {"completed", true}})["completed"].is_string());
  auto reopened = ok("set_card_completed", {{"cardId", card}, {"completed", false}});
  EXPECT_FALSE(reopened.contains("completed") && !reopened["completed"].is_null());
  // Both refreshes still carry the due date, so neither completing nor reopening may clear it.
  EXPECT_EQ(refreshed, (std::vector<std::string>{card + "=2030-01-01", card + "=2030-01-01"}));
  EXPECT_EQ(reopened["activity"].back()["summary"], "Reopened");
}

TEST_F(BoardFollowUps, LinkingACardAnnouncesTheLinkAndUnlinkingAnnouncesNull) {
  const std::string card = new_card(ok("create_board", {{"name", "Work"}}));
  clear();
  ok("link_card_to_note", {{"cardId", card}, {"noteId", "n1"}});
  ASSERT_EQ(ok("get_cards_linked_to_note", {{"noteId", "n1"}}).size(), 1u);
  auto unlinked = ok("link_card_to_note", {{"cardId", card}, {"noteId", nullptr}});
  EXPECT_EQ(unlinked["activity"].back()["summary"], "Unlinked the note");
  EXPECT_TRUE(ok("get_cards_linked_to_note", {{"noteId", "n1"}}).empty());
  // Linking and unlinking emit one event each, and the two queries in between add none. Index 1 is
  // therefore the unlink.
  const auto emitted = events();
  ASSERT_EQ(emitted.size(), 2u);
  const auto& [name, payload] = emitted[1];
  // The payload has to carry linked_note_id as an explicit null, not leave the key out.
  EXPECT_EQ(name, "card-moved");
  EXPECT_EQ(payload.dump(), Json::parse(R"({"card_id":")" + card + R"(","board_id":")" +
                                        std::string(unlinked["board_id"]) + R"(","linked_note_id":null})")
                                .dump());
}

TEST_F(BoardFollowUps, ChecklistCommentsLabelsAndEditsAnswerTheCardAsSaved) {
  const std::string card = new_card(ok("create_board", {{"name", "Work"}}));
  // The text comes back with its surrounding spaces: checklist items are not trimmed.
  auto with_item = ok("add_checklist_item", {{"cardId", card}, {"text", "  step  "}});
  ASSERT_EQ(with_item["checklist"].size(), 1u);
  EXPECT_EQ(with_item["checklist"][0]["text"], "  step  ");
  const std::string item = with_item["checklist"][0]["id"];
  EXPECT_EQ(ok("toggle_checklist_item", {{"cardId", card}, {"itemId", item}})["checklist"][0]["done"], true);
  auto missing = h().invoke("delete_checklist_item", Json{{"cardId", card}, {"itemId", "x"}}.dump(), "main");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Checklist item not found: x");
  EXPECT_TRUE(ok("delete_checklist_item", {{"cardId", card}, {"itemId", item}})["checklist"].empty());
  EXPECT_EQ(ok("add_card_comment", {{"cardId", card}, {"body", "hi"}})["comments"][0]["body"], "hi");

  // A label may be a bare string or an object with a name and an optional colour, and both forms
  // can share a list. The bare one comes back without a colour.
  auto labelled = ok("set_card_labels", {{"cardId", card}, {"labels", Json::parse(R"(["a", {"name": "b", "color": "red"}])")}});
  ASSERT_EQ(labelled["labels"].size(), 2u);
  EXPECT_TRUE(!labelled["labels"][0].contains("color") || labelled["labels"][0]["color"].is_null());
  // A number, an object that lacks a name, and a string where a list is expected.
  for (const Json& bad : {Json::parse("[42]"), Json::parse(R"([{"color": "red"}])"), Json::parse(R"("a")")}) {
    EXPECT_FALSE(h().invoke("set_card_labels", Json{{"cardId", card}, {"labels", bad}}.dump(), "main")) << bad;
  }
  // A label naming itself twice is refused, as the same label on disk is,
  // not stored under whichever name came last.
  const std::string repeated = R"({"cardId":")" + card + R"(","labels":[{"name":"a","name":"b"}]})";
  auto twice = h().invoke("set_card_labels", repeated, "main");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().message.starts_with(
      R"(invalid args `labels` for command `set_card_labels`: duplicate key "name" at "/labels/0/name")"))
      << twice.error().message;
  EXPECT_EQ(ok("get_card", {{"cardId", card}})["updated_at"], labelled["updated_at"]) << "a refused list saves nothing";
  EXPECT_TRUE(ok("set_card_labels", {{"cardId", card}, {"labels", Json::array()}})["labels"].empty());

  (void)woken();
  // An update that names no field still succeeds and wakes the sync, and the title stays as it
  // was.
  auto untouched = ok("update_card", {{"cardId", card}});
  EXPECT_EQ(untouched["title"], "t");
  EXPECT_TRUE(woken());
  EXPECT_EQ(ok("update_card", {{"cardId", card}, {"title", "New"}, {"description", nullptr}})["title"], "New");
}

TEST_F(BoardFollowUps, LeadTimesAreStrictUnsignedMinutes) {
  const std::string card = new_card(ok("create_board", {{"name", "Work"}}));
  const Json before = ok("get_card", {{"cardId", card}});
  // Each list breaks one rule: no negatives, no fractions, nothing above 4294967295, and a list is
  // required even for a single value.
  for (const Json& bad : {Json::array({-5}), Json::array({1.5}), Json::array({4294967296ull}), Json("30")}) {
    EXPECT_FALSE(h().invoke("set_card_lead_times", Json{{"cardId", card}, {"leadTimes", bad}}.dump(), "main")) << bad;
  }
  // Compares the whole card, so a refused list that still changed some other field, such as the
  // update time, would be noticed.
  EXPECT_EQ(ok("get_card", {{"cardId", card}}), before);
  // The two ends of the 32-bit range are accepted and come back in the order given, largest first,
  // so the list is not sorted.
  EXPECT_EQ(ok("set_card_lead_times", {{"cardId", card}, {"leadTimes", {4294967295u, 0}}})["lead_times"],
            Json::array({4294967295u, 0}));
}

TEST_F(BoardFollowUps, ColumnCommandsRenumberColourAndRefuse) {
  const Json board = ok("create_board", {{"name", "Work"}});
  const std::string id = board["id"];
  std::vector<std::string> col;
  for (const auto& c : board["columns"]) col.push_back(c["id"]);
  // Reads the order numbers in the sequence in which the columns are stored. Reordering changes
  // the numbers and not that sequence, which is why the ids in col stay valid through all the
  // cases.
  const auto orders = [](const Json& b) {
    std::vector<int> out;
    for (const auto& c : b["columns"]) out.push_back(c["order"]);
    return out;
  };
  struct Case {
    std::vector<std::string> ids;
    std::vector<int> orders;  // in stored sequence
  };
  // Named columns are numbered first and the rest follow in stored sequence. In the first case
  // col[2] gets 0, col[0] gets 1, and col[1] and col[3] get 2 and 3, which reads 1, 2, 0, 3 as
  // stored. In the second, the unknown id is skipped and the repeated col[1] counts at its last
  // place, after col[0].
  const std::vector<Case> cases{
      {{col[2], col[0]}, {1, 2, 0, 3}},
      {{col[1], "x", col[0], col[1]}, {0, 1, 2, 3}},
      {{}, {0, 1, 2, 3}},
      {{col[3], col[2], col[1], col[0]}, {3, 2, 1, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orders(ok("reorder_columns", {{"boardId", id}, {"columnIds", c.ids}})), c.orders) << Json(c.ids);
  }
  auto coloured = ok("set_column_color", {{"boardId", id}, {"columnId", col[0]}, {"color", "#ff0000"}});
  EXPECT_EQ(coloured["columns"][0]["color"], "#ff0000");
  auto plain = ok("set_column_color", {{"boardId", id}, {"columnId", col[0]}});
  EXPECT_TRUE(!plain["columns"][0].contains("color") || plain["columns"][0]["color"].is_null());
  // The last case left the orders at 3, 2, 1, 0, so the highest is 3 and the new column gets 4.
  EXPECT_EQ(ok("add_column", {{"boardId", id}, {"name", "Later"}})["columns"].back()["order"], 4);
  EXPECT_EQ(ok("rename_board", {{"boardId", id}, {"name", ""}})["name"], "");

  const Json other = ok("create_board", {{"name", "Other"}});
  // The column exists, but on another board, and is reported as not found. Leaving the column out
  // is refused as well, although create_card in the store accepts a missing column.
  auto foreign = h().invoke(
      "create_card", Json{{"boardId", id}, {"columnId", other["columns"][0]["id"]}, {"title", "t"}}.dump(), "main");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message, "Column not found: " + std::string(other["columns"][0]["id"]));
  EXPECT_FALSE(h().invoke("create_card", Json{{"boardId", id}, {"title", "t"}}.dump(), "main"));
  const std::string other_id = other["id"];
  // A new board has four columns. Three deletes leave one, and the fourth must be refused so that
  // a board keeps somewhere to put its cards.
  for (int i = 0; i < 3; ++i) ok("delete_column", {{"boardId", other_id}, {"columnId", other["columns"][i]["id"]}});
  auto last = h().invoke("delete_column", Json{{"boardId", other_id}, {"columnId", other["columns"][3]["id"]}}.dump(), "main");
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().message, "Cannot delete the only column on a board");
}

TEST_F(BoardFollowUps, UnknownIdsAnswerTheStoreTextAndChangeNothing) {
  const Json board = ok("create_board", {{"name", "Work"}});
  const std::string id = board["id"];
  struct Case {
    std::string_view command;
    Json args;
    std::string error;
  };
  // Where both the board and the column are unknown, as in create_card and delete_column, the
  // error names the board, so the board is looked up first.
  const std::vector<Case> cases{
      {"update_card", {{"cardId", "nope"}, {"title", "x"}}, "Card not found: nope"},
      {"set_card_completed", {{"cardId", "nope"}, {"completed", true}}, "Card not found: nope"},
      {"set_card_reminder", {{"cardId", "nope"}}, "Card not found: nope"},
      {"set_card_lead_times", {{"cardId", "nope"}, {"leadTimes", Json::array()}}, "Card not found: nope"},
      {"link_card_to_note", {{"cardId", "nope"}, {"noteId", "n"}}, "Card not found: nope"},
      {"add_card_comment", {{"cardId", "nope"}, {"body", "b"}}, "Card not found: nope"},
      {"add_checklist_item", {{"cardId", "nope"}, {"text", "b"}}, "Card not found: nope"},
      {"set_card_labels", {{"cardId", "nope"}, {"labels", Json::array()}}, "Card not found: nope"},
      {"create_card", {{"boardId", "nope"}, {"columnId", "c"}, {"title", "t"}}, "Board not found: nope"},
      {"set_column_color", {{"boardId", id}, {"columnId", "c"}, {"color", "red"}}, "Column not found: c"},
      {"rename_column", {{"boardId", id}, {"columnId", "c"}, {"name", "n"}}, "Column not found: c"},
      {"delete_column", {{"boardId", "nope"}, {"columnId", "c"}}, "Board not found: nope"},
  };
  (void)woken();
  clear();
  for (const auto& c : cases) {
    auto r = h().invoke(c.command, c.args.dump(), "main");
    ASSERT_FALSE(r) << c.command;
    EXPECT_EQ(r.error().message, c.error) << c.command;
  }
  EXPECT_FALSE(woken());
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(refreshed.empty());
  // The board read back must equal the one create_board answered, which shows that no refused
  // column command left a partial change.
  EXPECT_EQ(ok("get_board_view", {{"boardId", id}})["board"], board);
}

TEST_F(BoardFollowUps, TheCardQueriesAnswerCompactSummaries) {
  const Json board = ok("create_board", {{"name", "Work"}});
  // A blank query matches nothing; it does not list every card.
  EXPECT_TRUE(ok("search_cards", {{"query", "   "}}).empty());
  const std::string late = new_card(board, "Late");
  const std::string done = new_card(board, "Done early");
  new_card(board, "No date");
  ok("set_card_due", {{"cardId", late}, {"due", "2030-01-01"}});
  ok("set_card_due", {{"cardId", done}, {"due", "2000-01-01"}});
  ok("set_card_completed", {{"cardId", done}, {"completed", true}});
  // The card without a due date is left out. The open card comes first although its date is thirty
  // years later, so completion outranks the date in the sort.
  auto tasks = ok("get_my_tasks", Json::object());
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0]["card_id"], late);
  EXPECT_EQ(tasks[1]["card_id"], done);
  // The date is long past, but a completed card does not count as overdue.
  EXPECT_EQ(tasks[1]["overdue"], false);
  EXPECT_TRUE(tasks[1]["completed"].is_string());
  // The query is trimmed and compared without regard to case, so " EARLY " finds "Done early".
  auto hits = ok("search_cards", {{"query", " EARLY "}});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["board_name"], "Work");
  EXPECT_EQ(hits[0]["column_name"], "To do");
}

}  // namespace
}  // namespace quelby::boards
