// The sending side of a streaming session: 100 ms frames out of the pending
// audio, the idle flush, and the one writer thread per connection that sends
// the queue in order and stops at the first failure.
#include "stt_cloud/stream_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/thread.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace quelby::stt_cloud {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A socket that records every frame with the thread that sent it, and can be
// told to fail the n-th send.
class RecordingSocket final : public StreamSocket {
public:
  struct Sent {
    std::string kind;  // "binary", "text", "close"
    std::string data;
    std::string thread;
  };
  core::Status send_text(std::string_view text) override { return record("text", text); }
  core::Status send_binary(std::string_view bytes) override { return record("binary", bytes); }
  core::Status send_close() override { return record("close", {}); }
  core::Result<core::WsMessage> receive(std::chrono::milliseconds) override {
    return core::fail(core::ErrorKind::Timeout, "nothing");
  }
  std::vector<Sent> sent() {
    std::lock_guard lock(mu);
    return frames;
  }
  std::optional<std::size_t> fail_at;  // index of the send that fails
  std::atomic<int> overlapping{0};

private:
  core::Status record(std::string kind, std::string_view data) {
    if (in_send.fetch_add(1) != 0) overlapping.fetch_add(1);
    std::lock_guard lock(mu);
    in_send.fetch_sub(1);
    if (fail_at && frames.size() == *fail_at) {
      fail_at.reset();
      return core::fail(core::ErrorKind::Network, "connection reset by peer");
    }
    frames.push_back({std::move(kind), std::string(data), core::current_thread_name()});
    return core::ok();
  }
  std::mutex mu;
  std::atomic<int> in_send{0};
  std::vector<Sent> frames;
};

// A clock the test moves.
struct ManualClock {
  std::shared_ptr<Clock::time_point> now = std::make_shared<Clock::time_point>(Clock::now());
  AudioSender::Clock fn() const {
    return [now = now] { return *now; };
  }
  void advance(std::chrono::milliseconds d) const { *now += d; }
};

std::vector<std::int16_t> ramp(std::size_t n, std::int16_t start = 0) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>(start + static_cast<std::int16_t>(i));
  return v;
}

