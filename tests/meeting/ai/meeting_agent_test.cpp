// One meeting-agent turn against the fake language model: the tool loop and
// its limits, the nudge, the data-loss guard, the tools and the reply.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/http.h"
#include "fakes/llm_fake.h"
#include "llm/llm_client.h"
#include "meeting/ai/meeting_agent.h"

namespace quelby::meeting {
namespace {

using Json = nlohmann::json;

// Builds a scripted model reply that asks for a tool, with the JSON on the same line as the
// marker: tool("nope", Json::object()) gives TOOL: {"args":{},"name":"nope"}.
std::string tool(const std::string& name, const Json& args) {
  return "TOOL: " + Json({{"name", name}, {"args", args}}).dump();
}

// Runs whole turns through a real client whose requests go to a local fake server. A test scripts
// the replies, calls run_meeting_turn and then compares three records: the returned reply, the
// request bodies the server saw and the steps reported through the sink.
class MeetingAgentTurn : public ::testing::Test {
protected:
  void SetUp() override {
    auto http = core::HttpClient::create();
    ASSERT_TRUE(http);
    // Built here because it needs the HTTP client and the fake server's address. Every provider
    // endpoint points at that server, so the provider named in the input does not change where
    // requests go.
    client.emplace(llm::LlmClient{*http, llm::ProviderEndpoints::all_at(llm.base_url())});
  }

  // The returned input points at the fixture's client and its sink captures the fixture, so it
  // must not outlive the test. The context mixes letter cases and CRLF with LF line ends on
  // purpose, which the transcript search test relies on.
  MeetingAgentTurnInput input(std::string message, MeetingDraft draft = {"", "protocol"}) {
    MeetingAgentTurnInput in;
    in.message = std::move(message);
    in.title = "Budget review";
    in.date = "2025-03-04";
    in.context = "MEETING CONTEXT:\nTitle: Budget review\n\n[1] Ana: The Budget is FINAL\r\n[2] Bo: agreed\n[3] Ana: budget again";
    in.draft = std::move(draft);
    in.language = "auto";
    in.step_sink = [this](const MeetingAgentTraceEntry& e) { steps.push_back(e); };
    in.connection = {"openai", "sk-test", "gpt-test", ""};
    in.client = &*client;
    return in;
  }
  std::vector<Json> bodies() const { return llm.request_bodies(); }
  // The messages a request sent after the system prompt.
  static std::vector<Json> sent(const Json& body) {
    std::vector<Json> out;
    for (const auto& m : body["messages"])
      if (m["role"] != "system") out.push_back(m);
    return out;
  }

  test::FakeLlmServer llm;
  std::optional<llm::LlmClient> client;
  std::vector<MeetingAgentTraceEntry> steps;
};

TEST_F(MeetingAgentTurn, AFinalAnswerFirstMakesOneCallAndKeepsEveryHistoryRole) {
  llm.script_replies({"The budget is final."});
  auto in = input("what was decided?");
  in.history = {{"user", "earlier"}, {"system", "kept but not sent"}, {"assistant", "answer"}};
  auto reply = run_meeting_turn(in);
  ASSERT_TRUE(reply) << reply.error().full_text();
  EXPECT_EQ(reply->message, "The budget is final.");
  EXPECT_TRUE(reply->tool_trace.empty());
  // Three earlier entries, the new message and the answer make five; the system entry keeps its
  // place at index 1.
  ASSERT_EQ(reply->history.size(), 5u);
  EXPECT_EQ(reply->history[1].role, "system");
  EXPECT_EQ(reply->history[3].content, "what was decided?");
  EXPECT_EQ(reply->history[4].content, "The budget is final.");
  const auto b = bodies();
  ASSERT_EQ(b.size(), 1u);
  const auto msgs = sent(b[0]);
  // Two earlier messages and the new one: sent() leaves out every message with the system role.
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0]["content"], "earlier");
  EXPECT_EQ(msgs[2]["content"], "what was decided?");
  EXPECT_FLOAT_EQ(b[0]["temperature"].get<float>(), 0.3f);
  EXPECT_EQ(b[0]["max_tokens"], 2048);
}

