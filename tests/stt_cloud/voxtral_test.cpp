// The Voxtral relay session: its messages, the reader (only done messages
// give text; their durations go on even when the text is blank), the relay
// URL on the cloud service's host with the secret as "auth", the connect
// and its start-up wait against a fake relay on 127.0.0.1 over wss://, the
// termination job and the release without it. The session secret never
// reaches a log line or an error text.
#include "stt_cloud/voxtral.h"

#include <gtest/gtest.h>

#include <thread>

#include "fakes/fake_voxtral.h"
#include "stt_cloud/scripted_socket.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace quelby::stt_cloud {
namespace {

using namespace std::chrono_literals;
using test::WsFrame;
using testing::ScriptedSocket;

// Made of letters, digits and hyphens only, which percent-encoding leaves as they are, so a test
// can compare the whole query with "auth=" plus this very text.
constexpr const char* kVoxSecret = "device-token-1";
constexpr const char* kVoxPath = "/api/stt/realtime/voxtral/ws/vx-1";

// The expected number is the position of the alternative inside the ServerMessage variant.
// Reordering the alternatives therefore breaks this table even when decoding still works.
TEST(VoxtralMessages, DecodeByTheirTypeAndRefuseWhatTheFormatForbids) {
  struct Case {
    const char* label;
    std::string frame;
    int variant;  // index in ServerMessage, -1: undecodable
  };
  // For the optional fields null counts as absent, while a value of the wrong JSON type makes the
  // whole frame undecodable. An unknown type is no error: "session.created" with the number 7 as
  // its text still decodes, to index 6, because the fields of a kind the client does not know are
  // not checked. Blanks around the object are allowed, other text after it is not.
  const std::vector<Case> cases = {
      {"delta", R"({"type":"transcription.text.delta","text":"he"})", 0},
      {"done", R"({"type":"transcription.done","text":"hi","language":null,"usage":{"duration":1.5}})", 1},
      {"done with null usage", R"({"type":"transcription.done","usage":null})", 1},
      {"done with null duration", R"({"type":"transcription.done","usage":{"duration":null}})", 1},
      {"segment", R"({"type":"transcription.segment","text":"x","start":0})", 2},
      {"language", R"({"type":"transcription.language","audio_language":"fr"})", 3},
      {"upstream closed", R"({"type":"proxy.upstream_closed","code":null,"reason":null})", 4},
      {"error of any kind", R"({"type":"error","error":{"message":"m","code":[1]}})", 5},
      {"error without a value", R"({"type":"error"})", 5},
      {"another type", R"({"type":"session.created","text":7})", 6},
      {"blanks around it", " \n{\"type\":\"transcription.done\"}\t", 1},
      {"done text of the wrong type", R"({"type":"transcription.done","text":3})", -1},
      {"usage not an object", R"({"type":"transcription.done","usage":2.5})", -1},
      {"duration as a string", R"({"type":"transcription.done","usage":{"duration":"2"}})", -1},
      {"language as a number", R"({"type":"transcription.done","language":1})", -1},
      {"code as a float", R"({"type":"proxy.upstream_closed","code":1.5})", -1},
      {"no type", R"({"text":"hi"})", -1},
      {"text after the object", R"({"type":"error"}x)", -1},
      {"not JSON", "hello", -1},
  };
  for (const auto& c : cases) {
    auto m = voxtral::voxtral_parse_server_message(c.frame);
    if (c.variant < 0) {
      EXPECT_FALSE(m) << c.label;
    } else {
      // This has to be an ASSERT, since the next line reads through the result and there is no
      // message to read when decoding failed.
      ASSERT_TRUE(m) << c.label << ": " << m.error().message;
      EXPECT_EQ(static_cast<int>(m->index()), c.variant) << c.label;
    }
  }
}

// Runs the real reader function against a socket whose frames are queued beforehand, so a case
// depends on no network and no timing. Queue the frames first, then call run_to_end(), then read
// the channels.
struct VoxReaderRun {
  std::shared_ptr<ScriptedSocket> socket = std::make_shared<ScriptedSocket>();
  std::shared_ptr<voxtral::FinalChannel> finals = std::make_shared<voxtral::FinalChannel>();
  std::shared_ptr<voxtral::DurationChannel> durations = std::make_shared<voxtral::DurationChannel>();

