// Live channel sessions end to end: the start request to the fake cloud
// service, the secure WebSocket to the fake Scribe and Voxtral sockets,
// speech from a scripted source, and the stop, abort and reconnect paths.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>

#include "audio/sinc_resampler.h"
#include "core/http.h"
#include "core/process.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_scribe.h"
#include "fakes/fake_voxtral.h"
#include "host/audio.h"
#include "meeting/live/live_connect.h"
#include "meeting/live/live_events.h"
#include "meeting/live/live_session.h"
#include "host/shell.h"
#include "support/log_capture.h"
#include "support/running_app.h"
#include "support/test_support.h"

namespace quelby::meeting::live_session_test {

using namespace std::chrono_literals;

// Characters that would change the query if the token went in unencoded.
const std::string kToken = "tok+en&x=1#y%z";

// Collects the events sessions emit, in arrival order. The sink may be called from a session's own
// thread while the test reads, so the list is touched under mu and the readers hand back copies.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> list;

  LiveEmit sink() {
    // The sink holds a bare pointer to this object, so the Events must outlive any session that
    // was given the sink.
    return [this](std::string_view name, const std::string& payload) {
      {
        std::lock_guard lock(mu);
        list.emplace_back(std::string(name), payload);
      }
      // Notified after the inner scope has released mu, so a woken waiter does not run straight
      // into a held lock.
      cv.notify_all();
    };
  }
  // Payloads are parsed here and not in the sink, so malformed JSON throws in the test's thread
  // and fails the test that asked for it.
  std::vector<nlohmann::json> named(std::string_view name) {
    std::lock_guard lock(mu);
    std::vector<nlohmann::json> out;
    for (const auto& [n, p] : list) {
      if (n == name) out.push_back(nlohmann::json::parse(p));
    }
    return out;
  }
  // The predicate scans the whole list, so an event that came before the call counts too and the
  // wait then returns at once. False means the timeout passed without a match.
  bool wait_for(std::string_view name, std::chrono::milliseconds timeout = test::kWaitLimit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] {
      for (const auto& e : list) {
        if (e.first == name) return true;
      }
      return false;
    });
  }
};

// Speech made by espeak-ng, at 16 kHz, handed out 100 ms per call.
std::vector<float> speech(const std::string& sentence) {
  // The WAV lives in a directory tied to this scope and is read into memory before the function
  // returns. A failed synthesis or read gives an empty vector, which the caller has to check for.
  test::TempDir tmp;
  auto made = core::run_capture({"espeak-ng", "-w", (tmp / "s.wav").string(), sentence}, 30s);
  if (!made || !made->status.success()) return {};
  auto wav = host::read_wav_first_channel(tmp / "s.wav");
  if (!wav) return {};
  std::vector<float> out;
  audio::resample_linear_to_16k(wav->first_channel, wav->sample_rate, out);
  return out;
}

// Hands out the samples in blocks, the last one shorter, then empty vectors on every later call.
// With 2400 samples and the default block the calls give 1600, 800, then nothing.
SampleSource blocks_of(std::vector<float> samples, std::size_t block = 1600) {
  // The position sits behind a shared pointer, so copies of the returned source go on from one
  // common place and do not replay the audio.
  auto state = std::make_shared<std::pair<std::vector<float>, std::size_t>>(std::move(samples), 0);
  return [state, block] {
    auto& [all, at] = *state;
    if (at >= all.size()) return std::vector<float>();
    const auto n = std::min(block, all.size() - at);
    std::vector<float> out(all.begin() + std::ptrdiff_t(at), all.begin() + std::ptrdiff_t(at + n));
    at += n;
    return out;
  };
}

// A quiet 300 Hz sine at 16 kHz, so n / 16 is its length in milliseconds: 2400 samples are 150 ms.
// The tests use it where the exact amount of audio decides the outcome, which synthesised speech
// could not fix.
std::vector<float> tone(std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = 0.1f * std::sin(2.0f * 3.14159265f * 300.0f * float(i) / 16000.0f);
  return out;
}

// `source`, noting when the pump asks past its last block: each block has
// then been conditioned into the pump's buffer (and sent where it made a chunk).
SampleSource noting_drained(SampleSource source, std::shared_ptr<std::atomic<bool>> drained) {
  return [source = std::move(source), drained] {
    auto block = source();
    // Set on the first empty block and never cleared. A caller that asks again has finished with
    // the block before it, which is what lets a test wait on the flag and then stop with a known
    // amount buffered.
    if (block.empty()) drained->store(true);
    return block;
  };
}

