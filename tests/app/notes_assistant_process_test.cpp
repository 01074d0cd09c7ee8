// The notes assistant's and the voice agent's commands reach the real
// program through its bridge, with its own wiring and state.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "fakes/raw_http.h"
#include "quelby_instance.h"
#include "support/test_support.h"

namespace {

using nlohmann::json;

// Runs the real program in a temporary folder for each test and posts commands to its bridge as
// the main window would, comparing the whole JSON answers. Set-up needs a bridge port before the
// test body may run, and tear-down requires a clean exit, so a crash during the commands also
// fails the test.
class NotesAssistantProcess : public ::testing::Test {
protected:
  void SetUp() override {
    q_.emplace(quelby::test::start_quelby(tmp_.path()));
    ASSERT_NE(q_->bridge.port, 0);
  }
  void TearDown() override {
    if (q_) {
      auto status = q_->stop();
      EXPECT_TRUE(status && status->success());
    }
  }
  json call(const std::string& command, const json& args = json::object()) {
    const std::string headers = "Authorization: Bearer " + q_->bridge.token + "\r\nOrigin: " + q_->bridge.origin() +
                                "\r\nX-Quelby-Window: main\r\nContent-Type: application/json\r\n";
    auto r = quelby::test::raw_request(q_->bridge.port, "POST", "/invoke/" + command, args.dump(), headers);
    // A command's own refusal also arrives with status 200, as an "error" member in the body;
    // another status means the bridge did not carry the call.
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message);
    return r ? json::parse(r->body, nullptr, false) : json();
  }

  // Declared before the instance and so destroyed after it: the folder outlives the object that
  // runs in it.
  quelby::test::TempDir tmp_;
  std::optional<quelby::test::QuelbyInstance> q_;
};

TEST_F(NotesAssistantProcess, TheCommandsAnswerThroughTheProgramsWiring) {
  EXPECT_EQ(call("notes_agent_chat", {{"message", "  "}, {"history", json::array()}, {"scope", "this_note"}}),
            (json{{"error", "Type a message before sending."}}));
  // The extra braces make "turns" an array holding one object; the load below must return that
  // same array for n1.
  EXPECT_EQ(call("notes_agent_save_history", {{"noteId", "n1"}, {"turns", {{{"role", "user"}, {"content", "hi"}}}}}),
            (json{{"ok", nullptr}}));
  EXPECT_EQ(call("notes_agent_load_history", {{"noteId", "n1"}}),
            (json{{"ok", {{{"role", "user"}, {"content", "hi"}}}}}));
  EXPECT_EQ(call("get_agent_conversations"), (json{{"ok", json::array()}}));
  EXPECT_EQ(call("get_agent_history"), (json{{"ok", json::array()}}));
  EXPECT_EQ(call("command_confirm_decision", {{"confirm", true}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(call("ask_notes_assistant", {{"noteId", "n1"}, {"query", " "}}),
            (json{{"error", "Describe how to change the current note first."}}));
  // The voice agent is not built yet: its start claims and gives back the recorder.
  EXPECT_EQ(call("start_agent_session"), (json{{"ok", nullptr}}));
  // Polled because the recorder may still be held by the start before; success shows it was given
  // back.
  EXPECT_TRUE(quelby::test::eventually([&] { return call("start_agent_session") == json{{"ok", nullptr}}; }));
  EXPECT_EQ(call("stop_agent_session"), (json{{"ok", nullptr}}));
}

}  // namespace