  // The join comes without a stop request, so the reader has to end by itself. Each script must
  // therefore finish with a close frame or a socket error. After the join nothing writes to the
  // channels any more, and draining them cannot race with the reader.
  void run_to_end() {
    std::jthread thread(
        [this](std::stop_token stop) { voxtral::voxtral_reader(finals, durations, socket, 1ms, stop); });
    thread.join();
  }
  // The texts, an answer to the end of input marked with a leading "*".
  std::vector<std::string> texts() {
    // Draining takes the finals out of the channel, so a second call on the same run would give an
    // empty list.
    std::vector<std::string> out;
    while (auto f = finals->try_recv()) out.push_back((f->answers_end_of_input ? "*" : "") + f->text);
    return out;
  }
  std::vector<double> seconds() {
    std::vector<double> out;
    while (auto d = durations->try_recv()) out.push_back(*d);
    return out;
  }
};

TEST(VoxtralReader, OnlyDoneMessagesGiveTextAndEveryDurationGoesOn) {
  struct Case {
    const char* label;
    std::vector<std::string> frames;  // then the relay's close frame
    std::vector<std::string> texts;
    std::vector<double> seconds;
  };
  // A usage object is what marks a done message as the answer to the end of input, even if its
  // duration is null: the text "two" with a null duration comes out as "*two" and yields no
  // seconds. A blank text without usage is dropped, but with usage it must still go on as an empty
  // answer, expected here as a bare "*", or whoever waits for the answer would not learn that it
  // came.
  const std::vector<Case> cases = {
      {"a blank done text gives no final", {test::voxtral_done("  \t ")}, {}, {}},
      {"a blank done text with usage is an answer without words, and its duration",
       {test::voxtral_done("  \t ", 2.5)},
       {"*"},
       {2.5}},
      {"no usage, or a null duration, gives no duration",
       {test::voxtral_done("one"), R"({"type":"transcription.done","text":"two","usage":{"duration":null}})"},
       {"one", "*two"},
       {}},
      {"two done messages are two trimmed finals, the one with usage the answer",
       {test::voxtral_done("  first "), test::voxtral_done("second\n", 1.0)},
       {"first", "*second"},
       {1.0}},
      {"deltas, segments and languages give nothing",
       {R"({"type":"transcription.text.delta","text":"hel"})", R"({"type":"transcription.segment","text":"x"})",
        R"({"type":"transcription.language","audio_language":"en"})"},
       {},
       {}},
      {"bad frames, relay errors and notices are skipped",
       {"not json", R"({"type":"error","error":"quota"})", R"({"text":"no type"})",
        R"({"type":"proxy.upstream_closed","code":1011})", test::voxtral_done("still here")},
       {"still here"},
       {}},
  };
  for (const auto& c : cases) {
    // Each case needs a new run, because the reader closes its finals channel when it ends and a
    // closed channel could not serve the next case.
    VoxReaderRun run;
    for (const auto& f : c.frames) run.socket->text(f);
    run.socket->close_frame();
    run.run_to_end();
    EXPECT_EQ(run.texts(), c.texts) << c.label;
    EXPECT_EQ(run.seconds(), c.seconds) << c.label;
    // The closed channel is how a session can tell that no final will follow, so the reader has to
    // close it on its way out as well as deliver what it read.
    EXPECT_TRUE(run.finals->is_closed()) << c.label;
  }
}

// The log may tell the length of a frame that was skipped but not its content, since a frame can
// hold what the user said. The value of a relay error is the exception and is logged as it came.
TEST(VoxtralReader, LogsWhatItSkipsByLengthOnly) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  VoxReaderRun run;
  // The literal is split before "abc" because a, b and c are hex digits, and the escape \xAC would
  // otherwise swallow them. The two three-byte characters make bytes and characters differ, so the
  // expected chars=6 shows that characters are counted.
  run.socket->text("x\xE2\x82\xAC\xE2\x82\xAC" "abc");  // 10 bytes, 6 characters
  // The type name holds the word "secret" on purpose: the count of zero for that word further down
  // proves that an unknown type is logged by its length, here 22 characters, and not by its name.
  run.socket->text(R"({"type":"secret.kind"})");
  run.socket->text(R"({"type":"error","error":{"code":7}})");
  run.socket->text(R"({"type":"error"})");
  run.socket->text(R"({"type":"proxy.upstream_closed","reason":"bye"})");
  // This binary frame carries a done message that would be valid as text. No final may come of it,
  // which the empty texts() at the end checks.
  run.socket->push(core::WsMessage{core::WsMessageType::Binary, test::voxtral_done("binary"), 0, {}});
  // Here the script ends in a read error instead of a close frame, so this way out of the reader
  // is covered too, with its own log line.
  run.socket->error(core::ErrorKind::Network, "connection reset");
  run.run_to_end();
  EXPECT_EQ(logs.count("failed to parse cloud realtime message ("), 1u);
  EXPECT_EQ(logs.count("; chars=6)"), 1u);
  EXPECT_EQ(logs.count("unknown cloud realtime message type (chars=22)"), 1u);
  EXPECT_EQ(logs.count("cloud realtime service error event: Some({\"code\":7})"), 1u);
  EXPECT_EQ(logs.count("cloud realtime service error event: None"), 1u);
  EXPECT_EQ(logs.count("cloud realtime service closed the session"), 1u);
  EXPECT_EQ(logs.count("cloud realtime socket read error: connection reset"), 1u);
  EXPECT_EQ(logs.count("secret"), 0u);
  EXPECT_TRUE(run.texts().empty());
}

