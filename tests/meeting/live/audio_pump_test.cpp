// The live audio pumps driven poll by poll: a scripted source whose end
// stops the pump, an in-memory socket, no real sleeping.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <deque>

#include "core/base64.h"
#include "fakes/fake_scribe.h"
#include "meeting/live/audio_pump.h"
#include "recording_socket.h"
#include "support/log_capture.h"

namespace quelby::meeting::audio_pump_test {

using testing::RecordingSocket;
using Kind = RecordingSocket::Sent::Kind;

std::vector<float> tone(std::size_t n, float amplitude, std::uint32_t rate = 16000) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = amplitude * std::sin(2.0f * 3.14159265f * 440.0f * float(i) / float(rate));
  return out;
}

// Hands out the blocks one poll at a time (an empty block is a poll with
// nothing new) and stops the pump after the last.
SampleSource scripted(std::shared_ptr<LiveShared> shared, std::vector<std::vector<float>> blocks) {
  auto queue = std::make_shared<std::deque<std::vector<float>>>(blocks.begin(), blocks.end());
  return [queue, shared] {
    if (queue->empty()) {
      shared->audio_stop.store(true);
      return std::vector<float>();
    }
    auto b = std::move(queue->front());
    queue->pop_front();
    return b;
  };
}

LiveTimings instant() {
  LiveTimings t;
  t.sleep = [](std::chrono::milliseconds, std::stop_token) { return true; };
  return t;
}

struct Fixture {
  std::shared_ptr<LiveShared> shared = std::make_shared<LiveShared>();
  std::shared_ptr<RecordingSocket> socket = std::make_shared<RecordingSocket>();

  LiveAudioPump scribe(std::vector<std::vector<float>> blocks, std::uint32_t rate = 16000,
                       std::optional<std::string> prompt = std::nullopt) {
    LiveAudioPump p;
    p.session_id = "rt-1";
    p.previous_text = std::move(prompt);
    p.shared = shared;
    p.sample_source = scripted(shared, std::move(blocks));
    p.socket = socket;
    p.sample_rate = rate;
    p.timings = instant();
    return p;
  }
  VoxtralAudioPump voxtral(std::vector<std::vector<float>> blocks, std::uint32_t rate = 16000) {
    VoxtralAudioPump p;
    p.session_id = "vx-1";
    p.shared = shared;
    p.sample_source = scripted(shared, std::move(blocks));
    p.socket = socket;
    p.sample_rate = rate;
    p.timings = instant();
    return p;
  }
};

