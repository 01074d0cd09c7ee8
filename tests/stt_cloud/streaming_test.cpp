// The streaming orchestrator against the fake cloud service (token and route
// requests, usage reports) and the fake Deepgram: route order and the
// five-minute memory, vocabulary preparation, the run from the recorder's
// samples to the joined final transcript, and its bounds.
#include "stt_cloud/streaming.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "core/http.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_assemblyai.h"
#include "fakes/fake_deepgram.h"
#include "fakes/fake_voxtral.h"
#include "host/keyring.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace quelby::stt_cloud {
namespace {

using namespace std::chrono_literals;
constexpr const char* kStreamEmail = "ada@example.com";
constexpr const char* kStreamToken = "device-token-1";
// The tests expect these three paths to be asked in the order AssemblyAI, Deepgram, Voxtral, with
// the later ones reached only through a 503. Expected path lists below are written in that order.
const std::string kAai(kAssemblyAiTokenPath);
const std::string kDg(kDeepgramTokenPath);
const std::string kVox(kVoxtralStartPath);

// A wall clock the test sets, in ms since 1970.
struct WallClock {
  // The start value is far from zero because the tests read a route memory of 0 as "nothing
  // remembered". The clock moves only when a test stores to it, so expiry can be checked to the
  // millisecond.
  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(1'700'000'000'000);
  StreamingRouteMemory::WallClock fn() const {
    // The lambda holds its own shared_ptr to the counter, so StreamingState sees each later store
    // to `now` and the counter lives as long as the function does.
    return [now = now] { return now->load(); };
  }
};

// Holds one fake service, one fake Deepgram and the objects the orchestrator is given. Member
// order matters: the keyring is built before the secret store that wraps it, the cloud before the
// API that takes its base URL, and the clock before the state that takes its function. The
// constructor body then runs with all of them ready, and a test adjusts the state and the fakes'
// answers before it starts the orchestrator.
class StreamingOrchestrator : public ::testing::Test {
protected:
  StreamingOrchestrator() {
    // The same e-mail and token are registered with the service and stored in the keyring, so a
    // mint request is accepted and the secret store finds an entry for the same account.
    cloud.add_session(kStreamEmail, kStreamToken);
    EXPECT_TRUE(keyring->set(account::kCloudKeyringService, kStreamEmail, kStreamToken));
    state->deepgram.url = deepgram.url();
    state->deepgram.socket.extra_ca_pem = deepgram.ca_pem();
    state->deepgram.startup_probe = 20ms;
    state->timings.pump_interval = 10ms;
  }

  // Sessions end on threads of their own; none may outlive the fakes.
  void TearDown() override { EXPECT_TRUE(core::reaper_wait_idle(test::kWaitLimit)); }

  StreamingContext context() { return StreamingContext{api, secrets, state}; }

  // A finished recording of `seconds` of a tone at `rate`.
  RecorderTap recorded(double seconds, std::uint32_t rate = 16000, bool still_recording = false) {
    // The three shared parts are what a live recorder would change during a run: samples, device
    // rate and the "still recording" flag. Tests that keep a copy of the tap can change the last
    // two while the orchestrator runs.
    RecorderTap tap{std::make_shared<audio::RecordingBuffer>(), std::make_shared<std::atomic<std::uint32_t>>(rate),
                    std::make_shared<std::atomic<bool>>(still_recording)};
    // Samples, not bytes: 0.5 s at 16000 gives 8000 floats, which leave as 16-bit PCM, so 16000
    // bytes reach the provider.
    const auto n = static_cast<std::size_t>(seconds * rate);
    tap.samples->value.resize(n);
    // A square wave with a period of 64 samples, 250 Hz at the 16 kHz rate. Its level is never
    // zero, so the audio is not silence.
    for (std::size_t i = 0; i < n; ++i) tap.samples->value[i] = (i % 64 < 32) ? 0.2f : -0.2f;
    return tap;
  }

  // session_id stays unset here. Tests that expect it in the usage report set it themselves.
  StreamingRequest request(std::vector<std::string> keyterms = {}) {
    StreamingRequest r;
    r.session_token = kStreamToken;
    r.keyterms = std::move(keyterms);
    return r;
  }

  // Only Deepgram gets an answer. The fake cloud answers 503 on a route without one, so the
  // orchestrator asks AssemblyAI first, is turned away and then lands here.
  void route_to_deepgram(std::string answer = R"({"token":"dg-short-lived","expires_in_seconds":60})") {
    cloud.set_streaming_answer(kDg, test::FakeResponse::json(std::move(answer)));
  }

  std::vector<std::string> usage_bodies() { return cloud.streaming_bodies(kDeepgramUsagePath); }