TEST(VoxtralRelayUrl, TakesTheServicesHostForcesWssAndAddsTheSecret) {
  struct Case {
    std::string base;
    std::string path;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"https://api.quelby.app", "/rt/ws/1", "wss://api.quelby.app/rt/ws/1?auth=s%2Bt%26%3D"},
      {"https://api.quelby.app", "rt/ws/1", "wss://api.quelby.app/rt/ws/1?auth=s%2Bt%26%3D"},
      {"http://127.0.0.1:8080//", "/rt", "wss://127.0.0.1:8080/rt?auth=s%2Bt%26%3D"},
      {"  https://api.quelby.app/base/path ", "/rt?session=1", "wss://api.quelby.app/rt?session=1&auth=s%2Bt%26%3D"},
      {"127.0.0.1:9000", "/rt", "wss://127.0.0.1:9000/rt?auth=s%2Bt%26%3D"},
  };
  for (const auto& c : cases) {
    // The secret consists largely of characters that have a meaning in a query: "+" must become
    // %2B, "&" %26 and "=" %3D. Left raw, the "&" would end the auth value early and the "+" could
    // be read as a blank.
    auto url = voxtral_relay_url(c.base, c.path, "s+t&=");
    ASSERT_TRUE(url) << c.base << " " << url.error().message;
    EXPECT_EQ(*url, c.url) << c.base;
  }
  // A base without a host cannot give a URL. The error text must start with the fixed prefix,
  // which is what rfind at position 0 tests, and must not quote the secret that was to be part of
  // the URL.
  auto bad = voxtral_relay_url("https://", "/rt", "hidden-secret");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("parse cloud realtime socket URL", 0), 0u);
  EXPECT_EQ(bad.error().message.find("hidden-secret"), std::string::npos);
}

