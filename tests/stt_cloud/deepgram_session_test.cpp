// A Deepgram session against a fake /v1/listen on 127.0.0.1 over wss://:
// the query and the bearer token, the start-up probe, finalize, the polls,
// terminate and its usage report, release without terminate, and servers
// that never answer, stall or close.
#include "stt_cloud/deepgram.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account/cloud_api.h"
#include "core/http.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_deepgram.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace quelby::stt_cloud {
namespace {

using namespace std::chrono_literals;
using test::WsFrame;

// Points a session at a fake server and trusts that server's own CA, which the TLS handshake
// needs. The start-up probe is cut to 30 ms because in most tests here the fake greets with
// nothing, and each connect would otherwise sit out the full probe.
DeepgramEndpoint fake_endpoint(const std::string& url, const std::string& ca) {
  DeepgramEndpoint e;
  e.url = url;
  e.socket.extra_ca_pem = ca;
  e.startup_probe = 30ms;
  e.socket.connect_timeout = 5s;
  return e;
}

DeepgramEndpoint fake_endpoint(const test::FakeDeepgram& fake) { return fake_endpoint(fake.url(), fake.ca_pem()); }

DeepgramConnectOptions dg_options(std::vector<std::string> keyterms = {}) {
  DeepgramConnectOptions o;
  o.model = "nova-3";
  o.language = "en";
  o.keyterms = std::move(keyterms);
  return o;
}

// Opens a session with the default options. It returns a value, so it can only use EXPECT, and a
// failed connect comes back as null: callers assert the pointer before using it.
std::unique_ptr<DeepgramSession> must_open(const test::FakeDeepgram&, DeepgramEndpoint endpoint) {
  auto s = deepgram_connect("dg-token", dg_options(), endpoint);
  EXPECT_TRUE(s) << (s ? "" : s.error().message);
  return s ? std::move(*s) : nullptr;
}

// A sawtooth that repeats every 32 samples, rising by 512 from -8192 (i = 0) to 7680 (i = 31). The
// subtraction is done unsigned and wraps for the first 16 steps; the cast to 16 bits brings the
// negative value back.
std::vector<std::int16_t> tone(std::size_t n) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>((i % 32) * 512 - 8192);
  return v;
}

bool is_text(const WsFrame& f, std::string_view t) { return f.kind == WsFrame::Kind::Text && f.data == t; }

TEST(DeepgramQuery, FormEncodesTheFourteenPairsInOrder) {
  struct Case {
    const char* label;
    DeepgramConnectOptions options;
    std::string query;
  };
  // The part that no option here changes. Model and language go in front of it and the key terms
  // behind it, so comparing whole strings also checks the order.
  const std::string fixed =
      "encoding=linear16&sample_rate=16000&channels=1&interim_results=true&smart_format=true&dictation=true"
      "&numerals=true&filler_words=false&vad_events=true&endpointing=300&utterance_end_ms=1000";
  // An absent language or an empty term list leaves its pair out instead of sending an empty
  // value. In the last case & and = must be escaped or they would start a new pair; a space turns
  // into +, * - . _ stay as they are, ~ becomes %7E, and the two UTF-8 bytes of the accented
  // letter are escaped one by one.
  const std::vector<Case> cases = {
      {"two terms", dg_options({"alpha beta", "gamma"}),
       "model=nova-3&language=en&" + fixed + "&keyterm=alpha+beta&keyterm=gamma"},
      {"no terms", dg_options(), "model=nova-3&language=en&" + fixed},
      {"no language", DeepgramConnectOptions{"nova-2", {}, std::nullopt, 16000}, "model=nova-2&" + fixed},
      {"characters that would split the value", dg_options({"R&D=ok", "a*b-c.d_e~f", "caf\xC3\xA9/x"}),
       "model=nova-3&language=en&" + fixed + "&keyterm=R%26D%3Dok&keyterm=a*b-c.d_e%7Ef&keyterm=caf%C3%A9%2Fx"},
  };
  for (const auto& c : cases) EXPECT_EQ(deepgram_listen_query(c.options), c.query) << c.label;
}

