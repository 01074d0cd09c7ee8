// Capture sessions on the device stand-in: the callback's channel and format
// handling, the session hand-over with a counting signal, and bad input.
#include <gtest/gtest.h>

#include "audio/capture.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace quelby::audio {
namespace {

host::AudioDevice capture_device(std::string id, host::StreamConfig config, host::AudioSignal signal,
                                 bool is_default = true) {
  host::AudioDevice d;
  d.id = id;
  d.name = "Mic " + id;
  d.is_default = is_default;
  d.config = config;
  // Blocks of 10 ms, 441 frames at 44100 Hz for example. The lower bound matters for rates under
  // 100 Hz, where the division gives 0.
  d.block_frames = std::max<std::uint32_t>(1, config.sample_rate / 100);
  d.signal = std::move(signal);
  return d;
}

// Replaces the whole device system, so it has to come before the start that should see these
// devices.
void capture_use(AudioState& audio, std::vector<host::AudioDevice> devices, double pace = 4.0) {
  host::AudioSystemOptions o;
  o.pace = pace;
  o.capture_devices = std::move(devices);
  audio.devices = std::make_shared<host::AudioSystem>(o);
}

std::vector<float> capture_buffer(const AudioState& audio) { return audio.capture.buffer->get(); }

std::size_t capture_len(const AudioState& audio) {
  // Samples arrive while the tests poll this length, so it is read under the buffer's mutex.
  std::lock_guard lock(audio.capture.buffer->mutex);
  return audio.capture.buffer->value.size();
}

// The buffer holds k, k+1, k+2, ...: nothing lost, doubled or foreign.
::testing::AssertionResult capture_consecutive(const std::vector<float>& v) {
  // An empty buffer or a single sample passes, so callers have to make sure separately that
  // something was recorded.
  for (std::size_t i = 1; i < v.size(); ++i) {
    // Exact comparison is sound here because float holds whole numbers exactly up to 2^24, far
    // beyond what these recordings reach.
    if (v[i] != v[i - 1] + 1.0f) {
      return ::testing::AssertionFailure() << "at " << i << ": " << v[i - 1] << " then " << v[i];
    }
  }
  return ::testing::AssertionSuccess();
}

// The shared session counter and the sink's own number are both 7, so the sink belongs to the
// current session until a test stores another value. Recording is already on.
SessionSink capture_sink(std::uint16_t channels) {
  SessionSink s{std::make_shared<std::atomic<bool>>(true), std::make_shared<std::atomic<std::uint64_t>>(7), 7,
                std::make_shared<std::atomic<bool>>(false), std::make_shared<RecordingBuffer>(), channels};
  return s;
}

TEST(CaptureCallback, KeepsTheFirstChannelOfEveryFrameIncludingAPartialOne) {
  auto sink = capture_sink(2);
  // Two channels and five values make the frames (1, 10), (2, 20) and a cut-off (3), whose first
  // channel still counts.
  const float stereo[] = {1, 10, 2, 20, 3};
  input_stream_data_callback(sink, stereo);
  EXPECT_EQ(sink.buffer->get(), (std::vector<float>{1, 2, 3}));

  auto six = capture_sink(6);
  // Thirteen values in frames of six: the kept ones are at indexes 0, 6 and 12, which are 32767,
  // -32768 and 0.
  const std::int16_t block[] = {32767, 1, 1, 1, 1, 1, -32768, 2, 2, 2, 2, 2, 0};
  input_stream_data_callback_i16(six, block);
  const auto got = six.buffer->get();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], 1.0f);
  // Integer samples are divided by 32767, so the most negative one lands slightly below -1: -32768
  // / 32767 = -1.0000305.
  EXPECT_FLOAT_EQ(got[1], -1.0000305f);
  EXPECT_EQ(got[2], 0.0f);
}