  test::FakeCloud cloud;
  test::FakeDeepgram deepgram;
  std::shared_ptr<host::MemoryKeyring> keyring = std::make_shared<host::MemoryKeyring>();
  std::shared_ptr<account::CloudSecretStore> secrets = std::make_shared<account::CloudSecretStore>(keyring);
  // Reads cloud.base_url() while the members are being initialised, so it has to stay below
  // `cloud`.
  std::shared_ptr<const account::CloudApi> api =
      std::make_shared<account::CloudApi>(account::CloudApi{core::HttpClient::create().value(), cloud.base_url()});
  WallClock wall;
  // Must stay below `wall`, whose clock function it takes. The state carries the provider
  // settings, the timings and the route memory, and tests change it before they start a run.
  std::shared_ptr<StreamingState> state = std::make_shared<StreamingState>(wall.fn());
};

TEST_F(StreamingOrchestrator, AsksForRoutesInOrderAndMovesOnOnlyAfterA503) {
  // `answers` lists only the routes that differ from the default 503, `asked` is the full expected
  // sequence of mint requests, and `remembered` tells whether the miss is stored in the route
  // memory.
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, test::FakeResponse>> answers;
    std::string error;  // the result's text, or its beginning when it ends in "..."
    std::vector<std::string> asked;
    bool remembered;
  };
  using R = test::FakeResponse;
  // Only a 503 leads to the next route. Any other failure ends the search where it happened, as
  // does a 200 whose body cannot be decoded. A usable route also ends it, and the error then comes
  // from opening the session. Only the first case, with 503 from all three, may be remembered,
  // since the others do not show that no route is configured.
  const std::vector<Case> cases = {
      {"every route 503", {}, "token mint failed: no streaming route configured", {kAai, kDg, kVox}, true},
      {"AssemblyAI 500", {{kAai, R::text("boom", 500)}}, "token mint failed: cloud unreachable: HTTP 500: boom", {kAai},
       false},
      {"AssemblyAI 403", {{kAai, R::text("denied", 403)}}, "token mint failed: cloud auth failed: HTTP 403: denied",
       {kAai}, false},
      {"Deepgram 418", {{kDg, R::text("teapot", 418)}}, "token mint failed: cloud error: HTTP 418: teapot", {kAai, kDg},
       false},
      {"AssemblyAI 200 without token", {{kAai, R::json(R"({"ws_url":"wss://x"})")}},
       "token mint failed: cloud error: decode response: ...", {kAai}, false},
      {"Deepgram token of the wrong type", {{kDg, R::json(R"({"token":7})")}},
       "token mint failed: cloud error: decode response: ...", {kAai, kDg}, false},
      {"Voxtral answer without its path", {{kVox, R::json(R"({"session_id":"s-1"})")}},
       "token mint failed: cloud error: decode response: ...", {kAai, kDg, kVox}, false},
      {"Voxtral 500", {{kVox, R::text("down", 502)}}, "token mint failed: cloud unreachable: HTTP 502: down",
       {kAai, kDg, kVox}, false},
      {"an AssemblyAI route", {{kAai, R::json(R"({"token":"aai-t"})")}}, "session open failed: ...", {kAai}, false},
      {"a Voxtral route", {{kVox, R::json(R"({"session_id":"s-1","websocket_path":"/ws/s-1"})")}},
       "session open failed: ...", {kAai, kDg, kVox}, false},
  };
  for (const auto& c : cases) {
    test::FakeCloud fresh;
    fresh.add_session(kStreamEmail, kStreamToken);
    for (const auto& [path, answer] : c.answers) fresh.set_streaming_answer(path, answer);
    // A state per case keeps the memory written by the all-503 case from showing up in the checks
    // of the cases after it.
    auto own_state = std::make_shared<StreamingState>(wall.fn());
    // Sessions that are routed to fail at once, without leaving the machine.
    own_state->assemblyai.url = "wss://127.0.0.1:1/v3/ws";
    own_state->voxtral.relay_host = "127.0.0.1:1";
    auto own_api = std::make_shared<account::CloudApi>(account::CloudApi{core::HttpClient::create().value(), fresh.base_url()});
    auto result = cloud_streaming_orchestrator(StreamingContext{own_api, secrets, own_state}, recorded(0.1), request());
    ASSERT_FALSE(result) << c.label;
    // A trailing "..." is cut off and the rest compared as a prefix, because the tail comes from
    // the JSON or socket library. For "session open failed: ..." the first 21 characters must
    // match; rfind with position 0 looks only at the start of the text.
    if (c.error.ends_with("...")) {
      EXPECT_EQ(result.error().message.rfind(c.error.substr(0, c.error.size() - 3), 0), 0u)
          << c.label << ": " << result.error().message;
    } else {
      EXPECT_EQ(result.error().message, c.error) << c.label;
    }
    EXPECT_EQ(fresh.streaming_paths(), c.asked) << c.label;
    // An until() of 0 means that nothing is remembered.
    EXPECT_EQ(own_state->route_memory.until() != 0, c.remembered) << c.label;
    // Holds for each route asked, including those that answered 503: the token comes from the
    // request, and the body is an empty JSON object rather than no body.
    for (const auto& call : fresh.streaming_calls()) {
      EXPECT_EQ(call.token, kStreamToken) << c.label;
      EXPECT_EQ(call.raw.header("Content-Type"), "application/json") << c.label;
      EXPECT_EQ(call.body, "{}") << c.label;
    }
  }
}

TEST_F(StreamingOrchestrator, AnUnreachableServiceIsANetworkError) {
  // Nothing is expected to listen on port 1 of the loopback address, so the connection fails
  // before there is any HTTP status.
  auto own_api = std::make_shared<account::CloudApi>(account::CloudApi{core::HttpClient::create().value(), "http://127.0.0.1:1"});
  auto result = cloud_streaming_orchestrator(StreamingContext{own_api, secrets, state}, recorded(0.1), request());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message.rfind("token mint failed: cloud unreachable: network error: ", 0), 0u)
      << result.error().message;
  // A network failure says nothing about which routes exist, so it must not block later starts the
  // way a full round of 503 does.
  EXPECT_EQ(state->route_memory.until(), 0u);
}

TEST_F(StreamingOrchestrator, ARejectedSessionEmptiesTheSecretCache) {
  // This first read fills the cache. Without it the check after the run would read the keyring
  // anyway and prove nothing.
  ASSERT_EQ(secrets->get(kStreamEmail), std::optional<std::string>(kStreamToken));
  // The keyring is changed behind the store's back. While the cache holds, get() still returns the
  // old token, and only an emptied cache makes "rotated" visible.
  ASSERT_TRUE(keyring->set(account::kCloudKeyringService, kStreamEmail, "rotated"));
  ASSERT_EQ(secrets->get(kStreamEmail), std::optional<std::string>(kStreamToken));  // still cached
  // AssemblyAI answers 503 first, so the rejection comes from the second route. The 401 ends the
  // search there instead of moving on to Voxtral.
  cloud.set_streaming_answer(kDg, test::FakeResponse::json(R"({"error":"session_expired"})", 401));
  auto result = cloud_streaming_orchestrator(context(), recorded(0.1), request());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "token mint failed: cloud session expired");
  // Proves that the run dropped the cached secret: the next read goes back to the keyring.
  EXPECT_EQ(secrets->get(kStreamEmail), std::optional<std::string>("rotated"));
  EXPECT_EQ(state->route_memory.until(), 0u);
}

TEST_F(StreamingOrchestrator, RemembersAMissingRouteForFiveMinutes) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  EXPECT_EQ(streaming_start_refusal(*state), std::nullopt);
  // No route has an answer set, so this run collects three 503 answers and writes the memory.
  ASSERT_FALSE(cloud_streaming_orchestrator(context(), recorded(0.1), request()));
  EXPECT_EQ(logs.count("cloud streaming setup failed (no streaming route configured) - caller falls back to batch"), 1u);
  EXPECT_EQ(logs.count("cloud streaming orchestrator starting"), 1u);
  const auto start = wall.now->load();
  // The memory stores the end of the block and not its start: 300'000 ms after the clock's present
  // value.
  EXPECT_EQ(state->route_memory.until(), start + 300'000);
  EXPECT_EQ(streaming_start_refusal(*state), std::optional<std::string>("streaming route known unavailable (cached 503)"));
  *wall.now = start + 299'999;
  // The last blocked millisecond. The end itself is no longer blocked: at start + 300'000 the
  // refusal is gone.
  EXPECT_TRUE(streaming_start_refusal(*state));
  *wall.now = start + 300'000;
  EXPECT_EQ(streaming_start_refusal(*state), std::nullopt);
  // The next start asks again, and a second miss moves the memory on.
  ASSERT_FALSE(cloud_streaming_orchestrator(context(), recorded(0.1), request()));
  // Two runs of three requests each. The second run asked all routes again instead of reusing the
  // first result.
  EXPECT_EQ(cloud.streaming_paths().size(), 6u);
  // Counted from the second miss, which happened at start + 300'000, so another 300'000 is added
  // to that.
  EXPECT_EQ(state->route_memory.until(), start + 600'000);
}

// Covers the clean-up of the user's terms before they go to a provider: trimming, dropping empty
// and overlong ones, removing repeats and cutting to a limit. Order is kept, and of several
// spellings the first one stays.
TEST(StreamingKeyterms, PreparesTheVocabulary) {
  std::vector<std::string> many;
  for (int i = 0; i < 150; ++i) many.push_back("term" + std::to_string(i));
  const std::string fifty(50, 'x');
  const std::string fifty_one(51, 'y');
  // 50 characters of two bytes each: counted in characters, not bytes.
  std::string wide;
  // 0xC3 0xA9 is "é" in UTF-8, so the string is 100 bytes but 50 characters long. A limit counted
  // in bytes would drop it.
  for (int i = 0; i < 50; ++i) wide += "\xC3\xA9";
  struct Case {
    const char* label;
    std::vector<std::string> in;
    std::optional<std::size_t> limit;
    std::vector<std::string> out;
  };
  // Repeats are found by Unicode lower case: "École" and "école" meet, while "Straße" and
  // "STRASSE" become "straße" and "strasse" and both stay. U+2003 and the no-break space count as
  // blanks. The literals are split after an escape because a following "c" or "e" is a hex digit
  // and would be read as part of it.
  const std::vector<Case> cases = {
      {"trimmed, empty dropped, repeats by lower case", {"  Foo ", "foo", "", "FOO", "bar"}, std::nullopt, {"Foo", "bar"}},
      {"length limit", {fifty, fifty_one, wide}, std::nullopt, {fifty, wide}},
      {"full lower-casing, not folding",
       {"\xC3\x89" "cole", "\xC3\xA9" "cole", "Stra\xC3\x9F" "e", "STRASSE"},
       std::nullopt,
       {"\xC3\x89" "cole", "Stra\xC3\x9F" "e", "STRASSE"}},
      {"blanks of every kind", {"\t\xE2\x80\x83hello\xC2\xA0", " \n "}, std::nullopt, {"hello"}},
  };
  for (const auto& c : cases) EXPECT_EQ(prepare_keyterms(c.in, c.limit), c.out) << c.label;
  // The limit takes terms from the front: of term0 to term149, term0 to term99 stay.
  const auto limited = prepare_keyterms(many, 100);
  ASSERT_EQ(limited.size(), 100u);
  EXPECT_EQ(limited.back(), "term99");
  EXPECT_EQ(prepare_keyterms(many).back(), "term149");
}

// Pieces are trimmed and blank ones skipped. Between two pieces goes a space, with a full stop
// before it unless the earlier piece already ends in punctuation such as a comma, colon or
// question mark. The last piece gets nothing added: "one", blank, "two" becomes "one. two". A
// closing quote does not count as punctuation, so a full stop follows it.
TEST(StreamingJoinTurns, JoinsPiecesAsSentences) {
  struct Case {
    std::vector<std::string> pieces;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"hello", "world"}, "hello. world"},
      {{"Hello,", "world"}, "Hello, world"},
      {{"Done!", "Next"}, "Done! Next"},
      {{"Why?", "Because:", "this;", "that."}, "Why? Because: this; that."},
      {{"  padded  ", "\tpiece "}, "padded. piece"},
      {{"one", "   ", "two"}, "one. two"},
      {{"   ", "  "}, ""},
      {{"   ", "late"}, "late"},
      {{"ends with a quote\"", "next"}, "ends with a quote\". next"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(join_turns(c.pieces), c.text);
}

TEST_F(StreamingOrchestrator, StreamsARecordingThatStoppedBeforeTheSessionOpenedAndJoinsItsFinals) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  route_to_deepgram(R"({"token":"dg-short-lived","speech_model":""})");
  test::DeepgramScript script;
  script.finals = {"hello", "world"};
  // One second of 16-bit audio at 16 kHz is 32000 bytes, so both finals, at 9600 bytes each, fit
  // within the recording.
  script.audio_bytes_per_final = 9600;
  deepgram.set_script(script);
  // The literal is split because "f" is a hex digit and would otherwise be taken into the escape
  // before it.
  auto req = request({"abc", "d\xC3\xA9" "fg"});
  req.session_id = "dict-7";
  auto result = cloud_streaming_orchestrator(context(), recorded(1.0), req);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, "hello. world");
  // chars counts characters: 3 for "abc" and 4 for "défg", which is 5 bytes long.
  EXPECT_EQ(logs.count("cloud streaming vocabulary biasing enabled (keyterms=2, chars=7, approx_tokens=1)"), 1u);
  EXPECT_EQ(logs.count("concatenated 2 cloud streaming finals"), 1u);
  EXPECT_EQ(logs.count("cloud streaming finished (12 chars)"), 1u);