TEST_F(MeetingAgentTurn, TheGuardRefusesAMajorShrinkUnlessTheUserAskedForOne) {
  const std::string old(1000, 'a');
  // No shrink phrase: 60 per cent would go; refused, the draft stays.
  llm.script_replies({tool("update_draft", {{"content", std::string(400, 'b')}}), "Could not shorten."});
  auto reply = run_meeting_turn(input("please fix the owner names", {old, "summary"}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->draft.content, old);
  ASSERT_EQ(reply->tool_trace.size(), 1u);
  EXPECT_TRUE(reply->tool_trace[0].summary.starts_with("\xE2\x9A\xA0 update_draft: Refused: that replacement would "
                                                       "delete 60% of the current note"));
  // A refusal does not end the turn. It goes back to the model as the last message of the next
  // request, and the model then answers in plain text.
  const auto refused_result = sent(bodies().back()).back()["content"].get<std::string>();
  EXPECT_TRUE(refused_result.starts_with("TOOL_RESULT[update_draft]: {\"applied\":false,\"error\":\"Refused:"));

  // "shorter" lets it through; a kind outside the four keeps the draft's kind.
  llm.script_replies({tool("update_draft", {{"content", std::string(400, 'b')}, {"kind", "memo"}}), "Shortened."});
  reply = run_meeting_turn(input("make it shorter", {old, "summary"}));
  ASSERT_TRUE(reply);
  // The same cut from 1000 to 400 characters as above; only the user's wording differs.
  EXPECT_EQ(reply->draft.content, std::string(400, 'b'));
  EXPECT_EQ(reply->draft.kind, "summary");
  EXPECT_EQ(reply->message, "Shortened.");

  // Below 280 characters of old draft there is no guard.
  llm.script_replies({tool("update_draft", {{"content", "x"}, {"kind", "follow-up"}}), "Replaced."});
  // At 279 characters the draft is one short of the limit, so even a replacement by a single
  // character goes through.
  reply = run_meeting_turn(input("fix it", {std::string(279, 'a'), "summary"}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->draft.content, "x");
  EXPECT_EQ(reply->draft.kind, "follow-up");
}

TEST_F(MeetingAgentTurn, AModelThatCallsToolsForeverIsCutOffAfterFiveCallsAndAnswersOnce) {
  llm.set_reply(tool("read_transcript", Json::object()));
  auto reply = run_meeting_turn(input("what did Bo say?"));
  ASSERT_TRUE(reply);
  const auto b = bodies();
  // Five requests each bring back a tool call, and the sixth demands an answer. That last one uses
  // temperature 0.2 instead of the usual 0.3.
  ASSERT_EQ(b.size(), 6u);
  EXPECT_FLOAT_EQ(b[5]["temperature"].get<float>(), 0.2f);
  EXPECT_TRUE(sent(b[5]).back()["content"].get<std::string>().starts_with("You have reached the final step"));
  // The system prompt is built once: every call sends the same one.
  for (const auto& body : b) EXPECT_EQ(body["messages"][0], b[0]["messages"][0]);
  // The tool call in the sixth reply is not run, so trace and sink both stop at five.
  EXPECT_EQ(reply->tool_trace.size(), 5u);
  EXPECT_EQ(steps.size(), 5u);
  // The last reply is a tool call: stripped, nothing left, nothing applied.
  EXPECT_EQ(reply->message, "Done.");
}

TEST_F(MeetingAgentTurn, AnAnnouncedEditGetsOneNudge) {
  llm.script_replies({"I'll prepare the protocol now.", "I will do it right away."});
  auto reply = run_meeting_turn(input("write the protocol"));
  ASSERT_TRUE(reply);
  // The second reply is again only an announcement, yet no third request follows: after one nudge
  // the text is taken as the answer.
  EXPECT_EQ(llm.request_bodies().size(), 2u);
  EXPECT_EQ(reply->message, "I will do it right away.");
  const auto second = sent(bodies()[1]);
  EXPECT_TRUE(second.back()["content"].get<std::string>().starts_with("Do not write the note in this chat reply."));

  // A note written into the chat (a heading, 280+ characters) is nudged too;
  // a question expects no edit and is answered as it is.
  const std::string note = "## Context\n" + std::string(300, 'n');
  // The last reply's call does not read: the answer is what precedes it, nothing.
  llm.script_replies({note, tool("append_to_draft", {{"markdown", "## Context\nok"}}), "TOOL: {\"name\": "});
  // The note is 11 + 300 = 311 characters, over the 280 limit, so it is nudged. The second reply
  // then appends a section, and the third ends the turn.
  reply = run_meeting_turn(input("draft the note"));
  ASSERT_TRUE(reply);
  // With an empty draft the section stands alone, without the blank line that otherwise separates
  // it from older text.
  EXPECT_EQ(reply->draft.content, "## Context\nok");
  // With no text left in the reply, the message is made from the change that was applied; a turn
  // that changed nothing says "Done." instead.
  EXPECT_EQ(reply->message, "Added a section to the draft.");
  llm.script_replies({"I'll check."});
  reply = run_meeting_turn(input("who came?"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->message, "I'll check.");
}

TEST_F(MeetingAgentTurn, ToolsAndTheirFailures) {
  llm.script_replies({
      tool("nope", Json::object()),
      tool("update_draft", Json::array({"content"})),  // arguments that are no object
      tool("update_draft", {{"content", std::string(100 * 1024, 'z')}}),
      tool("search_transcript", {{"query", "  BUDGET  "}}),
      tool("append_to_draft", {{"markdown", "## Notes\nok"}}),
      "Added notes. TOOL: {\"name\": \"read_transcript\"}",
  });
  auto reply = run_meeting_turn(input("add notes", {"start", "protocol"}));
  ASSERT_TRUE(reply);
  // A failed call uses up a step like a good one: three failures and two successes fill the limit
  // of five, so the sixth reply is the final answer.
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps[0].summary, "\xE2\x9A\xA0 nope: unknown tool");
  EXPECT_EQ(steps[1].summary, "\xE2\x9A\xA0 update_draft: update_draft requires non-empty 'content' (the FULL note text)");
  EXPECT_EQ(steps[2].summary, "\xE2\x9A\xA0 update_draft: content is too long; keep the note focused");
  // The query is trimmed and lower-cased before use, so "  BUDGET  " is reported as "budget".
  EXPECT_EQ(steps[3].summary, "Searched the meeting context for \"budget\"");
  EXPECT_EQ(steps[4].summary, "Added a section to the draft");
  EXPECT_EQ(reply->draft.content, "start\n\n## Notes\nok");
  EXPECT_EQ(reply->message, "Added notes.");  // the trailing tool call is stripped
  const auto b = bodies();
  // The fifth request carries the result of the fourth call. Matching ignores case, but the lines
  // come back as written, without the carriage return; line [2] lacks the word and is left out.
  const std::string search_result = sent(b[4]).back()["content"].get<std::string>();
  EXPECT_TRUE(search_result.starts_with(
      "TOOL_RESULT[search_transcript]: {\"matches\":[\"Title: Budget review\",\"[1] Ana: The Budget is FINAL\",\"[3] Ana: budget again\"]}"))
      << search_result;
}

TEST_F(MeetingAgentTurn, ProviderFailuresAndBlankRepliesEndTheTurn) {
  llm.answer_401_on_request(1);
  auto reply = run_meeting_turn(input("hi"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "Meeting agent: provider call failed");
  // The message stays general, while the provider's own error is kept as the cause.
  ASSERT_TRUE(reply.error().cause);

  // A reply of nothing but spaces is an error, not an empty answer, and the text names the
  // provider and model from the connection so the user can check them.
  llm.script_replies({"   "});
  reply = run_meeting_turn(input("hi"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message,
            "The openai model returned an empty response. Check that your API key is valid and the model id "
            "(gpt-test) is correct.");
}

TEST_F(MeetingAgentTurn, TheSystemPromptCarriesTheKindTargetAndTheDraftAsItBegan) {
  auto in = input("hello", {"", "protocol"});
  in.kind_hint = "summary";
  in.language = "de";
  const std::string p = meeting_agent_system_prompt(in);
  EXPECT_TRUE(p.starts_with("Output language: German. "));
  EXPECT_NE(p.find("Meeting: \"Budget review\" (2025-03-04)."), std::string::npos);
  EXPECT_NE(p.find("For THIS request, produce the note as a 'summary'. TARGET FORMAT \xE2\x80\x94 a concise"), std::string::npos);
  // The hint sets the target format only: the draft is still labelled protocol, the kind it had
  // when the turn began. An empty draft is shown by a placeholder between the rules.
  EXPECT_NE(p.find("CURRENT DRAFT (kind: protocol):\n---\n(empty \xE2\x80\x94 no draft yet)\n---\n\nMEETING CONTEXT:\n"),
            std::string::npos);
  in.kind_hint = "memo";
  EXPECT_EQ(meeting_agent_system_prompt(in).find("For THIS request"), std::string::npos);

  // A hint outside the four kinds still expects an edit: the announcement is nudged.
  llm.script_replies({"Let me look.", "Fine."});
  ASSERT_TRUE(run_meeting_turn(in));
  EXPECT_EQ(llm.request_bodies().size(), 2u);
  // Both "B" and "ab" contain the query when case is ignored, but the limit of 1 keeps only the
  // first.
  EXPECT_EQ(meeting_context_matching_lines("a\r\nB\nab\r", "b", 1), std::vector<std::string>{"B"});
}

TEST(MeetingAgentDrafts, ADraftReplacesItsKindAndABlankOneIsDropped) {
  std::vector<MeetingDraft> drafts = {{"first", "summary"}, {"p", "protocol"}};
  meeting_upsert_draft(drafts, {" \n\t ", "summary"});
  meeting_upsert_draft(drafts, {"second", "summary"});
  meeting_upsert_draft(drafts, {"mail", "follow_up"});
  // The blank summary adds nothing, "second" takes the place of "first" at index 0, and the new
  // kind goes to the end: two drafts become three.
  ASSERT_EQ(drafts.size(), 3u);
  EXPECT_EQ(drafts[0].content, "second");
  EXPECT_EQ(drafts[2].kind, "follow_up");
}

}  // namespace
}  // namespace quelby::meeting
