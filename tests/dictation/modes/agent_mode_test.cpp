// Agent mode on the simulated desktop: spoken request, the fake model asking
// for note tools, the answer typed into the focused field, the conversation
// kept and stored.
#include "dictation/modes/agent_mode.h"

#include <nlohmann/json.hpp>

#include "dictation/hotkeys/hotkey_actions.h"
#include "dictation/modes/command_desktop.h"
#include "notes/search/live_queries.h"
#include "notes/store/agent_conversations.h"
#include "notes/store/notes_store.h"

namespace quelby::dictation {
namespace {

class AgentModeTest : public test_command::CommandDesktop {
protected:
  // Starts the agent as the command does, speaks a moment, stops it, and
  // waits for the session's end.
  void ask_agent() {
    const auto before = payloads_of("agent-mode").size();
    ASSERT_TRUE(start_agent_capture(h()));
    ASSERT_TRUE(test::eventually([&] { return buffered() >= 24000; }));
    stop_agent_recording(h());
    ASSERT_TRUE(test::eventually([&] { return payloads_of("agent-mode").size() >= before + 2; }));
    ASSERT_TRUE(test::eventually([&] {
      const auto labels = pill_labels();
      return current_capture_mode(h()) == CaptureMode::Idle && !labels.empty() &&
             (labels.back() == "Response ready" || labels.back() == "Copied" || labels.back() == "Agent failed" ||
              labels.back() == "AI not configured");
    }));
  }
};

TEST_F(AgentModeTest, ToolsRunAtMostThreeTimesAndTheFourthReplyIsTheAnswer) {
  const auto editor = open("notepad.exe", "Notepad");
  ASSERT_NE(editor, 0u);
  const std::string tool = R"(Let me do that. {"tool":"create_note","args":{"title":"Groceries","content":"milk"}})";
  fake.script_replies({tool, tool, tool, tool + " **Done**"});
  ask_agent();

  EXPECT_EQ(payloads_of("agent-tool-call").size(), 3u);
  EXPECT_EQ(notes::notes_list_live_notes(notes::notes_file()).size(), 3u);
  ASSERT_EQ(fake.request_bodies().size(), 4u);
  const auto answers = payloads_of("agent-response");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NE(answers[0].find("**Done**"), std::string::npos);
  // Typed as plain text into the field in front.
  EXPECT_NE(desktop->window_text(editor).find("Done"), std::string::npos);
  EXPECT_EQ(desktop->window_text(editor).find("**"), std::string::npos);

  const auto history = dictation->agent_history.get();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]->role, "user");
  EXPECT_EQ(history[1]->role, "assistant");
  const auto stored = notes::agent_conversations_read();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, dictation->agent_conversation_id.get());
  EXPECT_EQ(stored[0].messages.size(), 2u);
  EXPECT_EQ(payloads_of("agent-conversations-updated").size(), 1u);
}

TEST_F(AgentModeTest, AModelFailureLeavesTheConversationAsItWas) {
  fake.http().respond("POST", "/v1/chat/completions", 500, R"({"error":{"message":"overloaded"}})");
  ask_agent();
  EXPECT_TRUE(dictation->agent_history.get().empty());
  EXPECT_TRUE(notes::agent_conversations_read().empty());
  const auto errors = payloads_of("transcription-error");
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.back().find("The agent could not respond: "), std::string::npos);
  EXPECT_EQ(pill_labels().back(), "Agent failed");
}

TEST(AgentConversationTitle, SixtyCharactersStandLongerOnesAreCut) {
  const std::string sixty(60, 'a');
  EXPECT_EQ(agent_conversation_title(sixty), sixty);
  EXPECT_EQ(agent_conversation_title(sixty + "b"), sixty + "\xE2\x80\xA6");
  EXPECT_EQ(agent_conversation_title(std::string(59, 'a') + "\xC3\xA9" + "zz"), std::string(59, 'a') + "\xC3\xA9\xE2\x80\xA6");
}

}  // namespace
}  // namespace quelby::dictation