  // The transcript is returned while the session may still be ending on another thread, so the
  // fake's record is read only once the session is over.
  ASSERT_TRUE(deepgram.wait_ended(1, test::kWaitLimit));
  const auto session = deepgram.sessions().at(0);
  EXPECT_EQ(session.audio_bytes, 32000u);  // all of it, at 16 kHz
  EXPECT_EQ(session.upgrade.header("Authorization"), "Bearer dg-short-lived");
  EXPECT_NE(session.upgrade.query.find("model=nova-3&language=en&"), std::string::npos);
  EXPECT_NE(session.upgrade.query.find("&keyterm=abc&keyterm=d%C3%A9fg"), std::string::npos);
  // The session ends in the background and reports its usage.
  ASSERT_TRUE(test::eventually([&] { return !usage_bodies().empty(); }));
  EXPECT_EQ(usage_bodies().at(0),
            R"({"session_duration_seconds":1.0,"audio_duration_seconds":1.0,"keyterms_sent":2,"session_id":"dict-7"})");
}

TEST_F(StreamingOrchestrator, ResamplesADeviceRateTo16kHz) {
  route_to_deepgram(R"({"token":"t","speech_model":"nova-2-general"})");
  test::DeepgramScript script;
  script.finals = {"resampled"};
  deepgram.set_script(script);
  // 48000 input samples become about 16000, or 32000 bytes. The model given in the token answer is
  // the one that must appear in the query.
  auto result = cloud_streaming_orchestrator(context(), recorded(1.0, 48000), request());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, "resampled");
  ASSERT_TRUE(deepgram.wait_ended(1, test::kWaitLimit));
  const auto session = deepgram.sessions().at(0);
  // One second at 16 kHz, less what the converter still holds at the end.
  EXPECT_LE(session.audio_bytes, 32000u);
  // Leaves room for up to 4000 bytes, 2000 samples or 0.125 s, that may remain in the converter. A
  // stream sent without resampling would be three times as long and fail the upper bound.
  EXPECT_GT(session.audio_bytes, 28000u);
  EXPECT_EQ(session.upgrade.query.rfind("model=nova-2-general&", 0), 0u);
}