TEST(IdLogTag, HashesTheTrimmedIdAndNeverShowsIt) {
  struct Case {
    std::optional<std::string> id;
    std::string tag;
  };
  // A missing id and a blank one get different tags, "none" and "id-none". Trimming comes before
  // hashing, so "abc" and " abc " share a tag and log lines about one id can be matched up.
  const std::vector<Case> cases = {{std::nullopt, "none"},
                                   {std::string("  \t"), "id-none"},
                                   {std::string("abc"), "id-e71fa2190541574b"},
                                   {std::string(" abc "), "id-e71fa2190541574b"},
                                   {std::string(""), "id-none"}};
  for (const auto& c : cases) EXPECT_EQ(id_log_tag(c.id), c.tag) << c.id.value_or("<none>");
}

TEST(DeepgramSession, ConnectsWithTheQueryAndBearerTokenAndDropsTheFirstTextFrame) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  test::DeepgramScript script;
  // Shaped like an ordinary final result, so it would come out of the first poll if the probe
  // passed it on.
  script.greeting = {test::deepgram_results("early words", true, true)};
  script.finals = {"hello world"};
  test::FakeDeepgram fake(script);
  auto endpoint = fake_endpoint(fake);
  endpoint.startup_probe = test::kWaitLimit;  // ends at the greeting, not at this time
  auto session = deepgram_connect("dg-token", dg_options({"alpha beta"}), endpoint);
  ASSERT_TRUE(session) << session.error().message;
  ASSERT_TRUE((*session)->finalize());
  // The first piece must be "hello world"; "early words" here would mean the greeting had reached
  // the transcripts.
  auto piece = (*session)->poll_final_transcript(test::kWaitLimit);
  ASSERT_TRUE(piece) << piece.error().message;
  ASSERT_TRUE(*piece);
  EXPECT_EQ((*piece)->text, "hello world");
  // The line about the dropped frame gives its length in characters.
  EXPECT_EQ(logs.count("early cloud streaming frame received (chars="), 1u);

  const auto seen = fake.sessions().at(0).upgrade;
  EXPECT_EQ(seen.path, "/v1/listen");
  // Compares with the same function the connect uses; its exact output is pinned by the
  // DeepgramQuery test above.
  EXPECT_EQ(seen.query, deepgram_listen_query(dg_options({"alpha beta"})));
  EXPECT_EQ(seen.header("Authorization"), "Bearer dg-token");
  // Neither the token nor the terms reach the log.
  EXPECT_EQ(logs.count("dg-token"), 0u);
  EXPECT_EQ(logs.count("alpha"), 0u);
}

TEST(DeepgramSession, ATokenThatIsNoHeaderValueFailsBeforeAnyConnection) {
  test::FakeDeepgram fake;
  // A line break cannot stand inside an HTTP header value. The token has to be refused while the
  // header is built, which the fake confirms by having seen no session.
  auto session = deepgram_connect("dg\ntoken", dg_options(), fake_endpoint(fake));
  ASSERT_FALSE(session);
  EXPECT_NE(session.error().message.find("encode Deepgram Authorization header"), std::string::npos);
  EXPECT_TRUE(fake.sessions().empty());
}

TEST(DeepgramSession, ServersThatRefuseOrNeverAnswerTheUpgradeFailTheConnect) {
  struct Case {
    const char* label;
    test::FakeWsServer::Script script;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"refused", [](test::WsPeer& p) { p.refuse(401, "no"); }, "WebSocket upgrade refused: HTTP 401"},
      {"never answers", [](test::WsPeer& p) { p.hold(); }, "timed out"},
  };
  for (const auto& c : cases) {
    test::FakeWsServer server(c.script);
    auto endpoint = fake_endpoint(server.url("/v1/listen"), server.ca_pem());
    // Replaces the 5 s of fake_endpoint, so the server that never answers costs the test only 300
    // ms.
    endpoint.socket.connect_timeout = 300ms;
    auto session = deepgram_connect("dg-token", dg_options(), endpoint);
    ASSERT_FALSE(session) << c.label;
    // rfind from position 0 is a starts-with test: both failures share this prefix, and the cause
    // follows it.
    EXPECT_EQ(session.error().message.rfind("failed to connect cloud streaming socket: ", 0), 0u) << c.label;
    EXPECT_NE(session.error().message.find(c.error_part), std::string::npos) << session.error().message;
  }
}

