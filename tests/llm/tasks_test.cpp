// The instruction, agent and Quick Edit tasks and the cloud-session refresh,
// against the fake providers.
#include "llm/tasks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <deque>
#include <mutex>

#include "fakes/llm_fake.h"
#include "llm/fake_client.h"
#include "llm/prompts.h"
#include "support/log_capture.h"

namespace quelby::llm {
namespace {

using nlohmann::json;

class TasksTest : public ::testing::Test {
protected:
  LlmClient client() { return testing::fake_client(fake); }
  LlmConnection openai() { return {"openai", "sk-test", "gpt-4.1-mini", ""}; }
  json body() { return json::parse(fake.last_request().body); }

  test::FakeLlmServer fake;
};

TEST_F(TasksTest, InstructionMessageAndBlankInputs) {
  auto unchanged = llm_apply_instruction(client(), "Keep me.", "  \n", openai(), std::nullopt, "en");
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, "Keep me.");
  auto no_text = llm_apply_instruction(client(), " \t", "make it formal", openai(), std::nullopt, "en");
  ASSERT_FALSE(no_text);
  EXPECT_EQ(no_text.error().message, "No editable text provided");
  EXPECT_TRUE(fake.requests().empty());

  fake.set_reply("Could you please send me the report?");
  auto r = llm_apply_instruction(client(), " send me the report ", " make it polite ", openai(), "  I am Sam. ", "de");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "Could you please send me the report?");
  const json b = body();
  const std::string system = b["messages"][0]["content"];
  EXPECT_TRUE(system.starts_with("Output language: German."));
  EXPECT_NE(system.find("Output language: German. Preserve the user's source language; do not translate the input "
                        "into another language. All instructions below apply to German text.\n\nYou are a "
                        "text-editing assistant."),
            std::string::npos);
  EXPECT_TRUE(system.ends_with("\n\nUser context: I am Sam."));
  EXPECT_NE(system.find("7. Return ONLY the edited text (or the sentinel line), with no surrounding quotes or markdown "
                        "fences."),
            std::string::npos);
  const std::string message =
      "ORIGINAL TEXT:\n<<<\n send me the report \n>>>\n\nEDIT INSTRUCTION:\n<<<\n make it polite \n>>>";
  EXPECT_EQ(b["messages"][1]["content"], message);
  EXPECT_EQ(b["max_tokens"], instruction_max_tokens(message));
}

TEST_F(TasksTest, FailuresCarryTheirContextAndCause) {
  fake.require_key("another");
  auto instruction = llm_apply_instruction(client(), "text", "shorten", openai(), std::nullopt, "");
  ASSERT_FALSE(instruction);
  EXPECT_EQ(instruction.error().message, "Failed to apply instruction");
  ASSERT_TRUE(instruction.error().cause);
  EXPECT_TRUE(instruction.error().full_text().starts_with("Failed to apply instruction: LLM API error"));
  auto agent = llm_agent_reply(client(), {{"user", "hi"}}, "Q", openai(), std::nullopt, std::nullopt, "");
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().message, "No response from agent");
}

TEST_F(TasksTest, AgentConversation) {
  auto none = llm_agent_reply(client(), {}, "Quinn", openai(), std::nullopt, std::nullopt, "en");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  EXPECT_TRUE(fake.requests().empty());

  fake.set_reply("Done.");
  const std::vector<AgentMessage> conversation = {{"user", "make a note"}, {"assistant", "About what?"},
                                                  {"user", "groceries"}};
  auto r = llm_agent_reply(client(), conversation, "Quinn", openai(), " ", "1. Milk\n", "");
  ASSERT_TRUE(r) << r.error().message;
  const json b = body();
  const std::string system = b["messages"][0]["content"];
  EXPECT_TRUE(system.starts_with("You are Quinn, a helpful voice assistant integrated into Quelby dictation app."));
  EXPECT_NE(system.find("{\"tool\": \"TOOL_NAME\", \"args\": {ARGS}}\n\nAvailable tools:\n- list_folders: List all "
                        "note folders. Args: {}\n"),
            std::string::npos);
  EXPECT_EQ(system.find("User context:"), std::string::npos);
  EXPECT_TRUE(system.ends_with("For all other requests respond directly.\n\nRelevant notes for context:\n1. Milk\n"));
  ASSERT_EQ(b["messages"].size(), 4u);
  EXPECT_EQ(b["messages"][2], (json{{"role", "assistant"}, {"content", "About what?"}}));
  EXPECT_EQ(b["max_tokens"], 256);
}

