// The board commands through the dispatcher on a running shell.
#include "boards/boards_commands.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "boards/boards_state.h"
#include "commands/dispatch.h"
#include "core/wake_channel.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace quelby::boards {
namespace {

using Json = nlohmann::json;

// Builds a fresh shell for each test, with the board commands registered and the state and
// services handed over as managed values. The fixture keeps its own shared pointers to both, so a
// test can change a service after the shell has started and the command will see the change.
class BoardsCommandsTest : public test::RecordingShell {
protected:
  // The configuration folder is set before the state is used and the shell started, so settings or
  // notes lookups resolve inside this test's temporary folder.
  void SetUp() override {
    ::setenv("QUELBY_CONFIG_DIR", (dir / "config").c_str(), 1);
    // The two halves of the channel are split here: the state gets the sender and the fixture
    // keeps the receiver, which is how a test learns whether a command sent a wake.
    auto wake = core::make_wake_channel();
    state->boards_sync_wake.put(std::move(wake.sender));
    receiver = wake.receiver;
    commands::ArmRegistry arms;
    register_boards_commands(arms);
    // The registry is moved into the dispatcher, so the commands have to be registered before this
    // line.
    dispatcher = commands::Dispatcher::create(std::move(arms));
    start([&](host::ShellBuilder& b) {
      b.invoke_handler(dispatcher->handler());
      b.manage(state).manage(services);
    });
  }
  void TearDown() override { ::unsetenv("QUELBY_CONFIG_DIR"); }
  // Sends the arguments as JSON text and parses the text that comes back. A refused command is
  // recorded as a test failure and yields a null Json, so the test carries on; use try_invoke
  // where a refusal is expected.
  Json invoke(std::string_view command, const Json& args) {
    auto r = h().invoke(command, args.dump(), "main");
    EXPECT_TRUE(r) << command << ": " << (r ? "" : r.error().message);
    return r ? Json::parse(*r) : Json();
  }
  // Leaves success or failure to the caller and hands back the answer as unparsed text.
  core::Result<std::string> try_invoke(std::string_view command, const Json& args) {
    return h().invoke(command, args.dump(), "main");
  }