TEST(DeepgramSession, FinalizeSendsThePendingAudioFirst) {
  struct Case {
    std::size_t samples;
    std::vector<std::size_t> audio_frames;
  };
  // Samples are two bytes and a full frame is 3200 bytes (100 ms at 16 kHz). 500 samples make one
  // short frame of 1000 bytes; 2100 make 4200 bytes, a full frame while pushing and the 1000 left
  // over at finalize. With nothing pending no empty binary frame may go out.
  for (const auto& c : std::vector<Case>{{500, {1000}}, {0, {}}, {2100, {3200, 1000}}}) {
    test::FakeDeepgram fake;
    auto session = must_open(fake, fake_endpoint(fake));
    ASSERT_TRUE(session);
    if (c.samples) {
      ASSERT_TRUE(session->push_audio_pcm16(tone(c.samples)));
    }
    ASSERT_TRUE(session->finalize());
    // finalize only queues its frames for the writer thread, so the test waits for the text to
    // arrive. Frames keep their order, so all audio queued before it has arrived by then too.
    ASSERT_TRUE(fake.wait_received([](const WsFrame& f) { return is_text(f, R"({"type":"Finalize"})"); },
                                   test::kWaitLimit));
    std::vector<std::size_t> sizes;
    // A copy, so the sizes and the check of the last frame look at the same list.
    const auto frames = fake.sessions().at(0).received;
    for (const auto& f : frames) {
      if (f.kind == WsFrame::Kind::Binary) sizes.push_back(f.data.size());
    }
    EXPECT_EQ(sizes, c.audio_frames) << c.samples;
    EXPECT_TRUE(is_text(frames.back(), R"({"type":"Finalize"})"));
  }
}

TEST(DeepgramSession, TerminateReturnsTheMetadataAfterTheLastAudio) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  test::FakeDeepgram fake;
  auto session = must_open(fake, fake_endpoint(fake));
  ASSERT_TRUE(session);
  // 40000 samples at 16 kHz are 2.5 s, or 80000 bytes: exactly 25 full frames with no remainder.
  const auto audio = tone(40000);  // 2.5 s
  ASSERT_TRUE(session->push_audio_pcm16(audio));
  auto meta = session->terminate();
  ASSERT_TRUE(meta) << meta.error().message;
  EXPECT_DOUBLE_EQ(meta->duration, 2.5);
  EXPECT_EQ(meta->request_id, std::optional<std::string>("dg-request-1"));
  EXPECT_EQ(logs.count("cloud streaming session terminated (audio_duration=2.500s request=" +
                       id_log_tag(std::string("dg-request-1")) + ")"),
            1u);
  // The request id goes to the caller in full, but the log may hold only its tag.
  EXPECT_EQ(logs.count("dg-request-1"), 0u);
  // The fake's record is complete only once its side of the connection has ended; read earlier, it
  // could lack the last frames.
  ASSERT_TRUE(fake.wait_ended(1, test::kWaitLimit));
  const auto log = fake.sessions().at(0);
  EXPECT_EQ(log.audio_bytes, 80000u);
  // terminate asks for the end with CloseStream alone; it sends no Finalize first.
  EXPECT_EQ(log.texts(), std::vector<std::string>{R"({"type":"CloseStream"})"});
}