// Gives each test a fake cloud that knows kToken and records the start requests, plus the event
// list and reconnect channel its sessions report to. A test adds its own fake speech service and
// passes that address to services().
class LiveSessionTest : public ::testing::Test {
protected:
  LiveSessionTest() {
    cloud.add_session("ada@example.com", kToken);
    // The handler reads reply at the time of each request, so set_reply() takes effect for the
    // next start without adding the route again.
    cloud.route("POST", std::string(kRealtimeStartPath), [this](const test::CloudRequest& r) {
      std::lock_guard lock(mu);
      bodies.push_back(r.body);
      return reply;
    });
  }
  // Runs before the fixture's members are destroyed. Sessions hold callbacks into this object, so
  // background work still unfinished at the time limit is reported here as a failure.
  void TearDown() override { EXPECT_TRUE(core::reaper_wait_idle(test::kWaitLimit)); }

  LiveStartServices services(const std::string& relay_host, const std::string& ca) {
    LiveStartServices s;
    // Token and dictionary are read through this when the session asks for them, so changing the
    // member later changes what a start sees, even with services already built.
    s.session_token = [this] { return token; };
    s.dictionary_terms = [this] { return dictionary; };
    // The client is made once, when services() runs, and the lambda owns it. The reference it
    // returns stays good for as long as some copy of the lambda lives.
    s.http = [c = std::make_shared<core::HttpClient>(core::HttpClient::create().value())]() -> const core::HttpClient& {
      return *c;
    };
    // The padding checks that the start trims the base address before it builds the request URL.
    s.cloud_api_base = "  " + cloud.base_url() + "  ";
    s.endpoint.relay_host = relay_host;
    s.endpoint.extra_ca_pem = ca;
    s.endpoint.system_store = false;
    // Longer than the 1000 ms limit that several tests put on a stop or an abort: one that waited
    // out the drain would take at least 1200 ms and fail them.
    s.endpoint.timings.drain_wait = 1200ms;
    s.endpoint.timings.send_timeout = 2s;
    return s;
  }
  LiveSessionParams params(SampleSource source, LiveChannel channel = LiveChannel::Mic) {
    LiveSessionParams p;
    p.emit = events.sink();
    p.meeting_id = "m-1";
    p.language = "en";
    // The terms are untidy on purpose. " (Ada) " has to be cleaned to "Ada", and the dictionary's
    // "quelby " has to be dropped as a repeat of "Quelby".
    p.context = LiveSessionContext{{"Quelby", " (Ada) "}, std::string("Weekly sync")};
    p.sample_source = std::move(source);
    p.channel = channel;
    return p;
  }
  void set_reply(test::FakeResponse r) {
    std::lock_guard lock(mu);
    reply = std::move(r);
  }
  // Returns a copy, so a test can compare the bodies without holding the lock the request handler
  // needs.
  std::vector<std::string> start_bodies() {
    std::lock_guard lock(mu);
    return bodies;
  }

  test::FakeCloud cloud;
  std::mutex mu;
  std::vector<std::string> bodies;
  // The path has no leading slash and the reply has a key of no use to the client: the connect
  // must add the slash, and the parser must let the unknown key pass.
  test::FakeResponse reply =
      test::FakeResponse::json(R"({"session_id":"rt-1","websocket_path":"api/stt/realtime/ws/rt-1","extra":1})");
  // nullopt and an empty string both stand for being signed out; StartFailures tries each of them.
  std::optional<std::string> token = kToken;
  std::vector<std::string> dictionary = {"quelby ", "Standup"};
  Events events;
  std::shared_ptr<ReconnectChannel> reconnect = std::make_shared<ReconnectChannel>();
};