TEST_F(StreamingOrchestrator, WaitsForTheDeviceRateWithoutLosingSamples) {
  route_to_deepgram();
  test::DeepgramScript script;
  script.finals = {"late rate"};
  deepgram.set_script(script);
  auto tap = recorded(0.5, 16000, true);
  // A rate of 0 stands for a device that has not reported its rate yet. The samples are already in
  // the buffer, so they have to be kept until the rate is known.
  tap.sample_rate->store(0);
  std::mutex mu;
  std::condition_variable cv;
  int passes = 0;
  // Replaces the pump's sleep to count its passes, which shows that the pump is really running
  // without a rate. It still sleeps 1 ms and heeds the stop token. It refers to locals of this
  // test, so the run has to be joined before they go.
  state->pump_sleep = [&](std::chrono::milliseconds, std::stop_token stop) {
    {
      std::lock_guard lock(mu);
      ++passes;
    }
    cv.notify_all();
    return core::sleep_or_stop(1ms, stop);
  };
  // A placeholder that the thread overwrites. It may be read only after join(), since nothing else
  // synchronises the two threads.
  core::Result<std::string> result = std::string();
  std::jthread run([&] { result = cloud_streaming_orchestrator(context(), tap, request()); });
  {
    std::unique_lock lock(mu);
    // Five passes with rate 0 make sure the waiting state was reached and held before the rate
    // arrives.
    ASSERT_TRUE(cv.wait_for(lock, test::kWaitLimit, [&] { return passes >= 5; }));
  }
  // The rate is stored before the recording flag falls, so the pump never sees a finished
  // recording whose rate is still 0.
  tap.sample_rate->store(16000);
  tap.recording->store(false);
  run.join();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, "late rate");
  ASSERT_TRUE(deepgram.wait_ended(1, test::kWaitLimit));
  // 0.5 s is 8000 samples of 2 bytes. The full count shows that the samples buffered while the
  // rate was unknown were sent too.
  EXPECT_EQ(deepgram.sessions().at(0).audio_bytes, 16000u);
}

