// An AssemblyAI session against a fake /v3/ws on 127.0.0.1 over wss://: the
// query with the token, the wait for Begin and how it fails, force_endpoint,
// the polls, terminate and its bounds, release without terminate, the
// termination job's usage report, and connect errors that never show the
// token.
#include "stt_cloud/assemblyai.h"

#include <gtest/gtest.h>

#include "account/cloud_api.h"
#include "core/http.h"
#include "fakes/fake_assemblyai.h"
#include "fakes/fake_cloud.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace quelby::stt_cloud {
namespace {

using namespace std::chrono_literals;
using test::WsFrame;

constexpr const char* kAaiToken = "aai-token";

AssemblyAiEndpoint aai_endpoint(const std::string& url, const std::string& ca) {
  AssemblyAiEndpoint e;
  e.url = url;
  e.socket.extra_ca_pem = ca;
  e.socket.connect_timeout = 5s;
  return e;
}

AssemblyAiEndpoint aai_endpoint(const test::FakeAssemblyAi& fake) { return aai_endpoint(fake.url(), fake.ca_pem()); }

// Sets every optional value except the key terms, so a test that wants a pair left out of the
// query has to reset it.
AssemblyAiConnectOptions aai_options(std::vector<std::string> keyterms = {}) {
  AssemblyAiConnectOptions o;
  o.speech_model = "universal-streaming-english";
  o.keyterms = std::move(keyterms);
  o.language = "en";
  o.max_turn_silence = 3000;
  return o;
}

// A failed connect is recorded here but does not stop the test, since ASSERT_TRUE cannot be used
// in a function that returns a value. Callers get null and must check it before they use the
// session.
std::unique_ptr<AssemblyAiSession> aai_open(const AssemblyAiEndpoint& endpoint) {
  auto s = assemblyai_connect(kAaiToken, aai_options(), endpoint);
  EXPECT_TRUE(s) << (s ? "" : s.error().message);
  return s ? std::move(*s) : nullptr;
}

// A sawtooth that repeats every 50 samples and climbs from -7000 to 7700, well inside the 16-bit
// range. None of its samples is zero.
std::vector<std::int16_t> aai_tone(std::size_t n) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>((i % 50) * 300 - 7000);
  return v;
}

// Sizes are in bytes, two for each sample, and in the order the server received them.
std::vector<std::size_t> binary_sizes(const test::WsSessionLog& log) {
  std::vector<std::size_t> sizes;
  for (const auto& f : log.received) {
    if (f.kind == WsFrame::Kind::Binary) sizes.push_back(f.data.size());
  }
  return sizes;
}

// The whole query is compared as text, so the order of the pairs is part of what is checked.
// Language, key terms and silence disappear when not given, while an empty speech_model is still
// written as "speech_model=".
TEST(AssemblyAiQuery, PutsTheTokenFirstAndTheOptionalPairsOnlyWhenGiven) {
  const std::string fixed = "&speech_model=universal-streaming-english&sample_rate=16000&encoding=pcm_s16le";
  auto bare = aai_options();
  bare.language.reset();
  bare.max_turn_silence.reset();
  auto formatted = aai_options();
  formatted.format_turns = true;
  formatted.speech_model = "";
  struct Case {
    const char* label;
    std::string token;
    AssemblyAiConnectOptions options;
    std::string query;
  };
  // Key terms travel as a JSON array that is then form-encoded: the quotes inside say "hi" first
  // become \" and then %5C%22, and a space becomes a plus sign. The token is encoded too,
  // otherwise "a&b=c d" would add a pair of its own to the query.
  const std::vector<Case> cases = {
      {"every pair", "tok", aai_options({"alpha beta", "gamma"}),
       "token=tok" + fixed +
           "&format_turns=false&language=en&keyterms_prompt=%5B%22alpha+beta%22%2C%22gamma%22%5D&max_turn_silence=3000"},
      {"no terms, language or silence", "tok", bare, "token=tok" + fixed + "&format_turns=false"},
      {"formatted turns, empty model", "tok", formatted,
       "token=tok&speech_model=&sample_rate=16000&encoding=pcm_s16le&format_turns=true&language=en"
       "&max_turn_silence=3000"},
      {"a token that would split the query", "a&b=c d", bare, "token=a%26b%3Dc+d" + fixed + "&format_turns=false"},
      {"a quote is escaped, non-ASCII left as UTF-8", "tok", aai_options({"say \"hi\"", "caf\xC3\xA9"}),
       "token=tok" + fixed +
           "&format_turns=false&language=en&keyterms_prompt=%5B%22say+%5C%22hi%5C%22%22%2C%22caf%C3%A9%22%5D"
           "&max_turn_silence=3000"},
  };
  for (const auto& c : cases) EXPECT_EQ(assemblyai_stream_query(c.token, c.options), c.query) << c.label;
}

