// Streaming chat: the line reader on its own, then both transports against
// the fake servers.
#include "llm/stream.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>

#include "core/text.h"
#include "fakes/llm_fake.h"
#include "support/log_capture.h"
#include "support/store_reports.h"
#include "support/test_support.h"

namespace quelby::llm {
namespace {

using nlohmann::json;

struct Pieces {
  std::vector<std::string> got;
  DeltaHandler handler() {
    return [this](std::string_view p) { got.emplace_back(p); };
  }
};

StreamedText read_all(std::string_view body, std::vector<std::string>* pieces,
                      const std::vector<std::size_t>& splits = {}) {
  Pieces p;
  SseDeltaReader reader(p.handler());
  std::size_t at = 0;
  for (std::size_t cut : splits) {
    reader.feed(body.substr(at, cut - at));
    at = cut;
  }
  if (reader.feed(body.substr(at)) == core::StreamAction::Continue) reader.finish();
  if (pieces) *pieces = p.got;
  return reader.take();
}

const std::string kThree = test::llm_delta_event("A") + ": keep-alive\n\n" + test::llm_delta_event("B") +
                           "event: ping\ndata: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\n" +
                           test::llm_delta_event("C") + test::kLlmDoneEvent;

TEST(SseDeltaReader, PiecesInOrderThenDone) {
  std::vector<std::string> pieces;
  auto r = read_all(kThree, &pieces);
  EXPECT_EQ(pieces, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(r.text, "ABC");
  EXPECT_TRUE(r.complete);
}

TEST(SseDeltaReader, ASplitAtAnyByteReadsTheSame) {
  const std::string body = test::llm_delta_event("Grüße, ") + "\r\n" + test::llm_delta_event("日本") +
                           test::kLlmDoneEvent;
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    std::vector<std::string> pieces;
    auto r = read_all(body, &pieces, {cut});
    EXPECT_EQ(r.text, "Grüße, 日本") << "cut at " << cut;
    EXPECT_TRUE(r.complete) << "cut at " << cut;
    EXPECT_EQ(pieces.size(), 2u) << "cut at " << cut;
  }
  std::vector<std::size_t> every;
  for (std::size_t i = 1; i < body.size(); ++i) every.push_back(i);
  auto r = read_all(body, nullptr, every);
  EXPECT_EQ(r.text, "Grüße, 日本");
  EXPECT_TRUE(r.complete);
}

TEST(SseDeltaReader, WhichLinesCount) {
  const std::string delta = R"({"choices":[{"delta":{"content":"x"}}]})";
  struct Case {
    std::string line;
    std::string text;
  };
  const Case cases[] = {
      {"data:" + delta, "x"},               // no blank after the colon
      {"data:   " + delta + "  ", "x"},     // payload trimmed
      {"DATA: " + delta, ""},               // upper case
      {" data: " + delta, ""},              // leading blank
      {"data", ""},                          // too short
      {"data: not json", ""},                // skipped
      {R"(data: {"choices":[{"delta":{"content":""}}]})", ""},
      {R"(data: {"choices":[{"delta":{"content":null}}]})", ""},
      {R"(data: {"choices":[]})", ""},
      {R"(data: {"usage":{"total_tokens":3}})", ""},
      {"id: 7", ""},
      {R"(data: "just a string")", ""},
      {R"(data: [{"choices":[{"delta":{"content":"no"}}]}])", ""},
      {R"(data: {"choices":[{"delta":{"x":1}},{"delta":{"content":"second choice"}}]})", ""},
      {R"(data: {"choices":[{"delta":{"content":"x"}}], "error": null})", "x"},
      {R"(data: {"choices":[{"delta":{"content":{"text":"no"}}}]})", ""},
      {R"(data: {"choices":[{"delta":{"content":"x"}}]} trailing)", ""},
      // Nested past any answer's depth: skipped like a line that is not JSON.
      {R"(data: {"choices":[{"delta":{"content":"x"}}],"y":)" + test::nested_arrays(test::kCrashDepth) + "}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 80));
    std::vector<std::string> pieces;
    // A line after each case shows reading went on.
    auto r = read_all(c.line + "\n" + test::llm_delta_event("!") + test::kLlmDoneEvent, &pieces);
    EXPECT_EQ(r.text, c.text + "!");
    EXPECT_TRUE(r.complete);
  }
  auto done = read_all("data:[DONE]\n" + test::llm_delta_event("late"), nullptr);
  EXPECT_TRUE(done.complete);
  EXPECT_EQ(done.text, "");
}

TEST(SseDeltaReader, CutStreamsAreMarkedIncomplete) {
  test::LogCapture log;
  auto no_done = read_all(test::llm_delta_event("A") + test::llm_delta_event("B"), nullptr);
  EXPECT_EQ(no_done.text, "AB");
  EXPECT_FALSE(no_done.complete);

  const std::string bad_utf8 = "data: {\"choices\":[{\"delta\":{\"content\":\"\xff\"}}]}\n";
  std::vector<std::string> pieces;
  auto broken = read_all(test::llm_delta_event("A") + bad_utf8 + test::llm_delta_event("B") + test::kLlmDoneEvent,
                         &pieces);
  EXPECT_EQ(broken.text, "A");
  EXPECT_FALSE(broken.complete);
  EXPECT_EQ(log.count("[llm-sse] read error mid-stream"), 1u);

  auto provider_error = read_all(test::llm_delta_event("A") +
                                     R"(data: {"error":{"message":"overloaded"},"choices":[{"finish_reason":"error"}]})"
                                     "\n\n" + test::kLlmDoneEvent,
                                 nullptr);
  EXPECT_EQ(provider_error.text, "A");
  EXPECT_FALSE(provider_error.complete);
}

class StreamTest : public ::testing::Test {
protected:
  LlmClient client() {
    auto http = core::HttpClient::create();
    EXPECT_TRUE(http);
    return LlmClient{*http, ProviderEndpoints::all_at(fake.base_url())};
  }
  StreamRequest request(std::string provider) {
    StreamRequest r;
    r.connection = {std::move(provider), "sk-stream", "", fake.base_url() + "/v1"};
    r.system_prompt = "Fix it.";
    r.messages = {{"user", "teh text"}};
    r.max_tokens = 300;
    r.timeout_secs = 10;
    r.on_delta = pieces.handler();
    return r;
  }
  test::FakeLlmServer fake;
  Pieces pieces;
};

TEST_F(StreamTest, ProviderTransportBodyAndPieces) {
  fake.set_reply("the text", 3);
  auto r = request("openai");
  r.prediction = "teh text";
  auto out = llm_stream_provider_chat(client(), r);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->text, "the text");
  EXPECT_TRUE(out->complete);
  EXPECT_EQ(pieces.got, (std::vector<std::string>{"the", " te", "xt"}));
  const auto req = fake.last_request();
  EXPECT_EQ(req.header("Accept"), "text/event-stream");
  const json body = json::parse(req.body);
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["stream_options"], json::parse(R"({"include_usage":false})"));
  EXPECT_EQ(body["model"], "gpt-4.1-mini");
  EXPECT_EQ(body["prediction"]["content"], "teh text");
  EXPECT_EQ(body["messages"][0]["role"], "system");