std::string le_bytes(const std::vector<std::int16_t>& samples) {
  std::string out;
  for (auto s : samples) {
    auto u = static_cast<std::uint16_t>(s);
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

std::vector<std::string> drain(WriterQueue& q) {
  std::vector<std::string> out;
  while (auto m = q.try_recv()) out.push_back(m->data);
  return out;
}

TEST(AudioSender, FramesHundredMillisecondChunksInOrderAndKeepsTheRemainder) {
  struct Step {
    std::size_t samples;
    std::vector<std::size_t> frames;  // sizes of the frames queued by this push
    std::size_t pending_after;
  };
  // At 16 kHz one frame is 3200 bytes.
  const std::vector<Step> steps = {{1000, {}, 2000}, {600, {3200}, 0}, {4000, {3200, 3200}, 1600}, {0, {}, 1600}};
  auto queue = std::make_shared<WriterQueue>();
  ManualClock clock;
  AudioSender sender(queue, 16000, kDeepgramWriterTexts, clock.fn());
  EXPECT_EQ(sender.chunk_bytes(), 3200u);
  std::string pushed;
  std::string sent;
  std::int16_t next = 0;
  for (const auto& step : steps) {
    auto samples = ramp(step.samples, next);
    next = static_cast<std::int16_t>(next + static_cast<std::int16_t>(step.samples));
    pushed += le_bytes(samples);
    ASSERT_TRUE(sender.push_audio_pcm16(samples));
    auto frames = drain(*queue);
    std::vector<std::size_t> sizes;
    for (auto& f : frames) {
      sizes.push_back(f.size());
      sent += f;
    }
    EXPECT_EQ(sizes, step.frames) << "after pushing " << step.samples;
    EXPECT_EQ(sender.pending_bytes(), step.pending_after) << "after pushing " << step.samples;
  }
  // Nothing reordered: what went out is the front of what came in.
  EXPECT_EQ(sent, pushed.substr(0, sent.size()));
}

TEST(AudioSender, WritesSamplesLittleEndian) {
  auto queue = std::make_shared<WriterQueue>();
  AudioSender sender(queue, 16000, kDeepgramWriterTexts);
  ASSERT_TRUE(sender.push_audio_pcm16(std::vector<std::int16_t>{-2, 0x1234}));
  ASSERT_TRUE(sender.flush_pending_audio());
  EXPECT_EQ(drain(*queue), std::vector<std::string>{std::string("\xFE\xFF\x34\x12", 4)});
}

TEST(AudioSender, SendsAShortRemainderOnlyFromAnEmptyPushFiftyMillisecondsAfterTheLastSamples) {
  struct Case {
    std::chrono::milliseconds wait;
    bool with_samples;
    std::size_t frames;
  };
  const std::vector<Case> cases = {{30ms, false, 0}, {50ms, false, 1}, {80ms, false, 1}, {10'000ms, true, 0}};
  for (const auto& c : cases) {
    auto queue = std::make_shared<WriterQueue>();
    ManualClock clock;
    AudioSender sender(queue, 16000, kDeepgramWriterTexts, clock.fn());
    ASSERT_TRUE(sender.push_audio_pcm16(ramp(800)));  // 1600 bytes pending
    clock.advance(c.wait);
    ASSERT_TRUE(sender.push_audio_pcm16(c.with_samples ? ramp(1) : std::vector<std::int16_t>{}));
    const auto frames = drain(*queue);
    EXPECT_EQ(frames.size(), c.frames) << c.wait.count() << "ms, samples " << c.with_samples;
    if (c.frames == 1) {
      EXPECT_EQ(frames[0].size(), 1600u);
      EXPECT_EQ(sender.pending_bytes(), 0u);
    }
  }
}

TEST(AudioSender, AClockThatRunsBackwardsSendsNothing) {
  auto queue = std::make_shared<WriterQueue>();
  ManualClock clock;
  AudioSender sender(queue, 16000, kDeepgramWriterTexts, clock.fn());
  ASSERT_TRUE(sender.push_audio_pcm16(ramp(800)));
  clock.advance(-1000ms);
  ASSERT_TRUE(sender.push_audio_pcm16({}));
  EXPECT_TRUE(drain(*queue).empty());
  EXPECT_EQ(sender.pending_bytes(), 1600u);
}

TEST(AudioSender, FailsWithTheProvidersTextOnceTheWriterHasGone) {
  auto queue = std::make_shared<WriterQueue>();
  AudioSender sender(queue, 16000, kDeepgramWriterTexts);
  ASSERT_TRUE(sender.push_audio_pcm16(ramp(500)));
  queue->close();
  // Nothing to hand over: still fine.
  EXPECT_TRUE(sender.push_audio_pcm16(ramp(100)));
  // A full chunk needs the writer.
  auto pushed = sender.push_audio_pcm16(ramp(1600));
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message, "deepgram writer channel closed");
  auto flushed = sender.flush_pending_audio();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().message, "cloud streaming writer channel closed");
  // Nothing pending after the failed flush: succeeds even without a writer.
  EXPECT_TRUE(sender.flush_pending_audio());
  AudioSender voxtral(std::make_shared<WriterQueue>(), 16000, kVoxtralWriterTexts);
  EXPECT_EQ(voxtral.texts().flush_failed, "voxtral writer channel closed");
}

// Runs the writer on its own thread over `socket` until it ends.
core::StackThread run_writer(std::shared_ptr<WriterQueue> queue, std::shared_ptr<StreamSocket> socket) {
  auto t = spawn_streaming_writer(std::move(queue), std::move(socket), kDeepgramWriterTexts);
  EXPECT_TRUE(t);
  return std::move(*t);
}

TEST(StreamingSocketWriter, SendsEverythingInOrderFromOneThreadAndStopsAfterTheCloseFrame) {
  auto socket = std::make_shared<RecordingSocket>();
  auto queue = std::make_shared<WriterQueue>();
  AudioSender sender(queue, 16000, kDeepgramWriterTexts);
  // Queued before the writer starts and while it runs, from two threads'
  // worth of pushes: one writer sends them all.
  ASSERT_TRUE(sender.push_audio_pcm16(ramp(1600)));
  auto writer = run_writer(queue, socket);
  ASSERT_TRUE(sender.push_audio_pcm16(ramp(1700, 7)));
  ASSERT_TRUE(sender.flush_pending_audio());
  ASSERT_TRUE(sender.put(WriterMsg::control(R"({"type":"Finalize"})")));
  ASSERT_TRUE(sender.put(WriterMsg::close()));
  ASSERT_TRUE(writer.join_for(test::kWaitLimit));
  // Behind the close: never sent, and the queue refuses more.
  EXPECT_FALSE(sender.put(WriterMsg::control(R"({"type":"CloseStream"})")));

  const auto sent = socket->sent();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].kind, "binary");
  EXPECT_EQ(sent[0].data, le_bytes(ramp(1600)));
  EXPECT_EQ(sent[1].data, le_bytes(ramp(1600, 7)));
  EXPECT_EQ(sent[2].data, le_bytes(ramp(100, 7 + 1600)));
  EXPECT_EQ(sent[3].kind, "text");
  EXPECT_EQ(sent[3].data, R"({"type":"Finalize"})");
  EXPECT_EQ(sent[4].kind, "close");
  for (const auto& s : sent) EXPECT_EQ(s.thread, "deepgram-writer");
  EXPECT_EQ(socket->overlapping.load(), 0);
}

TEST(StreamingSocketWriter, AFailedAudioSendIsLoggedOnceAndEndsTheWriterAndItsQueue) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  auto socket = std::make_shared<RecordingSocket>();
  socket->fail_at = 1;
  auto queue = std::make_shared<WriterQueue>();
  AudioSender sender(queue, 16000, kDeepgramWriterTexts);
  ASSERT_TRUE(sender.push_audio_pcm16(ramp(3200)));  // two frames
  ASSERT_TRUE(sender.put(WriterMsg::control(R"({"type":"Finalize"})")));
  auto writer = run_writer(queue, socket);
  ASSERT_TRUE(writer.join_for(test::kWaitLimit));
  EXPECT_EQ(socket->sent().size(), 1u);
  EXPECT_EQ(sender.backlog(), 0u);  // what was queued behind the failure is gone
  EXPECT_EQ(logs.count("cloud streaming socket send (audio) failed: connection reset by peer"), 1u);
  EXPECT_EQ(logs.count("send (control) failed"), 0u);
  auto pushed = sender.push_audio_pcm16(ramp(1600));
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message, "deepgram writer channel closed");
}

TEST(StreamingSocketWriter, SendsWhatIsQueuedAndEndsWhenTheSessionLetsGo) {
  auto socket = std::make_shared<RecordingSocket>();
  auto queue = std::make_shared<WriterQueue>();
  ASSERT_TRUE(queue->try_send(WriterMsg::control(R"({"type":"KeepAlive"})")));
  queue->close();
  auto writer = run_writer(queue, socket);
  ASSERT_TRUE(writer.join_for(test::kWaitLimit));
  ASSERT_EQ(socket->sent().size(), 1u);
  EXPECT_EQ(socket->sent()[0].data, R"({"type":"KeepAlive"})");
}

}  // namespace
}  // namespace quelby::stt_cloud