TEST(CaptureCallback, DropsBlocksWhenStoppedReplacedOrEmpty) {
  auto sink = capture_sink(1);
  const float block[] = {0.5f, 0.25f};
  // One sink goes through all the refusals in turn, so a single look at the empty buffer
  // afterwards covers them all.
  sink.recording->store(false);
  input_stream_data_callback(sink, block);
  sink.recording->store(true);
  sink.session_counter->store(8);  // a newer session started
  input_stream_data_callback(sink, block);
  input_stream_data_callback_i16(sink, std::span<const std::int16_t>{});
  // Makes the sink current again, so the next block can be refused only for being empty.
  sink.session_counter->store(7);
  input_stream_data_callback(sink, std::span<const float>{});
  EXPECT_TRUE(sink.buffer->get().empty());
  // The same block is accepted once every condition holds, which shows that the earlier drops came
  // from the conditions and not from the block.
  input_stream_data_callback(sink, block);
  EXPECT_EQ(sink.buffer->get(), (std::vector<float>{0.5f, 0.25f}));
}

TEST(AudioCapture, RecordsTheDefaultDeviceUntilStopped) {
  AudioState audio;
  capture_use(audio, {capture_device("a", {2, 48000, host::SampleFormat::F32}, host::AudioSignal::counting())});
  ASSERT_TRUE(audio_capture_start(audio, "default"));
  EXPECT_TRUE(audio.capture.recording->load());
  // The rate is already in place when the start returns, so whoever reads the buffer can interpret
  // it from the first sample on.
  EXPECT_EQ(audio.capture.sample_rate->load(), 48000u);
  ASSERT_TRUE(test::eventually([&] { return capture_len(audio) >= 4800; }));
  audio_capture_stop(audio.capture);
  // The session thread releases the stream: the buffer stops growing.
  ASSERT_TRUE(test::eventually([&] { return audio.session_threads.running() == 0; }));
  // Read twice, here and in the next comparison: a stream that was still alive could add a block
  // in between.
  const auto got = capture_buffer(audio);
  EXPECT_EQ(got, capture_buffer(audio));
  ASSERT_FALSE(got.empty());
  EXPECT_GE(got.front(), 0.0f);  // the first channel (the second is negated)
  EXPECT_TRUE(capture_consecutive(got));
  // A stopped capture must not leave the last level standing, or a meter would keep showing sound.
  EXPECT_EQ(audio.capture.level->load(), 0.0f);
}

TEST(AudioCapture, NewerSessionReplacesTheOlderWithoutForeignSamples) {
  AudioState audio;
  // Both devices send the counting signal, but b has two channels, another rate and is not the
  // default, so it is reached only by its name.
  capture_use(audio, {capture_device("a", {1, 48000, host::SampleFormat::F32}, host::AudioSignal::counting()),
                      capture_device("b", {2, 16000, host::SampleFormat::F32}, host::AudioSignal::counting(), false)});
  ASSERT_TRUE(audio_capture_start(audio, std::nullopt));
  ASSERT_TRUE(test::eventually([&] { return capture_len(audio) >= 2400; }));
  // Kept as a copy because the next start begins a fresh recording in the same buffer.
  const auto first = capture_buffer(audio);
  ASSERT_TRUE(capture_consecutive(first));

  // The same device again: both streams see one timeline, so a stale block
  // would show up as a repeat.
  ASSERT_TRUE(audio_capture_start(audio, std::nullopt));
  ASSERT_TRUE(test::eventually([&] { return capture_len(audio) >= 4800; }));
  auto second = capture_buffer(audio);
  EXPECT_TRUE(capture_consecutive(second));
  // The count goes on across the restart. A front value above the old back value shows that the
  // buffer was emptied and that no block of the first session came in late.
  EXPECT_GT(second.front(), first.back());
  // The older session's thread ended on its own and left the flag alone.
  ASSERT_TRUE(test::eventually([&] { return audio.session_threads.running() == 1; }));
  // The recording flag is shared by all sessions. If the replaced session cleared it on its way
  // out, the new one would stop as well.
  EXPECT_TRUE(audio.capture.recording->load());

  // Another device replaces it too, at its own rate.
  ASSERT_TRUE(audio_capture_start(audio, "Mic b"));
  // The rate has to follow the new device, or 16000 Hz samples would be read as 48000 Hz ones.
  EXPECT_EQ(audio.capture.sample_rate->load(), 16000u);
  ASSERT_TRUE(test::eventually([&] { return capture_len(audio) >= 1600; }));
  audio_capture_stop(audio.capture);
  ASSERT_TRUE(test::eventually([&] { return audio.session_threads.running() == 0; }));
  second = capture_buffer(audio);
  EXPECT_TRUE(capture_consecutive(second));
  // One step for each of the three starts; stopping does not move the counter.
  EXPECT_EQ(audio.capture.session_counter->load(), 3u);
}

