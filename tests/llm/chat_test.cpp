// Blocking chat completions against the fake providers on 127.0.0.1.
#include "llm/chat.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <future>
#include <stop_token>
#include <limits>

#include "fakes/llm_fake.h"
#include "support/log_capture.h"
#include "support/store_reports.h"
#include "support/test_support.h"

namespace quelby::llm {
namespace {

using nlohmann::json;

// GoogleTest builds a new fixture for each test, so the replies, rejected models and recorded
// requests of the fake start afresh, and a count or index into requests() refers to one test. The
// usual path is to set up the fake, change a few fields of call(), run the completion and read
// back what arrived on the wire.
class ChatTest : public ::testing::Test {
protected:
  // Builds the endpoints from the address of the fake, so hosted providers are reached there as
  // well and the tests can check the path each one used. Every call creates its own HttpClient, so
  // no connection state passes from one completion to the next.
  LlmClient client() {
    auto http = core::HttpClient::create();
    EXPECT_TRUE(http);
    return LlmClient{*http, ProviderEndpoints::all_at(fake.base_url())};
  }
  // An empty model leaves the choice to the code under test: openai then sends gpt-4.1-mini, while
  // cloud sends the empty string. The base URL ends in /v1 because the local provider appends just
  // /chat/completions to it.
  ChatCall call(std::string provider, std::string model = "") {
    ChatCall c;
    c.provider = std::move(provider);
    c.system_prompt = "Be brief.";
    c.messages = {{"user", "hello"}};
    c.api_key = "sk-test-123";
    c.model = std::move(model);
    c.base_url = fake.base_url() + "/v1";
    c.max_tokens = 100;
    c.temperature = 0.3f;
    c.timeout_secs = 10;
    return c;
  }
  json last_body() { return json::parse(fake.last_request().body); }