TEST_F(LiveSessionTest, SpeechReachesTheServiceAndItsFinalComesBack) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  test::ScribeScript script;
  script.token = kToken;
  script.partials = {"good morning"};
  script.commits = {"Good morning everyone."};
  test::FakeScribe scribe(script);
  const auto voice = speech("Good morning everyone, this is the weekly sync.");
  // More than one second of audio. This also stops the test here when speech() failed and returned
  // nothing.
  ASSERT_GT(voice.size(), 16000u);
  auto session = realtime_channel_start(params(blocks_of(voice)), reconnect,
                                        services("127.0.0.1:" + std::to_string(scribe.port()), scribe.ca_pem()));
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_FALSE(session->voxtral());
  ASSERT_TRUE(events.wait_for(kSttPartialResultEvent));
  // All the speech has been polled once the source is empty for a while.
  // Half the samples' bytes at least: 2 bytes a sample, pauses gated away.
  ASSERT_TRUE(
      test::eventually([&] { return test::scribe_audio(scribe.sessions().back().texts()).size() >= voice.size(); }));
  // The stop returns after the last events have been emitted, which is why the finals below are
  // read without another wait.
  realtime_channel_stop(std::move(*session));

  // The start request: keys in order, the context's terms, then the dictionary's.
  ASSERT_EQ(start_bodies().size(), 1u);
  // Three of the four terms survive: "Quelby" and "Ada" from the context, then "Standup". The
  // dictionary's "quelby " differs from the first by case and a space, so it is not repeated.
  EXPECT_EQ(start_bodies()[0],
            R"({"meeting_id":"m-1","channel":"mic","language":"en","prompt":"Weekly sync","keyterms":["Quelby","Ada","Standup"]})");
  const auto log = scribe.sessions().at(0);
  // The reply gave this path without its first slash.
  EXPECT_EQ(log.upgrade.path, "/api/stt/realtime/ws/rt-1");
  const auto texts = log.texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_NE(texts[0].find(R"("previous_text":"Weekly sync")"), std::string::npos);
  EXPECT_EQ(test::scribe_commits(texts), 1u);  // the stop's final flush

  const auto finals = events.named(kRealtimeFinalEvent);
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0]["text"], "Good morning everyone.");
  EXPECT_EQ(finals[0]["channel"], "mic");
  // The subtraction is unsigned, so an end before the start would wrap to a huge number and fail
  // the check too.
  EXPECT_EQ(finals[0]["end_ms"].get<std::uint64_t>() - finals[0]["start_ms"].get<std::uint64_t>(), 1250u);
  const auto partials = events.named(kSttPartialResultEvent);
  // One for the scripted partial and one marked final for the commit: a committed text goes out
  // both as a partial result and as a realtime final.
  ASSERT_EQ(partials.size(), 2u);
  EXPECT_EQ(partials[0]["text"], "good morning");
  EXPECT_EQ(partials[1]["is_final"], true);
  EXPECT_LT(partials[0]["sequence_id"].get<std::uint64_t>(), partials[1]["sequence_id"].get<std::uint64_t>());
  // Equal counts mean that each log entry naming the mic session goes on with "sid:", so no entry
  // puts something else, such as the raw session id, in that place.
  EXPECT_EQ(logs.count("[realtime] mic session sid:"), logs.count("[realtime] mic session ")) << logs.text();
  EXPECT_EQ(logs.count("sent final flush commit"), 1u);
  EXPECT_EQ(logs.count("stopped"), 1u);
  // Neither the token nor the session id reaches the log.
  EXPECT_EQ(logs.text().find("tok+en"), std::string::npos);
  // The token travels in the URL in its encoded form, so that form is searched for as well as the
  // raw one.
  EXPECT_EQ(logs.text().find(core::url_encode_component(kToken)), std::string::npos);
  EXPECT_EQ(logs.text().find("rt-1"), std::string::npos);
  // A stop that was asked for must not look like a lost connection.
  EXPECT_FALSE(reconnect->try_recv());
}

// Each case fails before a WebSocket is opened, so the relay address given to services() plays no
// part. The exact messages are compared because they are what the caller gets to see.
TEST_F(LiveSessionTest, StartFailures) {
  struct Case {
    std::optional<std::string> token;
    test::FakeResponse reply;
    std::string error;
  };
  // The error gives the length of the body, 57, and none of its text, so whatever a server sends
  // back does not end up in the message.
  const std::string body57(57, 'x');
  // Covers a missing and an empty token, a known and an unknown status code, and three replies
  // that do not parse: a missing path, a repeated key and plain text. A repeated session_id is
  // refused; the parser does not settle for the first or the last one.
  const Case cases[] = {
      {std::nullopt, {}, "No cloud session token — sign in to Cloud STT in Settings → Account."},
      {std::string(), {}, "No cloud session token — sign in to Cloud STT in Settings → Account."},
      {kToken, test::FakeResponse::text(body57, 401), "realtime start returned 401 Unauthorized (body_chars=57)"},
      {kToken, test::FakeResponse::text("{}", 599), "realtime start returned 599 <unknown status code> (body_chars=2)"},
      {kToken, test::FakeResponse::json(R"({"session_id":"rt-1"})"), "Failed to parse realtime start response"},
      {kToken, test::FakeResponse::json(R"({"session_id":"a","session_id":"b","websocket_path":"/x"})"),
       "Failed to parse realtime start response"},
      {kToken, test::FakeResponse::json("not json"), "Failed to parse realtime start response"},
  };
  for (const auto& c : cases) {
    const auto before = start_bodies().size();
    token = c.token;
    set_reply(c.reply);
    auto got = realtime_channel_start(params(blocks_of({})), reconnect, services("127.0.0.1:1", ""));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.error);
    // Without a usable token no request may leave at all; with one, exactly one does, and a
    // failure is not retried.
    EXPECT_EQ(start_bodies().size(), before + (c.token && !c.token->empty() ? 1 : 0));
  }
  auto s = services("127.0.0.1:1", "");
  // Replaces the fake cloud with an address that refuses, so the request itself fails and no
  // status code exists to report.
  s.cloud_api_base = "http://127.0.0.1:1";
  auto refused = realtime_channel_start(params(blocks_of({})), reconnect, s);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("Failed to start realtime session: ")) << refused.error().message;
}

