// Tool-calling turns through the fake cloud proxy.
#include "llm/tool_chat.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>

#include "fakes/llm_fake.h"
#include "support/log_capture.h"

namespace quelby::llm {
namespace {

using nlohmann::json;
using test::llm_tool_fragment_event;

// Each test scripts the server's answer with stream(), then run() sends a turn and gathers what
// the callback reports in events. A second run() in the same test adds its events behind the
// first's, so a check on all of them needs a clear() before it.
class ToolChatTest : public ::testing::Test {
protected:
  LlmClient client() {
    auto http = core::HttpClient::create();
    EXPECT_TRUE(http);
    return LlmClient{*http, ProviderEndpoints::all_at(fake.base_url())};
  }
  void stream(const std::string& body, int status = 200) {
    fake.http().on("POST", "/api/llm/chat/stream",
                   test::Route::answer({status, {{"Content-Type", "text/event-stream"}}, body}));
  }
  ToolTurn turn() {
    ToolTurn t;
    t.system_prompt = "You edit notes.";
    // The fields are role, content, tool calls, tool call id and tool name. RequestBody spells out
    // this turn's values in its expected JSON, so a change here has to be made there too.
    t.messages = {{"user", "find my notes", {}, {}, {}}};
    t.tools = {{"search_notes", "Search notes", R"({"type":"object","properties":{"q":{"type":"string"}}})"}};
    t.session_token = "jwt-1";
    t.model = "m";
    return t;
  }
  core::Result<ToolChatResult> run(const ToolTurn& t) {
    return llm_chat_with_tools(client(), t, [this](const ToolStreamEvent& e) { events.push_back(e); });
  }
  template <class T>
  std::vector<T> of_kind() const {
    std::vector<T> out;
    for (const auto& e : events)
      if (auto* v = std::get_if<T>(&e)) out.push_back(*v);
    return out;
  }

  test::FakeLlmServer fake;
  std::vector<ToolStreamEvent> events;
};

TEST_F(ToolChatTest, FragmentsAssembleIntoCalls) {
  // The index ties fragments together: the second one for index 0 has neither id nor name, and
  // {"q": joined with "ab"} gives {"q":"ab"}. Index 1 gets empty argument text twice, which ends
  // up as {}.
  stream(test::llm_delta_event("Looking") +
         llm_tool_fragment_event(0, "c1", "search_notes", "{\"q\":") +
         llm_tool_fragment_event(0, std::nullopt, std::nullopt, "\"ab\"}") +
         llm_tool_fragment_event(1, "c2", "open_note", "") +
         llm_tool_fragment_event(1, "other-id", "other-name", "") + test::kLlmDoneEvent);
  auto r = run(turn());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->complete);
  EXPECT_EQ(r->content, "Looking");
  ASSERT_EQ(r->tool_calls.size(), 2u);
  EXPECT_EQ(r->tool_calls[0], (NativeToolCall{"c1", "search_notes", R"({"q":"ab"})"}));
  EXPECT_EQ(r->tool_calls[1], (NativeToolCall{"c2", "open_note", "{}"}));  // first id and name win
  EXPECT_EQ(r->raw_tool_calls[1], json::parse(R"({"id":"c2","type":"function","function":{"name":"open_note","arguments":"{}"}})"));

  const auto calls = of_kind<ToolCallEvent>();
  // One event per fragment, not per finished call: four fragments make two calls. Absent ids and
  // names are passed on as absent.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].id, "c1");
  EXPECT_FALSE(calls[1].id);
  EXPECT_FALSE(calls[1].name);
  EXPECT_EQ(calls[1].arguments, "\"ab\"}");
  EXPECT_EQ(of_kind<ToolContentEvent>().size(), 1u);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(std::holds_alternative<ToolDoneEvent>(events.back()));
}

TEST_F(ToolChatTest, OddIndexesAndNamelessEntries) {
  stream(llm_tool_fragment_event(1, "c2", "search_notes", "{}") +
         R"(data: {"choices":[{"delta":{"tool_calls":[{"index":-3,"function":{"arguments":"x"}},{"function":{"arguments":"y"}}]}}]})"
         "\n\n" +
         R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1000000000000,"id":"far","function":{"name":"f"}}]}}]})"
         "\n\n" + test::kLlmDoneEvent);
  auto r = run(turn());
  ASSERT_TRUE(r) << r.error().message;
  // Entry 0 got only argument text (negative and missing indexes count as
  // 0) and no name, so only the call of index 1 remains; the far index is
  // ignored rather than grown into.
  ASSERT_EQ(r->tool_calls.size(), 1u);
  // A call's place in the result is not its stream index: c2 came at index 1 and stands at 0 once
  // the nameless entry is dropped.
  EXPECT_EQ(r->tool_calls[0].id, "c2");
}