  auto groq = request("groq");
  groq.prediction = "teh text";
  ASSERT_TRUE(llm_stream_provider_chat(client(), groq));
  EXPECT_FALSE(json::parse(fake.last_request().body).contains("prediction"));
}

TEST_F(StreamTest, OneByteChunksOverTheWire) {
  const std::string body = test::llm_delta_event("Hel") + ":\n\n" + test::llm_delta_event("lo") + test::kLlmDoneEvent;
  test::Route route = test::Route::answer({200, {{"Content-Type", "text/event-stream"}}, body});
  route.chunk_size = 1;
  fake.http().on("POST", "/v1/chat/completions", route);
  auto out = llm_stream_provider_chat(client(), request("local"));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->text, "Hello");
  EXPECT_TRUE(out->complete);
}

TEST_F(StreamTest, CloudBodyHasSortedKeys) {
  fake.set_reply("ok");
  auto r = request("cloud");
  r.prediction = "p";
  r.feature = "meeting title";
  ASSERT_TRUE(llm_stream_cloud_chat(client(), r));
  const auto req = fake.last_request();
  EXPECT_EQ(req.path, "/api/llm/chat/stream");
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-stream");
  EXPECT_EQ(req.body,
            R"({"feature":"meeting title","max_tokens":300,"messages":[{"content":"teh text","role":"user"}],)"
            R"("model":"","prediction":{"content":"p","type":"content"},"stream":true,"system":"Fix it.",)"
            R"("temperature":0.30000001192092896})");
}