TEST_F(LiveSessionTest, StartReplyForms) {
  struct Case {
    const char* body;
    bool voxtral;
  };
  // Voxtral is chosen for the exact protocol "b" and nothing else: "B", "bb", null and a missing
  // config all fall back to the other protocol. The second case is the positional form, where
  // fields are given as arrays in order.
  const Case cases[] = {
      {R"({"session_id":"s","websocket_path":"/p","session_config":{"protocol":"b"}})", true},
      {R"(["s","/p",["b"]])", true},
      {R"({"session_id":"s","websocket_path":"/p","session_config":{"protocol":"B"}})", false},
      {R"({"session_id":"s","websocket_path":"/p","session_config":{"protocol":"bb"}})", false},
      {R"({"session_id":"s","websocket_path":"/p","session_config":{"protocol":null}})", false},
      {R"({"session_id":"s","websocket_path":"/p","session_config":null})", false},
      {R"({"session_id":"s","websocket_path":"/p"})", false},
  };
  for (const auto& c : cases) {
    auto got = parse_start_session_response(c.body);
    ASSERT_TRUE(got) << c.body;
    EXPECT_EQ(got->voxtral, c.voxtral) << c.body;
  }
  // A protocol of the wrong type is a parse error and not a fallback: null counts as absent, the
  // number 1 does not.
  EXPECT_FALSE(parse_start_session_response(R"({"session_id":"s","websocket_path":"/p","session_config":{"protocol":1}})"));
}

// Goes through the ways a connect can fail after the start request succeeded: refused upgrade,
// silent server, dead addresses, no addresses, failed lookup. Each has a message of its own.
TEST_F(LiveSessionTest, ConnectFailures) {
  // The token the service does not know: the upgrade is refused.
  test::ScribeScript other;
  other.token = "someone-else";
  test::FakeScribe refusing(other);
  auto refused = realtime_channel_start(params(blocks_of({})), reconnect,
                                        services("127.0.0.1:" + std::to_string(refusing.port()), refusing.ca_pem()));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with(
      "Failed to connect realtime service: realtime connection handshake failed: "))
      << refused.error().message;
  // "tok" begins both the raw token and its encoded form, tok%2Ben, so one search rules out both.
  EXPECT_EQ(refused.error().message.find("tok"), std::string::npos);

  // A service that takes the connection and never upgrades it.
  test::FakeWsServer stalled([](test::WsPeer& peer) { peer.hold(); });
  auto s = services("127.0.0.1:" + std::to_string(stalled.port()), stalled.ca_pem());
  // Shortened so that the silent server is given up on quickly.
  s.endpoint.timings.connect_wait = 800ms;
  const auto t0 = std::chrono::steady_clock::now();
  auto late = realtime_channel_start(params(blocks_of({})), reconnect, s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "realtime connection timed out after 30s");
  // Leaves ample room for the start request and the 800 ms wait, but not for a connect that
  // ignores connect_wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The peer is still holding its connection open, so the server is ended before the next part
  // begins.
  stalled.stop();

  // Every address refuses: IPv4 first, the IPv6 one last.
  auto walk = services("localhost:1", "");
  // A resolver of the test's own fixes the address list, so the result does not hang on how the
  // machine resolves localhost.
  walk.endpoint.resolver = [](std::string_view, std::string_view) -> core::Result<std::vector<std::string>> {
    return std::vector<std::string>{"::1", "127.0.0.2", "127.0.0.3"};
  };
  auto none = realtime_channel_start(params(blocks_of({})), reconnect, walk);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message.starts_with(
      "Failed to connect realtime service: realtime connection failed for all 3 address(es) ("))
      << none.error().message;
  // An empty list is not the same as a failed lookup: the lookup succeeded, and the message says
  // so.
  walk.endpoint.resolver = [](std::string_view, std::string_view) -> core::Result<std::vector<std::string>> {
    return std::vector<std::string>{};
  };
  EXPECT_EQ(realtime_channel_start(params(blocks_of({})), reconnect, walk).error().message,
            "Failed to connect realtime service: realtime connection address resolution returned no addresses");
  walk.endpoint.resolver = [](std::string_view, std::string_view) -> core::Result<std::vector<std::string>> {
    return core::fail(core::ErrorKind::NotFound, "no such host");
  };
  // The match is exact, so the resolver's own "no such host" must not be carried into the message.
  EXPECT_EQ(realtime_channel_start(params(blocks_of({})), reconnect, walk).error().message,
            "Failed to connect realtime service: realtime connection address resolution failed");
}