TEST(AudioCapture, OddDevicesRecordOrFailClearly) {
  struct Case {
    host::StreamConfig config;
    std::string error;  // empty: records
  };
  // 16-bit integers record at any of these rates and channel counts. The other integer width,
  // unsigned bytes and doubles are refused with the format's name in the message.
  const Case cases[] = {
      {{6, 8000, host::SampleFormat::I16}, ""},
      {{1, 44100, host::SampleFormat::I16}, ""},
      {{2, 48000, host::SampleFormat::I32}, "Unsupported sample format: I32"},  // 24 bits in 32
      {{1, 16000, host::SampleFormat::U8}, "Unsupported sample format: U8"},
      {{2, 48000, host::SampleFormat::F64}, "Unsupported sample format: F64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(host::sample_format_name(c.config.format));
    AudioState audio;
    capture_use(audio, {capture_device("a", c.config, host::AudioSignal::counting())});
    // Planted before every start to show that the request is taken out whether the start succeeds
    // or fails.
    audio.capture.auto_stop_request->set(AutoStopConfig{});
    auto started = audio_capture_start(audio, std::nullopt);
    EXPECT_FALSE(audio.capture.auto_stop_request->get().has_value());
    if (!c.error.empty()) {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().message, c.error);
      EXPECT_FALSE(audio.capture.recording->load());
      continue;
    }
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(audio.capture.sample_rate->load(), c.config.sample_rate);
    // A tenth of a second at the device's own rate: 800 samples at 8000 Hz, 4410 at 44100 Hz.
    ASSERT_TRUE(test::eventually([&] { return capture_len(audio) >= c.config.sample_rate / 10; }));
    audio_capture_stop(audio.capture);
    // There is no wait for the session thread here: a block arriving late would still continue the
    // count, so the check below holds either way.
    const auto got = capture_buffer(audio);
    // The counting signal's first channel, k / 32767.
    for (std::size_t i = 1; i < got.size(); ++i) {
      ASSERT_NEAR((got[i] - got[i - 1]) * 32767.0f, 1.0f, 1e-3) << i;
    }
  }
}

TEST(AudioCapture, FailedStartsLeaveNothingSetForTheNextSession) {
  struct Case {
    std::string name;
    // Changes the device description before it is handed to the device system.
    std::function<void(host::AudioDevice&)> fault;
    std::string error;
  };
  // The three faults hit successive stages of a start: reading the default format, building the
  // stream and starting it. Each stage must undo what the ones before it did.
  const Case cases[] = {
      {"config", [](host::AudioDevice& d) { d.faults.default_config_error = "no default format"; }, "no default format"},
      {"build", [](host::AudioDevice& d) { d.faults.build_error = "exclusive mode"; }, "exclusive mode"},
      {"start", [](host::AudioDevice& d) { d.faults.start_error = "device busy"; }, "device busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioState audio;
    // The faulty device is the default and therefore the one picked without a name; the good one
    // is asked for by name afterwards.
    auto bad = capture_device("bad", {1, 48000, host::SampleFormat::F32}, host::AudioSignal::counting());
    c.fault(bad);
    capture_use(audio, {bad, capture_device("good", {1, 16000, host::SampleFormat::F32},
                                            host::AudioSignal::counting(), false)});
    audio.capture.auto_stop_request->set(AutoStopConfig{});
    auto started = audio_capture_start(audio, std::nullopt);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, c.error);
    // After a failure the flag is off, the auto-stop request is gone and no session thread
    // remains. Any of these left behind would show up in the next recording.
    EXPECT_FALSE(audio.capture.recording->load());
    EXPECT_FALSE(audio.capture.auto_stop_request->get().has_value());
    EXPECT_EQ(audio.session_threads.running(), 0u);
    // The next session starts cleanly and has no auto-stop left over.
    ASSERT_TRUE(audio_capture_start(audio, "Mic good"));
    ASSERT_TRUE(test::eventually([&] { return capture_len(audio) >= 800; }));
    audio_capture_stop(audio.capture);
    EXPECT_FALSE(audio.capture.no_speech->load());
  }

  AudioState none;
  capture_use(none, {});
  // Without any device there is no format or stream to blame, so the message names the missing
  // device.
  EXPECT_EQ(audio_capture_start(none, std::nullopt).error().message, "No input device found");
  EXPECT_FALSE(none.capture.recording->load());
}