TEST_F(ToolChatTest, WithoutDoneNoCallsRun) {
  test::LogCapture log;
  // The stream stops inside the arguments. The text so far is kept but no call is handed out;
  // otherwise a caller could run delete_note on half its arguments.
  stream(test::llm_delta_event("Half") + llm_tool_fragment_event(0, "c1", "delete_note", "{\"id\":\"n"));
  auto r = run(turn());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->complete);
  EXPECT_EQ(r->content, "Half");
  EXPECT_TRUE(r->tool_calls.empty());
  EXPECT_TRUE(r->raw_tool_calls.empty());
  // The done event says that the stream is over, not that it was whole; that is what complete is
  // for.
  EXPECT_TRUE(std::holds_alternative<ToolDoneEvent>(events.back()));
}

TEST_F(ToolChatTest, ErrorsInAndAroundTheStream) {
  // An error given as text fails the turn even after content has arrived and with a done event
  // behind it.
  stream(test::llm_delta_event("x") + R"(data: {"error":"quota exceeded"})" "\n\n" + test::kLlmDoneEvent);
  auto err = run(turn());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "Cloud LLM streaming error: quota exceeded");
  EXPECT_FALSE(std::holds_alternative<ToolDoneEvent>(events.back()));

  // An error that is an object rather than a string does not fail the turn, and the choices beside
  // it are still read.
  stream(R"(data: {"error":{"code":1},"choices":[{"delta":{"content":"still read"}}]})" "\n\n" +
         std::string(test::kLlmDoneEvent));
  auto object = run(turn());
  ASSERT_TRUE(object) << object.error().message;
  EXPECT_EQ(object->content, "still read");

  // Paired by position with bodies. A message with words in it stands in for the body, as for 503;
  // a blank one does not count, so the 500 shows the whole body.
  const std::pair<int, std::string> statuses[] = {
      {401, "session_expired"},
      {500, R"(Cloud LLM error (500 Internal Server Error): {"message":" "})"},
      {503, "Cloud LLM error (503 Service Unavailable): overloaded"},
  };
  const std::string bodies[] = {"{}", R"({"message":" "})", R"({"message":"overloaded"})"};
  for (std::size_t i = 0; i < 3; ++i) {
    events.clear();
    stream(bodies[i], statuses[i].first);
    auto r = run(turn());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, statuses[i].second);
    EXPECT_TRUE(events.empty());
  }
}

TEST_F(ToolChatTest, RequestBody) {
  stream(test::kLlmDoneEvent);
  auto t = turn();
  // JSON has no NaN and nlohmann writes it as null, hence "temperature":null below. The blank
  // feature and the assistant's missing content leave no key at all.
  t.temperature = std::numeric_limits<float>::quiet_NaN();
  t.feature = "  ";
  t.messages.push_back({"assistant", std::nullopt, std::vector<json>{json::parse(R"({"id":"c1"})")}, {}, {}});
  t.messages.push_back({"tool", "result", {}, "c1", "search_notes"});
  ASSERT_TRUE(run(t));
  const auto req = fake.last_request();
  EXPECT_EQ(req.header("Authorization"), "Bearer jwt-1");
  EXPECT_EQ(req.header("Accept"), "text/event-stream");
  // Comparing byte for byte works because nlohmann's default object writes its keys in
  // alphabetical order.
  EXPECT_EQ(req.body,
            R"({"max_tokens":1024,"messages":[{"content":"find my notes","role":"user"},)"
            R"({"role":"assistant","tool_calls":[{"id":"c1"}]},)"
            R"({"content":"result","name":"search_notes","role":"tool","tool_call_id":"c1"}],)"
            R"("model":"m","stream":true,"system":"You edit notes.","temperature":null,"tool_choice":"auto",)"
            R"("tools":[{"function":{"description":"Search notes","name":"search_notes",)"
            R"("parameters":{"properties":{"q":{"type":"string"}},"type":"object"}},"type":"function"}]})");
  t.tools.clear();
  const json body = json::parse(llm_tools_request_body(t));
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("tool_choice"));
  // The request sent above has "stream":true, but the body builder on its own does not write that
  // key.
  EXPECT_FALSE(body.contains("stream"));
}

TEST(ToolCalls, Parsing) {
  const std::vector<json> values = {
      json::parse(R"({"id":"a","function":{"name":"n1","arguments":"{\"x\":1}"}})"),
      json::parse(R"({"function":{"name":"n2","arguments":"  "}})"),
      json::parse(R"({"id":3,"function":{"name":"n3","arguments":{"x":1}}})"),
      json::parse(R"({"id":"b","function":{"name":"n4","arguments":"not json {"}})"),
      json::parse(R"({"id":"c","function":{"arguments":"{}"}})"),
      json::parse(R"("text")"),
  };
  // Six values give four calls: the one without a name and the bare string are dropped. A numeric
  // id becomes empty, and blank text and an arguments object both become {}. Text that is not JSON
  // is passed on unchanged, so a caller has to be ready for arguments that do not parse.
  const std::vector<NativeToolCall> want = {
      {"a", "n1", R"({"x":1})"}, {"", "n2", "{}"}, {"", "n3", "{}"}, {"b", "n4", "not json {"}};
  EXPECT_EQ(parse_tool_calls(values), want);
}

}  // namespace
}  // namespace quelby::llm