TEST(DeepgramSession, TerminateWithoutMetadataWaitsItsBoundThenSendsACloseFrameWithoutCode) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  test::DeepgramScript script;
  script.metadata = false;
  test::FakeDeepgram fake(script);
  auto endpoint = fake_endpoint(fake);
  // Short, because terminate waits all of it when no metadata comes. The log line checked below
  // quotes this value.
  endpoint.metadata_wait = 100ms;
  auto session = must_open(fake, endpoint);
  ASSERT_TRUE(session);
  auto meta = session->terminate();
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().message, "cloud streaming session terminated without metadata");
  EXPECT_EQ(logs.count("no cloud streaming metadata within 100ms - closing without billing info"), 1u);
  session.reset();  // after terminate a release sends nothing more
  ASSERT_TRUE(fake.wait_ended(1, test::kWaitLimit));
  const auto log = fake.sessions().at(0);
  EXPECT_EQ(log.texts(), std::vector<std::string>{R"({"type":"CloseStream"})"});
  ASSERT_FALSE(log.received.empty());
  EXPECT_EQ(log.received.back().kind, WsFrame::Kind::Close);
  // No value means the close frame carried no status code at all, which differs from sending 1000.
  EXPECT_EQ(log.received.back().close_code, std::nullopt);
}

TEST(DeepgramSession, AnEndedReaderAnswersPollsAndTerminateAtOnce) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  test::FakeDeepgram fake([](test::WsPeer& peer, auto) { peer.close(1000); });
  auto endpoint = fake_endpoint(fake);
  // Long on purpose: terminate has to be woken by the end of the reader. The log line checked
  // below tells that case from a wait that ran out.
  endpoint.metadata_wait = test::kWaitLimit;
  auto session = must_open(fake, endpoint);
  ASSERT_TRUE(session);
  auto polled = session->poll_final_transcript(test::kWaitLimit);
  // A reader that has ended is an error to the poller, not an empty result, so a caller can stop
  // polling.
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().message, "cloud streaming reader closed before delivering a final transcript");
  auto meta = session->terminate();
  ASSERT_FALSE(meta);
  EXPECT_EQ(logs.count("cloud streaming reader closed before metadata"), 1u);
  // The session stays usable for a push that needs nothing from the writer.
  EXPECT_TRUE(session->push_audio_pcm16(tone(10)));
}

TEST(DeepgramSession, APollThatTimesOutGivesNothing) {
  test::FakeDeepgram fake;
  auto session = must_open(fake, fake_endpoint(fake));
  ASSERT_TRUE(session);
  // A successful poll can still be empty: that says "nothing yet, ask again", while an error says
  // that no more will come.
  auto polled = session->poll_final_transcript(20ms);
  ASSERT_TRUE(polled);
  EXPECT_FALSE(*polled);
}

TEST(DeepgramSession, ReleasedWithoutTerminateItStillEndsTheStream) {
  test::DeepgramScript script;
  script.metadata = false;
  test::FakeDeepgram fake(script);
  auto session = must_open(fake, fake_endpoint(fake));
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->push_audio_pcm16(tone(100)));
  // Nothing called terminate, so the release itself has to queue CloseStream and the close frame.
  // They go out on the session's own threads, hence the wait on the fake below.
  session.reset();
  ASSERT_TRUE(fake.wait_ended(1, test::kWaitLimit));
  const auto log = fake.sessions().at(0);
  EXPECT_EQ(log.texts(), std::vector<std::string>{R"({"type":"CloseStream"})"});
  ASSERT_FALSE(log.received.empty());
  EXPECT_EQ(log.received.back().kind, WsFrame::Kind::Close);
}