TEST_F(LiveSessionTest, DeadAddressesAreWalkedPastToTheLiveOne) {
  test::ScribeScript script;
  script.token = kToken;
  test::FakeScribe scribe(script);
  auto s = services("localhost:" + std::to_string(scribe.port()), scribe.ca_pem());
  s.endpoint.resolver = [](std::string_view host, std::string_view) -> core::Result<std::vector<std::string>> {
    // The resolver is given the host with its port already split off.
    EXPECT_EQ(host, "localhost");
    return std::vector<std::string>{"::1", "127.0.0.2", "127.0.0.1"};
  };
  auto session = realtime_channel_start(params(blocks_of({})), reconnect, s);
  ASSERT_TRUE(session) << session.error().message;
  // Connecting is all this test is about, so the session is aborted and no drain is waited for.
  realtime_channel_abort(std::move(*session));
}

TEST_F(LiveSessionTest, StopBelowTheThresholdSkipsTheFlushAndTheWait) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  test::ScribeScript script;
  script.token = kToken;
  test::FakeScribe scribe(script);
  std::vector<float> audio = tone(2400);  // 100 ms as a chunk, 50 ms in the pump's flush
  auto drained = std::make_shared<std::atomic<bool>>(false);
  auto session = realtime_channel_start(params(noting_drained(blocks_of(audio, 1600), drained)), reconnect,
                                        services("127.0.0.1:" + std::to_string(scribe.port()), scribe.ca_pem()));
  ASSERT_TRUE(session) << session.error().message;
  // Any frame will do: it shows that the session is up and sending before the stop comes.
  ASSERT_TRUE(scribe.wait_received([](const test::WsFrame&) { return true; }, test::kWaitLimit));
  ASSERT_TRUE(test::eventually([&] { return drained->load(); }));  // the second, short block is pending
  const auto t0 = std::chrono::steady_clock::now();
  realtime_channel_stop(std::move(*session));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
  // 2400 samples at 16 per millisecond are 150 ms, under the threshold of 200. The count takes in
  // the 50 ms not yet sent as a chunk, not just the 100 ms that were.
  EXPECT_EQ(logs.count("skipping final flush (150 ms buffered, < 200 threshold)"), 1u);
  // Waits for the connection to end first, so the frames checked below are all there will be.
  ASSERT_TRUE(scribe.wait_ended(1, test::kWaitLimit));
  EXPECT_EQ(test::scribe_commits(scribe.sessions()[0].texts()), 0u);
  // No close frame: the connection just ends.
  const auto received = scribe.sessions()[0].received;
  for (const auto& f : received) EXPECT_NE(f.kind, test::WsFrame::Kind::Close);
}

// The server reads one frame and drops the connection. That loss asks for a reconnect; the stop
// that follows finds the connection gone and must neither wait for a final nor ask again.
TEST_F(LiveSessionTest, DroppedConnectionAsksForOneReconnectAndTheStopThenSendsNothing) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  test::ScribeScript script;
  script.token = kToken;
  test::FakeScribe scribe(script, [](test::WsPeer& peer, const test::WsService::Read& read) {
    if (read()) peer.drop();
  });
  // 4800 samples are 300 ms, over the 200 ms threshold, so the stop does try its flush and meets
  // the failed send. Less audio would take the skipping path instead.
  auto session = realtime_channel_start(params(blocks_of(tone(4800), 4800), LiveChannel::System), reconnect,
                                        services("127.0.0.1:" + std::to_string(scribe.port()), scribe.ca_pem()));
  ASSERT_TRUE(session) << session.error().message;
  auto got = reconnect->recv({}, std::chrono::steady_clock::now() + test::kWaitLimit);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 1);
  const auto t0 = std::chrono::steady_clock::now();
  realtime_channel_stop(std::move(*session));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
  EXPECT_EQ(logs.count("final flush send failed (already closed?)"), 1u);
  // The first request was taken by recv() above, so a second one, say from the failed flush, would
  // show up here.
  EXPECT_FALSE(reconnect->try_recv());
}