// The byte 0xFF never occurs in valid UTF-8, so this term cannot be written as JSON text. Only the
// keyterms_prompt pair is lost; the pair after it is still there, and the caller gets a usable
// query instead of an error.
TEST(AssemblyAiQuery, VocabularyThatCannotBeWrittenIsLeftOutWithAWarning) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  auto options = aai_options({"bad \xFF byte"});
  const auto query = assemblyai_stream_query("tok", options);
  EXPECT_EQ(query.find("keyterms_prompt"), std::string::npos);
  EXPECT_NE(query.find("&max_turn_silence=3000"), std::string::npos);
  EXPECT_EQ(logs.count("cloud streaming vocabulary serialization failed: "), 1u);
  EXPECT_EQ(logs.count("; skipping"), 1u);
}

TEST(AssemblyAiSession, OpensAfterBeginWithTheTokenInTheQueryOnly) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  test::AssemblyAiScript script;
  // The id differs from what the log shows: the opening line carries a derived label, and the raw
  // "abc" must not appear anywhere in the log.
  script.session_id = " abc ";
  test::FakeAssemblyAi fake(script);
  auto session = assemblyai_connect(kAaiToken, aai_options({"alpha beta"}), aai_endpoint(fake));
  ASSERT_TRUE(session) << session.error().message;
  const auto up = fake.sessions().at(0).upgrade;
  EXPECT_EQ(up.path, "/v3/ws");
  EXPECT_EQ(up.query, assemblyai_stream_query(kAaiToken, aai_options({"alpha beta"})));
  // The token goes into the query alone, so the header is expected to be empty.
  EXPECT_EQ(up.header("Authorization"), "");
  EXPECT_EQ(logs.count("cloud streaming session opened (session=id-e71fa2190541574b, expires_at=1767225600)"), 1u);
  EXPECT_EQ(logs.count("opening cloud streaming socket (sample_rate=16000, format_turns=false)"), 1u);
  EXPECT_EQ(logs.count(kAaiToken), 0u);
  EXPECT_EQ(logs.count("abc"), 0u);
}

