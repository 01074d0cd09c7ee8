// Whole text-protocol turns against the fake model servers, over real notes
// and boards stores.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/llm_fake.h"
#include "notes_agent/text_turn.h"
#include "support/log_capture.h"
#include "agent_fixture.h"

namespace quelby::notes_agent {
namespace {

using nlohmann::json;
using testing::agent_note;
using testing::agent_notebook;

// Each test scripts the model's replies, runs a whole turn through a real client pointed at the
// fake server, then checks the reply, the stored note and the requests the server recorded. The
// replies must be scripted before the turn, because the turn uses them up in order. Recorded
// requests add up over a test, so a second turn's first request does not have index 0.
class TextTurn : public testing::AgentTest {
protected:
  void SetUp() override {
    AgentTest::SetUp();
    seed({open, agent_note("other", "Budget", "budget figures for q3", "nb2")});
  }
  llm::LlmClient client() {
    auto http = core::HttpClient::create();
    // This is EXPECT because gtest's ASSERT macros can return only from void functions.
    EXPECT_TRUE(http);
    return llm::LlmClient{*http, llm::ProviderEndpoints::all_at(fake.base_url())};
  }
  // By default the turn has "open" as its current note and may read all notebooks; passing nullopt
  // runs it with no note open, which also means no read ahead of the model.
  core::Result<NotesAgentReply> turn(std::string message, AgentScope scope = AgentScope::AllNotebooks,
                                     std::optional<std::string> current = std::string("open"),
                                     std::vector<std::pair<std::string, std::string>> history = {}) {
    TextTurnRequest request;
    request.user_message = std::move(message);
    request.scope = scope;
    request.current_note_id = std::move(current);
    request.history = std::move(history);
    return notes_agent_run_turn(client(), state, file, request, emitter, model);
  }
  // The conversation of request `i` (OpenAI format, without the system message).
  std::vector<std::pair<std::string, std::string>> sent(std::size_t i) {
    // at() throws on an index past the end, so a turn that sent fewer requests than expected fails
    // the test.
    auto body = json::parse(fake.requests().at(i).body);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& m : body["messages"])
      if (m["role"] != "system") out.emplace_back(m["role"], m["content"]);
    return out;
  }
  // Relies on the system message being the first in the list, as in the OpenAI format.
  std::string system_of(std::size_t i) { return json::parse(fake.requests().at(i).body)["messages"][0]["content"]; }

  test::FakeLlmServer fake;
  // The openai provider is what lets sent() and system_of() read the request bodies; the test that
  // switches providers searches the raw body instead.
  AgentModel model{"openai", "gpt-4o-mini", "key-1", ""};
  notes::Note open = agent_note("open", "Trip", "Packing list\n- tent\n- stove", "nb1");
};

TEST_F(TextTurn, AnEditRequestReadsTheNoteThenAppliesTheToolCall) {
  with_events();
  // Text before the marker does not stop the call from being run. The second reply has no marker,
  // so it ends the turn.
  fake.script_replies({"I'll add it.\nTOOL: {\"name\":\"append_to_current_note\",\"args\":{\"markdown\":\"## Food\"}}",
                       "Added a food section."});
  auto r = turn("Add a food section");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->reply, "Added a food section.");
  // The appended section is set off from the old text by one blank line.
  EXPECT_EQ(stored("open")->content, "Packing list\n- tent\n- stove\n\n## Food");
  ASSERT_EQ(r->tool_trace.size(), 2u);
  // This read was made by the turn itself before the model was asked: the script holds no
  // read_note call. Its entry has no note id or title, while the entry for the model's own call
  // has both.
  EXPECT_EQ(r->tool_trace[0], (ToolTraceEntry{"read_note", "Read \"Trip\"", std::nullopt, std::nullopt}));
  EXPECT_EQ(r->tool_trace[1], (ToolTraceEntry{"append_to_current_note", "Added a section", "open", "Trip"}));