  test::FakeLlmServer fake;
};

TEST_F(ChatTest, OpenAiBodyPathAndHeaders) {
  // The padding around the reply must be gone from the result, which shows that the text is
  // trimmed before it is returned.
  fake.set_reply("  Hi there \n");
  auto r = llm_chat_complete(client(), call("openai", "gpt-4.1-mini"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "Hi there");
  const auto req = fake.last_request();
  EXPECT_EQ(req.path, "/v1/chat/completions");
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-test-123");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  const json body = last_body();
  EXPECT_EQ(body["messages"], json::parse(R"([{"role":"system","content":"Be brief."},{"role":"user","content":"hello"}])"));
  EXPECT_EQ(body["max_tokens"], 100);
  // The 32-bit value widened: 0.3f travels as 0.30000001192092896.
  EXPECT_NE(req.body.find("0.30000001192092896"), std::string::npos) << req.body;
  // A blocking call leaves the key out altogether instead of sending it as false.
  EXPECT_FALSE(body.contains("stream"));
}

// The token limit travels under one of two names, never both. In the openai gpt-5-mini case it is
// max_completion_tokens, and temperature is dropped with it. The openrouter case has a gpt-5 model
// too but keeps max_tokens and temperature, so the choice depends on provider and model together.
// The prediction is set in every case, so its absence from a body is a decision by provider.
TEST_F(ChatTest, TokenParameterAndPredictionByProviderAndModel) {
  struct Case {
    const char* provider;
    const char* model;
    const char* path;
    bool completion_tokens;
    bool prediction;
  };
  const Case cases[] = {
      {"openai", "gpt-5-mini", "/v1/chat/completions", true, true},
      {"openai", "gpt-4.1-mini", "/v1/chat/completions", false, true},
      {"openrouter", "gpt-5", "/api/v1/chat/completions", false, false},
      {"groq", "llama-3.3-70b-versatile", "/openai/v1/chat/completions", false, false},
      {"local", "m", "/v1/chat/completions", false, false},
  };
  for (const auto& c : cases) {
    auto ch = call(c.provider, c.model);
    ch.prediction = "expected text";
    ASSERT_TRUE(llm_chat_complete(client(), ch)) << c.provider;
    const auto req = fake.last_request();
    EXPECT_EQ(req.path, c.path) << c.provider;
    const json body = json::parse(req.body);
    EXPECT_EQ(body.contains("max_completion_tokens"), c.completion_tokens) << c.provider << c.model;
    EXPECT_EQ(body.contains("max_tokens"), !c.completion_tokens) << c.provider << c.model;
    EXPECT_EQ(body.contains("temperature"), !c.completion_tokens) << c.provider << c.model;
    EXPECT_EQ(body.contains("prediction"), c.prediction) << c.provider;
  }
  // Index 2 is the openrouter row. This holds only while each case sends exactly one request and
  // the order of the table stays the same, so a row inserted above it must move the index.
  const auto req = fake.requests()[2];
  EXPECT_EQ(req.header("HTTP-Referer"), kProjectUrl);
  EXPECT_EQ(req.header("X-Title"), "Quelby");
}

// Whitespace counts as blank here, not just the empty string. With the system prompt left out, the
// single message that remains is the user's hello.
TEST_F(ChatTest, BlankPredictionAndBlankSystemPromptAreLeftOut) {
  auto ch = call("openai");
  ch.system_prompt = "  ";
  ch.prediction = " ";
  ASSERT_TRUE(llm_chat_complete(client(), ch));
  const json body = last_body();
  EXPECT_FALSE(body.contains("prediction"));
  EXPECT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(body["model"], "gpt-4.1-mini");
}

TEST_F(ChatTest, AnthropicBodyKeepsItsKeyOrderAndShortestTemperature) {
  fake.set_reply("Sure.");
  auto ch = call("anthropic", "claude-haiku-4-5");
  ch.system_prompt = "";
  // A system entry in the message list is not forwarded; the separate system_prompt field fills
  // the system key, which stays in the body even when it is empty.
  ch.messages = {{"system", "dropped"}, {"user", "hello"}};
  auto r = llm_chat_complete(client(), ch);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "Sure.");
  const auto req = fake.last_request();
  EXPECT_EQ(req.path, "/v1/messages");
  EXPECT_EQ(req.header("x-api-key"), "sk-test-123");
  EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
  // Compared as raw text because parsing into nlohmann::json would sort the keys and hide their
  // order. It also pins the temperature as 0.3, where the openai body carries the widened
  // 0.30000001192092896.
  EXPECT_EQ(req.body,
            R"({"model":"claude-haiku-4-5","max_tokens":100,"system":"","messages":[{"role":"user","content":"hello"}],"temperature":0.3})");
}

// The conversation is flattened into one text part, each turn prefixed with its role and separated
// by a blank line, so two messages become "user: one", an empty line and "assistant: two". The
// system prompt stays apart in systemInstruction.
TEST_F(ChatTest, GeminiSendsTheKeyAsAHeaderNeverInTheUrl) {
  fake.set_reply("Hallo");
  auto ch = call("gemini", "gemini-2.5-flash-lite");
  ch.messages = {{"user", "one"}, {"assistant", "two"}};
  auto r = llm_chat_complete(client(), ch);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "Hallo");
  const auto req = fake.last_request();
  EXPECT_EQ(req.path, "/v1beta/models/gemini-2.5-flash-lite:generateContent");
  // A key in the request target could end up wherever URLs are recorded, so the target is searched
  // for it and the header is checked separately.
  EXPECT_EQ(req.target.find("sk-test-123"), std::string::npos);
  EXPECT_EQ(req.header("x-goog-api-key"), "sk-test-123");
  const json body = json::parse(req.body);
  EXPECT_EQ(body["contents"][0]["parts"][0]["text"], "user: one\n\nassistant: two");
  EXPECT_EQ(body["systemInstruction"]["parts"][0]["text"], "Be brief.");
  EXPECT_EQ(body["generationConfig"]["maxOutputTokens"], 100);
}

// The plain prediction string is wrapped in an object with a type and a content. The model is left
// empty in call(), and this format passes it on as an empty string instead of filling in a
// default.
TEST_F(ChatTest, CloudBodyCarriesFeatureAndPrediction) {
  fake.set_reply("done");
  auto ch = call("cloud");
  ch.feature = "notes_ai";
  ch.prediction = "p";
  auto r = llm_chat_complete(client(), ch);
  ASSERT_TRUE(r) << r.error().message;
  const auto req = fake.last_request();
  EXPECT_EQ(req.path, "/api/llm/chat");
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-test-123");
  const json body = json::parse(req.body);
  EXPECT_EQ(body["feature"], "notes_ai");
  EXPECT_EQ(body["prediction"], json::parse(R"({"type":"content","content":"p"})"));
  EXPECT_EQ(body["system"], "Be brief.");
  EXPECT_EQ(body["model"], "");
}

// JSON has no notation for NaN, so the value has to become null for the body to stay parseable.
// Gemini nests its temperature under generationConfig, which is why the lookup differs for that
// provider.
TEST_F(ChatTest, NanTemperatureIsNullInEveryFormat) {
  for (const char* provider : {"openai", "anthropic", "gemini", "cloud"}) {
    auto ch = call(provider);
    ch.temperature = std::numeric_limits<float>::quiet_NaN();
    ASSERT_TRUE(llm_chat_complete(client(), ch)) << provider;
    const json body = last_body();
    const json& t = std::string(provider) == "gemini" ? body["generationConfig"]["temperature"] : body["temperature"];
    EXPECT_TRUE(t.is_null()) << provider << ": " << body.dump();
  }
}

TEST_F(ChatTest, RejectedModelIsRetriedOnceWithTheDefault) {
  // The capture has to exist before the completion runs, since the warning about the rejected
  // model is written during that call.
  test::LogCapture log;
  fake.reject_model("my-model");
  auto r = llm_chat_complete(client(), call("openai", "my-model"));
  ASSERT_TRUE(r) << r.error().message;
  const auto reqs = fake.requests();
  // The first request carries my-model and is rejected, the second carries the default and
  // succeeds. The caller sees just the good reply, so the log line is the trace left of the
  // switch.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(json::parse(reqs[1].body)["model"], "gpt-4.1-mini");
  EXPECT_EQ(log.count("LLM provider rejected model 'my-model'; retrying with default 'gpt-4.1-mini'"), 1u);
}

// A retry needs a default that differs from the rejected model. The first call already uses the
// openai default, and the local provider has none to fall back on, so each call makes one request
// and the total is 2.
TEST_F(ChatTest, NoRetryWithoutADifferentDefault) {
  fake.reject_model("gpt-4.1-mini");
  fake.reject_model("mine");
  auto same = llm_chat_complete(client(), call("openai", "gpt-4.1-mini"));
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message.rfind("LLM API error (404 Not Found): ", 0), 0u) << same.error().message;
  auto local = llm_chat_complete(client(), call("local", "mine"));
  ASSERT_FALSE(local);
  EXPECT_EQ(fake.requests().size(), 2u);
}