TEST_F(StreamingOrchestrator, NoFinalInTimeIsTheErrorThatSendsTheDictationToBatch) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  route_to_deepgram();
  test::DeepgramScript script;
  // The fake takes the audio but never answers Finalize, so the run can end only through the time
  // limit set below.
  script.answer_finalize = false;
  deepgram.set_script(script);
  state->timings.first_piece = 100ms;
  auto result = cloud_streaming_orchestrator(context(), recorded(0.2), request());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Cloud streaming did not deliver a final transcript before timeout");
  // The "5s" is part of the expected text and does not follow the 100ms limit set above.
  EXPECT_EQ(logs.count("no cloud streaming final transcript within 5s - falling back to batch"), 1u);
  // The session is still ended.
  ASSERT_TRUE(deepgram.wait_received(
      [](const test::WsFrame& f) { return f.data == R"({"type":"CloseStream"})"; }, test::kWaitLimit));
}

TEST_F(StreamingOrchestrator, AServerThatDropsTheConnectionMidStreamEndsInTheError) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  route_to_deepgram();
  // Drops the connection after the first frame it reads, so the loss comes with the stream under
  // way and not during the connect.
  test::FakeDeepgram dropping([](test::WsPeer& peer, auto read) {
    if (read()) peer.drop();
  });
  state->deepgram.url = dropping.url();
  state->deepgram.socket.extra_ca_pem = dropping.ca_pem();
  auto result = cloud_streaming_orchestrator(context(), recorded(1.0), request());
  ASSERT_FALSE(result);
  // The caller gets the same text as for a timeout. The lost connection itself shows only in the
  // log line checked next.
  EXPECT_EQ(result.error().message, "Cloud streaming did not deliver a final transcript before timeout");
  EXPECT_EQ(logs.count("cloud streaming poll_final_transcript failed: cloud streaming reader closed before "
                       "delivering a final transcript"),
            1u);
}

TEST_F(StreamingOrchestrator, MalformedFramesAreSkippedAndTheRestIsUsed) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  route_to_deepgram();
  // Holds its answers back until Finalize. Then come a truncated JSON object, an object with a
  // repeated key and one good result. Both bad frames must be logged and skipped without ending
  // the reader.
  test::FakeDeepgram sloppy([](test::WsPeer& peer, auto read) {
    while (auto f = read()) {
      if (f->data != R"({"type":"Finalize"})") continue;
      peer.send_text("{\"type\":\"Results\",");
      peer.send_text(R"({"type":"Results","is_final":true,"is_final":true})");
      peer.send_text(test::deepgram_results("kept words", true, true, 0.9, true));
    }
  });
  state->deepgram.url = sloppy.url();
  state->deepgram.socket.extra_ca_pem = sloppy.ca_pem();
  auto result = cloud_streaming_orchestrator(context(), recorded(0.3), request());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, "kept words");
  // One line for the truncated frame and one for the repeated key, which also counts as a parse
  // failure. The text stops at the bracket because the parser's own message follows.
  EXPECT_EQ(logs.count("failed to parse cloud streaming message ("), 2u);
}

TEST_F(StreamingOrchestrator, ADrainThatNeverEndsIsCutAtItsLimit) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  route_to_deepgram();
  // Finals without end once the input has ended and been answered.
  test::FakeDeepgram flood([](test::WsPeer& peer, auto read) {
    while (auto f = read()) {
      if (f->data == R"({"type":"Finalize"})") break;
    }
    peer.send_text(test::deepgram_results("w0", true, false, 0.9, true));
    // Sends until send_text reports failure, which happens once the client is gone. The loop has
    // no count of its own, so the drain limit on the client's side has to end it.
    for (int i = 1; peer.send_text(test::deepgram_results("w" + std::to_string(i), true, true)); ++i) {
    }
  });
  state->deepgram.url = flood.url();
  state->deepgram.socket.extra_ca_pem = flood.ca_pem();
  // After Finalize this fake reads nothing more, so the client's closing messages go unanswered.
  // Short waits keep the end of the session brief.
  state->deepgram.metadata_wait = 50ms;
  state->deepgram.socket.close_timeout = 200ms;
  state->timings.drain_limit = 200ms;
  // A gap in the flood (a loaded machine) must not end the drain before its
  // limit: every wait for the next piece runs to the limit.
  state->timings.next_piece = 10s;
  auto result = cloud_streaming_orchestrator(context(), recorded(0.3), request());
  // Hitting the drain limit is not an error: the pieces collected so far are joined and returned.
  // How many there are depends on the machine, so only the beginning is compared.
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->rfind("w0. w1", 0), 0u);
  EXPECT_EQ(logs.count("cloud streaming drain stopped after 200ms"), 1u);
}