  ASSERT_EQ(fake.requests().size(), 2u);
  auto first = sent(0);
  // The first request already holds three messages: the user's, a call written in the model's
  // name, and its result. The model therefore sees the note before it answers.
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0], (std::pair<std::string, std::string>{"user", "Add a food section"}));
  EXPECT_EQ(first[1].second, R"(TOOL: {"name":"read_note","args":{"id":"open"}})");
  EXPECT_TRUE(first[2].second.starts_with("TOOL_RESULT[read_note]: {\"content\":\"Packing list")) << first[2].second;
  EXPECT_NE(first[2].second.find("\n\nContinue the same user request"), std::string::npos);
  auto second = sent(1);
  // The earlier three messages are sent again, followed by the model's reply and the result of its
  // call.
  ASSERT_EQ(second.size(), 5u);
  EXPECT_TRUE(second[3].second.starts_with("I'll add it.\nTOOL:"));
  EXPECT_TRUE(second[4].second.starts_with(
      R"(TOOL_RESULT[append_to_current_note]: {"applied":true,"message":"Added the proposed section.","note_id":"open","note_title":"Trip"})"))
      << second[4].second;
  EXPECT_NE(second[4].second.find("If the result shows \"applied\": true"), std::string::npos);

  auto body = json::parse(fake.requests()[0].body);
  // An ordinary step may use 1500 tokens; the closing step after the call limit gets 1200.
  EXPECT_EQ(body["max_tokens"], 1500);
  // Compared with a tolerance, since 0.3 has no exact binary form.
  EXPECT_NEAR(body["temperature"].get<double>(), 0.3, 1e-6);
  const std::string system = system_of(0);
  EXPECT_TRUE(system.starts_with("You are the Quelby Notes Agent"));
  EXPECT_NE(system.find("SCOPE: you may only read all the user's notes across every notebook."), std::string::npos);
  EXPECT_NE(system.find("Prefer at most 6 tool calls per user turn.\n\nThe user is currently viewing the note titled "
                        "\"Trip\" (id: open). Treat that note as the conversational anchor."),
            std::string::npos);
  // The anchor closes the prompt, so text added after it would break this check.
  EXPECT_TRUE(system.ends_with("conversational anchor."));

  auto events = steps(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["label"], "Adding to the note");
  EXPECT_EQ(events[1]["turn_id"], "turn-7");
}

TEST_F(TextTurn, EveryProviderCarriesTheTurn) {
  struct Case {
    const char* provider;
    const char* path;
  };
  for (const Case& c : {Case{"anthropic", "/v1/messages"}, Case{"gemini", "/v1beta/models/"},
                        Case{"cloud", "/api/llm/chat"}, Case{"groq", "/openai/v1/chat/completions"}}) {
    model.provider = c.provider;
    // The call has no "args" key and is still accepted.
    fake.script_replies({"TOOL: {\"name\":\"list_notebooks\"}", "Two notebooks."});
    // The server's list of requests grows over the loop, so each provider is counted from where
    // the last one ended.
    const std::size_t before = fake.requests().size();
    auto r = turn("Which notebooks do I have?");
    ASSERT_TRUE(r) << c.provider << ": " << r.error().message;
    EXPECT_EQ(r->reply, "Two notebooks.") << c.provider;
    ASSERT_EQ(fake.requests().size(), before + 2) << c.provider;
    // A prefix is compared because Gemini puts the model's name in the path.
    EXPECT_TRUE(fake.requests().back().path.starts_with(c.path)) << fake.requests().back().path;
    EXPECT_NE(fake.requests().back().body.find("TOOL_RESULT[list_notebooks]"), std::string::npos) << c.provider;
  }
}

TEST_F(TextTurn, OneNudgeForAnAnnouncement) {
  // Both replies announce a step without making a call. The first draws a nudge; the second stands
  // as the answer because a turn gets one nudge, which keeps a hesitant model from looping.
  fake.script_replies({"Let me read the note first.", "Let me check once more."});
  auto r = turn("Rewrite this note");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reply, "Let me check once more.");
  ASSERT_EQ(fake.requests().size(), 2u);
  EXPECT_EQ(sent(1).back().second, notes_agent_act_now_text());

  fake.script_replies({"Let me read the note first.", "It is a packing list."});
  ASSERT_TRUE(turn("What's in it?", AgentScope::AllNotebooks, std::nullopt));
  // The first turn sent requests 0 and 1, so this is the nudge of the second. A question is told
  // to answer now, while the edit request above was told to act.
  EXPECT_EQ(sent(3).back().second, notes_agent_final_step_text());

  const std::size_t before = fake.requests().size();
  // The opening words match an announcement, but at 288 characters the reply counts as a real
  // answer and no second request is sent.
  fake.script_replies({"Let me read the note first. " + std::string(260, 'x')});
  ASSERT_TRUE(turn("Rewrite this note"));
  EXPECT_EQ(fake.requests().size(), before + 1);  // too long to be an announcement
}

TEST_F(TextTurn, NoNudgeAfterAnAppliedChange) {
  // Once a change is saved, the announcement is taken as the answer. Telling the model to act
  // again could append the same text twice.
  fake.script_replies({"TOOL: {\"name\":\"append_to_current_note\",\"args\":{\"markdown\":\"x\"}}",
                       "Let me check the note."});
  auto r = turn("Append x");
  ASSERT_TRUE(r);
  EXPECT_EQ(fake.requests().size(), 2u);
  EXPECT_EQ(r->reply, "Let me check the note.");
}

