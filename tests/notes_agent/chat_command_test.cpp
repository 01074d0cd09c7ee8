// notes_agent_chat over the bridge against the fake cloud proxy: the native
// tool-calling loop, its events, the read cache, the forced answer, the
// recovery request, the session renewal and the argument checks.
#include <gtest/gtest.h>

#include "chat_fixture.h"
#include "notes_agent/native_turn.h"

namespace quelby::notes_agent::testing {
namespace {

using test::FakeToolCall;
using test::FakeToolReply;

// Drives notes_agent_chat with scripted model replies and checks three outcomes: the requests that
// reached the fake proxy, the events emitted on the way and the notes left in the store. A test
// scripts its replies before it calls chat, because each streamed request takes the next one in
// order. Tool calls in a reply run on the seeded notes n1 and n2, and their results appear in the
// messages of the following request. stream_bodies shows just the streamed requests, so tests
// about the recovery request or the text protocol look at fake.requests() instead.
class ChatCommand : public ChatTest {
protected:
  void SetUp() override {
    ChatTest::SetUp();
    seed({agent_note("n1", "Plan", "Alpha line."), agent_note("n2", "Other", "Beta text.")});
  }
  // The bodies of the streamed tool-calling requests.
  std::vector<Json> stream_bodies() {
    // Bodies keep the order of arrival, so in a turn without repeats the index is the number of
    // the tool cycle.
    std::vector<Json> out;
    const auto reqs = fake.requests();
    for (std::size_t i = 0; i < reqs.size(); ++i)
      if (reqs[i].path == "/api/llm/chat/stream") out.push_back(Json::parse(reqs[i].body));
    return out;
  }
  // The arguments are passed as JSON text, not as a nested object.
  static FakeToolCall call(std::string id, std::string name, Json args) {
    return {std::move(id), std::move(name), args.dump()};
  }
};

TEST_F(ChatCommand, NativeTurnRunsToolsStreamsTokensAndAnswers) {
  fake.script_tool_replies({
      {"", {call("c1", "read_note", {{"id", "n2"}})}},
      // The same read again is answered from the cache: no second step.
      {"", {call("c2", "read_note", {{"id", "n2"}}), call("c3", "list_notebooks", Json::object())}},
      {"All done here.", {}},
  });
  // The padding around the message is there to be trimmed: the first message of the last request
  // must hold the bare question.
  const Json answer = chat({{"message", "  What does the other note say?  "}, {"currentNoteId", "n1"}, {"turnId", "t-9"}});
  ASSERT_TRUE(answer.contains("ok")) << answer;
  EXPECT_EQ(answer["ok"]["reply"], "All done here.");
  const Json& trace = answer["ok"]["tool_trace"];
  // Three calls were made but two are traced, because the repeated read_note ran no tool.
  ASSERT_EQ(trace.size(), 2u) << trace;
  EXPECT_EQ(trace[0]["name"], "read_note");
  EXPECT_EQ(trace[1]["name"], "list_notebooks");

  const auto steps = payloads("notes-agent-step");
  ASSERT_EQ(steps.size(), 2u);
  // The raw text is compared because the order of the keys matters here; the 40 characters end
  // just before the value of "tool".
  EXPECT_EQ(raw_payload(0).substr(0, 40), R"({"turn_id":"t-9","status":"done","tool":)");
  EXPECT_EQ(steps[0]["label"], "Reading note");
  EXPECT_EQ(steps[1]["label"], "Checking notebooks");
  // The deltas are joined before comparing, so the test does not depend on how the answer is split
  // into tokens.
  std::string streamed;
  for (const auto& t : payloads("notes-agent-token")) {
    EXPECT_EQ(t["turn_id"], "t-9");
    streamed += t["delta"].get<std::string>();
  }
  EXPECT_EQ(streamed, "All done here.");

  const auto bodies = stream_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0]["max_tokens"], 4096);
  EXPECT_NEAR(bodies[0]["temperature"].get<double>(), 0.3, 1e-6);
  EXPECT_EQ(bodies[0]["feature"], "notes_agent");
  EXPECT_FALSE(bodies[0]["tools"].empty());
  // The prompt carries the open note's id, which the model needs to name that note in a tool call.
  EXPECT_NE(bodies[0]["system"].get<std::string>().find("(id: n1)"), std::string::npos) << bodies[0].dump();
  const Json& last = bodies[2]["messages"];
  // user, assistant(calls), tool, assistant(calls), tool, tool.
  ASSERT_EQ(last.size(), 6u) << last;
  EXPECT_EQ(last[0]["content"], "What does the other note say?");
  EXPECT_EQ(last[2]["role"], "tool");
  EXPECT_EQ(last[2]["tool_call_id"], "c1");
  // The cached answer is still sent as a tool message for c2 with the same text as for c1, so each
  // call gets its result.
  EXPECT_EQ(last[4]["content"], last[2]["content"]);
}