TEST_F(StreamTest, ErrorStatuses) {
  struct Case {
    const char* provider;
    int status;
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {"cloud", 401, "must not be read", "session_expired"},
      {"cloud", 500, "boom", "Cloud LLM streaming error (500 Internal Server Error): boom"},
      {"openai", 401, "bad key", "LLM API error (streaming, 401 Unauthorized): bad key"},
      {"groq", 429, "slow", "LLM API error (streaming, 429 Too Many Requests): slow"},
  };
  for (const auto& c : cases) {
    fake.http().clear_routes();
    fake.http().on_prefix("POST", "/", test::Route::answer(test::FakeResponse::text(c.body, c.status)));
    auto out = c.provider == std::string("cloud") ? llm_stream_cloud_chat(client(), request(c.provider))
                                                   : llm_stream_provider_chat(client(), request(c.provider));
    ASSERT_FALSE(out) << c.provider;
    EXPECT_EQ(out.error().message, c.error);
  }
  EXPECT_TRUE(pieces.got.empty());
  LlmClient dead = client();
  dead.endpoints = ProviderEndpoints::all_at("http://127.0.0.1:1");
  auto cloud = llm_stream_cloud_chat(dead, request("cloud"));
  ASSERT_FALSE(cloud);
  EXPECT_EQ(cloud.error().message, "Failed to reach Quelby Cloud LLM streaming endpoint");
  auto provider = llm_stream_provider_chat(dead, request("openai"));
  ASSERT_FALSE(provider);
  EXPECT_EQ(provider.error().message, "Failed to reach LLM API (streaming)");
}

TEST_F(StreamTest, ConnectionResetKeepsThePiecesButIsIncomplete) {
  test::LogCapture log;
  const std::string body = test::llm_delta_event("A") + test::llm_delta_event("B") + test::llm_delta_event("C");
  test::Route route = test::Route::answer({200, {{"Content-Type", "text/event-stream"}}, body});
  route.behaviour = test::Behaviour::CloseMidBody;
  route.mid_body_bytes = 2 * test::llm_delta_event("A").size();
  fake.http().on("POST", "/v1/chat/completions", route);
  auto out = llm_stream_provider_chat(client(), request("openai"));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->text, "AB");
  EXPECT_FALSE(out->complete);
  EXPECT_EQ(log.count("[llm-sse] read error mid-stream"), 1u);
}

TEST_F(StreamTest, StopEndsAStalledStream) {
  test::Route route = test::Route::events({{"{\"choices\":[{\"delta\":{\"content\":\"first\"}}]}", "", "", {}, {}}});
  route.sse_hold_open = true;
  fake.http().on("POST", "/v1/chat/completions", route);
  std::stop_source stop;
  std::mutex m;
  std::condition_variable cv;
  bool got_first = false;
  auto r = request("openai");
  r.timeout_secs = 60;
  r.cancel = stop.get_token();
  r.on_delta = [&](std::string_view) {
    std::lock_guard lock(m);
    got_first = true;
    cv.notify_all();
  };
  auto done = std::async(std::launch::async, [&] { return llm_stream_provider_chat(client(), r); });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, test::kWaitLimit, [&] { return got_first; }));
  }
  stop.request_stop();
  ASSERT_EQ(done.wait_for(test::kWaitLimit), std::future_status::ready);
  auto out = done.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, core::ErrorKind::Cancelled);
}