// before_begin plays the server's side up to the point where the handshake is decided. Anything
// that is not Begin is skipped, but a close, a Termination, an undecodable frame or a lost
// connection fails the connect at once, each with its own message.
TEST(AssemblyAiSession, TheHandshakeSkipsTurnsAndFailsOnWhatEndsIt) {
  struct Case {
    const char* label;
    std::function<void(test::WsPeer&)> before_begin;
    std::string error;  // empty: the session opens
    std::chrono::milliseconds wait = test::kWaitLimit;
  };
  const std::vector<Case> cases = {
      {"a turn, then Begin",
       [](test::WsPeer& p) {
         // Three frames come before Begin but only two warnings are expected, because the binary
         // frame is passed over without one.
         p.send_text(test::assemblyai_turn("early", false, 0));
         p.send_binary("\x01\x02");
         p.send_text(R"({"type":"Nope"})");
         p.send_text(test::assemblyai_begin("s"));
       },
       ""},
      {"nothing at all", [](test::WsPeer&) {}, "cloud streaming handshake failed: timed out waiting for Begin message",
       50ms},
      {"a close first", [](test::WsPeer& p) { p.close(1000); },
       "cloud streaming handshake failed: server closed cloud streaming session before handshake"},
      {"a Termination first",
       [](test::WsPeer& p) { p.send_text(R"({"type":"Termination","audio_duration_seconds":0})"); },
       "cloud streaming handshake failed: server ended cloud streaming session before handshake"},
      {"a frame that does not decode", [](test::WsPeer& p) { p.send_text(R"({"type":"Begin","id":1})"); },
       "cloud streaming handshake failed: parse cloud streaming handshake message: "},
      {"the connection dropped", [](test::WsPeer& p) { p.drop(); },
       "cloud streaming handshake failed: cloud streaming read error before handshake: "},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    logs.clear();  // lines held from before it was installed
    test::FakeAssemblyAi fake([&](test::WsPeer& peer, const test::WsService::Read& read) {
      c.before_begin(peer);
      // Reading on keeps the server's side open. In the "nothing at all" case the client therefore
      // runs into its own wait for Begin and does not see a close.
      while (read()) {
      }
    });
    auto endpoint = aai_endpoint(fake);
    // Only the silent case has the short wait of 50 ms. The others get the full limit, so a wrong
    // wait would show up as the timeout message instead of the expected one.
    endpoint.begin_wait = c.wait;
    auto session = assemblyai_connect(kAaiToken, aai_options(), endpoint);
    if (c.error.empty()) {
      ASSERT_TRUE(session) << c.label << ": " << session.error().message;
      EXPECT_EQ(logs.count("unexpected cloud streaming message before handshake (chars="), 2u) << c.label;
      EXPECT_EQ(logs.count("early"), 0u);
      continue;
    }
    ASSERT_FALSE(session) << c.label;
    // Compares only the start of the message, as some of the errors go on with details after the
    // last colon.
    EXPECT_EQ(session.error().message.rfind(c.error, 0), 0u) << c.label << ": " << session.error().message;
    // No thread was left behind: the server sees the connection end.
    EXPECT_TRUE(fake.wait_ended(1, test::kWaitLimit)) << c.label;
  }
}

TEST(AssemblyAiSession, ConnectErrorsNeverCarryTheToken) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  test::AssemblyAiScript other;
  // The fake now expects a different token from the one sent below, so it refuses the upgrade with
  // HTTP 401.
  other.token = "another-token";
  test::FakeAssemblyAi refusing(other);
  // Takes the connection but never answers the upgrade, which leaves connect_timeout as the only
  // way out.
  test::FakeWsServer silent([](test::WsPeer& p) { p.hold(); });
  struct Case {
    const char* label;
    AssemblyAiEndpoint endpoint;
    std::string error_part;
  };
  auto silent_endpoint = aai_endpoint(silent.url("/v3/ws"), silent.ca_pem());
  silent_endpoint.socket.connect_timeout = 200ms;
  const std::vector<Case> cases = {
      {"refused upgrade", aai_endpoint(refusing), "WebSocket upgrade refused: HTTP 401"},
      {"no answer to the upgrade", silent_endpoint, "timed out"},
      {"a URL the client cannot use", aai_endpoint("wss://user@127.0.0.1:1/v3/ws", ""), "[redacted]"},
  };
  // Query encoding changes the plus sign, slash and equals sign but leaves "secret-token" as it
  // is. Searching for that part therefore finds the token both in its raw and in its encoded form.
  const std::string token = "secret-token+/=";
  for (const auto& c : cases) {
    auto session = assemblyai_connect(token, aai_options(), c.endpoint);
    ASSERT_FALSE(session) << c.label;
    const auto& message = session.error().message;
    EXPECT_EQ(message.rfind("failed to connect cloud streaming socket: ", 0), 0u) << c.label << ": " << message;
    EXPECT_NE(message.find(c.error_part), std::string::npos) << c.label << ": " << message;
    EXPECT_EQ(message.find("secret-token"), std::string::npos) << c.label << ": " << message;
  }
  EXPECT_EQ(logs.count("secret-token"), 0u);
  silent.stop();
}