// Connects real sessions to a fake relay that each test sets up with a script or with a handler of
// its own. The handler form is for tests that need control over when the relay answers, closes or
// drops the connection.
class VoxtralSessionTest : public ::testing::Test {
protected:
  // Work handed to the reaper must come to rest before the next test starts, otherwise its log
  // lines or threads could reach into that test.
  void TearDown() override { EXPECT_TRUE(core::reaper_wait_idle(test::kWaitLimit)); }

  // The fake's certificate has to be passed as an extra CA, because the connection is TLS and no
  // system store knows it. The start-up wait is cut to 20 ms since a relay that sends no greeting
  // makes the connect sit it out in full.
  VoxtralEndpoint endpoint_for(const test::FakeVoxtral& fake) {
    VoxtralEndpoint e;
    e.relay_host = fake.host();
    e.socket.extra_ca_pem = fake.ca_pem();
    e.socket.connect_timeout = 5s;
    e.startup_wait = 20ms;
    return e;
  }
  VoxtralConnectOptions options() {
    VoxtralConnectOptions o;
    o.websocket_path = kVoxPath;
    o.language = "en";
    return o;
  }
  // The base URL uses the reserved .invalid domain, which never resolves, so a connect can succeed
  // only if relay_host takes its place. On failure this records the error and gives null, and
  // callers have to assert the pointer before using it.
  std::unique_ptr<VoxtralSession> open(const VoxtralEndpoint& e) {
    auto s = voxtral_connect(kVoxSecret, options(), "https://unused.invalid", e);
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    return s ? std::move(*s) : nullptr;
  }
};

// A sample takes two bytes, so n samples are 2n bytes on the wire; the audio sizes the tests
// expect are in bytes.
std::vector<std::int16_t> vox_tone(std::size_t n) { return std::vector<std::int16_t>(n, 1234); }

TEST_F(VoxtralSessionTest, ConnectsWithTheSecretAsAuthOnlyAndDropsAGreeting) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  test::VoxtralScript script;
  script.greeting = {R"({"type":"session.created","id":"x"})"};
  script.texts = {"hello there"};
  test::FakeVoxtral fake(script);
  auto e = endpoint_for(fake);
  e.startup_wait = test::kWaitLimit;  // ends at the greeting, not at this time
  auto session = open(e);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->end_of_input());
  auto final = session->poll_final_transcript(test::kWaitLimit);
  ASSERT_TRUE(final) << final.error().message;
  ASSERT_TRUE(*final);
  EXPECT_EQ((*final)->text, "hello there");
  // This is the language hint that options() set for the session.
  EXPECT_EQ((*final)->language, std::optional<std::string>("en"));
  const auto up = fake.sessions().at(0).upgrade;
  EXPECT_EQ(up.path, kVoxPath);
  EXPECT_EQ(up.query, std::string("auth=") + kVoxSecret);
  EXPECT_EQ(up.header("Authorization"), "");
  // The greeting is 35 characters long. It arrived during the start-up wait, was logged by length
  // and dropped, so the poll above got the real transcript first.
  EXPECT_EQ(logs.count("early cloud realtime frame received (chars=35)"), 1u);
  EXPECT_EQ(logs.count("opening cloud realtime socket (sample_rate=16000, language_hint=true)"), 1u);
  // The session is released before the secret is searched for, so that lines logged during the
  // release are covered by the count as well.
  session.reset();
  EXPECT_EQ(logs.count(kVoxSecret), 0u);
}