TEST_F(StreamTest, EnhancementStreamsOnlyWhereTheProviderCan) {
  fake.set_reply("streamed");
  int blocking_calls = 0;
  EnhancementStream e;
  e.text = "teh";
  e.max_tokens = 256;
  e.on_delta = pieces.handler();
  e.blocking = [&]() -> core::Result<std::string> {
    ++blocking_calls;
    return std::string("guarded whole");
  };
  e.connection = {"custom", "", "", fake.base_url() + "/v1"};
  auto custom = llm_stream_enhancement(client(), e);
  ASSERT_TRUE(custom) << custom.error().message;
  EXPECT_EQ(blocking_calls, 1);
  EXPECT_EQ(pieces.got, (std::vector<std::string>{"guarded whole"}));
  EXPECT_EQ(fake.http().request_count(), 0u);

  pieces.got.clear();
  e.connection = {"openai", "k", "", ""};
  auto openai = llm_stream_enhancement(client(), e);
  ASSERT_TRUE(openai);
  EXPECT_EQ(openai->text, "streamed");
  EXPECT_EQ(blocking_calls, 1);

  e.connection = {"cloud", " ", "", ""};
  auto refused = llm_stream_enhancement(client(), e);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "AI enhancement (streaming) requires a signed-in Quelby Cloud session");
}

class TitleBuffer : public MeetingTitleSink {
public:
  void reset() override {
    buffer.clear();
    ++resets;
  }
  void append(std::string_view piece) override { buffer += piece; }
  std::string buffer = "stale";
  int resets = 0;
};

TEST_F(StreamTest, MeetingTitle) {
  TitleBuffer sink;
  const LlmConnection openai{"openai", "k", "", ""};
  auto short_one = llm_stream_meeting_title(client(), sink, " one two three four five six seven ", openai, "de");
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error().message, "Transcript too short to title");
  EXPECT_EQ(sink.resets, 1);
  EXPECT_EQ(fake.http().request_count(), 0u);

  fake.set_reply("\"Quarterly Budget Review.\"", 5);
  std::string transcript = "one two three four five six seven ";
  while (transcript.size() < 2100) transcript += "äöü ";
  auto title = llm_stream_meeting_title(client(), sink, transcript, openai, "de");
  ASSERT_TRUE(title) << title.error().message;
  EXPECT_EQ(*title, "Quarterly Budget Review");
  EXPECT_EQ(sink.buffer, "\"Quarterly Budget Review.\"");
  const json body = json::parse(fake.last_request().body);
  const std::string sent = body["messages"][1]["content"];
  EXPECT_LE(sent.size(), 2000u);
  EXPECT_TRUE(core::text::is_valid_utf8(sent));
  EXPECT_EQ(body["max_tokens"], 24);
  EXPECT_EQ(body["messages"][0]["content"].get<std::string>().rfind("Output language: German.", 0), 0u);
}

TEST(MeetingTitle, Cleaning) {
  const std::pair<const char*, const char*> cases[] = {
      {"\"Budget Review.\"", "Budget Review"},
      {"'Launch Plan'", "Launch Plan"},
      {"Launch Plan!", "Launch Plan"},
      {"Agenda:", "Agenda"},
      {"What Next?", "What Next?"},
      {"one two three four five six seven eight nine ten", "one two three four five six seven eight"},
      {"\"", "\""},
      {"  ", ""},
  };
  for (const auto& [reply, title] : cases) EXPECT_EQ(clean_meeting_title(reply), title) << reply;
}

}  // namespace
}  // namespace quelby::llm