TEST(DeepgramSession, AFrameSplitAcrossReceiveTimeOutsArrivesWhole) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  // Declared before the fake, whose handler holds it by reference and may use it until the fake is
  // gone.
  const std::string frame = test::ws_text_frame(test::deepgram_results("split across reads", true, true));
  test::FakeDeepgram fake([&](test::WsPeer& peer, auto read) {
    peer.send_raw(frame.substr(0, frame.size() / 2));
    // The rest only once the client has given up waiting at least once.
    while (auto f = read()) {
      if (is_text(*f, R"({"type":"Finalize"})")) break;
    }
    peer.send_raw(frame.substr(frame.size() / 2));
    // Keeps the connection open until the client ends it; returning here could close it before the
    // client has polled.
    while (read()) {
    }
  });
  auto endpoint = fake_endpoint(fake);
  // With 5 ms per receive, the 150 ms poll below spans many time-outs while half a frame is
  // buffered. If a time-out threw those bytes away, the second half would be read as the start of
  // a new frame.
  endpoint.socket.receive_timeout = 5ms;
  auto session = must_open(fake, endpoint);
  ASSERT_TRUE(session);
  auto none = session->poll_final_transcript(150ms);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(session->finalize());
  auto piece = session->poll_final_transcript(test::kWaitLimit);
  ASSERT_TRUE(piece) << piece.error().message;
  ASSERT_TRUE(*piece);
  EXPECT_EQ((*piece)->text, "split across reads");
  EXPECT_EQ(logs.count("failed to parse cloud streaming message"), 0u);
}

TEST(DeepgramSession, ResultsAfterTheServersCloseAreNeverDelivered) {
  test::FakeDeepgram fake([](test::WsPeer& peer, auto read) {
    while (auto f = read()) {
      if (is_text(*f, R"({"type":"Finalize"})")) break;
    }
    // With the last flag false this piece is held back as pending, so only the close that follows
    // can release it.
    peer.send_text(test::deepgram_results("before close", true, false));
    peer.close(1000);
    // Written as raw bytes behind the close frame, so it does reach the client's socket and the
    // reader has to ignore it.
    peer.send_raw(test::ws_text_frame(test::deepgram_results("after close", true, true)));
    while (read()) {
    }
  });
  auto session = must_open(fake, fake_endpoint(fake));
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->finalize());
  std::vector<std::string> texts;
  for (;;) {
    auto piece = session->poll_final_transcript(test::kWaitLimit);
    // Ends on an error, the expected way once the reader is over, or on an empty poll, so a reader
    // that never ends cannot hang the loop.
    if (!piece || !*piece) break;
    texts.push_back((*piece)->text);
  }
  // The close released what was pending; nothing read after it.
  EXPECT_EQ(texts, std::vector<std::string>{"before close"});
}

TEST(DeepgramSession, AStalledPeerFailsTheWriterInsteadOfGrowingItsQueue) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  test::FakeDeepgram fake([](test::WsPeer& peer, auto) { peer.hold(); });
  auto endpoint = fake_endpoint(fake);
  // The send time-out is what turns a blocked send into a failure; the close time-out bounds the
  // close that follows on the same stalled connection.
  endpoint.socket.send_timeout = 200ms;
  endpoint.socket.close_timeout = 200ms;
  endpoint.metadata_wait = 50ms;
  auto session = must_open(fake, endpoint);
  ASSERT_TRUE(session);
  // Far more than the socket buffers hold: the writer blocks in a send.
  const auto second = tone(16000);
  // Up to 2000 pushes of 32000 bytes, 64 MB in all. A push only queues, so the loop may finish
  // before the blocked send has timed out; the wait below covers that.
  for (int i = 0; i < 2000; ++i) {
    if (!session->push_audio_pcm16(second)) break;
  }
  ASSERT_TRUE(test::eventually([&] { return !session->push_audio_pcm16(second); }));
  // Each push of a second fills ten frames and so always needs the writer. A closed queue stays
  // closed, which makes this failure certain after the one above.
  auto pushed = session->push_audio_pcm16(second);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message, "deepgram writer channel closed");
  // The writer drops what was queued right after closing the queue.
  EXPECT_TRUE(test::eventually([&] { return session->writer_backlog() == 0; })) << session->writer_backlog();
  EXPECT_EQ(logs.count("cloud streaming socket send (audio) failed: "), 1u);
  // The connection was dropped, so the reader is over and terminate returns.
  auto meta = session->terminate();
  EXPECT_FALSE(meta);
  fake.stop();
}