// A full audio frame is 3200 bytes, which is 1600 samples or 100 ms at 16000 Hz. With 2100 samples
// one full frame goes out and the remaining 500 samples follow as 1000 bytes before ForceEndpoint;
// with no samples there is no empty frame.
TEST(AssemblyAiSession, ForceEndpointSendsThePendingAudioFirst) {
  struct Case {
    std::size_t samples;
    std::vector<std::size_t> audio_frames;
  };
  for (const auto& c : std::vector<Case>{{500, {1000}}, {0, {}}, {2100, {3200, 1000}}}) {
    test::FakeAssemblyAi fake;
    auto session = aai_open(aai_endpoint(fake));
    ASSERT_TRUE(session);
    if (c.samples) {
      ASSERT_TRUE(session->push_audio_pcm16(aai_tone(c.samples)));
    }
    ASSERT_TRUE(session->force_endpoint());
    ASSERT_TRUE(fake.wait_received(
        [](const WsFrame& f) { return test::is_text_frame(f, R"({"type":"ForceEndpoint"})"); }, test::kWaitLimit));
    const auto log = fake.sessions().at(0);
    EXPECT_EQ(binary_sizes(log), c.audio_frames) << c.samples;
    // ForceEndpoint must come last, or the server would end the turn without the audio still
    // pending.
    EXPECT_TRUE(test::is_text_frame(log.received.back(), R"({"type":"ForceEndpoint"})"));
  }
}

TEST(AssemblyAiSession, EndedTurnsArriveInOrderAndTerminateReturnsTheFigures) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  test::AssemblyAiScript script;
  script.turns = {"hello there", "general"};
  test::FakeAssemblyAi fake(script);
  auto session = aai_open(aai_endpoint(fake));
  ASSERT_TRUE(session);
  // 40000 samples at 16000 Hz are the 2.5 seconds that the fake reports back as the audio
  // duration.
  ASSERT_TRUE(session->push_audio_pcm16(aai_tone(40000)));  // 2.5 s
  ASSERT_TRUE(session->force_endpoint());
  std::vector<std::pair<std::string, unsigned>> turns;
  for (int i = 0; i < 2; ++i) {
    auto t = session->poll_final_transcript(test::kWaitLimit);
    ASSERT_TRUE(t) << t.error().message;
    // The result has two layers: the check above catches an error, this one a poll that returned
    // without a turn.
    ASSERT_TRUE(*t);
    turns.emplace_back((*t)->transcript, (*t)->turn_order);
  }
  EXPECT_EQ(turns, (std::vector<std::pair<std::string, unsigned>>{{"hello there", 0}, {"general", 1}}));
  auto info = session->terminate();
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_DOUBLE_EQ(info->audio_duration_seconds, 2.5);
  EXPECT_DOUBLE_EQ(info->session_duration_seconds, 3.0);
  EXPECT_EQ(logs.count("cloud streaming session terminated (audio_duration=2.500s session_duration=3.000s)"), 1u);
  session.reset();  // after terminate a release sends nothing more
  // The server's log is read only after the connection has ended, so a second Terminate sent by
  // the release would be in it.
  ASSERT_TRUE(fake.wait_ended(1, test::kWaitLimit));
  const auto texts = fake.sessions().at(0).texts();
  EXPECT_EQ(texts, (std::vector<std::string>{R"({"type":"ForceEndpoint"})", R"({"type":"Terminate"})"}));
}

// Both servers lead to the same error, so only the warning shows which path was taken. The silent
// one uses up the 50 ms bound. For the one that closed, the wait is set to the full limit, and its
// different warning shows that terminate() gave up because the reader had ended, not because time
// ran out.
TEST(AssemblyAiSession, TerminateWithoutFiguresWaitsItsBoundOrNotAtAll) {
  struct Case {
    const char* label;
    test::FakeAssemblyAi::Conversation conversation;
    std::string warning;
    std::chrono::milliseconds wait;
  };
  const std::vector<Case> cases = {
      {"a server that stays silent",
       [](test::WsPeer& peer, const test::WsService::Read& read) {
         peer.send_text(test::assemblyai_begin("s"));
         while (read()) {
         }
       },
       "no cloud streaming termination metadata within 50ms - closing without billing info", 50ms},
      {"a server that closed first",
       [](test::WsPeer& peer, const test::WsService::Read& read) {
         peer.send_text(test::assemblyai_begin("s"));
         peer.close(1000);
         while (read()) {
         }
       },
       "cloud streaming reader closed before termination metadata", test::kWaitLimit},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    logs.clear();  // lines held from before it was installed
    test::FakeAssemblyAi fake(c.conversation);
    auto endpoint = aai_endpoint(fake);
    endpoint.termination_wait = c.wait;
    auto session = aai_open(endpoint);
    ASSERT_TRUE(session) << c.label;
    auto info = session->terminate();
    ASSERT_FALSE(info) << c.label;
    EXPECT_EQ(info.error().message, "cloud streaming session terminated without metadata") << c.label;
    EXPECT_EQ(logs.count(c.warning), 1u) << c.label;
  }
}