// The server answers the stop's commit with a last text and then closes. The text must still be
// emitted, and the close must count as part of the stop and not as a loss.
TEST_F(LiveSessionTest, AServerCloseDuringTheStopCausesNoReconnect) {
  test::ScribeScript script;
  script.token = kToken;
  test::FakeScribe scribe(script, [](test::WsPeer& peer, const test::WsService::Read& read) {
    while (auto f = read()) {
      if (f->kind == test::WsFrame::Kind::Text && f->data.find(R"("commit":true)") != std::string::npos) {
        peer.send_text(test::scribe_committed("Last words.", 0.0, 0.5));
        peer.close(1000);
        return;
      }
    }
  });
  // 8000 samples are 500 ms, enough for the stop to send the commit the server is waiting for.
  auto session = realtime_channel_start(params(blocks_of(tone(8000), 8000)), reconnect,
                                        services("127.0.0.1:" + std::to_string(scribe.port()), scribe.ca_pem()));
  ASSERT_TRUE(session) << session.error().message;
  ASSERT_TRUE(scribe.wait_received([](const test::WsFrame&) { return true; }, test::kWaitLimit));
  realtime_channel_stop(std::move(*session));
  const auto finals = events.named(kRealtimeFinalEvent);
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0]["text"], "Last words.");
  EXPECT_FALSE(reconnect->try_recv());
}

TEST_F(LiveSessionTest, AbortSendsNoFlushAndAReleasedHandleAborts) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  test::ScribeScript script;
  script.token = kToken;
  test::FakeScribe scribe(script);
  const auto svc = services("127.0.0.1:" + std::to_string(scribe.port()), scribe.ca_pem());
  // 500 ms is over the flush threshold, so a normal stop would commit here. Finding no commit is
  // therefore the work of the abort and not of too little audio.
  auto session = realtime_channel_start(params(blocks_of(tone(8000), 8000)), reconnect, svc);
  ASSERT_TRUE(session) << session.error().message;
  ASSERT_TRUE(scribe.wait_received([](const test::WsFrame&) { return true; }, test::kWaitLimit));
  const auto t0 = std::chrono::steady_clock::now();
  realtime_channel_abort(std::move(*session));
  // Under drain_wait, so the abort did not wait for a last final.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
  EXPECT_EQ(logs.count("aborted (stale meeting - no flush, no emit)"), 1u);
  ASSERT_TRUE(scribe.wait_ended(1, test::kWaitLimit));
  EXPECT_EQ(test::scribe_commits(scribe.sessions()[0].texts()), 0u);

  {
    // The session goes out of scope at the closing brace without a stop or an abort. Its
    // destructor has to end the connection, or the wait for a second ended session runs out.
    auto dropped = realtime_channel_start(params(blocks_of(tone(8000), 8000)), reconnect, svc);
    ASSERT_TRUE(dropped) << dropped.error().message;
  }
  // The released handle took its pumps and its connection with it.
  ASSERT_TRUE(scribe.wait_ended(2, test::kWaitLimit));
  EXPECT_FALSE(reconnect->try_recv());
}

// The peer accepts the session and never reads, so sends block once the buffers between the two
// ends are full. The stop must still return in bounded time, because each send and each join has a
// limit.
TEST_F(LiveSessionTest, APeerThatStopsReadingCannotHoldTheStop) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  test::ScribeScript script;
  script.token = kToken;
  test::FakeScribe scribe(script, [](test::WsPeer& peer, const test::WsService::Read&) { peer.hold(); });
  auto s = services("127.0.0.1:" + std::to_string(scribe.port()), scribe.ca_pem());
  // Shorter than the fixture's 2 s, so the blocked send shows up sooner and the stop's own sends
  // cost less.
  s.endpoint.timings.send_timeout = 500ms;
  // Ten seconds of loud audio in every poll: the peer's buffers fill up.
  auto loud = [] {
    // 160000 samples at 16 kHz. The source never returns an empty block, so the pump has something
    // to send until a send fails.
    std::vector<float> v(160000);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = (i % 7) / 7.0f - 0.5f;
    return v;
  };
  auto session = realtime_channel_start(params([loud] { return loud(); }), reconnect, s);
  ASSERT_TRUE(session) << session.error().message;
  // The peer's buffers are full once a send has timed out; the stop's own
  // sends then meet them too.
  ASSERT_TRUE(logs.wait_count("- stopping pump", 1, test::kWaitLimit));
  const auto t0 = std::chrono::steady_clock::now();
  realtime_channel_stop(std::move(*session));
  // The limit is worked out from the session's own timings, so it follows a change to them; the
  // 1500 ms on top is slack for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, live_join_bound(s.endpoint.timings) * 2 + 1500ms);
  scribe.stop();
}