TEST_F(VoxtralSessionTest, ConnectErrorsNeverCarryTheSecret) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  test::VoxtralScript other;
  other.secret = "another-secret";
  test::FakeVoxtral refusing(other);
  auto e = endpoint_for(refusing);
  // The "+" would appear as %2B inside a URL. The checks below look for "very-secret", the part
  // before it, which reads the same raw and encoded, so a leak in either form is found.
  const std::string secret = "very-secret+token";
  auto session = voxtral_connect(secret, options(), "", e);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message.rfind("failed to connect cloud realtime socket: ", 0), 0u)
      << session.error().message;
  EXPECT_NE(session.error().message.find("HTTP 401"), std::string::npos);
  // Port 99999 is above the highest possible port, 65535, so this connect fails for another reason
  // than the refusal with HTTP 401 above, and its error text is checked for the secret too.
  e.relay_host = "127.0.0.1:99999";
  auto unusable = voxtral_connect(secret, options(), "", e);
  ASSERT_FALSE(unusable);
  for (const auto* message : {&session.error().message, &unusable.error().message}) {
    EXPECT_EQ(message->find("very-secret"), std::string::npos) << *message;
  }
  EXPECT_EQ(logs.count("very-secret"), 0u);
}

// The connect itself must not fail when the relay hangs up straight after the upgrade. The loss
// shows at the first poll, as an error and not as an empty result, so a caller does not go on
// waiting for a final that cannot come.
TEST_F(VoxtralSessionTest, ARelayThatClosesAtOnceStillGivesASessionWhoseReaderHasEnded) {
  test::FakeVoxtral fake(test::VoxtralScript{}, [](test::WsPeer& peer, const test::WsService::Read& read) {
    peer.close(1000);
    while (read()) {
    }
  });
  auto e = endpoint_for(fake);
  // With the usual 20 ms the close might arrive only after the wait. The long limit makes sure
  // that it falls within the start-up wait, which is the case meant here.
  e.startup_wait = test::kWaitLimit;
  auto session = open(e);
  ASSERT_TRUE(session);
  auto polled = session->poll_final_transcript(test::kWaitLimit);
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().message, "cloud realtime reader closed before delivering a final transcript");
}

TEST_F(VoxtralSessionTest, FinalsQueuedBeforeTheRelayClosedComeFirst) {
  test::FakeVoxtral fake(test::VoxtralScript{}, [](test::WsPeer& peer, const test::WsService::Read& read) {
    // The first read returns only once the client has sent something, which happens at
    // end_of_input(). A final sent earlier could fall into the start-up wait and be dropped like a
    // greeting.
    if (!read()) return;  // after the start-up wait
    peer.send_text(test::voxtral_done("kept"));
    peer.close(1000);
    while (read()) {
    }
  });
  auto session = open(endpoint_for(fake));
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->end_of_input());
  auto first = session->poll_final_transcript(test::kWaitLimit);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->text, "kept");
  // The queue is empty by now and the reader has ended, so the second poll reports an error. A
  // closed relay must not hide the final that was queued before it.
  auto next = session->poll_final_transcript(test::kWaitLimit);
  ASSERT_FALSE(next);
}

// The order on the wire matters: pending audio has to go out before the flush, and the end message
// after it, or the last words would miss the transcript. 500 samples give one audio frame of 1000
// bytes; with nothing pending no empty audio frame may be sent.
TEST_F(VoxtralSessionTest, TheJobSendsPendingAudioFlushEndThenCloses) {
  struct Case {
    const char* label;
    std::size_t samples;
    std::vector<std::size_t> audio;
  };
  for (const auto& c : std::vector<Case>{{"1000 bytes pending", 500, {1000}}, {"nothing pending", 0, {}}}) {
    test::LogCapture logs;
    logs.clear();  // lines held from before it was installed
    test::FakeVoxtral fake(test::VoxtralScript{}, [](test::WsPeer& peer, const test::WsService::Read& read) {
      while (auto f = read()) {
        // The answer has a blank text but a duration of 3.25 seconds. The job needs just that
        // duration to finish, and it appears in the log line checked below.
        if (test::is_text_frame(*f, std::string(kVoxtralEnd))) peer.send_text(test::voxtral_done("", 3.25));
      }
    });
    auto session = open(endpoint_for(fake));
    ASSERT_TRUE(session);
    if (c.samples) {
      ASSERT_TRUE(session->push_audio_pcm16(vox_tone(c.samples)));
    }
    // The job takes over the session, so the test must not touch it afterwards and looks only at
    // what the fake recorded.
    voxtral_termination_job(std::move(session));
    ASSERT_TRUE(fake.wait_ended(1, test::kWaitLimit)) << c.label;
    const auto log = fake.sessions().at(0);
    std::vector<std::string> kinds;
    for (const auto& f : log.received) {
      if (f.kind == WsFrame::Kind::Binary) kinds.push_back("audio " + std::to_string(f.data.size()));
      if (f.kind == WsFrame::Kind::Text) kinds.push_back(f.data);
      // The client's close frame is expected to carry no status code; one with a code would be
      // listed under another name and fail the comparison.
      if (f.kind == WsFrame::Kind::Close) kinds.push_back(f.close_code ? "close with code" : "close");
    }
    std::vector<std::string> expected;
    for (auto n : c.audio) expected.push_back("audio " + std::to_string(n));
    expected.insert(expected.end(), {std::string(kVoxtralFlush), std::string(kVoxtralEnd), "close"});
    EXPECT_EQ(kinds, expected) << c.label;
    EXPECT_EQ(logs.count("cloud realtime session terminated (audio_duration=3.250s)"), 1u) << c.label;
  }
}