  // Declared ahead of state, whose initialiser builds its path from dir; members are initialised
  // in the order they are declared.
  test::TempDir dir;
  std::shared_ptr<BoardsState> state = std::make_shared<BoardsState>(BoardsFile(dir / "boards.json"));
  std::shared_ptr<BoardsServices> services = std::make_shared<BoardsServices>();
  std::shared_ptr<core::WakeChannel> receiver;
  std::shared_ptr<commands::Dispatcher> dispatcher;
};

TEST_F(BoardsCommandsTest, ABoardIsBuiltAndReadThroughTheCommands) {
  Json board = invoke("create_board", {{"name", "Work"}});
  const std::string board_id = board["id"];
  EXPECT_EQ(board["columns"].size(), 4u);
  // Taking the wake out also proves it was sent by create_board, as no other command has run yet.
  EXPECT_TRUE(receiver->try_recv().has_value()) << "a change wakes the boards sync";
  // Arguments use camelCase keys such as boardId, while the answers use snake_case keys such as
  // source_meeting_id.
  Json card = invoke("create_card", {{"boardId", board_id}, {"columnId", board["columns"][0]["id"]}, {"title", "Task"}});
  const std::string card_id = card["id"];
  // A live card has 21 members. The deleted_at key is left out until it is set, which would make
  // 22.
  EXPECT_EQ(card.size(), 21u);
  // One list may mix both label forms: the bare string "a" becomes label 0 and the object becomes
  // label 1, whose colour is read back here.
  EXPECT_EQ(invoke("set_card_labels", {{"cardId", card_id}, {"labels", Json::array({"a", {{"name", "b"}, {"color", "red"}}})}})
                ["labels"][1]["color"],
            "red");
  // A number is neither a string nor an object, so the call is refused instead of dropping that
  // one label.
  auto bad = try_invoke("set_card_labels", {{"cardId", card_id}, {"labels", Json::array({7})}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("data did not match any variant of untagged enum LabelRepr"), std::string::npos);
  Json moved = invoke("move_card", {{"cardId", card_id}, {"toColumnId", board["columns"][1]["id"]}, {"newOrder", 3}});
  EXPECT_EQ(moved["order"], 3.0);
  // Stays false if no card-moved event was recorded; with several, the last one decides, since
  // each match overwrites the flag.
  bool saw_event = false;
  for (const auto& [name, payload] : events())
    if (name == "card-moved") saw_event = payload["to_column_id"] == board["columns"][1]["id"];
  EXPECT_TRUE(saw_event);
  Json view = invoke("get_board_view", {{"boardId", board_id}});
  EXPECT_EQ(view["cards"][0]["id"], card_id);
  EXPECT_EQ(invoke("get_boards", Json::object()).size(), 1u);
  // The title is "Task" and the query "task", so the match must not depend on case.
  EXPECT_EQ(invoke("search_cards", {{"query", "task"}})[0]["card_id"], card_id);
  // A date without a time is accepted and echoed as it was sent. Being long past, it is also what
  // makes the card overdue in get_my_tasks below.
  EXPECT_EQ(invoke("set_card_due", {{"cardId", card_id}, {"due", "2000-01-01"}})["due"], "2000-01-01");
  auto unreadable = try_invoke("set_card_due", {{"cardId", card_id}, {"due", "next friday"}});
  ASSERT_FALSE(unreadable);
  // The refused text is quoted back, followed by a reason in parentheses whose wording is not
  // pinned.
  EXPECT_TRUE(unreadable.error().message.starts_with("Invalid due time: next friday (")) << unreadable.error().message;
  // The failed set_card_due left the earlier date in place, so the card is still overdue. This has
  // to run before the card is deleted.
  EXPECT_EQ(invoke("get_my_tasks", Json::object())[0]["overdue"], true);
  Json items = Json::array({{{"title", "From meeting"}}});
  Json meeting = invoke("meeting_create_board_from_action_items",
                        {{"meetingId", "m1"}, {"boardName", "Meeting"}, {"items", items}});
  EXPECT_EQ(meeting["source_meeting_id"], "m1");
  EXPECT_TRUE(invoke("delete_card", {{"cardId", card_id}}).is_null());
  auto gone = try_invoke("get_card", {{"cardId", card_id}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "Card not found: " + card_id);
}

TEST_F(BoardsCommandsTest, AMeetingsBoardHangsOnTheMeetingsOwnNoteWhenItHasOne) {
  std::vector<std::string> asked;
  // Stands in for the meeting lookup and notes each id it is asked for, so the test can check the
  // questions as well as the answers.
  services->meeting_note_id = [&](std::string_view id) -> std::optional<std::string> {
    asked.emplace_back(id);
    if (id == "m-own") return std::string("note-own");
    return std::nullopt;  // a meeting that cannot be loaded, or has no live note
  };
  const Json items = Json::array({{{"title", "Follow up"}}});
  EXPECT_EQ(invoke("meeting_create_board_from_action_items", {{"meetingId", "m-own"}, {"boardName", "A"}, {"items", items}})
                ["scope_note_id"],
            "note-own");
  // Without a note the board is still created; it just has a null scope_note_id.
  EXPECT_TRUE(invoke("meeting_create_board_from_action_items", {{"meetingId", "m-lost"}, {"boardName", "B"}, {"items", items}})
                  ["scope_note_id"]
                      .is_null());
  // Exactly one lookup per command, in the order of the calls.
  EXPECT_EQ(asked, (std::vector<std::string>{"m-own", "m-lost"}));
}

TEST_F(BoardsCommandsTest, AFailedOperationSendsNoWake) {
  auto r = try_invoke("rename_board", {{"boardId", "nope"}, {"name", "x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Board not found: nope");
  // The channel starts empty in each test, so finding nothing here means the failed rename sent
  // nothing.
  EXPECT_FALSE(receiver->try_recv().has_value());
  // The single item is an empty array where an object with a title is used elsewhere, so the call
  // fails. The check below shows that no board named "B" was left behind by it.
  EXPECT_FALSE(try_invoke("meeting_create_board_from_action_items",
                          {{"meetingId", "m"}, {"boardName", "B"}, {"items", Json::array({Json::array()})}}));
  EXPECT_TRUE(invoke("get_all_boards", Json::object()).empty()) << "a bad list creates nothing";
}

}  // namespace
}  // namespace quelby::boards