// The figures arrive before anyone asks for them. They stay in the termination channel after the
// reader has ended, and the later terminate() picks them up.
TEST(AssemblyAiSession, ATerminationSentEarlyIsReturnedAtOnce) {
  test::FakeAssemblyAi fake([](test::WsPeer& peer, const test::WsService::Read& read) {
    peer.send_text(test::assemblyai_begin("s"));
    peer.send_text(R"({"type":"Termination","audio_duration_seconds":1.25,"session_duration_seconds":2})");
    while (read()) {
    }
  });
  auto endpoint = aai_endpoint(fake);
  endpoint.termination_wait = test::kWaitLimit;
  auto session = aai_open(endpoint);
  ASSERT_TRUE(session);
  // The reader ended with the figures: a poll says so at once.
  auto polled = session->poll_final_transcript(test::kWaitLimit);
  // An ended reader is reported as an error and not as an empty poll, so a caller that polls in a
  // loop can tell that no further turn will come.
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().message, "cloud streaming reader closed before delivering a final transcript");
  // The failed poll has not used up the figures.
  auto info = session->terminate();
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_DOUBLE_EQ(info->audio_duration_seconds, 1.25);
}

// Three bounds keep terminate() from hanging here: one for the figures, one for the answer to the
// close frame and one for sending. All are set to 100 ms or less, because this server lets the
// waits run out.
TEST(AssemblyAiSession, TerminateAgainstAServerThatNeverAnswersTheCloseStillReturns) {
  test::FakeAssemblyAi fake([](test::WsPeer& peer, const test::WsService::Read& read) {
    peer.send_text(test::assemblyai_begin("s"));
    while (auto f = read()) {
      // Stops reading at Terminate, so the close frame that follows is never answered.
      if (test::is_text_frame(*f, R"({"type":"Terminate"})")) break;
    }
    peer.hold();  // neither figures nor an answer to the close frame
  });
  auto endpoint = aai_endpoint(fake);
  endpoint.termination_wait = 20ms;
  endpoint.socket.close_timeout = 100ms;
  endpoint.socket.send_timeout = 100ms;
  auto session = aai_open(endpoint);
  ASSERT_TRUE(session);
  auto info = session->terminate();
  EXPECT_FALSE(info);
  fake.stop();
}

// Dropping the session still sends Terminate and then a close frame, but unlike force_endpoint()
// it does not send the pending audio. The 100 samples are less than a full frame, so they are
// discarded and the server receives no binary frame.
TEST(AssemblyAiSession, ReleasedWithoutTerminateItStillEndsTheStream) {
  test::AssemblyAiScript script;
  // The fake will not answer Terminate with figures, so the release has to finish without them.
  script.termination = false;
  test::FakeAssemblyAi fake(script);
  auto session = aai_open(aai_endpoint(fake));
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->push_audio_pcm16(aai_tone(100)));
  session.reset();
  ASSERT_TRUE(fake.wait_ended(1, test::kWaitLimit));
  const auto log = fake.sessions().at(0);
  EXPECT_EQ(log.texts(), std::vector<std::string>{R"({"type":"Terminate"})"});
  ASSERT_FALSE(log.received.empty());
  EXPECT_EQ(log.received.back().kind, WsFrame::Kind::Close);
  // The close frame from a release carries no status code.
  EXPECT_EQ(log.received.back().close_code, std::nullopt);
  EXPECT_TRUE(binary_sizes(log).empty());
}

