// Tool calls written into a model's text, and the blocking cloud answer.
#include "llm/text_tools.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/llm_fake.h"
#include "llm/tool_chat.h"

namespace quelby::llm {
namespace {

struct LineCase {
  const char* reply;
  const char* name;  // nullptr: no call
  const char* args;  // compact JSON of the arguments when there is a call
};

class ToolLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ToolLineTest, ReadsTheCallTheReplyCarries) {
  const auto& c = GetParam();
  auto call = notes_agent_parse_tool_line(c.reply);
  if (!c.name) {
    EXPECT_FALSE(call) << c.reply;
    return;
  }
  ASSERT_TRUE(call) << c.reply;
  EXPECT_EQ(call->name, c.name);
  EXPECT_EQ(call->args.dump(), c.args);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ToolLineTest,
    ::testing::Values(
        LineCase{R"(TOOL: {"name":"read_note","args":{"id":"n1"}})", "read_note", R"({"id":"n1"})"},
        LineCase{"I'll look first.\nTOOL: {\"name\":\"list_notes\",\"args\":{}}", "list_notes", "{}"},
        LineCase{"```json\n{\"name\":\"read_note\",\"args\":{\"id\":\"a\"}}\n```", "read_note", R"({"id":"a"})"},
        LineCase{"```JSON\n{\"name\":\"read_note\"}\n```", "read_note", "null"},
        LineCase{R"({"name":"list_notebooks"})", "list_notebooks", "null"},
        LineCase{R"(TOOL: {"name":"read_note","args":{"id":"x"}} and then I will answer {maybe})", "read_note",
                 R"({"id":"x"})"},
        LineCase{R"(TOOL: ["read_note", {"id":"y"}])", "read_note", R"({"id":"y"})"},
        LineCase{R"(TOOL: {"name":"   ","args":{}})", nullptr, ""},
        LineCase{R"(TOol: {"name":"read_note"})", nullptr, ""},
        LineCase{R"(TOOL: read_note {"id":"x"})", nullptr, ""},
        LineCase{"```Json\n{\"name\":\"read_note\"}\n```", nullptr, ""},
        LineCase{R"(TOOL: {"name":"a","name":"b"})", nullptr, ""},
        LineCase{R"(TOOL: {"name":"a","args":1,"args":2})", nullptr, ""},
        LineCase{R"(TOOL: {"name":"a","args":{"k":1,"k":2}})", "a", R"({"k":2})"},
        LineCase{R"(TOOL: {"name":7})", nullptr, ""},
        LineCase{R"(TOOL: {"args":{}})", nullptr, ""},
        LineCase{"TOOL: []", nullptr, ""},
        LineCase{R"(TOOL: ["a", {}, 3])", nullptr, ""},
        LineCase{R"(TOOL: {"name":"read_note","args":{"id":"x")", nullptr, ""},
        LineCase{"Here is my answer with no call.", nullptr, ""},
        // A later marker is tried when the first one carries nothing.
        LineCase{"Tool: nothing here. TOOL: {\"name\":\"list_notes\"}", "list_notes", "null"}));

TEST(ToolLineTest, AMegabyteReplyIsReadOnce) {
  std::string reply = "TOOL: {\"name\":\"create_note\",\"args\":{\"content\":\"" + std::string(1 << 20, 'x') + "\"}}";
  auto call = notes_agent_parse_tool_line(reply);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->args["content"].get_ref<const std::string&>().size(), std::size_t{1} << 20);
  EXPECT_FALSE(notes_agent_parse_tool_line(std::string(1 << 20, '{')));
}

TEST(ToolLineTest, StripCutsBeforeTheEarliestMarkerFollowedByAnObject) {
  EXPECT_EQ(notes_agent_strip_tool_call("Done.\n\nTOOL: {\"name\":\"x\"}"), "Done.");
  EXPECT_EQ(notes_agent_strip_tool_call("Done. tool:   {\"name\":\"x\"} TOOL: {}"), "Done.");
  EXPECT_EQ(notes_agent_strip_tool_call("Use the TOOL: menu  "), "Use the TOOL: menu  ");
  EXPECT_EQ(tool_call_json({"read_note", core::Json{{"id", "n"}}}), R"({"name":"read_note","args":{"id":"n"}})");
}

class CloudChatTest : public ::testing::Test {
protected:
  LlmClient client() {
    auto http = core::HttpClient::create();
    EXPECT_TRUE(http);
    return LlmClient{*http, ProviderEndpoints::all_at(fake.base_url())};
  }
  void answer(const std::string& body, int status = 200) {
    fake.http().on("POST", "/api/llm/chat", test::Route::answer(test::FakeResponse::json(body, status)));
  }
  core::Result<CloudChatAnswer> ask() {
    ToolTurn t;
    t.system_prompt = "sys";
    t.messages = {{"user", "hi", {}, {}, {}}};
    t.session_token = "jwt-9";
    t.model = "m";
    t.max_tokens = 1200;
    t.temperature = 0.2f;
    t.feature = "notes_agent";
    return llm_cloud_chat(client(), t, std::chrono::seconds(60));
  }
  test::FakeLlmServer fake;
};

TEST_F(CloudChatTest, SendsTheToolBodyWithTheSessionAndTrimsTheText) {
  answer(R"({"text":"  Hello there \n"})");
  auto r = ask();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->text, "Hello there");
  auto req = fake.last_request();
  EXPECT_EQ(req.path, "/api/llm/chat");
  EXPECT_EQ(req.header("Authorization"), "Bearer jwt-9");
  auto body = nlohmann::json::parse(req.body);
  EXPECT_EQ(body["feature"], "notes_agent");
  EXPECT_EQ(body["max_tokens"], 1200);
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("stream"));
}

TEST_F(CloudChatTest, AnswersAndErrorsByTheBody) {
  answer(R"({"text":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"read_note","arguments":"{}"}}]})");
  auto calls = ask();
  ASSERT_TRUE(calls) << calls.error().message;
  EXPECT_EQ(calls->text, "");
  ASSERT_EQ(calls->tool_calls.size(), 1u);
  EXPECT_EQ(calls->tool_calls[0].name, "read_note");
  EXPECT_EQ(calls->raw_tool_calls.size(), 1u);

  for (const char* body : {R"({"text":"   "})", R"({"text":42})", R"([1,2])", R"({"tool_calls":"no"})"}) {
    answer(body);
    auto r = ask();
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().message, "No response from Cloud LLM") << body;
  }
  fake.http().on("POST", "/api/llm/chat", test::Route::answer(test::FakeResponse::text("<html>")));
  auto bad = ask();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Failed to parse Cloud LLM response");
  EXPECT_TRUE(bad.error().cause);

  answer(R"({"message":"Unauthorized"})", 401);
  EXPECT_EQ(ask().error().message, "session_expired");
  answer(R"({"message":"quota used up"})", 429);
  EXPECT_EQ(ask().error().message, "Cloud LLM error (429 Too Many Requests): quota used up");
}

TEST_F(CloudChatTest, AnUnreachableServiceIsReportedWithItsCause) {
  fake.http().on("POST", "/api/llm/chat", test::Route::of(test::Behaviour::Drop));
  auto r = ask();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to reach Quelby Cloud LLM");
  EXPECT_TRUE(r.error().cause);
}

}  // namespace
}  // namespace quelby::llm
