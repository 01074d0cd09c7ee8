// The voice agent's commands and the confirmation decision over the bridge:
// the working conversation, its stored conversations, saving it as a note,
// starting and stopping the agent capture.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commands/dispatch.h"
#include "dictation/agent_commands.h"
#include "dictation/capture_session.h"
#include "dictation/capture_shell.h"
#include "dictation/dictation_commands.h"
#include "host/audio.h"
#include "notes/store/agent_conversations.h"
#include "notes/store/notes_store.h"
#include "support/bridge_client.h"
#include "support/test_support.h"

namespace quelby::dictation {
namespace {

class AgentCommands : public test_capture::CaptureShell {
protected:
  void SetUp() override {
    host::AudioDevice mic;
    mic.id = "mic";
    mic.name = "Test Mic";
    mic.is_default = true;
    mic.config = {1, 16000, host::SampleFormat::F32};
    mic.block_frames = 160;
    mic.signal = host::AudioSignal::silence();
    host::AudioSystemOptions o;
    o.capture_devices = {std::move(mic)};
    audio->devices = std::make_shared<host::AudioSystem>(std::move(o));
    settings->value.show_overlay = false;
    services->start_agent_session = [this](const host::AppHandle&) { ++agent_starts; };
    commands::ArmRegistry arms;
    register_dictation_commands(arms);
    dispatcher = commands::Dispatcher::create(std::move(arms));
    start_capture_shell([&](host::ShellBuilder& b) { b.invoke_handler(dispatcher->handler()); });
    bridge = std::make_unique<test::BridgeClient>(h());
  }
  void TearDown() override {
    bridge.reset();
    release_capture(h());
  }
  Json invoke(const std::string& command, const Json& args = Json::object()) { return bridge->invoke(command, args); }
  void set_history(std::vector<AgentTurn> turns) {
    std::vector<std::shared_ptr<AgentTurn>> held;
    for (auto& t : turns) held.push_back(std::make_shared<AgentTurn>(std::move(t)));
    dictation->agent_history.set(std::move(held));
  }

  test::TempDir config;
  test::ScopedEnvVar config_env{"QUELBY_CONFIG_DIR", config.path().string()};
  std::shared_ptr<commands::Dispatcher> dispatcher;
  std::unique_ptr<test::BridgeClient> bridge;
  std::atomic<int> agent_starts{0};
};

TEST_F(AgentCommands, SelectingAStoredConversationFillsTheWorkingOne) {
  EXPECT_EQ(invoke("get_agent_history"), (Json{{"ok", Json::array()}}));
  ASSERT_TRUE(notes::agent_conversations_write(
      {{"a", "A", {{"user", "hi"}, {"assistant", "hello"}}, "c", "u", std::nullopt},
       {"b", "B", {{"user", "gone"}}, "c", "u", "2025-01-01T00:00:00Z"}}));
  EXPECT_EQ(invoke("select_agent_conversation", {{"id", "b"}}), (Json{{"error", "Conversation not found: b"}}));
  EXPECT_TRUE(payloads("agent-history-updated").empty());
  ASSERT_EQ(invoke("select_agent_conversation", {{"id", "a"}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("get_agent_history")["ok"],
            (Json{{{"role", "user"}, {"content", "hi"}}, {{"role", "assistant"}, {"content", "hello"}}}));
  EXPECT_EQ(dictation->agent_conversation_id.get(), "a");
  ASSERT_EQ(invoke("clear_agent_history"), (Json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("get_agent_history"), (Json{{"ok", Json::array()}}));
  EXPECT_EQ(dictation->agent_conversation_id.get(), std::nullopt);
  EXPECT_EQ(payloads("agent-history-updated").size(), 2u);
  EXPECT_EQ(notes::agent_conversations_read().size(), 2u);  // stored ones stay
}

TEST_F(AgentCommands, TheConversationSavedAsANote) {
  EXPECT_EQ(invoke("save_agent_conversation_note"), (Json{{"error", "No agent conversation is available yet."}}));
  settings->value.agent_name = "Alex";
  set_history({{"user", "Book the room"}, {"Assistant", "Done?"}, {"assistant", "Booked."}});
  const Json saved = invoke("save_agent_conversation_note", {{"title", nullptr}});
  ASSERT_TRUE(saved.contains("ok")) << saved;
  EXPECT_EQ(saved["ok"]["content"], "You: Book the room\n\nYou: Done?\n\nAlex: Booked.");
  EXPECT_EQ(saved["ok"]["title"], "Assistant: You: Book the room");
  EXPECT_EQ(saved["ok"]["source"], "Agent");
  EXPECT_EQ(saved["ok"]["tags"], (Json{"agent"}));
  EXPECT_EQ(invoke("save_agent_conversation_note", {{"notebookId", "nb-unknown"}}),
            (Json{{"error", "Notebook not found: nb-unknown"}}));
}

TEST_F(AgentCommands, OnlyOneOfManyConcurrentStartsCaptures) {
  std::atomic<int> started{0};
  std::atomic<int> refused{0};
  std::vector<std::jthread> callers;
  for (int i = 0; i < 6; ++i)
    callers.emplace_back([&] {
      const Json r = invoke("start_agent_session");
      if (r == Json{{"ok", nullptr}}) ++started;
      if (r == Json{{"error", "Another recording is already active."}}) ++refused;
    });
  callers.clear();
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(refused.load(), 5);
  EXPECT_EQ(agent_starts.load(), 1);
  EXPECT_EQ(current_capture_mode(h()), CaptureMode::Agent);
}

TEST_F(AgentCommands, StopAnswersByTheRecordingMode) {
  EXPECT_EQ(invoke("stop_agent_session"), (Json{{"ok", nullptr}}));  // nothing records
  // A dictation holding the recorder.
  ASSERT_TRUE(claim_capture(h(), CaptureMode::Dictation));
  audio->capture.recording->store(true);
  EXPECT_EQ(invoke("start_agent_session"), (Json{{"error", "Another recording is already active."}}));
  EXPECT_EQ(invoke("stop_agent_session"), (Json{{"error", "Agent mode is not the active recording session."}}));
  EXPECT_TRUE(recording());
  audio->capture.recording->store(false);
  release_capture(h());
  // The agent's own recording is ended by the stop.
  ASSERT_EQ(invoke("start_agent_session"), (Json{{"ok", nullptr}}));
  audio->capture.recording->store(true);
  EXPECT_EQ(invoke("stop_agent_session"), (Json{{"ok", nullptr}}));
  EXPECT_FALSE(recording());
}

TEST_F(AgentCommands, TheDecisionReachesTheWaitingCommandOnce) {
  EXPECT_EQ(invoke("command_confirm_decision", {{"confirm", true}}), (Json{{"ok", nullptr}}));  // none pending
  auto pending = std::make_shared<CommandConfirmation>();
  const auto decision = pending->decision;
  dictation->command_confirmation.put(pending);
  pending.reset();
  EXPECT_EQ(invoke("command_confirm_decision", {{"confirm", false}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("command_confirm_decision", {{"confirm", true}}), (Json{{"ok", nullptr}}));
  auto got = decision->try_recv();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_FALSE(decision->try_recv());
  EXPECT_TRUE(invoke("command_confirm_decision", {{"confirm", "yes"}}).contains("error"));
}

}  // namespace
}  // namespace quelby::dictation