TEST_F(LiveSessionTest, VoxtralSessionStreamsPcmAndGivesTheSameEvents) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  // Protocol "b" in the reply is what switches this session to Voxtral; the start call is the same
  // as for the other service.
  set_reply(test::FakeResponse::json(
      R"({"session_id":"vx-1","websocket_path":"/api/stt/realtime/voxtral/ws/vx-1","session_config":{"protocol":"b"}})"));
  test::VoxtralScript script;
  script.secret = kToken;
  script.texts = {"See you all next week."};
  test::FakeVoxtral voxtral(script);
  auto drained = std::make_shared<std::atomic<bool>>(false);
  auto session = realtime_channel_start(params(noting_drained(blocks_of(tone(16000)), drained)), reconnect,
                                        services(voxtral.host(), voxtral.ca_pem()));
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_TRUE(session->voxtral());
  ASSERT_TRUE(voxtral.wait_received([](const test::WsFrame& f) { return f.kind == test::WsFrame::Kind::Binary; },
                                    test::kWaitLimit));
  // Stopping earlier would leave part of the second unpolled, and the exact byte count below would
  // not hold.
  ASSERT_TRUE(test::eventually([&] { return drained->load(); }));  // the whole second has been polled
  realtime_channel_stop(std::move(*session));
  const auto log = voxtral.sessions().at(0);
  // 16000 samples at 2 bytes each: the full second arrives, with nothing gated away.
  EXPECT_EQ(log.audio().size(), 32000u);
  const auto texts = log.texts();
  ASSERT_EQ(texts.size(), 2u);
  // The order matters to the check: the flush asks for the text still held, and the end follows
  // it.
  EXPECT_EQ(texts[0], R"({"type":"input_audio.flush"})");
  EXPECT_EQ(texts[1], R"({"type":"input_audio.end"})");
  const auto finals = events.named(kRealtimeFinalEvent);
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0]["text"], "See you all next week.");
  const auto partials = events.named(kSttPartialResultEvent);
  ASSERT_EQ(partials.size(), 2u);
  EXPECT_EQ(partials[0]["is_final"], false);
  EXPECT_EQ(partials[1]["is_final"], true);
  // The partial and its final carry the same start time, so both can be placed at the same stretch
  // of audio.
  EXPECT_EQ(partials[0]["audio_start_ms"], partials[1]["audio_start_ms"]);
  EXPECT_EQ(logs.count("sent cloud realtime flush on stop (1000 ms buffered)"), 1u);
  EXPECT_EQ(logs.text().find("vx-1"), std::string::npos);
}

TEST_F(LiveSessionTest, AFrameSplitAcrossReadsArrivesWholeAndAResetMidFrameReconnects) {
  test::ScribeScript script;
  script.token = kToken;
  test::FakeScribe scribe(script, [](test::WsPeer& peer, const test::WsService::Read&) {
    const auto frame = test::ws_text_frame(R"({"message_type":"partial_transcript","text":"split in two"})");
    // The payload is 59 bytes, so the header takes 2 and the cut falls 18 bytes into the JSON. A
    // reader that dropped what it had at a time-out would lose its place in the stream.
    peer.send_raw(frame.substr(0, 20));
    std::this_thread::sleep_for(350ms);  // several of the reader's time-outs
    peer.send_raw(frame.substr(20));
    // Ten bytes of a second frame and then the drop: the fragment must not be emitted, so a single
    // partial is expected.
    peer.send_raw(test::ws_text_frame(R"({"message_type":"partial_transcript","text":"cut"})").substr(0, 10));
    peer.drop();
  });
  auto session = realtime_channel_start(params(blocks_of({})), reconnect,
                                        services("127.0.0.1:" + std::to_string(scribe.port()), scribe.ca_pem()));
  ASSERT_TRUE(session) << session.error().message;
  // The reconnect request comes after the reader met the drop, by which time the whole frame
  // before it has been handled. The partials can then be read without a wait.
  ASSERT_TRUE(reconnect->recv({}, std::chrono::steady_clock::now() + test::kWaitLimit));
  const auto partials = events.named(kSttPartialResultEvent);
  ASSERT_EQ(partials.size(), 1u);
  EXPECT_EQ(partials[0]["text"], "split in two");
  realtime_channel_stop(std::move(*session));
}