TEST_F(StreamingOrchestrator, AStopEndsTheRunAndTheSessionAtOnce) {
  route_to_deepgram();
  auto tap = recorded(0.2, 16000, true);  // the user never stops
  std::stop_source stop;
  core::Result<std::string> result = std::string();
  std::jthread run([&] { result = cloud_streaming_orchestrator(context(), tap, request(), stop.get_token()); });
  // Audio has reached the provider by now, so the stop hits a running stream and not the route
  // search or the connect.
  ASSERT_TRUE(deepgram.wait_received([](const test::WsFrame& f) { return f.kind == test::WsFrame::Kind::Binary; },
                                     test::kWaitLimit));
  stop.request_stop();
  run.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "cloud streaming cancelled");
  // Cancelling still ends the session in the regular way, with CloseStream sent to the provider.
  ASSERT_TRUE(deepgram.wait_received(
      [](const test::WsFrame& f) { return f.data == R"({"type":"CloseStream"})"; }, test::kWaitLimit));
}

// The two other providers, each behind a fake of its own.
class StreamingOtherProviders : public StreamingOrchestrator {
protected:
  // Runs after the base constructor, so `state` exists and Deepgram is already set up. Voxtral
  // gets a host instead of a full URL because its path comes with the answer of the start request.
  StreamingOtherProviders() {
    state->assemblyai.url = assemblyai.url();
    state->assemblyai.socket.extra_ca_pem = assemblyai.ca_pem();
    state->voxtral.relay_host = voxtral.host();
    state->voxtral.socket.extra_ca_pem = voxtral.ca_pem();
    state->voxtral.startup_wait = 20ms;
  }
  // AssemblyAI is asked first, so this one answer decides the route.
  void route_to_assemblyai(std::string answer = R"({"token":"aai-token","speech_model":"u3-streaming"})") {
    cloud.set_streaming_answer(kAai, test::FakeResponse::json(std::move(answer)));
  }
  // Voxtral is asked last. It is reached only while the other two routes still answer 503.
  void route_to_voxtral() {
    cloud.set_streaming_answer(
        kVox, test::FakeResponse::json(R"({"session_id":"vx-1","websocket_path":"/api/stt/realtime/voxtral/ws/vx-1"})"));
  }
  std::vector<std::string> assemblyai_usage() { return cloud.streaming_bodies(kAssemblyAiUsagePath); }

  // These live in the derived fixture and are destroyed before the base members, but after
  // TearDown has waited for the sessions to end.
  test::FakeAssemblyAi assemblyai;
  test::FakeVoxtral voxtral;
};

TEST_F(StreamingOtherProviders, AnAssemblyAiRouteStreamsJoinsTheTurnsAndReportsTheServersFigures) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  route_to_assemblyai();
  test::AssemblyAiScript script;
  script.turns = {"hello", "world"};
  script.audio_bytes_per_turn = 9600;
  assemblyai.set_script(script);
  // " ABC " trims to a repeat of "abc", so one term is left in the log line, in the query and in
  // the usage report.
  auto req = request({"abc", " ABC "});
  req.session_id = "dict-9";
  auto result = cloud_streaming_orchestrator(context(), recorded(1.0), req);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, "hello. world");
  EXPECT_EQ(logs.count("cloud streaming vocabulary biasing enabled (keyterms=1)"), 1u);
  EXPECT_EQ(logs.count("concatenated 2 turns from streaming session"), 1u);
  EXPECT_EQ(logs.count("streaming finished (12 chars)"), 1u);
  ASSERT_TRUE(test::eventually([&] { return !assemblyai_usage().empty(); }));
  // The session duration of 1.5 s differs from the 1.0 s of audio, so a report that used the audio
  // length for both would fail.
  EXPECT_EQ(assemblyai_usage().at(0),
            R"({"session_duration_seconds":1.5,"audio_duration_seconds":1.0,"keyterms_sent":1,"session_id":"dict-9"})");
  const auto session = assemblyai.sessions().at(0);
  EXPECT_EQ(session.audio_bytes, 32000u);
  // The terms travel as a percent-encoded JSON array: %5B%22abc%22%5D is ["abc"].
  EXPECT_EQ(session.upgrade.query,
            "token=aai-token&speech_model=u3-streaming&sample_rate=16000&encoding=pcm_s16le&format_turns=false"
            "&language=en&keyterms_prompt=%5B%22abc%22%5D&max_turn_silence=3000");
  // The order matters: ForceEndpoint asks for the turn still open, and Terminate ends the session
  // after that.
  EXPECT_EQ(session.texts(), (std::vector<std::string>{R"({"type":"ForceEndpoint"})", R"({"type":"Terminate"})"}));
  // The token is part of the connect query, so a logged URL would expose it.
  EXPECT_EQ(logs.count("aai-token"), 0u);
}