TEST(QuickEdit, UserMessage) {
  QuickEditNote note{"Plan", "Manual", {}, "  # Plan\n- one  ", std::nullopt};
  auto plain = notes_quick_edit_user_message(note, {}, "  add two ");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "Current note:\nTitle: Plan\nSource: Manual\nContent:\n# Plan\n- one\n\nUser request:\nadd two");

  note.tags = {"work", "q3"};
  note.raw_transcription = std::string(1300, 'r');
  QuickEditNote related{"Old", "Dictation", {"x"}, std::string(1201, 'o'), std::nullopt};
  auto full = notes_quick_edit_user_message(note, {related, {"Two", "Meeting", {}, "short", std::nullopt}}, "go");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, "Current note:\nTitle: Plan\nSource: Manual\nTags: work, q3\nContent:\n# Plan\n- one\n\n"
                   "Raw transcription:\n" +
                       std::string(1200, 'r') + "...\n\nRelated notes:\n1. Old [Dictation]\nTags: x\n" +
                       std::string(1200, 'o') + "...\n\n2. Two [Meeting]\nshort\n\nUser request:\ngo");
}

// The model answers the whole note and the answer replaces it, so a note is
// never sent cut: one over the limit is refused before any request.
TEST(QuickEdit, LongNotesAreRefusedNotCut) {
  std::string at_limit;
  for (int i = 0; i < 4000; ++i) at_limit += "\xC3\xA9";  // 4000 characters, 8000 bytes
  QuickEditNote note{"Long", "Manual", {}, at_limit, std::nullopt};
  auto whole = notes_quick_edit_user_message(note, {}, "fix typos");
  ASSERT_TRUE(whole);
  EXPECT_NE(whole->find(at_limit + "\n\n"), std::string::npos);
  EXPECT_EQ(whole->find("..."), std::string::npos);
  note.content = std::string(5000, 'w');
  auto refused = notes_quick_edit_user_message(note, {}, "fix typos");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "This note is too long for Quick Edit (more than 4000 characters); edit a shorter note or split it first.");
  const std::pair<std::size_t, std::uint32_t> budgets[] = {{0, 768}, {900, 812}, {3000, 1512}, {20000, 4096}};
  for (const auto& [chars, tokens] : budgets) EXPECT_EQ(quick_edit_max_tokens(std::string(chars, 'a')), tokens);
  std::string accented;  // 3000 bytes in 1500 characters: the budget counts bytes
  for (int i = 0; i < 1500; ++i) accented += "\xC3\xA9";
  EXPECT_EQ(quick_edit_max_tokens(accented), 1512u);
}

TEST_F(TasksTest, QuickEditCallRefusesBlankOrCutReplies) {
  fake.set_reply("# Plan\n- one\n- two");
  auto r = notes_quick_edit_llm_call(client(), openai(), {{"user", "msg"}}, 900);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "# Plan\n- one\n- two");
  const json b = body();
  EXPECT_EQ(b["messages"][0]["content"], std::string(kQuickEditSystemPrompt));
  EXPECT_EQ(b["max_tokens"], 900);
  fake.set_finish_reason("length");
  auto cut = notes_quick_edit_llm_call(client(), openai(), {{"user", "msg"}}, 900);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "The AI reply was cut off; the note was left unchanged.");
}