TEST_F(TextTurn, ATitleOnlyRewriteKeepsWhatTheTurnAppendedBeforeIt) {
  fake.script_replies({"TOOL: {\"name\":\"append_to_current_note\",\"args\":{\"markdown\":\"## Food\"}}",
                       "TOOL: {\"name\":\"update_current_note\",\"args\":{\"title\":\"Camping\"}}",
                       "Done."});
  auto r = turn("Add a food section and rename the note");
  ASSERT_TRUE(r) << r.error().message;
  auto note = stored("open");
  EXPECT_EQ(note->title, "Camping");
  EXPECT_EQ(note->content, "Packing list\n- tent\n- stove\n\n## Food");
}

TEST_F(TextTurn, TheCallLimitEndsWithTheFinalStep) {
  // Six calls are run. The seventh request is the closing step, and the call it gets back is not
  // run: the trace stays at six entries and a fixed message becomes the reply.
  std::vector<std::string> replies(6, "TOOL: {\"name\":\"list_notes\",\"args\":{}}");
  replies.push_back("TOOL: {\"name\":\"list_notes\",\"args\":{}}");
  fake.script_replies(replies);
  auto r = turn("Tell me everything", AgentScope::AllNotebooks, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(fake.requests().size(), 7u);
  EXPECT_EQ(r->reply,
            "I gathered note context but could not finish before the tool-call limit. Try narrowing the question or "
            "switching the scope to the current note.");
  EXPECT_EQ(r->tool_trace.size(), 6u);
  auto last = json::parse(fake.requests().back().body);
  EXPECT_EQ(last["max_tokens"], 1200);
  EXPECT_EQ(sent(6).back().second, notes_agent_final_step_text());

  // With prose as the seventh reply, the model's own words are used instead of the fixed message.
  replies.back() = "Here is the summary.";
  fake.script_replies(replies);
  EXPECT_EQ(turn("Tell me everything", AgentScope::AllNotebooks, std::nullopt)->reply, "Here is the summary.");
}

TEST_F(TextTurn, FailuresOfTheModel) {
  // A reply of spaces counts as empty, and the turn fails with the provider and model id named.
  fake.script_replies({"   "});
  auto empty = turn("Hello", AgentScope::ThisNote, std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message,
            "The openai model returned an empty response. Check that your API key is valid and the model id "
            "(gpt-4o-mini) is correct.");

  // The fake now refuses the fixture's "key-1". The outer message stays general and the 401 is
  // found in the cause, so both levels are checked.
  fake.require_key("other-key");
  auto refused = turn("Hello", AgentScope::ThisNote, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Notes agent: provider call failed");
  ASSERT_TRUE(refused.error().cause);
  EXPECT_NE(refused.error().cause->message.find("401"), std::string::npos);
}

TEST_F(TextTurn, ChangesSavedBeforeAFailureStaySaved) {
  // The append is written when its call runs. The empty second reply then fails the turn, but
  // nothing is rolled back, so a failed turn does not mean an unchanged note.
  fake.script_replies({"TOOL: {\"name\":\"append_to_current_note\",\"args\":{\"markdown\":\"kept\"}}", ""});
  EXPECT_FALSE(turn("Append kept"));
  EXPECT_TRUE(stored("open")->content.ends_with("\n\nkept"));
}

TEST_F(TextTurn, RelatedNotesAreFetchedFirstOutsideTheOpenNoteScope) {
  auto trashed = open;
  trashed.deleted_at = "1700000009";
  // The turn still names "open" as the current note, but its stored copy is now trashed.
  seed({trashed, agent_note("other", "Budget", "budget figures for q3", "nb2")});
  fake.script_replies({"See Budget."});
  auto r = turn("find related notes about budget");
  ASSERT_TRUE(r);
  // A trashed note is no open note: no anchor, no read, the message is the query.
  EXPECT_EQ(system_of(0).find("currently viewing"), std::string::npos);
  auto first = sent(0);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[1].second, R"(TOOL: {"name":"find_related","args":{"query":"find related notes about budget"}})");
  EXPECT_NE(first[2].second.find("\"id\":\"other\""), std::string::npos);

  fake.script_replies({"Nothing."});
  ASSERT_TRUE(turn("find related notes", AgentScope::ThisNote));
  // With the scope set to the open note the search is not made ahead, so the request holds just
  // the user's message.
  EXPECT_EQ(sent(1).size(), 1u);
}

TEST_F(TextTurn, HistoryKeepsOnlyUserAndAssistantTurns) {
  fake.script_replies({"Hi."});
  // Roles are compared exactly, so "User" with a capital is dropped along with the tool turn. The
  // new message comes after the kept history.
  ASSERT_TRUE(turn("hello", AgentScope::ThisNote, std::nullopt,
                   {{"user", "a"}, {"system", "b"}, {"tool", "c"}, {"assistant", "d"}, {"User", "e"}}));
  EXPECT_EQ(sent(0), (std::vector<std::pair<std::string, std::string>>{{"user", "a"}, {"assistant", "d"}, {"user", "hello"}}));
}

TEST_F(TextTurn, AFailedPrefetchLeavesOnlyItsErrorResult) {
  // The notebook "_plans" lies outside the agent's scope, so the read made ahead of the model
  // fails although the note is open.
  seed({agent_note("open", "Plan", "x", "p1")}, {agent_notebook("p1", "_plans")});
  fake.script_replies({"Sorry."});
  auto r = turn("explain this note");
  ASSERT_TRUE(r);
  auto first = sent(0);
  // Two messages instead of three: the call in the model's name is left out and its error result
  // directly follows the question. The turn goes on, and the trace still records the failed read.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(first[1].second.starts_with(R"(TOOL_RESULT[read_note]: {"error":"note is outside the agent's allowed scope"})"));
  ASSERT_EQ(r->tool_trace.size(), 1u);
  EXPECT_TRUE(summary_marks_failure(r->tool_trace[0].summary));
}

TEST_F(TextTurn, ARefusedRewriteGoesBackToTheModel) {
  // The note is 1,013 bytes long and the proposed content is 5. "Update the note" does not ask for
  // a shorter text, so the rewrite is refused and the note keeps its content for the second round
  // of the loop.
  const std::string content = "Packing list\n" + std::string(1000, 'a');
  seed({agent_note("open", "Trip", content, "nb1")});
  // The model's last word claims the edit, in a phrase the claim test knows
  // or in words of its own: either way the reply says nothing changed.
  const std::pair<std::string, std::string> finals[] = {
      {"I've updated the note.", "I didn't make any changes."},
      {"Fixed the typo.", "I didn't change the note: the edit would have removed text from it"},
  };
  for (const auto& [last, reply] : finals) {
    SCOPED_TRACE(last);
    fake.script_replies({"TOOL: {\"name\":\"update_current_note\",\"args\":{\"content\":\"short\"}}", last});
    auto r = turn("Update the note");
    ASSERT_TRUE(r);
    EXPECT_EQ(stored("open")->content, content);
    // Requests from both rounds pile up, so the last one is picked by size and not by a fixed
    // index.
    EXPECT_TRUE(sent(fake.requests().size() - 1).back().second.starts_with(
        R"(TOOL_RESULT[update_current_note]: {"applied":false,"error":"Refused: )"));
    EXPECT_TRUE(r->reply.starts_with(reply)) << r->reply;
  }
}

TEST_F(TextTurn, ARewriteOfANoteTheTurnNeverReadIsRefused) {
  // The rewrite sent below is just as long as this, 1,013 bytes, so it is not refused for
  // shrinking the note.
  const std::string content = "Packing list\n" + std::string(1000, 'a');
  seed({agent_note("open", "Trip", content, "nb1")});
  // No edit asked for in so many words: nothing reads the note before the model answers.
  fake.script_replies({"TOOL: {\"name\":\"update_current_note\",\"args\":{\"content\":\"Packing list\\n" +
                           std::string(1000, 'b') + "\"}}",
                       "Done."});
  // "Thanks!" is no edit request and asks nothing about the note, so no read comes first. That is
  // why the refusal says 0 bytes were shown.
  auto r = turn("Thanks!");
  ASSERT_TRUE(r);
  EXPECT_EQ(stored("open")->content, content);
  EXPECT_TRUE(sent(1).back().second.starts_with(
      R"(TOOL_RESULT[update_current_note]: {"applied":false,"error":"Refused: you have been shown only the first 0 bytes)"))
      << sent(1).back().second;
}

TEST_F(TextTurn, AnUnreadableMarkerIsTheFinalAnswer) {
  // The capture has to exist before the turn runs, or the warning would be missed.
  test::LogCapture logs;
  // The text after the marker is not valid JSON, so no call is run and the model is not asked
  // again.
  fake.script_replies({"Here you go. TOOL: {broken"});
  auto r = turn("hello", AgentScope::ThisNote, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reply, "Here you go.");  // the marker and what follows are cut
  EXPECT_EQ(logs.count("unparseable TOOL: token"), 1u);
}

}  // namespace
}  // namespace quelby::notes_agent