TEST_F(ChatCommand, EditsAreNeverAnsweredFromTheCacheAndLaterReadsSeeThem) {
  // Both edits use the very same arguments, which would be a cache hit if edits were cached as
  // reads are.
  const Json append = {{"content", "Gamma."}};
  fake.script_tool_replies({
      {"", {call("c1", "read_note", {{"id", "n1"}})}},
      {"", {call("c2", "append_to_current_note", append)}},
      {"", {call("c3", "append_to_current_note", append), call("c4", "read_note", {{"id", "n1"}})}},
      {"Added twice.", {}},
  });
  const Json answer = chat({{"message", "add Gamma to the note twice"}, {"currentNoteId", "n1"}});
  ASSERT_TRUE(answer.contains("ok")) << answer;
  const std::string content = stored("n1")->content;
  // "Gamma." is 6 bytes and the blank line before it 2, so two neighbouring appends start 8 apart:
  // after "Alpha line." they stand at 13 and 21.
  EXPECT_EQ(content.find("Gamma."), content.rfind("Gamma.") - 8) << content;  // two appends
  const auto bodies = stream_bodies();
  ASSERT_EQ(bodies.size(), 4u);
  const Json& messages = bodies[3]["messages"];
  // The read after the edits shows the edited note, not the cached first read.
  const std::string first_read = messages[2]["content"];
  // The last message answers c4, whose arguments equal those of c1; an edit in between must
  // therefore make the earlier cached read unusable.
  const std::string second_read = messages.back()["content"];
  EXPECT_EQ(first_read.find("Gamma."), std::string::npos);
  EXPECT_NE(second_read.find("Gamma."), std::string::npos) << second_read;
  // Read, append, append, read: the second read counts as a step since it really ran again.
  EXPECT_EQ(answer["ok"]["tool_trace"].size(), 4u);
}

// 50 paragraphs, 4949 bytes: the prompt shows the model the first 4000.
std::string fifty_paragraphs() {
  std::string text;
  for (int i = 1; i <= 50; ++i) {
    std::string p = "Paragraph " + std::to_string(i) + ": ";
    // 49 paragraphs of 98 bytes and one of 97, each with a newline, make 49 * 99 + 98 = 4949. The
    // first 4000 bytes hold 40 whole paragraphs (3960 bytes) and 40 bytes of paragraph 41, so 42
    // to 50 are unseen.
    p.resize(i == 50 ? 97 : 98, 'x');
    text += p + "\n";
  }
  return text;
}