class DeepgramUsage : public ::testing::Test {
protected:
  DeepgramUsage() { cloud.add_session("ada@example.com", "cloud-token"); }
  // Runs before the members are destroyed, so session threads still ending can use both fakes
  // until they are done.
  void TearDown() override { EXPECT_TRUE(core::reaper_wait_idle(test::kWaitLimit)); }
  DeepgramUsageContext usage(std::optional<std::string> language, std::optional<std::string> session_id) {
    return DeepgramUsageContext{api, "cloud-token", std::move(language), std::move(session_id), 3};
  }
  std::vector<std::string> usage_bodies() { return cloud.streaming_bodies(kDeepgramUsagePath); }
  test::FakeCloud cloud;
  // Must stay below cloud: members are initialised in the order they are declared, and this one
  // asks cloud for its address.
  std::shared_ptr<const account::CloudApi> api =
      std::make_shared<account::CloudApi>(account::CloudApi{core::HttpClient::create().value(), cloud.base_url()});
  test::FakeDeepgram fake;
};

TEST_F(DeepgramUsage, ATerminatedSessionReportsItsAudioOnce) {
  struct Case {
    std::optional<std::string> language;
    std::optional<std::string> session_id;
    std::string body;
  };
  // 24000 samples at 16 kHz give the 1.5 s in both durations, and the 3 comes from usage(). A
  // missing language and an empty session id are both left out of the body. The comparison is on
  // the text, so the order of the keys counts.
  const std::vector<Case> cases = {
      {std::nullopt, std::string("dict-1"),
       R"({"session_duration_seconds":1.5,"audio_duration_seconds":1.5,"keyterms_sent":3,"session_id":"dict-1"})"},
      {std::string("de"), std::string(""),
       R"({"session_duration_seconds":1.5,"audio_duration_seconds":1.5,"keyterms_sent":3,"language":"de"})"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto session = must_open(fake, fake_endpoint(fake));
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->push_audio_pcm16(tone(24000)));
    // The job takes the session over and sends the report before it returns, so the bodies can be
    // read without waiting.
    deepgram_termination_job(std::move(session), usage(cases[i].language, cases[i].session_id));
    const auto bodies = usage_bodies();
    // The fake cloud keeps the reports of earlier cases, so each case must add exactly one.
    ASSERT_EQ(bodies.size(), i + 1);
    EXPECT_EQ(bodies.back(), cases[i].body);
    const auto call = cloud.streaming_calls().back();
    EXPECT_EQ(call.raw.header("Content-Type"), "application/json");
    EXPECT_EQ(call.token, "cloud-token");
  }
}

TEST_F(DeepgramUsage, AFailedReportIsOneWarningAndAFailedTerminateSendsNone) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  cloud.set_streaming_answer(std::string(kDeepgramUsagePath), test::FakeResponse::text("busy", 503));
  auto session = must_open(fake, fake_endpoint(fake));
  ASSERT_TRUE(session);
  deepgram_termination_job(std::move(session), usage(std::nullopt, std::nullopt));
  EXPECT_EQ(logs.count("cloud streaming usage report failed (ignored): usage report failed: HTTP 503 Service "
                       "Unavailable busy"),
            1u);
  // The refused report still counts as received; a second one would mean the job had tried again.
  EXPECT_EQ(usage_bodies().size(), 1u);

  test::DeepgramScript silent;
  silent.metadata = false;
  // Changed only now, because the first session needed its metadata to get as far as reporting.
  fake.set_script(silent);
  auto endpoint = fake_endpoint(fake);
  endpoint.metadata_wait = 50ms;
  auto quiet = must_open(fake, endpoint);
  ASSERT_TRUE(quiet);
  deepgram_termination_job(std::move(quiet), usage(std::nullopt, std::nullopt));
  EXPECT_EQ(logs.count("cloud streaming session.terminate failed: cloud streaming session terminated without "
                       "metadata"),
            1u);
  // Still the one report from the first session: without metadata there is no duration to bill, so
  // the job stops at the warning.
  EXPECT_EQ(usage_bodies().size(), 1u);
}

}  // namespace
}  // namespace quelby::stt_cloud
