// The live event pumps: server messages in, UI events out, on a clock the
// test sets; the read loop on an in-memory socket.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "meeting/live/event_pump.h"
#include "meeting/live/live_events.h"
#include "recording_socket.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace quelby::meeting::event_pump_test {

using namespace std::chrono_literals;
using testing::RecordingSocket;

struct Emitted {
  std::string name;
  std::string payload;
  nlohmann::json json() const { return nlohmann::json::parse(payload); }
};

struct Fixture {
  std::shared_ptr<std::vector<Emitted>> events = std::make_shared<std::vector<Emitted>>();
  std::shared_ptr<LiveShared> shared = std::make_shared<LiveShared>();
  std::shared_ptr<RecordingSocket> socket = std::make_shared<RecordingSocket>();
  std::shared_ptr<ReconnectChannel> reconnect = std::make_shared<ReconnectChannel>();
  std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
  std::shared_ptr<std::uint64_t> now_ms = std::make_shared<std::uint64_t>(0);
  LiveEventPump pump;

  explicit Fixture(LiveChannel channel = LiveChannel::Mic) {
    pump.emit = [e = events](std::string_view name, const std::string& payload) {
      e->push_back({std::string(name), payload});
    };
    pump.reconnect = reconnect;
    pump.session_id = "rt-1";
    pump.meeting_id = "01JMEETING";
    pump.clock_origin = origin;
    pump.shared = shared;
    pump.socket = socket;
    pump.partial_sequence = std::make_shared<std::atomic<std::uint64_t>>(7);
    pump.channel = channel;
    pump.now = [o = origin, n = now_ms] { return o + std::chrono::milliseconds(*n); };
  }
  std::vector<Emitted> named(std::string_view name) const {
    std::vector<Emitted> out;
    for (const auto& e : *events) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
};

std::string partial(const std::string& text) {
  return nlohmann::json{{"message_type", "partial_transcript"}, {"text", text}}.dump();
}

TEST(LiveEventPump, PartialsShareTheirSegmentStartAndPayloadKeysKeepTheirOrder) {
  Fixture f;
  f.shared->uncommitted_ms = 1'500;
  *f.now_ms = 4'000;
  handle_scribe_event(f.pump, partial("good morning"));
  *f.now_ms = 4'300;
  handle_scribe_event(f.pump, partial("good morning every"));
  const auto partials = f.named(kSttPartialResultEvent);
  ASSERT_EQ(partials.size(), 2u);
  EXPECT_EQ(partials[0].payload,
            R"({"text":"good morning","is_final":false,"source":"mic","provider":"live","audio_start_ms":2500,)"
            R"("sequence_id":7,"meeting_id":"01JMEETING"})");
  EXPECT_EQ(partials[1].json()["audio_start_ms"], 2500);
  EXPECT_EQ(partials[1].json()["sequence_id"], 8);
  // A committed transcript ends the segment; the next partial starts anew.
  handle_scribe_event(f.pump, R"({"message_type":"committed_transcript_with_timestamps","text":"Good morning."})");
  f.shared->uncommitted_ms = 200;
  *f.now_ms = 9'000;
  handle_scribe_event(f.pump, partial("next"));
  EXPECT_EQ(f.named(kSttPartialResultEvent).back().json()["audio_start_ms"], 8800);
}

TEST(LiveEventPump, CommittedTranscriptBecomesAFinalWithTheWordSpan) {
  Fixture f;
  f.shared->uncommitted_ms = 7'000;
  *f.now_ms = 95'000;
  handle_scribe_event(f.pump, R"({"message_type":"committed_transcript_with_timestamps","text":" Ship it. ",)"
                              R"("language_code":"en","words":[{"text":"Ship","start":1.25,"end":1.6},)"
                              R"({"text":"it.","start":null,"end":2.5,"type":"word","speaker_id":"s0","logprob":-0.2}]})");
  EXPECT_EQ(f.shared->uncommitted_ms.load(), 0u);
  const auto finals = f.named(kRealtimeFinalEvent);
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].payload, R"({"channel":"mic","end_ms":95000,"start_ms":93750,"text":" Ship it. "})");
  const auto partials = f.named(kSttPartialResultEvent);
  ASSERT_EQ(partials.size(), 1u);
  EXPECT_EQ(partials[0].json()["is_final"], true);
  EXPECT_EQ(partials[0].json()["audio_start_ms"], 93750);
  EXPECT_EQ(partials[0].json()["text"], " Ship it. ");
  // The partial before the final.
  EXPECT_EQ(f.events->front().name, kSttPartialResultEvent);
}