TEST_F(ChatCommand, ARewriteFromTheCutPromptIsRefusedAndAfterAFullReadApplied) {
  const std::string text = fifty_paragraphs();
  ASSERT_EQ(text.size(), 4949u);
  // Seeding again replaces the whole store, so n2 no longer exists in this test.
  seed({agent_note("n1", "Long", text)});
  // What the prompt showed, with an edit: all the model has of the note.
  fake.script_tool_replies({
      {"", {call("c1", "update_current_note", {{"content", text.substr(0, 4000) + " (fixed)"}})}},
      {"Fixed the typo.", {}},
  });
  Json answer = chat({{"message", "fix the typo in the note"}, {"currentNoteId", "n1"}});
  ASSERT_TRUE(answer.contains("ok")) << answer;
  EXPECT_EQ(stored("n1")->content, text) << "paragraphs 42-50 were lost";
  auto bodies = stream_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // The refusal goes back to the model as the tool result and the turn carries on, which is why
  // the chat itself still answers "ok". The refused call also keeps its place in the trace.
  const std::string result = bodies[1]["messages"].back()["content"];
  EXPECT_TRUE(result.starts_with(R"({"applied":false,"error":"Refused: you have been shown only the first 4000 bytes)"))
      << result;
  ASSERT_EQ(answer["ok"]["tool_trace"].size(), 1u) << answer;
  EXPECT_TRUE(answer["ok"]["tool_trace"][0].dump().find("Refused: you have been shown only") != std::string::npos)
      << answer["ok"]["tool_trace"];

  // read_note shows the whole note: the same turn's rewrite of all of it is applied.
  const std::string fixed = text + "Paragraph 51.\n";
  fake.script_tool_replies({
      {"", {call("c1", "read_note", {{"id", "n1"}})}},
      {"", {call("c2", "update_current_note", {{"content", fixed}})}},
      {"Fixed the typo.", {}},
  });
  answer = chat({{"message", "fix the typo in the note"}, {"currentNoteId", "n1"}});
  ASSERT_TRUE(answer.contains("ok")) << answer;
  EXPECT_EQ(stored("n1")->content, fixed);
}

TEST_F(ChatCommand, SixToolCyclesThenTheForcedAnswerWithoutTools) {
  std::vector<FakeToolReply> replies;
  // Each call has a different query, so none can be answered from the cache and six real steps are
  // traced. The seventh reply is the one given to the forced request.
  for (int i = 0; i < 7; ++i)
    replies.push_back({"", {call("c" + std::to_string(i), "list_notes", {{"query", std::to_string(i)}})}});
  fake.script_tool_replies(std::move(replies));
  const Json answer = chat({{"message", "survey my notes"}});
  ASSERT_TRUE(answer.contains("ok")) << answer;
  const auto bodies = stream_bodies();
  ASSERT_EQ(bodies.size(), 7u);
  const Json& forced = bodies[6];
  // Passes whether "tools" is left out or sent as an empty list.
  EXPECT_FALSE(forced.contains("tools") && !forced["tools"].empty()) << forced.dump();
  EXPECT_EQ(forced["max_tokens"], 1200);
  EXPECT_NEAR(forced["temperature"].get<double>(), 0.2, 1e-6);
  // The instruction to answer now is the last message, after the results of the sixth cycle.
  EXPECT_EQ(forced["messages"].back()["content"], std::string(notes_agent_forced_answer_text()));
  // The forced reply's own tool call is ignored.
  EXPECT_EQ(answer["ok"]["tool_trace"].size(), 6u);
}

TEST_F(ChatCommand, ABlankFirstAnswerGetsOneRecoveryRequest) {
  // The blank reply comes from the streamed script, while the recovery request uses the plain chat
  // path and gets the text from set_reply. Two requests in total show that the stream is not tried
  // again.
  fake.script_tool_replies({{"", {}}});
  fake.set_reply("Recovered answer.");
  const Json answer = chat({{"message", "hello"}});
  ASSERT_TRUE(answer.contains("ok")) << answer;
  EXPECT_EQ(answer["ok"]["reply"], "Recovered answer.");
  const auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/api/llm/chat");
}

TEST_F(ChatCommand, AFailingToolIsAStepWithTheWarningSign) {
  // The missing note fails the tool, not the turn: the model is told and still gives the final
  // answer.
  fake.script_tool_replies({{"", {call("c1", "read_note", {{"id", "missing"}})}}, {"Sorry.", {}}});
  const Json answer = chat({{"message", "read it"}});
  ASSERT_TRUE(answer.contains("ok")) << answer;
  const auto steps = payloads("notes-agent-step");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0]["status"], "error");
  // No turnId was passed to chat, so the event carries the default one.
  EXPECT_EQ(steps[0]["turn_id"], "notes-agent-turn");
  // The escaped bytes are the warning sign in UTF-8, followed by the tool's name.
  EXPECT_TRUE(steps[0]["summary"].get<std::string>().starts_with("\xE2\x9A\xA0 read_note: "));
}