TEST_F(ChatTest, AnswersThatAreNotReplies) {
  // One row is a provider, the raw answer it gives and the exact error expected. An empty error
  // marks a row that must succeed.
  struct Case {
    const char* provider;
    int status;
    std::string body;
    core::HeaderFields headers;
    std::string error;
  };
  const std::string html = "<html><body><h1>502 Bad Gateway</h1></body></html>";
  // Each row using this string also holds a readable reply, "hi", so a parser that stopped after
  // finding the reply would wrongly succeed.
  const std::string deep = test::nested_arrays(test::kCrashDepth);
  // Error details are cut to 200 characters including the three dots: "echo: " takes 6, so 191 of
  // the 300 letters follow, and 6 + 191 + 3 = 200. In the cloud row the message is extracted
  // first, so 197 letters and the dots remain. A blank message field falls back to the raw body,
  // and a cloud 401 becomes the fixed text session_expired.
  const Case cases[] = {
      {"openai", 200, R"({"choices":[]})", {}, "No response from LLM"},
      {"openai", 200, R"({"choices":[{"message":{"role":"assistant","content":null}}]})", {}, "Failed to parse LLM response"},
      {"openai", 200, html, {}, "Failed to parse LLM response"},
      {"openai", 502, html, {}, "LLM API error (502 Bad Gateway): " + html},
      {"openai", 429, R"({"error":"slow down"})", {{"Retry-After", "30"}}, "LLM API error (429 Too Many Requests): slow down"},
      // A provider that quotes the request back: only its message is kept.
      {"openai", 400, R"({"error":{"message":"context too long","prompt":"my private note words"}})", {},
       "LLM API error (400 Bad Request): context too long"},
      {"anthropic", 400, R"({"type":"error","error":{"type":"invalid_request_error","message":"bad"},"echo":"words"})", {},
       "LLM API error (400 Bad Request): bad"},
      {"openai", 422, R"({"detail":"model missing","input":"words"})", {}, "LLM API error (422 Unprocessable Entity): model missing"},
      {"openai", 500, "echo: " + std::string(300, 'w'), {}, "LLM API error (500 Internal Server Error): echo: " + std::string(191, 'w') + "..."},
      {"openai", 429, "", {}, "LLM API error (429 Too Many Requests): "},
      {"anthropic", 200, R"({"content":[{"type":"tool_use","id":"x"},{"type":"text","text":" second "}]})", {}, ""},
      {"anthropic", 200, R"({"content":[{"type":"text","text":"  "}]})", {}, "No response from Anthropic"},
      {"anthropic", 200, "nope", {}, "Failed to parse Anthropic response"},
      {"gemini", 200, R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":"b"}]}}]})", {}, ""},
      {"gemini", 200, R"({"candidates":[{"content":{}}]})", {}, "No response from Gemini"},
      {"gemini", 500, "down", {}, "Gemini API error (500 Internal Server Error): down"},
      {"gemini", 200, "<html>", {}, "Failed to parse Gemini response"},
      {"cloud", 401, R"({"message":"expired"})", {}, "session_expired"},
      {"cloud", 500, R"({"message":"upstream failed"})", {}, "Cloud LLM error (500 Internal Server Error): upstream failed"},
      {"cloud", 500, R"({"message":"  "})", {}, R"(Cloud LLM error (500 Internal Server Error): {"message":"  "})"},
      {"cloud", 503, "busy", {}, "Cloud LLM error (503 Service Unavailable): busy"},
      {"cloud", 500, R"({"message":")" + std::string(250, 'w') + R"("})", {},
       "Cloud LLM error (500 Internal Server Error): " + std::string(197, 'w') + "..."},
      {"cloud", 200, R"({"text":" "})", {}, "No response from Cloud LLM"},
      {"cloud", 200, "[", {}, "Failed to parse Cloud LLM response"},
      // A reply beside a member nested past any answer's depth: unreadable as a whole.
      {"openai", 200, R"({"choices":[{"message":{"role":"assistant","content":"hi"}}],"x":)" + deep + "}", {},
       "Failed to parse LLM response"},
      {"anthropic", 200, R"({"content":[{"type":"text","text":"hi"}],"x":)" + deep + "}", {},
       "Failed to parse Anthropic response"},
      {"gemini", 200, R"({"candidates":[{"content":{"parts":[{"text":"hi"}]}}],"x":)" + deep + "}", {},
       "Failed to parse Gemini response"},
      {"cloud", 200, R"({"text":"hi","x":)" + deep + "}", {}, "Failed to parse Cloud LLM response"},
  };
  for (const auto& c : cases) {
    // The stock routes are dropped so that the prefix route answers whichever path the provider
    // uses. Clearing the requests as well makes the count below refer to this row alone.
    fake.http().clear_routes();
    fake.http().on_prefix("POST", "/", test::Route::answer({c.status, c.headers, c.body}));
    fake.http().clear_requests();
    // The label is cut to 80 characters because the deeply nested bodies would otherwise flood the
    // failure output.
    SCOPED_TRACE(c.body.substr(0, 80));
    auto r = llm_chat_complete(client(), call(c.provider));
    // This includes the 429 with a Retry-After header and the 5xx rows: sending again is reserved
    // for a rejected model.
    EXPECT_EQ(fake.http().request_count(), 1u);  // never retried
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      // Two rows succeed. For anthropic the tool_use block is skipped and " second " is trimmed;
      // for gemini the parts "a" and "b" are joined without a separator.
      EXPECT_TRUE(*r == "second" || *r == "ab") << *r;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

// Only the first choice counts: the "x" in the second is not used as a substitute. Blank text is a
// success with an empty string here, whereas an anthropic answer with blank text is an error.
TEST_F(ChatTest, BlankFirstChoiceIsAnEmptyReply) {
  fake.http().on("POST", "/v1/chat/completions",
                 test::Route::answer(test::FakeResponse::json(
                     R"({"choices":[{"message":{"role":"assistant","content":"  "}},{"message":{"role":"assistant","content":"x"}}]})")));
  auto r = llm_chat_complete(client(), call("openai"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "");
}

TEST_F(ChatTest, TruncatedRepliesAreMarked) {
  fake.set_finish_reason("length");
  for (const char* provider : {"openai", "anthropic", "gemini", "cloud"}) {
    // This variant returns the reply with its truncated flag; llm_chat_complete hands back the
    // text alone.
    auto r = llm_chat_complete_reply(client(), call(provider));
    ASSERT_TRUE(r) << provider;
    EXPECT_TRUE(r->truncated) << provider;
  }
  // Switching the reason back on the same fake shows that the flag follows each answer and is not
  // simply always set.
  fake.set_finish_reason("stop");
  auto r = llm_chat_complete_reply(client(), call("anthropic"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->truncated);
}

TEST_F(ChatTest, EndpointUrls) {
  struct Case {
    const char* base;
    const char* url;  // empty: refused
  };
  // Surrounding spaces and trailing slashes go first, then the chat path is added unless it is
  // already there, so a full URL is not doubled. The input " // " has nothing left after trimming
  // and is refused like the empty string.
  const Case cases[] = {
      {"http://h/v1///", "http://h/v1/chat/completions"},
      {" http://h/v1/chat/completions/ ", "http://h/v1/chat/completions"},
      {" // ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto u = llm_local_chat_url(c.base);
    if (*c.url == '\0') {
      ASSERT_FALSE(u) << c.base;
      EXPECT_EQ(u.error().message, "Local provider requires a base URL");
    } else {
      ASSERT_TRUE(u) << c.base;
      EXPECT_EQ(*u, c.url);
    }
  }
  // These are the default endpoints, not those of the fake, which is fine because this test only
  // builds URLs and sends nothing.
  const ProviderEndpoints e;
  auto local = llm_chat_endpoint_url(e, "custom", " ", "http://h/v1");
  ASSERT_TRUE(local);
  EXPECT_FALSE(local->auth_header);
  // The embedded provider ignores the key it is given: "key" is not blank, yet there is no auth
  // header. For custom above, a blank key has the same result.
  auto embedded = llm_chat_endpoint_url(e, "qwen", "key", "");
  ASSERT_TRUE(embedded);
  EXPECT_EQ(embedded->url, "http://127.0.0.1:8080/v1/chat/completions");
  EXPECT_FALSE(embedded->auth_header);
  auto azure = llm_chat_endpoint_url(e, "azure", "k", "u");
  ASSERT_FALSE(azure);
  EXPECT_EQ(azure.error().message, "Azure OpenAI is listed for parity but is not enabled in Quelby yet.");
}

TEST_F(ChatTest, RefusedConfigurationSendsNothing) {
  auto ch = call("openai");
  ch.api_key = " ";
  auto r = llm_chat_complete(client(), ch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "LLM request requires a OpenAI API key");
  // The refusal must come before the network, so a blank key costs no request.
  EXPECT_EQ(fake.http().request_count(), 0u);
}

TEST_F(ChatTest, HugeReplyFailsCleanly) {
  // The reply is 300 KiB, 307200 bytes, against a limit of 256 KiB, 262144 bytes. The limit is
  // lowered on a local client so that the test needs no larger body.
  fake.set_reply(std::string(std::size_t{300} << 10, 'a'));
  LlmClient small = client();
  small.max_reply_bytes = std::size_t{256} << 10;
  auto r = llm_chat_complete(small, call("openai"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, core::ErrorKind::TooLarge);
}

TEST_F(ChatTest, StopEndsAStalledRequest) {
  // Both the prefix and the exact chat path stall, so the request hangs whichever of the two
  // routes is matched.
  fake.http().on_prefix("POST", "/", test::Route::of(test::Behaviour::Stall));
  fake.http().on("POST", "/v1/chat/completions", test::Route::of(test::Behaviour::Stall));
  std::stop_source stop;
  auto ch = call("openai");
  // The long timeout keeps the request from ending by itself, so that the stop request is what
  // ends it.
  ch.timeout_secs = 120;
  ch.cancel = stop.get_token();
  // The lambda captures ch by reference, so ch must outlive the task. It does even when an
  // assertion returns early: done is destroyed first, and the destructor of a future from
  // std::async waits for the task.
  auto done = std::async(std::launch::async, [&] { return llm_chat_complete(client(), ch); });
  // Stopping before the request has arrived would test a call that never started, so the stop
  // waits until the fake has seen it.
  ASSERT_TRUE(fake.http().wait_for_requests(1, test::kWaitLimit));
  stop.request_stop();
  // Waiting with a limit first turns a missed cancellation into a test failure, where get() alone
  // would block.
  ASSERT_EQ(done.wait_for(test::kWaitLimit), std::future_status::ready);
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, core::ErrorKind::Cancelled);
  EXPECT_EQ(r.error().message, "LLM request cancelled");
}

TEST_F(ChatTest, KeysNeverReachTheLogOrTheErrors) {
  test::LogCapture log;
  const std::string key = "sk-secret-4f1b9c";
  std::vector<std::string> errors;
  fake.reject_model("bad-model");
  for (const char* provider : {"openai", "gemini", "anthropic", "cloud", "groq"}) {
    auto ch = call(provider, "bad-model");
    ch.api_key = key;
    ch.base_url = "http://127.0.0.1:1/v1";
    auto r = llm_chat_complete(client(), ch);
    // Success is allowed here, since a rejected model may be replaced by the default and answered.
    // Only the failures have a text to search.
    if (!r) errors.push_back(r.error().message);
  }
  // Unreachable hosts too.
  LlmClient dead = client();
  // Port 1 on the loopback address stands for a host that cannot be reached, so each of these
  // calls must fail and add its message.
  dead.endpoints = ProviderEndpoints::all_at("http://127.0.0.1:1");
  for (const char* provider : {"openai", "gemini", "cloud"}) {
    auto ch = call(provider);
    ch.api_key = key;
    auto r = llm_chat_complete(dead, ch);
    ASSERT_FALSE(r);
    errors.push_back(r.error().message);
  }
  for (const auto& e : errors) EXPECT_EQ(e.find(key), std::string::npos) << e;
  EXPECT_EQ(log.count(key), 0u);
  // The last entry comes from cloud, the final provider of the second loop; reordering that list
  // would change the expected text.
  EXPECT_EQ(errors.back(), "Failed to reach Quelby Cloud LLM");
}

}  // namespace
}  // namespace quelby::llm