TEST_F(StreamingOtherProviders, TheAssemblyAiTextIsHandedOverBeforeTheSessionIsEnded) {
  route_to_assemblyai();
  // Holds the server's last message back until the test opens it, which makes the order of
  // transcript and usage report certain instead of a matter of timing.
  test::Gate figures;
  test::FakeAssemblyAi slow([&](test::WsPeer& peer, const test::WsService::Read& read) {
    peer.send_text(test::assemblyai_begin("s"));
    while (auto f = read()) {
      if (test::is_text_frame(*f, R"({"type":"ForceEndpoint"})")) {
        peer.send_text(test::assemblyai_turn("fast words", true, 0));
      }
      if (test::is_text_frame(*f, R"({"type":"Terminate"})")) break;
    }
    // The figures only once the test has the text.
    figures.wait();
    peer.send_text(R"({"type":"Termination","audio_duration_seconds":0.5,"session_duration_seconds":0.75})");
    peer.close(1000);
    // Reads on until the client's side is finished, so the handler does not return in the middle
    // of the closing exchange.
    while (read()) {
    }
  });
  state->assemblyai.url = slow.url();
  state->assemblyai.socket.extra_ca_pem = slow.ca_pem();
  // Long enough for the session to keep waiting while the gate is shut. With a shorter wait it
  // could give up before the figures are sent.
  state->assemblyai.termination_wait = test::kWaitLimit;
  auto result = cloud_streaming_orchestrator(context(), recorded(0.5), request());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, "fast words");
  // The gate is still shut, so the text was returned while the session had yet to be ended.
  EXPECT_TRUE(assemblyai_usage().empty());
  figures.open();
  ASSERT_TRUE(test::eventually([&] { return !assemblyai_usage().empty(); }));
  // The figures are those of the Termination message. The request had no session_id, so the field
  // is left out of the body.
  EXPECT_EQ(assemblyai_usage().at(0),
            R"({"session_duration_seconds":0.75,"audio_duration_seconds":0.5,"keyterms_sent":0})");
}

TEST_F(StreamingOtherProviders, AnAssemblyAiSessionWithoutTurnsIsTheBatchError) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  // Without a speech_model in the answer the query must carry the default name checked below.
  route_to_assemblyai(R"({"token":"aai-token"})");
  test::AssemblyAiScript script;
  script.answer_force_endpoint = false;
  assemblyai.set_script(script);
  state->timings.first_piece = 50ms;
  auto result = cloud_streaming_orchestrator(context(), recorded(0.2), request());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Cloud streaming did not deliver a final transcript before timeout");
  EXPECT_EQ(logs.count("no end_of_turn within 5s \u2014 falling back to batch"), 1u);
  EXPECT_NE(assemblyai.sessions().at(0).upgrade.query.find("&speech_model=universal-streaming-english&"),
            std::string::npos);
  // Still ended, and its usage reported.
  ASSERT_TRUE(test::eventually([&] { return !assemblyai_usage().empty(); }));
}

TEST_F(StreamingOtherProviders, AVoxtralRouteStreamsWithTheSessionSecretAndEndsInTheBackground) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  route_to_voxtral();
  test::VoxtralScript script;
  script.secret = kStreamToken;
  // Joined as "Done! next": the exclamation mark needs no full stop and the blanks around the
  // second text are trimmed, which gives the 10 characters in the log.
  script.texts = {"Done!", " next "};
  voxtral.set_script(script);
  auto result = cloud_streaming_orchestrator(context(), recorded(1.0), request({"ignored"}));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, "Done! next");
  // The session id is logged only in the form id_log_tag gives it.
  EXPECT_EQ(logs.count("cloud realtime session starting (session=" + id_log_tag(std::string("vx-1")) + ")"), 1u);
  EXPECT_EQ(logs.count("concatenated 2 cloud realtime finals"), 1u);
  EXPECT_EQ(logs.count("cloud realtime finished (10 chars)"), 1u);
  // The request carries a term, but Voxtral takes no vocabulary, so the log must not claim that
  // biasing is on.
  EXPECT_EQ(logs.count("vocabulary"), 0u);
  ASSERT_TRUE(voxtral.wait_ended(1, test::kWaitLimit));
  const auto session = voxtral.sessions().at(0);
  EXPECT_EQ(session.audio_bytes, 32000u);
  // The session secret goes into the query, which is why the log is searched for it at the end.
  EXPECT_EQ(session.upgrade.query, std::string("auth=") + kStreamToken);
  // The owner ends the input, then the termination job once more.
  const std::string flush(kVoxtralFlush), end(kVoxtralEnd);
  EXPECT_EQ(session.texts(), (std::vector<std::string>{flush, end, flush, end}));
  EXPECT_EQ(session.received.back().kind, test::WsFrame::Kind::Close);
  ASSERT_TRUE(test::eventually([&] { return logs.count("cloud realtime session terminated (audio_duration=1.000s)") == 1; }));
  EXPECT_EQ(cloud.streaming_paths(), (std::vector<std::string>{kAai, kDg, kVox}));
  EXPECT_EQ(logs.count(kStreamToken), 0u);
}

// A text of blanks trims to nothing and counts as no piece, so the run ends in the timeout error.
// The message that carried it still supplies the audio duration that is logged when the session
// ends.
TEST_F(StreamingOtherProviders, ABlankVoxtralTextIsNoTranscriptButItsDurationIsStillTaken) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  route_to_voxtral();
  test::VoxtralScript script;
  script.secret = kStreamToken;
  script.texts = {"   "};
  voxtral.set_script(script);
  state->timings.first_piece = 50ms;
  auto result = cloud_streaming_orchestrator(context(), recorded(0.5), request());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Cloud realtime did not deliver a final transcript before timeout");
  ASSERT_TRUE(test::eventually([&] { return logs.count("cloud realtime session terminated (audio_duration=0.500s)") == 1; }));
}