TEST_F(ChatCommand, AnExpiredSessionRepeatsOnlyTheRefusedCall) {
  // Stands in for the sign-in that answers the event by storing a new token. It has to be
  // subscribed before chat runs, since the event is raised in the middle of the turn.
  h().subscribe_emitted([this](const host::Event& e) {
    if (e.name == "cloud-session-expired") (void)keyring->set("quelby-cloud", kAccount, "jwt-2");
  });
  fake.script_tool_replies({{"", {call("c1", "append_to_current_note", {{"content", "Once."}})}}, {"Added.", {}}});
  // Request 1 returns the append, request 2 is refused after the append has run, and request 3
  // repeats request 2 with the new token. Restarting the whole turn instead would append the text
  // twice.
  fake.answer_401_on_request(2);  // the call after the append
  const Json answer = chat({{"message", "add Once to the note"}, {"currentNoteId", "n1"}});
  ASSERT_TRUE(answer.contains("ok")) << answer;
  EXPECT_EQ(answer["ok"]["reply"], "Added.");
  const std::string content = stored("n1")->content;
  // A second append would put rfind past find.
  EXPECT_EQ(content.find("Once."), content.rfind("Once.")) << content;
  EXPECT_EQ(payloads("cloud-session-expired").size(), 1u);
  const auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].header("Authorization"), "Bearer jwt-2");
}

TEST_F(ChatCommand, RefusedTwiceTheStoredSessionIsForgotten) {
  h().subscribe_emitted([this](const host::Event& e) {
    if (e.name == "cloud-session-expired") (void)keyring->set("quelby-cloud", kAccount, "jwt-2");
  });
  // The first refusal leads to the renewed token, and the second hits the repeat made with it. The
  // turn then fails.
  fake.answer_401_on_request(1);
  fake.answer_401_on_request(2);
  const Json answer = chat({{"message", "hello"}});
  EXPECT_EQ(answer, (Json{{"error", "Notes agent: native tool-calling provider call failed"}}));
  // The token jwt-2 that the subscriber has just stored is gone as well, not merely the one it
  // replaced.
  EXPECT_FALSE(keyring->get("quelby-cloud", kAccount).value_or(std::nullopt).has_value());
}