TEST(LiveEventPump, TimeSpans) {
  std::vector<ScribeWord> span75{{std::string("a"), 0.0, 1.0}, {std::string("b"), 70.0, 75.0}};
  std::vector<ScribeWord> backwards{{std::string("a"), 5.0, 1.0}};
  std::vector<ScribeWord> bad{{std::string("a"), -1.0, 2.0}, {std::string("b"), std::nan(""), std::nan("")}};
  struct Case {
    const std::vector<ScribeWord>* words;
    std::uint64_t now, u, start;
  };
  const Case cases[] = {
      {nullptr, 10'000, 500, 9'000},       // at least a second
      {nullptr, 50'000, 45'000, 20'000},   // at most 30 s
      {&span75, 100'000, 0, 40'000},       // word spans stop at 60 s
      {&backwards, 10'000, 2'000, 8'000},  // an end before the start: the fallback
      {&bad, 10'000, 3'000, 7'000},        // no usable start
      {nullptr, 400, 5'000, 0},            // never below 0
  };
  for (const auto& c : cases) {
    const auto [start, end] = final_time_span(c.words, c.now, c.u);
    EXPECT_EQ(start, c.start) << c.now << " " << c.u;
    EXPECT_EQ(end, c.now);
  }
}

TEST(LiveEventPump, DroppedAndBlankCommits) {
  Fixture f;
  f.shared->uncommitted_ms = 4'000;
  *f.now_ms = 12'345;
  handle_scribe_event(f.pump, R"({"message_type":"committed_transcript_with_timestamps","text":"[Applause]"})");
  EXPECT_EQ(f.shared->uncommitted_ms.load(), 0u);
  ASSERT_EQ(f.events->size(), 1u);
  EXPECT_EQ(f.events->at(0).payload,
            R"({"text":"","is_final":true,"source":"mic","provider":"live","audio_start_ms":12345,)"
            R"("sequence_id":7,"meeting_id":"01JMEETING"})");
  // Blank: the counter is reset all the same, nothing is emitted.
  f.shared->uncommitted_ms = 900;
  handle_scribe_event(f.pump, R"({"message_type":"committed_transcript_with_timestamps","text":"  "})");
  handle_scribe_event(f.pump, R"({"message_type":"committed_transcript_with_timestamps","text":null})");
  EXPECT_EQ(f.shared->uncommitted_ms.load(), 0u);
  // The duplicate without times never makes a final.
  handle_scribe_event(f.pump, R"({"message_type":"committed_transcript","text":"Hello there"})");
  EXPECT_EQ(f.events->size(), 1u);
}

TEST(LiveEventPump, DropReasons) {
  const std::vector<ScribeWord> dots{{std::string("..."), 0.0, 1.0}};
  const std::vector<ScribeWord> none{};
  struct Case {
    const char* text;
    const std::vector<ScribeWord>* words;
    const char* reason;  // null: kept
  };
  const Case cases[] = {
      {" \n", nullptr, "empty"},          {"?!...", nullptr, "punctuation_only"},
      {"(MUSIC)", nullptr, "non_speech_marker"}, {" Silence ", nullptr, "non_speech_marker"},
      {"ok", &dots, "punctuation_only_words"},   {"ok", &none, nullptr},
      {"Grüße", nullptr, nullptr},        {"42", nullptr, nullptr},
      {"music please", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto got = final_drop_reason(c.text, c.words);
    if (c.reason) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.reason) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
  // Partials of punctuation or markers emit nothing.
  Fixture f;
  handle_scribe_event(f.pump, partial("..."));
  handle_scribe_event(f.pump, partial("[mUsIc]"));
  handle_scribe_event(f.pump, partial("   "));
  EXPECT_TRUE(f.events->empty());
}

TEST(LiveEventPump, BoundaryHintAfterTwentySecondsOfSentenceEnd) {
  EXPECT_TRUE(is_logical_boundary(21'000, "and that was it.\u201D"));
  EXPECT_FALSE(is_logical_boundary(19'000, "and that was it.\u201D"));
  EXPECT_TRUE(is_logical_boundary(20'000, "Really?') ] "));
  EXPECT_TRUE(is_logical_boundary(20'000, "well\u2026"));
  EXPECT_FALSE(is_logical_boundary(25'000, "and then"));
  EXPECT_FALSE(is_logical_boundary(25'000, "\"')"));
  Fixture f;
  f.shared->uncommitted_ms = 21'000;
  *f.now_ms = 30'000;
  handle_scribe_event(f.pump, partial("We ship on Monday.\u201D"));
  EXPECT_TRUE(f.shared->boundary_hint.load());
}

TEST(LiveEventPump, ServerErrorsAndNotices) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  Fixture f(LiveChannel::System);
  handle_scribe_event(f.pump, R"({"message_type":"auth_error","error":{"message":"token expired for Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJlMTIz"}})");
  handle_scribe_event(f.pump, R"({"message_type":"rate_limited","error":"slow down"})");
  handle_scribe_event(f.pump, R"({"message_type":"commit_throttled"})");
  handle_scribe_event(f.pump, R"({"message_type":"proxy.upstream_closed","code":1011})");
  handle_scribe_event(f.pump, R"({"message_type":"something_new"})");
  const auto errors = f.named(kRealtimeErrorEvent);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].json()["channel"], "system");
  EXPECT_EQ(errors[0].json()["code"], "auth_error");
  const std::string message = errors[0].json()["message"];
  EXPECT_EQ(message.find("eyJhbGciOiJIUzI1NiJ9"), std::string::npos);
  EXPECT_EQ(errors[1].json()["message"], "unknown error");
  EXPECT_EQ(f.events->size(), 2u);
  EXPECT_EQ(logs.count("commit throttled (no user-facing error): commit throttled"), 1u);
  EXPECT_EQ(logs.count("service closed: service closed (reconnect watcher owns recovery)"), 1u);
}

TEST(LiveEventPump, TypeStandsForMessageType) {
  Fixture f;
  *f.now_ms = 1'000;
  handle_scribe_event(f.pump, R"({"type":"partial_transcript","text":"hello"})");
  EXPECT_EQ(f.named(kSttPartialResultEvent).size(), 1u);
}

TEST(LiveEventPump, UnreadableMessagesEmitNothing) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  Fixture f;
  const char* bad[] = {
      "not json",
      R"({"message_type":"partial_transcript","text":"a","text":"b"})",
      R"({"message_type":"committed_transcript_with_timestamps","text":"Hi","code":"1000"})",
      R"({"message_type":"committed_transcript_with_timestamps","text":"Hi","code":70000})",
      R"({"message_type":"committed_transcript_with_timestamps","text":"Hi","words":[{"start":"1"}]})",
      R"({"message_type":"committed_transcript_with_timestamps","text":"Hi","words":[7]})",
      R"({"text":"no kind"})",
      R"({"message_type":7})",
      R"([1,2])",
      R"({"message_type":"partial_transcript","text":"x"} trailing)",
  };
  for (const char* m : bad) handle_scribe_event(f.pump, m);
  EXPECT_TRUE(f.events->empty());
  EXPECT_EQ(logs.count("failed to parse server event"), std::size(bad));
  EXPECT_EQ(logs.count("(body_len=8 chars)"), 1u);
}

TEST(LiveEventPump, SpelledLetterRuns) {
  EXPECT_TRUE(is_spelled_letter_run("my name is J-O-H-N"));
  EXPECT_TRUE(is_spelled_letter_run("a-b-c"));
  EXPECT_FALSE(is_spelled_letter_run("A-B"));
  EXPECT_FALSE(is_spelled_letter_run("well-known e-mail"));
  EXPECT_FALSE(is_spelled_letter_run("AB-C-D"));
}

TEST(LiveEventPump, CloseFrameAsksForOneReconnectAndStopsBothPumps) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  Fixture f(LiveChannel::System);
  f.socket->text(partial("hello"));
  f.socket->close_frame();
  realtime_event_pump(f.pump);
  EXPECT_EQ(f.named(kSttPartialResultEvent).size(), 1u);
  EXPECT_TRUE(f.shared->audio_stop.load());
  EXPECT_TRUE(f.shared->event_stop.load());
  auto got = f.reconnect->try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 1);
  EXPECT_FALSE(f.reconnect->try_recv());
  EXPECT_EQ(logs.count("closed by server"), 1u);
  EXPECT_EQ(logs.count("dropped unexpectedly - requested reconnect"), 1u);
}

TEST(LiveEventPump, NoReconnectWhileStoppingOrWithoutAWatcher) {
  {
    Fixture f;
    f.shared->session_stopping = true;
    f.socket->error(core::ErrorKind::Network, "WebSocket connection lost: Connection reset by peer");
    realtime_event_pump(f.pump);
    EXPECT_FALSE(f.reconnect->try_recv());
    EXPECT_TRUE(f.shared->audio_stop.load());
  }
  {
    test::LogCapture logs;
    logs.clear();  // lines held from before it was installed
    Fixture f;
    f.reconnect->close();
    f.socket->error(core::ErrorKind::Network, "WebSocket connection lost: Connection reset by peer");
    realtime_event_pump(f.pump);
    EXPECT_EQ(logs.count("reconnect watcher is gone - not reconnecting"), 1u);
  }
}

TEST(LiveEventPump, AnOversizedMessageEndsTheSessionWithAReconnect) {
  Fixture f;
  f.socket->error(core::ErrorKind::TooLarge, "WebSocket message over the limit of 67108864 bytes");
  realtime_event_pump(f.pump);
  EXPECT_TRUE(f.reconnect->try_recv());
  EXPECT_TRUE(f.shared->audio_stop.load());
  EXPECT_TRUE(f.events->empty());
}

TEST(LiveEventPump, ReadTimeoutsAreNotErrors) {
  Fixture f;
  for (int i = 0; i < 5; ++i) f.socket->error(core::ErrorKind::Timeout, "no WebSocket message within 100 ms");
  f.socket->text(partial("still here"));
  std::jthread stopper([&] {
    EXPECT_TRUE(test::eventually([&] { return f.socket->left() == 0; }));
    f.shared->event_stop = true;
  });
  realtime_event_pump(f.pump);
  EXPECT_EQ(f.named(kSttPartialResultEvent).size(), 1u);
  EXPECT_FALSE(f.reconnect->try_recv());
  EXPECT_FALSE(f.shared->audio_stop.load());
}

// ---- Voxtral ----

std::string vx(const char* type, const char* text) {
  return nlohmann::json{{"type", type}, {"text", text}}.dump();
}

TEST(VoxtralEventPump, DeltasThenCompletion) {
  Fixture f;
  f.pump.session_id = "vx-1";
  f.shared->uncommitted_ms = 600;
  *f.now_ms = 2'000;
  voxtral_realtime_handle_event(f.pump, vx("transcription.text.delta", "Hello"));
  *f.now_ms = 2'200;
  voxtral_realtime_handle_event(f.pump, vx("transcription.segment", " there"));
  *f.now_ms = 3'000;
  voxtral_realtime_handle_event(f.pump, vx("transcription.done", "Hello there"));
  const auto partials = f.named(kSttPartialResultEvent);
  ASSERT_EQ(partials.size(), 3u);
  EXPECT_EQ(partials[0].json()["text"], "Hello");
  EXPECT_EQ(partials[1].json()["text"], " there");  // each delta as received, not accumulated
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(partials[i].json()["audio_start_ms"], 1400);
    EXPECT_EQ(partials[i].json()["sequence_id"], 7 + i);
  }
  EXPECT_EQ(partials[2].json()["is_final"], true);
  const auto finals = f.named(kRealtimeFinalEvent);
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].payload, R"({"channel":"mic","end_ms":3000,"start_ms":1400,"text":"Hello there"})");
  EXPECT_EQ(f.shared->uncommitted_ms.load(), 0u);
}

TEST(VoxtralEventPump, CompletionTimes) {
  Fixture f;
  f.shared->uncommitted_ms = 1'200;
  *f.now_ms = 2'500;
  voxtral_realtime_handle_event(f.pump, vx("transcription.done", "first"));
  EXPECT_EQ(f.named(kRealtimeFinalEvent).back().json()["start_ms"], 1300);
  f.shared->uncommitted_ms = 9'000;
  *f.now_ms = 3'000;
  voxtral_realtime_handle_event(f.pump, vx("transcription.done", "second"));
  EXPECT_EQ(f.named(kRealtimeFinalEvent).back().json()["start_ms"], 0);
  // Blank: counters reset, nothing emitted.
  f.shared->uncommitted_ms = 500;
  const auto before = f.events->size();
  voxtral_realtime_handle_event(f.pump, vx("transcription.text.delta", "x"));
  voxtral_realtime_handle_event(f.pump, vx("transcription.done", " "));
  EXPECT_EQ(f.events->size(), before + 1);
  EXPECT_EQ(f.shared->uncommitted_ms.load(), 0u);
  EXPECT_FALSE(f.pump.segment_start_ms);
}

TEST(VoxtralEventPump, ErrorsAndUpstreamClosed) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  Fixture f;
  voxtral_realtime_handle_event(f.pump, R"({"type":"error","error":{"message":"quota"}})");
  voxtral_realtime_handle_event(f.pump, R"({"type":"error","error":"plain"})");
  voxtral_realtime_handle_event(f.pump, R"({"type":"proxy.upstream_closed"})");
  voxtral_realtime_handle_event(f.pump, R"({"type":"proxy.upstream_closed","reason":"idle","text":"other"})");
  voxtral_realtime_handle_event(f.pump, R"({"type":"transcription.language","audio_language":"en"})");
  voxtral_realtime_handle_event(f.pump, "not json");
  voxtral_realtime_handle_event(f.pump, R"({"text":"no type"})");
  const auto errors = f.named(kRealtimeErrorEvent);
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0].payload, R"({"channel":"mic","code":"error","message":"quota"})");
  EXPECT_EQ(errors[1].json()["message"], "unknown error");
  EXPECT_EQ(errors[2].payload, R"({"channel":"mic","code":"upstream_closed","message":"service closed"})");
  EXPECT_EQ(errors[3].json()["message"], "idle");
  EXPECT_EQ(f.events->size(), 4u);
  EXPECT_EQ(logs.count("(body_chars=8)"), 1u);
  EXPECT_EQ(logs.count("transcription.language"), 0u);
  EXPECT_EQ(logs.count("session id-"), logs.count("[realtime] mic session"));
}

TEST(VoxtralEventPump, ServerCloseAsksForReconnectUnlessStopping) {
  Fixture f;
  f.socket->close_frame();
  voxtral_realtime_event_pump(f.pump);
  EXPECT_TRUE(f.reconnect->try_recv());
  Fixture g;
  g.shared->session_stopping = true;
  g.socket->close_frame();
  voxtral_realtime_event_pump(g.pump);
  EXPECT_FALSE(g.reconnect->try_recv());
  EXPECT_TRUE(g.shared->audio_stop.load());
}

TEST(LiveEvents, PartialResultWithoutMeetingIdOrNumbers) {
  SttPartialResult p;
  p.text = "hi";
  p.source = "system";
  p.provider = "live";
  EXPECT_EQ(stt_partial_result_json(p),
            R"({"text":"hi","is_final":false,"source":"system","provider":"live","audio_start_ms":null,"sequence_id":null})");
  EXPECT_EQ(session_log_tag(""), "sid:cbf29ce484222325");
  EXPECT_EQ(voxtral_log_tag("  "), "id-none");
  EXPECT_EQ(voxtral_log_tag(" a "), "id-af63dc4c8601ec8c");
  EXPECT_EQ(session_log_tag("a"), "sid:af63dc4c8601ec8c");
}

}  // namespace quelby::meeting::event_pump_test