// A relay that never reports a duration must not hold the job for longer than metadata_wait. The
// log line is checked without any waiting, so the job has to have done its own waiting by the time
// it returns.
TEST_F(VoxtralSessionTest, WithoutADurationTheJobWaitsItsBoundThenCloses) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  test::VoxtralScript script;
  script.duration = false;
  test::FakeVoxtral fake(script);
  auto e = endpoint_for(fake);
  e.metadata_wait = 30ms;
  auto session = open(e);
  ASSERT_TRUE(session);
  voxtral_termination_job(std::move(session));
  EXPECT_EQ(logs.count("no cloud realtime completion metadata within 30ms - closing without billing info"), 1u);
  ASSERT_TRUE(fake.wait_ended(1, test::kWaitLimit));
  EXPECT_EQ(fake.sessions().at(0).received.back().kind, WsFrame::Kind::Close);
}

// Dropping the session is the short way out: flush and end still reach the relay, but the 1400
// bytes that were not yet sent are given up. Only the termination job sends them.
TEST_F(VoxtralSessionTest, AReleaseWithoutTheJobEndsTheInputButSendsNoPendingAudio) {
  test::FakeVoxtral fake;
  auto session = open(endpoint_for(fake));
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->push_audio_pcm16(vox_tone(700)));  // below one frame: stays pending
  session.reset();
  ASSERT_TRUE(fake.wait_ended(1, test::kWaitLimit));
  const auto log = fake.sessions().at(0);
  EXPECT_EQ(log.audio_bytes, 0u);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{std::string(kVoxtralFlush), std::string(kVoxtralEnd)}));
  EXPECT_EQ(log.received.back().kind, WsFrame::Kind::Close);
}

TEST_F(VoxtralSessionTest, AfterTheWriterEndedTheEndOfInputFails) {
  test::FakeVoxtral fake(test::VoxtralScript{}, [](test::WsPeer& peer, const test::WsService::Read& read) {
    // The fake cuts the connection after the first frame it reads, without a closing handshake.
    if (read()) peer.drop();
  });
  auto session = open(endpoint_for(fake));
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->push_audio_pcm16(vox_tone(1600)));
  // The writer notices the broken connection in its own time, and until then end_of_input() may
  // still succeed, hence the repeated tries.
  ASSERT_TRUE(test::eventually([&] { return !session->end_of_input(); }));
  // Ten samples are far below one frame, so this push succeeds although the writer is gone. The
  // failure comes out at the end_of_input() that follows.
  ASSERT_TRUE(session->push_audio_pcm16(vox_tone(10)));
  auto ended = session->end_of_input();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "voxtral writer channel closed");
}

}  // namespace
}  // namespace quelby::stt_cloud