TEST(AssemblyAiSession, AfterTheWriterEndedForceEndpointFails) {
  test::FakeAssemblyAi fake([](test::WsPeer& peer, const test::WsService::Read& read) {
    peer.send_text(test::assemblyai_begin("s"));
    // Waits for the first frame and then cuts the connection without a close frame.
    if (read()) peer.drop();
  });
  auto session = aai_open(aai_endpoint(fake));
  ASSERT_TRUE(session);
  // 1600 samples fill exactly one frame, so it goes out without force_endpoint() and wakes the
  // server's read.
  ASSERT_TRUE(session->push_audio_pcm16(aai_tone(1600)));
  // The client does not notice the lost connection at once, and until it does, force_endpoint()
  // may still succeed. The loop keeps giving the writer something to send until it has failed and
  // ended; whether a push in between succeeds does not matter.
  ASSERT_TRUE(test::eventually([&] {
    (void)session->push_audio_pcm16(aai_tone(1600));
    return !session->force_endpoint();
  }));
  // Called once more for its message, as the loop only kept whether it failed. A writer that has
  // ended does not come back, so this call fails too.
  auto ended = session->force_endpoint();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "cloud streaming writer channel closed");
}

// Pairs the fake AssemblyAI server of each test with a fake cloud that records usage reports. The
// session added in the constructor makes "cloud-token" a token the cloud knows.
class AssemblyAiUsage : public ::testing::Test {
protected:
  AssemblyAiUsage() { cloud.add_session("ada@example.com", "cloud-token"); }
  // Waits for background clean-up to finish while the fake cloud still exists, since the members
  // are destroyed only after TearDown().
  void TearDown() override { EXPECT_TRUE(core::reaper_wait_idle(test::kWaitLimit)); }
  std::vector<std::string> usage_bodies() { return cloud.streaming_bodies(kAssemblyAiUsagePath); }
  // Must stay declared before api, whose initializer asks it for its base URL.
  test::FakeCloud cloud;
  std::shared_ptr<const account::CloudApi> api =
      std::make_shared<account::CloudApi>(account::CloudApi{core::HttpClient::create().value(), cloud.base_url()});
};

// 16000 samples are one second of audio, which the fake answers with 1.0 and a session duration of
// 1.5. The report takes these figures from the server, and its language, term count and session id
// from the context.
TEST_F(AssemblyAiUsage, TheJobReportsTheServersFiguresAndNothingWithoutThem) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  test::FakeAssemblyAi fake;
  auto session = aai_open(aai_endpoint(fake));
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->push_audio_pcm16(aai_tone(16000)));
  // The job takes over the session and runs on this thread, so the report has been made by the
  // time it returns and can be checked without waiting.
  assemblyai_termination_job(std::move(session),
                             StreamingUsageContext{api, "cloud-token", std::string("de"), std::string("dict-2"), 4});
  // Stops the test when there is no report, because the next check reads the first one.
  ASSERT_EQ(usage_bodies().size(), 1u);
  EXPECT_EQ(usage_bodies()[0],
            R"({"session_duration_seconds":1.5,"audio_duration_seconds":1.0,"keyterms_sent":4,"language":"de","session_id":"dict-2"})");
  EXPECT_EQ(cloud.streaming_calls().back().token, "cloud-token");

  test::AssemblyAiScript silent;
  // From here on the server answers Terminate without figures. The job then logs the failure and
  // sends nothing, rather than reporting zero seconds.
  silent.termination = false;
  fake.set_script(silent);
  auto endpoint = aai_endpoint(fake);
  endpoint.termination_wait = 20ms;
  auto quiet = aai_open(endpoint);
  ASSERT_TRUE(quiet);
  assemblyai_termination_job(std::move(quiet), StreamingUsageContext{api, "cloud-token", {}, {}, 0});
  EXPECT_EQ(logs.count("cloud streaming session.terminate failed: cloud streaming session terminated without "
                       "metadata"),
            1u);
  // Still the one report from the first session.
  EXPECT_EQ(usage_bodies().size(), 1u);
}

}  // namespace
}  // namespace quelby::stt_cloud
