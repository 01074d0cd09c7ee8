// A Live meeting's cloud sessions: the context they open with, their start
// against the fake cloud service and Scribe socket, the reconnect of a
// dropped channel, the stop, and the finals that become segments.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "audio/audio_state.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_scribe.h"
#include "meeting/live/live_events.h"
#include "meeting/meeting_state.h"
#include "meeting/session/live_finals.h"
#include "meeting/session/live_sessions.h"
#include "support/log_capture.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace quelby::meeting {
namespace {

using namespace std::chrono_literals;

calendar::CalendarAttendee person(std::string email, std::optional<std::string> name = std::nullopt) {
  return {std::move(email), std::move(name), false, "accepted"};
}

TEST(LiveContext, ThePromptTakesTheLanguagesPrefixAndAShortenedTopic) {
  struct Case {
    std::optional<std::string> language;
    std::optional<std::string> topic;
    std::optional<std::string> prompt;
  };
  const std::string sixty(60, 'x');
  // The code is the part before a hyphen or underscore, and an unknown or missing one gives the
  // English prefix. Runs of spaces in the topic become one. Generic titles give no prompt:
  // "MEETING" folds to a known one, while the capital accented letter in "RÉUNION" does not fold,
  // so that title is kept. The long topic is cut to 43 characters, 50 with the prefix.
  const std::vector<Case> cases = {
      {"de-DE", "Budget  review", "Thema: Budget review"},
      {"fr_CA", "Budget", "Sujet: Budget"},
      {"pt", "Budget", "Tema: Budget"},
      {"DE", "Budget", "Topic: Budget"},  // case-sensitive codes
      {"deu", "Budget", "Topic: Budget"},
      {std::nullopt, sixty, "Topic: " + sixty.substr(0, 43)},
      {"en", "MEETING", std::nullopt},
      {"en", "RÉUNION", "Topic: RÉUNION"},  // only ASCII letters fold
      {"en", "Réunion", std::nullopt},
      {"en", "(No title)", std::nullopt},
      {"en", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(realtime_session_context(c.language, c.topic, {}).prompt, c.prompt) << c.topic.value_or("-");
  }
}

TEST(LiveContext, KeyTermsAreNamesTheirWordsThenTopicWords) {
  std::size_t names = 0;
  // Without a name, the part of the address before the @ is used, with its dot turned into a
  // space. A given name wins over the address and is trimmed. An address with nothing before the @
  // yields no name, so two are counted.
  const auto context = realtime_session_context(
      "en", "(No title)", {person("jane.doe@example.com"), person("x@y", " Ann O'Neil "), person("@nowhere")}, &names);
  EXPECT_EQ(names, 2u);
  // Each full name is followed by its single words, and topic words come last. "(No title)" gives
  // no prompt, yet its word "title" is still a key term.
  EXPECT_EQ(context.keyterms, (std::vector<std::string>{"jane doe", "jane", "doe", "Ann O'Neil", "Ann", "O'Neil", "title"}));

  // Stop words, short and long words and a 12-word cap for the topic.
  const auto topic = realtime_session_context(
      "en", "The zoom call with 'Quelby' on roadmap-2027 a1 b2 c3 d4 e5 f6 g7 h8 i9 j10 k11 l12 m13 n14 "
            "supercalifragilisticexpialidocious",
      {});
  // Quotes around a word are stripped and a hyphen within it stays. The words from a1 to i9 have
  // two characters and are dropped, while j10 with three is kept; the 34-letter word at the end is
  // too long.
  EXPECT_EQ(topic.keyterms,
            (std::vector<std::string>{"Quelby", "roadmap-2027", "j10", "k11", "l12", "m13", "n14"}));
}

TEST(LiveContext, TheLanguageIsTheOverrideThenTheSettingsAndAutoIsNone) {
  EXPECT_EQ(realtime_meeting_language("fr", "de", "en"), "fr");
  EXPECT_EQ(realtime_meeting_language(std::nullopt, "de", "en"), "de");
  EXPECT_EQ(realtime_meeting_language(std::nullopt, "", "en"), "en");
  EXPECT_EQ(realtime_meeting_language(std::nullopt, "", "auto"), std::nullopt);
  // An empty override is not the same as a missing one: it means no language and ends the search,
  // where an empty second value passes on to the third.
  EXPECT_EQ(realtime_meeting_language("", "de", "en"), std::nullopt);
}

// The jitter is the sub-second nanoseconds modulo a quarter of the base, added as milliseconds.
// With a base of 1000 the divisor is 250, so 249 adds 249 ms and 250 adds none. With 4000 the
// divisor is 1000 and the jitter 999. A base of 2 would give a divisor of 0, hence the lower bound
// of 1.
TEST(LiveContext, TheReconnectPauseGrowsWithASubSecondJitter) {
  const auto at = [](std::int64_t ns) { return std::chrono::system_clock::time_point(std::chrono::nanoseconds(ns)); };
  EXPECT_EQ(reconnect_pause(1000, at(5'000'000'000 + 0)), 1000ms);
  EXPECT_EQ(reconnect_pause(1000, at(5'000'000'249)), 1249ms);
  EXPECT_EQ(reconnect_pause(1000, at(5'000'000'250)), 1000ms);
  EXPECT_EQ(reconnect_pause(4000, at(7'999'999'999)), 4000ms + std::chrono::milliseconds(999'999'999 % 1000));
  EXPECT_EQ(reconnect_pause(2, at(3)), 2ms);  // divisor at least 1
}

// ---- finals ----

class LiveFinals : public test::RecordingShell {
protected:
  // The state is already built by its member initializer when this body runs. It is managed by the
  // shell so that the listener can find it there, and the meeting id is the one the events must
  // carry.
  LiveFinals() {
    start([&](host::ShellBuilder& b) { b.manage(state); });
    state->current_meeting_id.set("01LIVE00000000000000000000");
  }
  // Calls the handler directly, without the event listener, so state and events can be read as
  // soon as it returns.
  void final_(const std::string& payload) { on_meeting_realtime_final(*state, commands::app_emit(h()), payload, "en"); }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& [n, p] : events()) out.push_back(n);
    return out;
  }
  std::shared_ptr<MeetingState> state = std::make_shared<MeetingState>();
};

TEST_F(LiveFinals, ASystemFinalWithoutTimesEndsAtTheAudioClock) {
  state->meeting_audio_clock_ms.set(1500);
  // The channel has to be exactly "mic" to count as the microphone; "Mic" is taken as system,
  // which is why the speaker is "Others".
  final_(R"({"text":"  hello ","channel":"Mic"})");
  const auto segments = state->meeting_segments.get();
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].text, "hello");
  EXPECT_EQ(segments[0].speaker, "Others");
  EXPECT_EQ(segments[0].channel, "system");
  // Without times the segment ends at the audio clock and starts 2000 ms earlier, but not below
  // zero: 1500 gives 0 and, further down, 5000 gives 3000.
  EXPECT_EQ(segments[0].start_ms, 0u);
  EXPECT_EQ(segments[0].end_ms, 1500u);
  EXPECT_EQ(segments[0].sequence_id, 0u);
  EXPECT_TRUE(segments[0].wall_clock_iso->ends_with("+00:00"));
  EXPECT_EQ(state->meeting_transcript_lines.get(), (std::vector<std::string>{"hello"}));
  EXPECT_EQ(names(), (std::vector<std::string>{"meeting-transcript-update", "meeting-segment"}));
  // Looks at the raw text because the order of the fields is part of the check, and parsed JSON
  // would not show it.
  EXPECT_TRUE(raw_payload(0).starts_with(R"({"text":"hello","source":"system","sequence_id":0,"audio_start_ms":0,)"));
  EXPECT_EQ(events()[1].second["meeting_id"], "01LIVE00000000000000000000");

  state->meeting_audio_clock_ms.set(5000);
  final_(R"({"text":"later","channel":"system"})");
  EXPECT_EQ(state->meeting_segments.get()[1].start_ms, 3000u);
}

TEST_F(LiveFinals, FinalsAreOrderedByStartThenSequenceAndUnsequencedOnesStayLast) {
  // A segment without a sequence id, at the same start as two of the finals, so that only the tie
  // rule decides where it goes.
  TranscriptSegment unsequenced;
  unsequenced.start_ms = 1000;
  unsequenced.text = "chunk";
  state->meeting_segments.set({unsequenced});
  final_(R"({"text":"b","channel":"system","start_ms":1000,"end_ms":1500})");
  final_(R"({"text":"a","channel":"system","start_ms":500,"end_ms":900})");
  final_(R"({"text":"c","channel":"system","start_ms":1000,"end_ms":1200})");
  std::vector<std::string> order;
  for (const auto& s : state->meeting_segments.get()) order.push_back(s.text);
  // The finals take sequence numbers 0 for b, 1 for a and 2 for c as they arrive. The start puts a
  // first, the sequence puts b before c at 1000 ms, and the segment without a number goes behind
  // them.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "chunk"}));
}

TEST_F(LiveFinals, ASuppressedMicFinalOnlyEmitsItsEmptyEventAndKeepsItsSequenceUsed) {
  // Four seconds of silence on both tracks. A final from 1000 to 2000 ms lies within that history,
  // so its audio can be checked and is found silent.
  state->meeting_mic_track.set(std::vector<float>(16000 * 4, 0.0f));
  state->meeting_system_track.set(std::vector<float>(16000 * 4, 0.0f));
  final_(R"({"text":"thanks for watching","channel":"mic","start_ms":1000,"end_ms":2000})");
  EXPECT_TRUE(state->meeting_segments.get().empty());
  EXPECT_TRUE(state->meeting_transcript_lines.get().empty());
  ASSERT_EQ(names(), (std::vector<std::string>{"meeting-segment-empty"}));
  EXPECT_EQ(raw_payload(0), R"({"cause":"mic_silence_floor","channel":"mic","end_ms":2000,"meeting_id":)"
                            R"("01LIVE00000000000000000000","reason":"live_mic_bleed_suppressed","sequence_id":0,)"
                            R"("start_ms":1000})");
  // Past the end of the microphone history: kept.
  final_(R"({"text":"hello","channel":"mic","start_ms":9000,"end_ms":9500})");
  ASSERT_EQ(state->meeting_segments.get().size(), 1u);
  // The suppressed final used up number 0, and that number appears in its event. It is not given
  // out again, so the kept final is 1.
  EXPECT_EQ(state->meeting_segments.get()[0].sequence_id, 1u);
  EXPECT_EQ(state->meeting_segments.get()[0].speaker, "You");
}

TEST_F(LiveFinals, UnreadableOrBlankFinalsAreIgnoredAndTakeNoSequence) {
  // In order: no JSON, no text, no channel, a fractional start, a negative end, and text that is
  // blank after trimming. A time that is present but invalid rejects the whole final instead of
  // being treated as missing.
  for (const std::string payload : {R"(not json)", R"({"channel":"mic"})", R"({"text":"x"})",
                                    R"({"text":"x","channel":"mic","start_ms":1.5})",
                                    R"({"text":"x","channel":"mic","end_ms":-1})", R"({"text":" \n ","channel":"mic"})"}) {
    final_(payload);
  }
  EXPECT_TRUE(events().empty());
  // The number is taken only after the payload has passed its checks, so rejected finals leave no
  // gap.
  EXPECT_EQ(state->segment_sequence.get()->load(), 0u);
}

TEST_F(LiveFinals, TheListenerCommitsEachFinalOnceFromTwoThreadsAtOnce) {
  listen_meeting_realtime_final(h());
  constexpr int kEach = 150;
  auto pump = [&](const char* channel) {
    for (int i = 0; i < kEach; ++i) {
      // The starts repeat every seven finals, so many share a start and their order depends on the
      // sequence number alone.
      const auto payload = nlohmann::json{{"text", "w"}, {"channel", channel}, {"start_ms", 100 * (i % 7)}, {"end_ms", 100 * (i % 7) + 50}};
      (void)h().emit(kRealtimeFinalEvent, payload.dump());
    }
  };
  std::thread a(pump, "system");
  // A channel other than "mic" is handled as system, so neither thread's finals can be dropped by
  // the microphone's silence check.
  std::thread b(pump, "other");
  a.join();
  b.join();
  // Read right after the joins with no waiting: emit must have run the listener to its end before
  // it returned.
  const auto segments = state->meeting_segments.get();
  ASSERT_EQ(segments.size(), std::size_t(2 * kEach));
  std::set<std::uint64_t> ids;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    ids.insert(*segments[i].sequence_id);
    if (i == 0) continue;
    const auto& p = segments[i - 1];
    const auto& s = segments[i];
    // The order is strict, so two neighbours with the same start and the same number fail as well.
    EXPECT_TRUE(p.start_ms < s.start_ms || (p.start_ms == s.start_ms && *p.sequence_id < *s.sequence_id)) << i;
  }
  // The set drops repeated ids, so equal sizes mean that no number was given to two finals.
  EXPECT_EQ(ids.size(), segments.size());
}

// ---- sessions against the fakes ----

const std::string kLiveToken = "live-session-token";

class LiveSessions : public test::RecordingShell {
protected:
  LiveSessions() {
    cloud.add_session("ada@example.com", kLiveToken);
    cloud.route("POST", std::string(kRealtimeStartPath), [this](const test::CloudRequest&) {
      // Starts are numbered from 0 in order of arrival: the microphone is 0, the system 1, and
      // reconnects follow from 2. A test picks the start that fails by putting its number in
      // refused.
      const int n = starts.fetch_add(1);
      if (refused.contains(n)) return test::FakeResponse::text("no", 503);
      return test::FakeResponse::json(R"({"session_id":"rt-1","websocket_path":"api/stt/realtime/ws/rt-1"})");
    });
    auto s = std::make_shared<LiveStartServices>();
    // Reads the member on each call, so a test can take the token away or give it back between two
    // starts.
    s->session_token = [this] { return token; };
    s->dictionary_terms = [] { return std::vector<std::string>{}; };
    // The client is made once and owned by the function object, so the reference it returns stays
    // valid as long as the services keep that function.
    s->http = [c = std::make_shared<core::HttpClient>(core::HttpClient::create().value())]() -> const core::HttpClient& {
      return *c;
    };
    s->cloud_api_base = cloud.base_url();
    s->endpoint.relay_host = "127.0.0.1:" + std::to_string(scribe.port());
    // The fake socket has its own certificate authority. Its certificate is passed in and the
    // system store is switched off, so the connection does not depend on the machine's
    // certificates.
    s->endpoint.extra_ca_pem = scribe.ca_pem();
    s->endpoint.system_store = false;
    s->endpoint.timings.drain_wait = 200ms;
    s->endpoint.timings.send_timeout = 2s;
    services = s;
    // Records the pause that was asked for but waits only 1 ms, so tests can check the back-off
    // without spending the time. The lock is released before the wait, because a test may read the
    // list from its own thread meanwhile.
    state->runtime->sleep = [this](std::chrono::milliseconds ms, std::stop_token stop) {
      {
        std::lock_guard lock(mu);
        pauses.push_back(ms);
      }
      return core::sleep_or_stop(1ms, stop);
    };
    start([&](host::ShellBuilder& b) {
      b.manage(state);
      b.manage(audio);
      b.manage(services);
    });
    // Together with the line below this makes the meeting active. A start for a meeting that is
    // not active opens nothing.
    state->current_meeting_id.set(id);
    (void)state->lifecycle.begin_start();
  }
  ~LiveSessions() override {
    // The order matters: the meeting ends first so that the reconnect watch opens no new channel,
    // then the open channels are aborted, and then the threads are stopped. All of it happens
    // before the members those threads use are destroyed.
    state->lifecycle.start_failed();
    if (auto pair = state->meeting_live_sessions.take()) {
      realtime_channel_abort(std::move(pair->mic));
      if (pair->system) realtime_channel_abort(std::move(*pair->system));
    }
    state->threads.stop_all();
  }
  std::vector<Json> named(std::string_view name) {
    std::vector<Json> out;
    for (auto& [n, p] : events()) {
      if (n == name) out.push_back(p);
    }
    return out;
  }
  // Events from the watch arrive on another thread, so this polls until at least n are there or
  // the time limit passes.
  bool saw(std::string_view name, std::size_t n = 1) {
    return test::eventually([&] { return named(name).size() >= n; }, test::kWaitLimit);
  }

  const std::string id = "01LIVEMEETING0000000000000";
  test::FakeCloud cloud;
  std::atomic<int> starts{0};
  // Fill this before the sessions start: the route handler reads it without a lock.
  std::set<int> refused;
  // Counts sockets, not starts. A start answered with 503 gets no socket path, so after a refusal
  // the same channel can have different numbers here and in starts.
  std::atomic<int> connections{0};
  std::set<int> dropped;  // these connections drop at once
  // This, connections and dropped have to stay above scribe: its initializer uses the script and
  // its handler uses the other two, and members are built in the order they are declared.
  test::ScribeScript script = [] {
    test::ScribeScript s;
    s.token = kLiveToken;
    return s;
  }();
  test::FakeScribe scribe{script, [this](test::WsPeer& peer, const test::WsService::Read& read) {
                            const int n = connections.fetch_add(1);
                            if (dropped.contains(n)) {
                              peer.drop();
                              return;
                            }
                            // Reads and ignores what arrives until the reader reports the end,
                            // which keeps the connection open for as long as the client wants it.
                            while (read()) {
                            }
                          }};
  std::optional<std::string> token = kLiveToken;
  std::shared_ptr<LiveStartServices> services;
  std::shared_ptr<MeetingState> state = std::make_shared<MeetingState>();
  std::shared_ptr<audio::AudioState> audio = std::make_shared<audio::AudioState>();
  std::mutex mu;
  std::vector<std::chrono::milliseconds> pauses;
};

TEST_F(LiveSessions, BothChannelsStartAndTheStopFlushesThemAndOpensTheGate) {
  realtime_sessions_start(h(), state, id);
  // Taking the pair empties the slot in the state, so the destructor finds nothing left to abort.
  auto pair = state->meeting_live_sessions.take();
  ASSERT_TRUE(pair);
  ASSERT_TRUE(pair->system);
  EXPECT_EQ(pair->mic.channel(), LiveChannel::Mic);
  auto gate = std::make_shared<RealtimeStopGate>();
  gate->stopped = false;
  state->lifecycle.start_failed();
  realtime_sessions_stop(commands::app_emit(h()), std::move(pair), gate);
  // Checked without waiting, so the stop has to open the gate before it returns. The stopped event
  // is sent once for the whole meeting, not once per channel.
  EXPECT_TRUE(gate->stopped);
  EXPECT_EQ(named(kRealtimeStoppedEvent).size(), 1u);
  EXPECT_TRUE(scribe.wait_ended(2, test::kWaitLimit));
}

TEST_F(LiveSessions, AStopThreadThatCannotStartStillStopsItsSession) {
  realtime_sessions_start(h(), state, id);
  auto pair = state->meeting_live_sessions.take();
  ASSERT_TRUE(pair);
  test::LogCapture log;
  log.clear();
  // Takes the place of the function that starts threads and fails each time, so neither channel
  // gets a stop thread of its own.
  core::ThreadSpawner refuse = [](std::string, std::size_t, core::ThreadBody) -> core::Result<core::StackThread> {
    return core::fail(core::ErrorKind::Unavailable, "no threads");
  };
  auto gate = std::make_shared<RealtimeStopGate>();
  realtime_sessions_stop(commands::app_emit(h()), std::move(pair), gate, refuse);
  EXPECT_EQ(log.count("[realtime] failed to spawn mic stop thread: no threads"), 1u);
  EXPECT_EQ(log.count("[realtime] failed to spawn system stop thread: no threads"), 1u);
  // The meeting is still the current one, so the fallback must not take the path for stale
  // meetings, which neither flushes nor emits.
  EXPECT_EQ(log.count("aborted (stale meeting - no flush, no emit)"), 0u);
  // The gate has to open even on this path, or whoever waits on it would go on waiting.
  EXPECT_TRUE(gate->stopped);
}

TEST_F(LiveSessions, StartFailuresBecomeBanners) {
  token.reset();
  realtime_sessions_start(h(), state, id);
  EXPECT_FALSE(state->meeting_live_sessions.get());
  ASSERT_EQ(named(kRealtimeBannerEvent).size(), 1u);
  EXPECT_EQ(named(kRealtimeBannerEvent)[0]["kind"], "auth_required");

  // Drops the first banner, so that at(0) below belongs to the second attempt.
  clear();
  token = kLiveToken;
  // The next start is still number 0: without a token the first attempt gave up before it asked
  // the cloud for a session.
  refused = {0};
  realtime_sessions_start(h(), state, id);
  EXPECT_EQ(named(kRealtimeBannerEvent).at(0)["kind"], "live_unavailable");
  EXPECT_FALSE(state->meeting_live_sessions.get());
}

TEST_F(LiveSessions, ASystemThatCannotStartLeavesTheMicrophoneStoredAndStoppable) {
  refused = {1};
  realtime_sessions_start(h(), state, id);
  const auto banners = named(kRealtimeBannerEvent);
  ASSERT_EQ(banners.size(), 1u);
  EXPECT_EQ(banners[0], (Json{{"kind", "live_unavailable"},
                              {"message", "Live transcription is temporarily unavailable for the other participant's "
                                          "audio. Your mic is still being transcribed live."}}));
  auto pair = state->meeting_live_sessions.take();
  // The microphone's session is stored although the system has none, so code that takes the pair
  // must check system before using it.
  ASSERT_TRUE(pair);
  EXPECT_FALSE(pair->system);
  realtime_sessions_stop(commands::app_emit(h()), std::move(pair), std::make_shared<RealtimeStopGate>());
  EXPECT_TRUE(scribe.wait_ended(1, test::kWaitLimit));
  EXPECT_EQ(test::scribe_commits(scribe.sessions().at(0).texts()), 0u);  // nothing buffered: no flush needed
}

TEST_F(LiveSessions, AMeetingThatEndedFirstOpensNothing) {
  test::LogCapture log;
  log.clear();
  // The id is still set, but the meeting is no longer active, and that alone must stop the setup
  // before any request is sent.
  state->lifecycle.start_failed();
  realtime_sessions_start(h(), state, id);
  EXPECT_EQ(starts.load(), 0);
  EXPECT_EQ(log.count("[realtime] meeting " + id + " no longer active before setup began — skipping realtime start"), 1u);
}

TEST_F(LiveSessions, ADroppedChannelIsReopenedAfterAPause) {
  dropped = {1};  // the system channel's first connection
  realtime_sessions_start(h(), state, id);
  ASSERT_TRUE(saw(kRealtimeResumedEvent));
  EXPECT_EQ(named(kRealtimeReconnectingEvent).at(0), (Json{{"channel", "system"}}));
  EXPECT_EQ(named(kRealtimeResumedEvent).at(0), (Json{{"channel", "system"}}));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(pauses.size(), 1u);
    // The first pause is 1000 ms plus a jitter below a quarter of that, so 1249 ms at most.
    EXPECT_GE(pauses[0], 1000ms);
    EXPECT_LT(pauses[0], 1250ms);
  }
  // One start for each channel and one to reopen the system; the microphone must not be started
  // again.
  EXPECT_EQ(starts.load(), 3);
  // Uses get and not take, so the reopened pair stays in the state for the destructor to abort.
  auto pair = state->meeting_live_sessions.get();
  ASSERT_TRUE(pair && pair->system);
}

TEST_F(LiveSessions, ThreeFailedAttemptsGiveTheBannerAndTheWatchGoesOn) {
  test::LogCapture log;
  log.clear();
  dropped = {0};     // the microphone drops
  // Starts 0 and 1 open the two channels, so 2, 3 and 4 are the three attempts to reopen the
  // microphone.
  refused = {2, 3, 4};  // and cannot be reopened
  realtime_sessions_start(h(), state, id);
  ASSERT_TRUE(saw(kRealtimeBannerEvent));
  EXPECT_EQ(named(kRealtimeBannerEvent)[0]["kind"], "reconnect_failed");
  EXPECT_EQ(named(kRealtimeBannerEvent)[0]["channel"], "mic");
  EXPECT_EQ(log.count("/3 failed: realtime start returned 503"), 3u);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(pauses.size(), 3u);
    // The base has grown from 1000 to 4000 ms by the third attempt, and the jitter only adds to
    // it.
    EXPECT_GE(pauses[2], 4000ms);
  }
  // Still watching: the meeting's end lets it go.
  state->lifecycle.start_failed();
  EXPECT_TRUE(test::eventually([&] { return log.count("[realtime] reconnect-watch for meeting " + id + " exited") == 1; },
                               test::kWaitLimit));
}

TEST_F(LiveSessions, AMeetingThatStopsDuringThePauseIsNotReconnected) {
  dropped = {1};
  // Replaces the fixture's pause before the sessions start. The meeting is active when the pause
  // begins and over when it returns, so only a check made after the pause can prevent the
  // reconnect.
  state->runtime->sleep = [this](std::chrono::milliseconds, std::stop_token) {
    state->lifecycle.start_failed();
    return true;
  };
  test::LogCapture log;
  log.clear();
  realtime_sessions_start(h(), state, id);
  EXPECT_TRUE(test::eventually(
      [&] { return log.count("[realtime] meeting " + id + " ended during system reconnect sleep — aborting") == 1; },
      test::kWaitLimit));
  // Just the two opening starts: no third request was sent, and a meeting that has ended shows no
  // banner for the lost channel.
  EXPECT_EQ(starts.load(), 2);
  EXPECT_TRUE(named(kRealtimeBannerEvent).empty());
}

}  // namespace
}  // namespace quelby::meeting