TEST(AudioCapture, DeviceVanishingMidCaptureIsLoggedAndTheSessionStopsOnRequest) {
  test::LogCapture logs;
  AudioState audio;
  auto d = capture_device("v", {1, 48000, host::SampleFormat::F32}, host::AudioSignal::counting());
  // Five blocks of 480 frames arrive, 2400 samples or 50 ms of sound, and then the device is gone.
  d.faults.vanish_after_blocks = 5;
  capture_use(audio, {d});
  // With an auto-stop request the session also watches for silence, and that watch must cope with
  // a device that sends nothing more.
  audio.capture.auto_stop_request->set(AutoStopConfig{});
  ASSERT_TRUE(audio_capture_start(audio, std::nullopt));
  // The error is raised away from the test thread, so the log is waited for and not just read
  // once.
  ASSERT_TRUE(logs.wait_count("Audio stream error: The audio device has been invalidated", 1));
  EXPECT_EQ(capture_len(audio), 5u * 480u);
  // The stalled device neither ends the recording nor keeps the session
  // thread once a stop comes (in warm-up, with no fresh window).
  EXPECT_TRUE(audio.capture.recording->load());
  audio_capture_stop(audio.capture);
  ASSERT_TRUE(test::eventually([&] { return audio.session_threads.running() == 0; }));
  EXPECT_TRUE(logs.wait_count("Audio session 1 ended", 1));
  // The blocks received before the loss are kept, and stopping adds nothing to them.
  EXPECT_EQ(capture_len(audio), 5u * 480u);
}

TEST(LevelEvents, ChangeFilter) {
  struct Case {
    float p, v;
    bool emit;
  };
  // A previous value of -1 lets anything through, even 0. Otherwise a step of 0.01 is too small
  // and one of 0.03 is enough, except that going to or from exactly 0 is reported however small
  // the step.
  const Case cases[] = {{-1, 0, true},    {-1, 0.3f, true}, {0.5f, 0.51f, false}, {0.5f, 0.53f, true},
                        {0.01f, 0, true}, {0, 0.01f, true}, {0, 0, false},        {1, 1, false}};
  for (const auto& c : cases) EXPECT_EQ(level_should_emit(c.p, c.v), c.emit) << c.p << " -> " << c.v;
  // A constant signal has level 0, because the level measures movement around the mean and not the
  // offset.
  const std::vector<float> flat(100, 0.25f);
  EXPECT_EQ(tail_level(flat, 16000), 0.0f);
  EXPECT_EQ(tail_level(std::vector<float>{0.9f}, 16000), 0.0f);
  // The last two samples have mean 0 and RMS 1. Over all four the RMS would be only about 0.71.
  EXPECT_FLOAT_EQ(tail_level(std::vector<float>{0.0f, 0.0f, 1.0f, -1.0f}, 40), 1.0f);  // window of 2
}

}  // namespace
}  // namespace quelby::audio