TEST(LiveAudioPump, ChunksOfAtLeastATenthSecondAndPreviousTextOnce) {
  Fixture f;
  // Five polls of 50 ms: a chunk goes out once 100 ms have gathered.
  realtime_audio_pump(f.scribe({tone(800, 0.1f), tone(800, 0.1f), tone(800, 0.1f), tone(800, 0.1f), tone(800, 0.1f)},
                               16000, "Topic: release plan"));
  const auto texts = f.socket->texts();
  ASSERT_EQ(texts.size(), 3u);  // two 100 ms chunks, then the 50 ms left over in the final flush
  for (const auto& t : texts) {
    const auto m = nlohmann::json::parse(t);
    EXPECT_FALSE(m["commit"].get<bool>());
    EXPECT_EQ(m["sample_rate"], 16000);
    EXPECT_EQ(m["message_type"], "input_audio_chunk");
  }
  EXPECT_EQ(test::scribe_audio({texts[0]}).size(), 3200u);
  EXPECT_EQ(test::scribe_audio({texts[2]}).size(), 1600u);
  // Compact, keys in byte order, the text only in the first message.
  const auto& first = texts[0];
  EXPECT_TRUE(first.starts_with(R"({"audio_base_64":")"));
  EXPECT_TRUE(first.ends_with(
      R"(","commit":false,"message_type":"input_audio_chunk","previous_text":"Topic: release plan","sample_rate":16000})"));
  EXPECT_EQ(texts[1].find("previous_text"), std::string::npos);
  EXPECT_EQ(f.shared->uncommitted_ms.load(), 250u);
  EXPECT_EQ(test::scribe_commits(texts), 0u);
}

TEST(LiveAudioPump, BlankPreviousTextIsNeverSent) {
  Fixture f;
  realtime_audio_pump(f.scribe({tone(1600, 0.1f), tone(1600, 0.1f)}, 16000, " \t "));
  for (const auto& t : f.socket->texts()) EXPECT_EQ(t.find("previous_text"), std::string::npos);
  EXPECT_EQ(f.socket->texts().size(), 2u);
}

TEST(LiveAudioPump, FortyEightKilohertzIsResampledInChunksOfAtMostOneSecond) {
  Fixture f;
  realtime_audio_pump(f.scribe({tone(72000, 0.1f, 48000)}, 48000));
  const auto texts = f.socket->texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(test::scribe_audio({texts[0]}).size(), 32000u);
  EXPECT_EQ(test::scribe_audio({texts[1]}).size(), 16000u);
  EXPECT_EQ(f.shared->uncommitted_ms.load(), 1500u);
}

TEST(LiveAudioPump, PcmIsTruncatedAndNanIsZero) {
  const std::vector<float> samples = {1.0f, -1.0f, 0.5f, -0.00002f, std::nanf(""), 2.0f};
  const auto pcm = live_pcm16(samples, 16000);
  ASSERT_EQ(pcm.size(), 12u);
  auto at = [&](std::size_t i) {
    return std::int16_t(std::uint16_t(std::uint8_t(pcm[2 * i])) | std::uint16_t(std::uint8_t(pcm[2 * i + 1]) << 8));
  };
  EXPECT_EQ(at(0), 32767);
  EXPECT_EQ(at(1), -32767);
  EXPECT_EQ(at(2), 16383);
  EXPECT_EQ(at(3), 0);
  EXPECT_EQ(at(4), 0);
  EXPECT_EQ(at(5), 32767);
}

TEST(LiveAudioPump, SilenceSendsNothingButAPingEveryTwoHundredPolls) {
  Fixture f;
  std::vector<std::vector<float>> blocks(450, std::vector<float>(1600, 0.0f));
  realtime_audio_pump(f.scribe(std::move(blocks)));
  EXPECT_EQ(f.socket->count(Kind::Text), 0u);
  EXPECT_EQ(f.socket->count(Kind::Ping), 2u);
}

TEST(LiveAudioPump, CommitRule) {
  struct Case {
    std::uint64_t uncommitted_before;
    bool hint;
    bool commit;
    const char* reason;
  };
  const Case cases[] = {
      {19'950, true, true, "logical_boundary"},     // 20 050 with the hint
      {19'850, true, false, nullptr},               // 19 950: below 20 s even with the hint
      {27'950, false, true, "max_segment_window"},  // 28 050 without one
      {25'000, false, false, nullptr},
  };
  for (const auto& c : cases) {
    test::LogCapture logs(core::log::LevelFilter::Info);
    logs.clear();  // lines held from before it was installed
    Fixture f;
    f.shared->uncommitted_ms = c.uncommitted_before;
    f.shared->boundary_hint = c.hint;
    realtime_audio_pump(f.scribe({tone(1600, 0.1f)}));
    EXPECT_EQ(test::scribe_commits(f.socket->texts()), c.commit ? 1u : 0u) << c.uncommitted_before;
    // The hint is taken after every chunk, with or without a commit.
    EXPECT_FALSE(f.shared->boundary_hint.load());
    if (c.reason) {
      EXPECT_EQ(logs.count(std::string("reason=") + c.reason), 1u);
    }
  }
}

TEST(LiveAudioPump, OneCommitUntilACommittedTranscriptResetsTheCounter) {
  Fixture f;
  f.shared->uncommitted_ms = 27'950;
  std::vector<std::vector<float>> blocks(20, tone(16000, 0.1f));
  realtime_audio_pump(f.scribe(std::move(blocks)));
  EXPECT_EQ(test::scribe_commits(f.socket->texts()), 1u);
  // The commit message itself: empty audio, commit true, no previous text.
  EXPECT_EQ(scribe_commit_message(),
            R"({"audio_base_64":"","commit":true,"message_type":"input_audio_chunk","sample_rate":16000})");
}

TEST(LiveAudioPump, CommitPendingEndsOnceTheCounterIsBackBelowTwentySeconds) {
  Fixture f;
  f.shared->uncommitted_ms = 27'950;
  auto shared = f.shared;
  int polls = 0;
  auto pump = f.scribe({});
  pump.sample_source = [&, shared]() -> std::vector<float> {
    ++polls;
    if (polls == 2) shared->uncommitted_ms = 27'950;  // a committed transcript came, then more audio
    if (polls == 3) shared->uncommitted_ms = 0;
    if (polls == 4) shared->uncommitted_ms = 27'950;
    if (polls > 5) {
      shared->audio_stop = true;
      return {};
    }
    return tone(1600, 0.1f);
  };
  realtime_audio_pump(std::move(pump));
  // The first commit at poll 1; poll 2 finds the flag still set (28 s left);
  // after the reset at poll 3 the top of poll 4 clears it and commits again.
  EXPECT_EQ(test::scribe_commits(f.socket->texts()), 2u);
}

TEST(LiveAudioPump, SendErrorStopsThePumpAndTheRestGoesToTheFlush) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  Fixture f;
  f.socket->fail_sends([](std::size_t n) { return n == 1; });
  // The second poll's 1.05 s: its first second fails, 50 ms are left.
  realtime_audio_pump(f.scribe({tone(1600, 0.1f), tone(16800, 0.1f), tone(1600, 0.1f)}));
  EXPECT_TRUE(f.shared->audio_stop.load());
  EXPECT_EQ(logs.count("audio-pump mic: send error:"), 1u);
  const auto texts = f.socket->texts();
  ASSERT_EQ(texts.size(), 2u);  // the first chunk, then the flush of what followed the failed one
  EXPECT_EQ(test::scribe_audio({texts[1]}).size(), 1600u);
  EXPECT_EQ(f.shared->uncommitted_ms.load(), 150u);
}

TEST(LiveAudioPump, StopWithSixtyMillisecondsPendingFlushesThemWithoutACommit) {
  Fixture f;
  realtime_audio_pump(f.scribe({tone(960, 0.1f)}));
  const auto texts = f.socket->texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(test::scribe_audio(texts).size(), 1920u);
  EXPECT_EQ(f.shared->uncommitted_ms.load(), 60u);
}

TEST(LiveAudioPump, PingFailureStopsThePump) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  Fixture f;
  f.socket->fail_sends([](std::size_t) { return true; });
  std::vector<std::vector<float>> blocks(450, std::vector<float>());
  realtime_audio_pump(f.scribe(std::move(blocks)));
  EXPECT_EQ(logs.count("keepalive ping failed"), 1u);
  EXPECT_TRUE(f.shared->audio_stop.load());
}

TEST(LiveConditioning, GainNeverClipsABlock) {
  LiveConditioner c;
  std::vector<float> pending;
  // Peak 0.5: the gain rule aims at 3x (2.2 after one step); the block
  // gets 2x, reaching full scale with its shape intact.
  auto loud = tone(1600, 0.5f);
  const auto original = loud;
  const float original_peak = block_levels(original).peak;
  ASSERT_TRUE(live_condition_block(c, loud, false, 16000, pending));
  EXPECT_NEAR(c.agc_gain, 2.2f, 1e-3f);
  float peak = 0.0f;
  for (std::size_t i = 0; i < loud.size(); ++i) {
    peak = std::max(peak, std::fabs(loud[i]));
    EXPECT_NEAR(loud[i], original[i] / original_peak, 1e-5f);
  }
  EXPECT_NEAR(peak, 1.0f, 1e-4f);
  // A quiet block takes the whole gain.
  LiveConditioner q;
  auto soft = tone(1600, 0.02f);
  ASSERT_TRUE(live_condition_block(q, soft, false, 16000, pending));
  EXPECT_NEAR(soft[4], tone(1600, 0.02f)[4] * q.agc_gain, 1e-6f);
}

TEST(LiveConditioning, QuietAudioIsKeptForTheHangoverThenDropped) {
  LiveConditioner c;
  std::vector<float> pending;
  auto speech = tone(1600, 0.1f);
  ASSERT_TRUE(live_condition_block(c, speech, false, 16000, pending));
  EXPECT_EQ(c.hangover_ms, 1800u);
  int kept = 0;
  for (int i = 0; i < 25; ++i) {
    std::vector<float> quiet(1600, 0.0005f);
    kept += live_condition_block(c, quiet, false, 16000, pending);
  }
  EXPECT_EQ(kept, 18);  // 1.8 s of 100 ms blocks
  // The system channel needs twice the RMS of the microphone.
  LiveConditioner mic;
  LiveConditioner sys;
  std::vector<float> a(1600, 0.003f);
  std::vector<float> b(1600, 0.003f);
  EXPECT_TRUE(live_condition_block(mic, a, false, 16000, pending));
  EXPECT_FALSE(live_condition_block(sys, b, true, 16000, pending));
}

TEST(VoxtralAudioPump, BinaryFramesOfAtMostOneSecondAndTheFlush) {
  Fixture f;
  // 1.25 s at 48 kHz in one poll: one second, then a quarter; then 50 ms
  // that stay pending until the final flush.
  voxtral_realtime_audio_pump(f.voxtral({tone(60000, 0.1f, 48000), tone(2400, 0.1f, 48000)}, 48000));
  const auto sent = f.socket->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].kind, Kind::Binary);
  EXPECT_EQ(sent[0].data.size(), 32000u);
  EXPECT_EQ(sent[1].data.size(), 8000u);
  EXPECT_EQ(sent[2].data.size(), 1600u);
  EXPECT_EQ(f.socket->count(Kind::Text), 0u);
  EXPECT_EQ(f.shared->uncommitted_ms.load(), 1300u);
}

TEST(VoxtralAudioPump, HundredMillisecondsAtSixteenKilohertzIsOneFrameOf3200Bytes) {
  Fixture f;
  voxtral_realtime_audio_pump(f.voxtral({tone(1600, 0.1f)}));
  const auto sent = f.socket->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data.size(), 3200u);
  EXPECT_EQ(f.shared->uncommitted_ms.load(), 100u);
}

TEST(VoxtralAudioPump, IdleConnectionIsPinged) {
  Fixture f;
  std::vector<std::vector<float>> blocks(200, std::vector<float>());
  voxtral_realtime_audio_pump(f.voxtral(std::move(blocks)));
  EXPECT_EQ(f.socket->count(Kind::Ping), 1u);
}

}  // namespace quelby::meeting::audio_pump_test