// Uses a real application handle in place of the Events sink, to check the event names and
// payloads that listeners receive.
TEST_F(LiveSessionTest, EventsReachTheFrontEndThroughTheApplicationHandle) {
  host::ShellBuilder builder;
  host::WindowConfig main;
  main.label = "main";
  // The window is never shown, since the test needs the running application and not its display.
  main.visible = false;
  builder.window(main);
  auto app = test::RunningApp::start(builder);
  ASSERT_TRUE(app) << app.error().message;
  std::mutex m;
  std::vector<host::Event> seen;
  app->handle().subscribe_emitted([&](const host::Event& e) {
    std::lock_guard lock(m);
    seen.push_back(e);
  });
  SttPartialResult p{"hello", false, "mic", "live", 10, 3, std::string("m-1")};
  ASSERT_TRUE(emit_stt_partial_result(app->handle(), p));
  live_emit_to(app->handle())(kRealtimeFinalEvent, realtime_final_json(RealtimeFinal{"mic", 20, 10, "hello"}));
  // Waits for at least two events, and the exact count is checked afterwards, so an extra one
  // fails the test and does not make the wait run out.
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(m);
    return seen.size() >= 2;
  }));
  // The subscriber can still be called from another thread, so seen is read under its lock.
  std::lock_guard lock(m);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, "stt-partial-result");
  EXPECT_EQ(seen[0].payload, stt_partial_result_json(p));
  EXPECT_EQ(seen[1].name, "meeting-realtime-final");
}

TEST(LiveUrl, TokenAndPath) {
  // A missing slash is put between host and path, and letters, digits and . - _ ~ stay as they
  // are.
  EXPECT_EQ(realtime_ws_url("api.example.com", "live/7", "abc.DEF-ghi_~"),
            "wss://api.example.com/live/7?auth=abc.DEF-ghi_~");
  // The path already has a query, so auth is joined with & and not with a second question mark. A
  // space becomes %20, and a plus becomes %2B so that it is not read back as a space.
  EXPECT_EQ(realtime_ws_url("api.example.com:8443", "/live/7?x=1", "a+b&c#d%e f"),
            "wss://api.example.com:8443/live/7?x=1&auth=a%2Bb%26c%23d%25e%20f");
  // Spaces, scheme and path are taken off. The next check shows that a port is kept.
  EXPECT_EQ(realtime_ws_host(" https://api.example.com/v1/ "), "api.example.com");
  EXPECT_EQ(realtime_ws_host("http://127.0.0.1:4000"), "127.0.0.1:4000");
}

TEST(LiveKeyterms, Normalisation) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  // Outer punctuation goes, inner punctuation such as the hyphen stays, and a run of mixed Unicode
  // spaces becomes one space. Terms are cut to 20 characters after trimming, so "very long term
  // with " keeps the space that is its 20th. A term with nothing left gives nullopt.
  const Case cases[] = {
      {"  (Quelby-2) ", "Quelby-2"},
      {"\"--\"", std::nullopt},
      {"   ", std::nullopt},
      {"abcdefghijklmnopqrstuvwxyzabcdefgh", "abcdefghijklmnopqrst"},
      {"hello\u00A0\u2003 world!", "hello world!"},
      {"[{<'a'>}]", "a"},
      {"very long term with a space", "very long term with "},
      {"=?!", std::nullopt},
      {"\u00C4rger;", "\u00C4rger"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_realtime_keyterm(c.in), c.out) << c.in;
  std::vector<std::string> list;
  // Repeats are found without regard to ASCII case, and the first spelling is kept. Letters
  // outside ASCII are not folded, so both forms of the last word stay.
  for (const char* t : {"Quelby", "quelby ", "QUELBY", "\u00C4rger", "\u00E4rger"}) push_realtime_keyterm(list, t);
  EXPECT_EQ(list, (std::vector<std::string>{"Quelby", "\u00C4rger", "\u00E4rger"}));
  LiveSessionContext context;
  for (int i = 0; i < 48; ++i) context.keyterms.push_back("term" + std::to_string(i));
  // 48 context terms and 3 from the dictionary make 51, and the list is cut to 50.
  EXPECT_EQ(realtime_keyterms(context, {"a1", "b2", "c3"}).size(), 50u);
  for (int i = 48; i < 50; ++i) context.keyterms.push_back("term" + std::to_string(i));
  // The context alone now fills the 50 places, so the dictionary's term finds no room.
  EXPECT_EQ(realtime_keyterms(context, {"a1"}).size(), 50u);
  EXPECT_EQ(realtime_keyterms(std::nullopt, {}).size(), 0u);
}

TEST(LiveStartBody, OptionalKeysAreLeftOut) {
  LiveSessionParams p;
  p.meeting_id = "m-2";
  p.channel = LiveChannel::System;
  p.language = "";
  // With no context there is no prompt, and an empty language or term list leaves out its key
  // altogether.
  EXPECT_EQ(realtime_start_body(p, {}), R"({"meeting_id":"m-2","channel":"system"})");
  // A prompt that is present but empty is still sent as "", unlike the empty language: what
  // decides is whether the optional holds a value.
  p.context = LiveSessionContext{{}, std::string()};
  EXPECT_EQ(realtime_start_body(p, {}), R"({"meeting_id":"m-2","channel":"system","prompt":""})");
}

}  // namespace quelby::meeting::live_session_test