// The dictation of the fault: a final came while the user still spoke, and
// the provider answers the end of input (Finalize, ForceEndpoint, the
// relay's end of input) a second late, or never. The late answer is waited
// for; without one the pieces in hand are only the start of what was said,
// and the recording goes to batch transcription instead.
TEST_F(StreamingOtherProviders, TheAnswerToTheEndOfInputIsWaitedForAndWithoutItTheRecordingGoesToBatch) {
  const std::vector<std::string> said = {"we ship on Friday,", "then we rest"};
  // The recording is 32000 bytes long. It passes 20000 once but never 40000, so the second piece
  // can come only with the answer to the end of input.
  constexpr std::size_t kBytesPerPiece = 20000;  // the first piece while recording, the second after it
  using R = test::FakeResponse;
  state->voxtral.metadata_wait = 200ms;
  // What differs between the providers: how to route to them and script their answers, and the
  // texts expected from them. The loop below runs the same dictation against each.
  struct Provider {
    const char* label;
    std::function<void(bool answers)> route;
    const char* received;  // the reader's line for a piece in hand
    // The log line for a missing answer. Its 1500ms is the limit set in the loop, and its count of
    // 1 is the piece received while recording.
    const char* no_answer;
    const char* unanswered;
  };
  const std::vector<Provider> providers = {
      {"Deepgram",
       [&](bool answers) {
         // Set outright because the providers share one fake cloud, and an AssemblyAI answer left
         // there would win over this route.
         cloud.set_streaming_answer(kAai, R::text("no route", 503));
         route_to_deepgram();
         test::DeepgramScript script;
         script.finals = said;
         script.audio_bytes_per_final = kBytesPerPiece;
         script.answer_delay = 1s;
         script.answer_finalize = answers;
         deepgram.set_script(script);
       },
       "cloud streaming utterance released (chars=", "no answer to Finalize within 1500ms (1 finals taken)",
       "Cloud streaming did not answer the end of input before timeout"},
      {"AssemblyAI",
       [&](bool answers) {
         route_to_assemblyai();
         test::AssemblyAiScript script;
         script.turns = said;
         script.audio_bytes_per_turn = kBytesPerPiece;
         script.answer_delay = 1s;
         script.answer_force_endpoint = answers;
         assemblyai.set_script(script);
       },
       "cloud streaming turn ended (turn_order=", "no answer to ForceEndpoint within 1500ms (1 turns taken)",
       "Cloud streaming did not answer the end of input before timeout"},
      {"Voxtral",
       [&](bool answers) {
         // The AssemblyAI and Deepgram passes before this one left usable answers on both routes.
         // They have to go back to 503 or Voxtral would never be asked.
         cloud.set_streaming_answer(kAai, R::text("no route", 503));
         cloud.set_streaming_answer(kDg, R::text("no route", 503));
         route_to_voxtral();
         test::VoxtralScript script;
         script.secret = kStreamToken;
         script.texts = said;
         script.audio_bytes_per_text = kBytesPerPiece;
         script.answer_delay = 1s;
         script.answer_end_of_input = answers;
         voxtral.set_script(script);
       },
       "cloud realtime transcription done (chars=", "no answer to the end of input within 1500ms (1 finals taken)",
       "Cloud realtime did not answer the end of input before timeout"},
  };
  for (const auto& p : providers) {
    // Each provider is run twice, with the answer one second late and with none at all, so waiting
    // and giving up are checked on the same input.
    for (const bool answers : {true, false}) {
      SCOPED_TRACE(std::string(p.label) + (answers ? ", answered late" : ", never answered"));
      // A new capture per pass, so the wait for the first piece and the count of 1 cannot be met
      // by lines from an earlier pass.
      test::LogCapture logs;
      logs.clear();  // lines held from before it was installed
      p.route(answers);
      // The late answer within the default limit; the missing one against a shorter limit.
      state->timings.first_piece = answers ? 5000ms : 1500ms;
      auto tap = recorded(1.0, 16000, true);
      core::Result<std::string> result = std::string();
      std::jthread run([&] { result = cloud_streaming_orchestrator(context(), tap, request()); });
      // The user stops once the first piece is in hand.
      ASSERT_TRUE(logs.wait_count(p.received, 1, test::kWaitLimit));
      tap.recording->store(false);
      run.join();
      if (answers) {
        ASSERT_TRUE(result) << result.error().message;
        // The first piece ends in a comma, so the join adds only a space.
        EXPECT_EQ(*result, "we ship on Friday, then we rest");
      } else {
        // The first piece is in hand but must not be returned: half a dictation passed off as a
        // result would keep the recording from going to batch.
        ASSERT_FALSE(result) << *result;
        EXPECT_EQ(result.error().message, p.unanswered);
        EXPECT_EQ(logs.count(p.no_answer), 1u);
      }
    }
  }
}

TEST_F(StreamingOtherProviders, AVoxtralRelayThatRefusesTheSecretIsASessionOpenError) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  route_to_voxtral();
  test::VoxtralScript script;
  // The start request succeeds, but the relay expects another secret than the one the client
  // sends, so the failure comes at the socket and not at the route.
  script.secret = "not-this-one";
  voxtral.set_script(script);
  auto result = cloud_streaming_orchestrator(context(), recorded(0.2), request());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message.rfind("session open failed: failed to connect cloud realtime socket: ", 0), 0u)
      << result.error().message;
  EXPECT_EQ(logs.count("cloud realtime session open failed (failed to connect cloud realtime socket: "), 1u);
  // The secret is part of the URL being connected to, so an error text that quoted the URL would
  // carry it to the caller. The log is checked for the same reason.
  EXPECT_EQ(result.error().message.find(kStreamToken), std::string::npos);
  EXPECT_EQ(logs.count(kStreamToken), 0u);
}

}  // namespace
}  // namespace quelby::stt_cloud