// A credential store the test controls: each fresh read takes the next
// scripted answer (the last one repeats).
class ScriptedSession : public CloudSession {
public:
  explicit ScriptedSession(std::deque<std::string> reads) : reads_(std::move(reads)) {}
  std::optional<std::string> get(std::string_view) override { return "cached"; }
  core::Result<std::string> read_fresh(std::string_view account) override {
    std::lock_guard lock(mu_);
    accounts_.emplace_back(account);
    ++fresh_reads_;
    if (reads_.size() > 1) {
      auto v = std::move(reads_.front());
      reads_.pop_front();
      return v;
    }
    return reads_.front();
  }
  core::Status remove(std::string_view) override {
    std::lock_guard lock(mu_);
    ++removed_;
    return core::ok();
  }
  int fresh_reads() {
    std::lock_guard lock(mu_);
    return fresh_reads_;
  }
  int removed() {
    std::lock_guard lock(mu_);
    return removed_;
  }

private:
  std::mutex mu_;
  std::deque<std::string> reads_;
  std::vector<std::string> accounts_;
  int fresh_reads_ = 0;
  int removed_ = 0;
};

TEST_F(TasksTest, SessionRefreshRetriesOnceWithTheNewToken) {
  struct Case {
    const char* name;
    std::deque<std::string> reads;  // what the store answers, poll by poll
    const char* accepted_key;
    bool succeeds;
    std::size_t requests;
    int removed;
  };
  const Case cases[] = {
      // The front end stores a new session after a few polls.
      {"renewed", {"old-jwt", "", "old-jwt", "new-jwt"}, "new-jwt", true, 2, 0},
      // Nothing new within the wait: the first error stands.
      {"never renewed", {"old-jwt"}, "new-jwt", false, 1, 0},
      // The new session is refused too: it is deleted.
      {"refused again", {"new-jwt"}, "third-jwt", false, 2, 1},
  };
  for (const auto& c : cases) {
    test::FakeLlmServer server;
    server.require_key(c.accepted_key);
    server.set_reply("Polished.");
    const LlmClient cl = testing::fake_client(server);
    ScriptedSession session(c.reads);
    SessionRefresh refresh;
    refresh.session = &session;
    refresh.account = "me@example.com";
    refresh.wait = std::chrono::milliseconds(200);
    refresh.poll = std::chrono::milliseconds(1);
    test::LogCapture log;
    log.clear();  // lines held from before this test
    const std::function<core::Result<std::string>(const std::string&)> op = [&](const std::string& token) {
      return llm_apply_instruction(cl, "text", "polish it", {"cloud", token, "", ""}, std::nullopt, "en");
    };
    auto r = cloud_llm_retry_after_refresh<std::string>(refresh, "old-jwt", op);
    EXPECT_EQ(r.has_value(), c.succeeds) << c.name;
    if (!r) {
      // The expiry is a cause under the task's own message.
      EXPECT_EQ(r.error().message, "Failed to apply instruction") << c.name;
      EXPECT_TRUE(r.error().has_in_chain("session_expired")) << c.name;
    }
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), c.requests) << c.name;
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer old-jwt") << c.name;
    if (c.requests == 2) {
      EXPECT_EQ(reqs[1].header("Authorization"), "Bearer " + std::string(c.reads.back())) << c.name;
    }
    EXPECT_EQ(session.removed(), c.removed) << c.name;
    EXPECT_EQ(log.count("[cloud-llm] session expired \xE2\x80\x94 requesting fresh JWT from frontend and retrying"), 1u)
        << c.name;
  }
}

TEST_F(TasksTest, OtherErrorsAreNotRetried) {
  ScriptedSession session({"new-jwt"});
  SessionRefresh refresh;
  refresh.session = &session;
  refresh.account = "me@example.com";
  int runs = 0;
  const std::function<core::Result<std::string>(const std::string&)> op = [&](const std::string&) -> core::Result<std::string> {
    ++runs;
    return core::fail(core::wrap_error(core::Error(core::ErrorKind::Network, "Failed to reach LLM API"), "Failed"));
  };
  auto r = cloud_llm_retry_after_refresh<std::string>(refresh, "old", op);
  EXPECT_FALSE(r);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(session.fresh_reads(), 0);
}

}  // namespace
}  // namespace quelby::llm