TEST_F(ChatCommand, WithoutAnAccountAnExpiredSessionFailsAtOnce) {
  {
    // The inner scope releases the mutex before chat runs, so a command that locks the settings
    // does not wait on the test.
    std::lock_guard lock(settings->mutex);
    // An email of spaces counts as no account. With none to renew for, no event is raised and the
    // refused request is not repeated.
    settings->value.cloud_user_email = "  ";
  }
  fake.answer_401_on_request(1);
  const Json answer = chat({{"message", "hello"}});
  EXPECT_EQ(answer, (Json{{"error", "Notes agent: native tool-calling provider call failed"}}));
  EXPECT_TRUE(payloads("cloud-session-expired").empty());
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(ChatCommand, ABlankMessageFailsBeforeTheDraftIsSaved) {
  // The message consists of whitespace alone. If the draft were saved first, "Alpha line." would
  // be replaced although nothing was sent.
  const Json answer =
      chat({{"message", " \n\t "}, {"currentNoteId", "n1"}, {"draftContent", "Unsaved text"}, {"draftTitle", "T"}});
  EXPECT_EQ(answer, (Json{{"error", "Type a message before sending."}}));
  EXPECT_EQ(stored("n1")->content, "Alpha line.");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ChatCommand, TheDraftIsSavedBeforeTheModelSeesTheNote) {
  fake.script_tool_replies({{"Fine.", {}}});
  const Json answer = chat({{"message", "hi"}, {"currentNoteId", "n1"}, {"draftContent", "Draft body."}});
  ASSERT_TRUE(answer.contains("ok")) << answer;
  EXPECT_EQ(stored("n1")->content, "Draft body.");
  // Finding the draft in the system prompt of the first request shows that the save comes before
  // the prompt is built.
  EXPECT_NE(stream_bodies()[0]["system"].get<std::string>().find("Draft body."), std::string::npos);
}

TEST_F(ChatCommand, WithoutNativeToolsTheTextProtocolAnswers) {
  {
    std::lock_guard lock(settings->mutex);
    settings->value.notes_llm_native_tools = false;
  }
  // The text protocol takes its reply from set_reply, so no tool replies are scripted, and one
  // request is enough for a plain answer.
  fake.set_reply("Plain answer.");
  const Json answer = chat({{"message", "hello"}});
  ASSERT_TRUE(answer.contains("ok")) << answer;
  EXPECT_EQ(answer["ok"]["reply"], "Plain answer.");
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_NE(fake.requests()[0].path, "/api/llm/chat/stream");
}

TEST_F(ChatCommand, BadArgumentsFailBeforeAnyWork) {
  // Each case pairs the arguments with the name the error must give: an unknown scope, a missing
  // scope, a null history, a history turn whose content is a number, and a tag that is a number.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"message", "hi"}, {"history", Json::array()}, {"scope", "notebook"}}, "scope"},
      {{{"message", "hi"}, {"history", Json::array()}}, "scope"},
      {{{"message", "hi"}, {"history", nullptr}, {"scope", "this_note"}}, "history"},
      {{{"message", "hi"}, {"history", {{{"role", "user"}, {"content", 3}}}}, {"scope", "this_note"}}, "history"},
      {{{"message", "hi"}, {"history", Json::array()}, {"scope", "this_note"}, {"draftTags", {1}}}, "draftTags"},
  };
  for (const auto& [args, key] : cases) {
    // Calls invoke directly because chat supplies a history and scope when a test leaves them out,
    // which would hide the missing scope.
    const Json answer = invoke("notes_agent_chat", args);
    ASSERT_TRUE(answer.contains("error")) << args;
    EXPECT_NE(answer["error"].get<std::string>().find("`" + key + "` for command `notes_agent_chat`"),
              std::string::npos)
        << answer;
  }
  // A scope written as a one-key object with null is accepted.
  fake.script_tool_replies({{"Ok.", {}}});
  EXPECT_TRUE(invoke("notes_agent_chat", Json{{"message", "hi"}, {"history", Json::array()},
                                              {"scope", {{"this_note", nullptr}}}})
                  .contains("ok"));
  // The single request belongs to the accepted call, so the five bad ones sent nothing.
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(ChatCommand, HistoryTurnsOfOtherRolesNeverReachTheModel) {
  fake.script_tool_replies({{"Ok.", {}}});
  // The third turn is a list of two strings, which becomes a JSON array rather than an object; it
  // is read as role and content in that order.
  const Json history = {{{"role", "system"}, {"content", "S"}},
                        {{"role", "user"}, {"content", "U"}},
                        {"assistant", "A"},
                        {{"role", "tool"}, {"content", "T"}}};
  ASSERT_TRUE(chat({{"message", "next"}, {"history", history}}).contains("ok"));
  const Json messages = stream_bodies()[0]["messages"];
  // Of the four turns only the user and assistant ones remain, and the new message makes three.
  ASSERT_EQ(messages.size(), 3u) << messages;
  EXPECT_EQ(messages[0]["content"], "U");
  EXPECT_EQ(messages[1]["content"], "A");
}

TEST(NativePrompt, TheOpenNoteIsCutAtACharacterBoundaryPast4000Bytes) {
  // Exactly 4000 bytes still fit, so no marker is added.
  notes::Note note = agent_note("id1", "T", std::string(4000, 'a'));
  EXPECT_EQ(notes_agent_native_context(note).find("[truncated]"), std::string::npos);
  note.content = std::string(3999, 'a') + "\xC3\xA9";  // 4001 bytes, the last character split by the limit
  const std::string block = notes_agent_native_context(note);
  // The cut steps back to 3999 bytes rather than keep half of the two-byte character; an ellipsis
  // and the marker follow.
  EXPECT_NE(block.find(std::string(3999, 'a') + "\xE2\x80\xA6\n[truncated]\n---"), std::string::npos);
  EXPECT_TRUE(block.starts_with("\n\nThe user is currently viewing the note titled \"T\" (id: id1)."));
  // Without an open note the block is empty, so it adds nothing to a prompt.
  EXPECT_EQ(notes_agent_native_context(std::nullopt), "");
  // A title with braces stays as written.
  note.title = "{} x";
  // Goes through the full system prompt, where a title treated as a format string would lose its
  // braces or fail.
  EXPECT_NE(notes_agent_native_system_prompt(AgentScope::ThisNote, note).find("titled \"{} x\" (id: id1)"),
            std::string::npos);
}

}  // namespace
}  // namespace quelby::notes_agent::testing
