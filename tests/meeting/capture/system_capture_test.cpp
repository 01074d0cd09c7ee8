/*
 * Exercises system audio capture on simulated devices, from choosing a backend to reading the
 * samples out. Starting a session tries the loopback backends in an order set by the method option
 * and moves on when one fails; the chosen backend's threads then append to a shared sample list.
 * Readers take from that list with cursors of their own and receive 16 kHz audio. Stopping ends
 * the threads but leaves the session and its samples in the meeting state until release, so the
 * tests stop first, then read.
 */
#include "meeting/capture/system_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <latch>
#include <thread>
#include <numeric>

#include "audio/sinc_resampler.h"
#include "core/process.h"
#include "meeting/capture/capture_threads.h"
#include "meeting/capture/loopback_device.h"
#include "meeting/capture/wasapi_loopback.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace quelby::meeting {
namespace {

using namespace std::chrono_literals;

host::AudioDevice render(std::string id, std::uint32_t rate = 48000) {
  host::AudioDevice d;
  d.id = std::move(id);
  d.name = "Speakers " + d.id;
  d.mix_format.sample_rate = rate;
  return d;
}

// A block is 10 ms of audio: 480 frames at 48000 Hz, 441 at 44100.
host::AudioDevice input(std::string id, std::string name, host::StreamConfig config) {
  host::AudioDevice d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.config = config;
  d.block_frames = config.sample_rate / 100;
  return d;
}

// Some seconds of espeak-ng speech at 22.05 kHz, made once.
const host::WavSamples& speech() {
  // The clip is made on the first call and shared by later ones. Failures are reported with EXPECT
  // because ASSERT returns without a value and cannot be used in a function that has to return
  // one.
  static const host::WavSamples samples = [] {
    test::TempDir tmp;
    const auto path = tmp / "speech.wav";
    auto r = core::run_capture({"espeak-ng", "-w", path.string(),
                                "The quarterly numbers are in and the team will meet again on Thursday."},
                               std::chrono::seconds(30));
    EXPECT_TRUE(r && r->status.success());
    auto wav = host::read_wav_first_channel(path);
    EXPECT_TRUE(wav);
    return wav ? *wav : host::WavSamples{};
  }();
  return samples;
}

// `seconds` of speech: the espeak clip repeated.
std::vector<float> speech_for(double seconds) {
  const auto& s = speech();
  std::vector<float> out;
  const auto n = static_cast<std::size_t>(seconds * s.sample_rate);
  while (out.size() < n) out.insert(out.end(), s.first_channel.begin(), s.first_channel.end());
  out.resize(n);
  return out;
}

// The sum is kept in double so that long recordings do not lose small samples to rounding. Empty
// input gives zero instead of a division by zero.
double capture_rms(std::span<const float> v) {
  if (v.empty()) return 0.0;
  double sum = 0.0;
  for (float x : v) sum += double(x) * x;
  return std::sqrt(sum / double(v.size()));
}

// The setting is compared with its case: only "process" puts process loopback first, and "Process"
// or an empty string gets the endpoint order.
TEST(SystemCapture, MethodOrderFollowsTheSettingExactly) {
  const struct {
    const char* method;
    SystemAudioBackend first;
  } cases[] = {{"process", SystemAudioBackend::Process},
               {"Process", SystemAudioBackend::Endpoint},
               {"endpoint", SystemAudioBackend::Endpoint},
               {"", SystemAudioBackend::Endpoint}};
  for (const auto& c : cases) {
    host::AudioSystemOptions o;
    o.render_devices = {render("spk")};
    host::AudioSystem audio(o);
    auto capture = dual_channel_session_start(audio, {.system_audio_method = c.method});
    ASSERT_TRUE(capture) << c.method << ": " << capture.error().message;
    // Nothing is set to fail here, so the backend that answers is the one tried first.
    EXPECT_EQ(capture->backend, c.first) << c.method;
    EXPECT_EQ(capture->sample_rate, 48000u);
  }
}

TEST(SystemCapture, FallsThroughTheCascadeWithOneBreadcrumbWhenBothFail) {
  test::LogCapture logs;
  host::AudioSystemOptions o;
  o.render_devices = {render("spk")};
  // The endpoint fails when its stream starts and process loopback fails on activation, which
  // leaves only the input devices. Of those, the second is taken for its name; its 44100 Hz,
  // unlike the microphone's 48000, shows below that it was the one opened.
  o.render_devices[0].render_faults.start_error = "AUDCLNT_E_SERVICE_NOT_RUNNING";
  o.process_loopback = host::LoopbackActivation::Fail;
  o.capture_devices = {input("mic", "Microphone (USB)", {1, 48000, host::SampleFormat::F32}),
                       input("mix", "Stereo Mix (Realtek Audio)", {2, 44100, host::SampleFormat::I16})};
  host::AudioSystem audio(o);
  std::vector<core::Breadcrumb> crumbs;
  SystemCaptureOptions options;
  // The callback keeps a reference to the list, and the same options serve the second half of the
  // test, so the list is cleared there before the next session starts.
  options.breadcrumb = [&](core::Breadcrumb b) { crumbs.push_back(std::move(b)); };
  auto capture = dual_channel_session_start(audio, options);
  ASSERT_TRUE(capture) << capture.error().message;
  EXPECT_EQ(capture->backend, SystemAudioBackend::InputDevice);
  EXPECT_EQ(capture->sample_rate, 44100u);
  ASSERT_EQ(crumbs.size(), 1u);
  EXPECT_EQ(crumbs[0].category, "meeting-audio");
  ASSERT_EQ(crumbs[0].data.size(), 1u);
  EXPECT_EQ(crumbs[0].data[0].first, "last_failure");
  EXPECT_TRUE(std::get<std::string>(crumbs[0].data[0].second).starts_with("audio capture backend: "));
  EXPECT_EQ(logs.count("trying next backend"), 2u);
  EXPECT_EQ(logs.count("found loopback device 'Stereo Mix (Realtek Audio)'"), 1u);

  // One failure, then success: a warning, the info line, no breadcrumb.
  crumbs.clear();
  logs.clear();
  host::AudioSystemOptions o2;
  o2.render_devices = {render("spk")};
  o2.process_loopback = host::LoopbackActivation::Fail;
  host::AudioSystem audio2(o2);
  // Putting process loopback first makes the failing backend come before the working one. In the
  // default order the endpoint would succeed at once and there would be no failure to count.
  options.system_audio_method = "process";
  auto second = dual_channel_session_start(audio2, options);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->backend, SystemAudioBackend::Endpoint);
  EXPECT_TRUE(crumbs.empty());
  EXPECT_EQ(logs.count("trying next backend"), 1u);
  EXPECT_EQ(logs.count("render-endpoint loopback active"), 1u);
}

TEST(SystemCapture, NothingAvailableIsTheDeviceSearchError) {
  host::AudioSystemOptions o;
  o.process_loopback = host::LoopbackActivation::Fail;  // and no render device
  // A microphone with "Virtual" in its name is not taken for a loopback device. "Stereo Mix" is,
  // but its 32-bit integer format is refused, and that refusal, from the last backend tried, is
  // the error the caller sees.
  o.capture_devices = {input("vm", "Virtual Microphone", {1, 48000, host::SampleFormat::F32}),
                       input("odd", "Stereo Mix", {2, 48000, host::SampleFormat::I32})};
  host::AudioSystem audio(o);
  auto capture = dual_channel_session_start(audio, {});
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error().message, "Unsupported system audio sample format: I32");
  host::AudioSystemOptions none;
  none.process_loopback = host::LoopbackActivation::Fail;
  host::AudioSystem empty(none);
  auto nothing = dual_channel_session_start(empty, {});
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().message.starts_with("No system audio loopback device found. ")) << nothing.error().message;
}

TEST(SystemCapture, WorkerThatNeverAnswersIsStoppedNotLeftRunning) {
  test::LogCapture logs;
  // Counted before the audio system exists, so threads started by it or by the capture would show
  // up as extra.
  const auto threads_before = test::thread_count();
  host::AudioSystemOptions o;
  o.process_loopback = host::LoopbackActivation::Never;
  o.capture_devices = {input("mix", "Stereo Mix", {2, 48000, host::SampleFormat::F32})};
  host::AudioSystem audio(o);
  // The wait is cut to 300 ms to keep the test short. The log text checked below says 5s whatever
  // wait is set.
  SystemCaptureOptions options{.system_audio_method = "process", .worker_start_wait = 300ms};
  {
    auto capture = dual_channel_session_start(audio, options);
    ASSERT_TRUE(capture) << capture.error().message;
    EXPECT_EQ(capture->backend, SystemAudioBackend::InputDevice);
    EXPECT_EQ(logs.count("WASAPI loopback worker did not initialize within 5s"), 1u);
    capture->threads->join();
  }
  // The worker that never answered ends in its own time, so the count is polled instead of read
  // once.
  EXPECT_TRUE(test::eventually([&] { return test::thread_count() <= threads_before; }));
}

// A capture with samples but no threads, so tests can touch its list without the lock. Copies of
// the result share one list and one resampler through pointers: samples added through one copy are
// seen by the others.
NativeSystemCapture fixed_capture(std::uint32_t rate, std::vector<float> samples) {
  NativeSystemCapture c;
  c.sample_rate = rate;
  c.resampler = std::make_shared<audio::ResamplerCache>();
  c.samples->set(std::move(samples));
  return c;
}

// The meeting stop and the processor's finish both stop the capture, each on
// its own thread: both must return.
TEST(SystemCapture, TwoStopsAtOnceBothReturn) {
  // A clash between two stops depends on timing, so it gets fifty chances to appear.
  for (int round = 0; round < 50; ++round) {
    auto running = std::make_shared<std::atomic<bool>>(true);
    auto threads = std::make_shared<CaptureThreads>(running, core::Worker("capture-test", [running](std::stop_token st) {
                                                      while (!st.stop_requested() && running->load()) std::this_thread::yield();
                                                    }));
    // The threads are detached and own everything they use through shared pointers. If a stop
    // hung, the test could fail and leave while the stuck thread still held valid objects; joining
    // the threads here would hang the test as well.
    auto returned = std::make_shared<std::atomic<int>>(0);
    auto go = std::make_shared<std::latch>(2);
    for (int i = 0; i < 2; ++i)
      std::thread([threads, returned, go] {
        // The latch lets both threads go together, so the two stops overlap as closely as
        // possible.
        go->arrive_and_wait();
        threads->join();
        ++*returned;
      }).detach();
    ASSERT_TRUE(test::eventually([&] { return returned->load() == 2; })) << "round " << round;
  }
}

TEST(SystemCaptureTake, CursorsAndRates) {
  DualChannelSession s16{fixed_capture(16000, {1, 2, 3}), 0};
  std::uint64_t a = 0, b = 0, beyond = 99;
  EXPECT_EQ(meeting_capture_take_samples(s16, a), (std::vector<float>{1, 2, 3}));
  EXPECT_TRUE(meeting_capture_take_samples(s16, beyond).empty());
  // A cursor past the end is pulled back to the current size. Left at 99, it would miss everything
  // up to the 99th sample.
  EXPECT_EQ(beyond, 3u);
  std::get<NativeSystemCapture>(s16.system).samples->value.push_back(4);
  EXPECT_EQ(meeting_capture_take_samples(s16, a), (std::vector<float>{4}));
  EXPECT_EQ(meeting_capture_take_samples(s16, b), (std::vector<float>{1, 2, 3, 4}));  // every reader gets all once

  DualChannelSession s48{fixed_capture(48000, std::vector<float>(4800, 0.25f)), 0};
  std::uint64_t c = 0;
  const auto out = meeting_capture_take_samples(s48, c);
  // About 1 600; the converter holds back the tail of its last 1024-sample chunk.
  EXPECT_NEAR(double(out.size()), 1600.0, 400.0);

  auto shared = std::make_shared<SampleList>(std::vector<float>{0.5f, 0.25f});
  DualChannelSession browser{BrowserPortalCapture{shared, std::make_shared<std::atomic<bool>>(true)}, 0};
  std::uint64_t d = 0;
  EXPECT_EQ(meeting_capture_take_samples(browser, d), (std::vector<float>{0.5f, 0.25f}));
}

TEST(SystemCaptureTake, ThreeAndAHalfSecondWindowsFollowTheStream) {
  // Windows of 3.5 s at 48 kHz through the channel's one resampler: the
  // output keeps pace with the input, window after window.
  NativeSystemCapture native = fixed_capture(48000, {});
  // The session holds a copy of the capture, but both point to the same sample list, so what the
  // loop appends through the local one reaches the session.
  DualChannelSession session{native, 0};
  std::uint64_t cursor = 0;
  std::size_t total = 0;
  for (int w = 0; w < 4; ++w) {
    // 168000 samples are 3.5 s at 48 kHz and should come out as 56000 at 16 kHz.
    native.samples->value.insert(native.samples->value.end(), 168000, 0.1f);
    total += meeting_capture_take_samples(session, cursor).size();
  }
  // The leeway covers all four windows together, so a loss repeated at every window adds up
  // against it, while a tail held back once at the end fits.
  EXPECT_NEAR(double(total), 4 * 56000.0, 1100.0);
}

// 60 s of playback with stretches of nothing, silent and all-zero packets
// and a switch of the default device (to another rate) in the middle give
// 60 s of system audio, speech where speech played.
TEST(SystemCapture, SixtySecondsPlayedGiveSixtySecondsWhateverThePlaybackDid) {
  test::LogCapture logs;
  host::AudioSystemOptions o;
  // Gaps are filled by elapsed time, so a stall of the capture thread moves
  // what follows by the stall times the pace: kept low enough that a loaded
  // machine's stalls stay inside the leeway below.
  o.pace = 4.0;
  o.render_devices = {render("spk"), render("headset", 44100)};
  host::AudioSystem audio(o);
  const auto& s = speech();
  // The timeline is speech from 0 to 20 s, nothing to 25, packets flagged silent to 30, packets of
  // zeros to 35, then speech to 60. The level checks below depend on these bounds.
  audio.play({host::PlaybackSegment::sound(speech_for(20), s.sample_rate), host::PlaybackSegment::nothing(5s),
              host::PlaybackSegment::silent_packets(5s), host::PlaybackSegment::zero_packets(5s),
              host::PlaybackSegment::sound(speech_for(25), s.sample_rate)});
  MeetingState state;
  auto backend = meeting_capture_open(state, audio, {});
  ASSERT_TRUE(backend) << backend.error().message;
  EXPECT_EQ(*backend, SystemAudioBackend::Endpoint);
  EXPECT_EQ(state.system_audio_backend.get(), SystemAudioBackend::Endpoint);
  const auto t0 = audio.now();
  // The audio clock runs at four times real time, so 40 s of playback take about ten real seconds;
  // the 30 s limit is real time.
  ASSERT_TRUE(test::eventually([&] { return audio.now() - t0 >= 40s; }, 30s));
  // At 40 s the switch falls inside the second stretch of speech, so the level checked from 45 s
  // on shows that the new device is really being recorded.
  audio.set_default_render_device("headset");
  ASSERT_TRUE(logs.wait_count("reconnected to new default endpoint (id=headset)", 1, 20s));
  ASSERT_TRUE(test::eventually([&] { return audio.now() - t0 >= 60s; }, 30s));
  // The capture ends somewhere between these two clock readings. The earlier one gives the least
  // length to expect, the later one the greatest.
  const auto before_stop = audio.now() - t0;
  meeting_capture_stop(state);
  const auto after_stop = audio.now() - t0;
  std::uint64_t cursor = 0;
  // The stop has ended the capture threads, so the session is read here without its lock.
  const auto& session = *state.meeting_capture.value;
  const auto system = meeting_capture_take_samples(session, cursor);
  const double seconds = double(system.size()) / 16000.0;
  EXPECT_GE(seconds, std::chrono::duration<double>(before_stop).count() - 0.05);
  // A stall between a gap's fill and the packets that end it adds what it
  // held up (a stall times the pace) on top: a quarter second, far below a
  // stretch counted twice.
  EXPECT_LE(seconds, std::chrono::duration<double>(after_stop).count() + 0.25);
  auto span_rms = [&](double from, double to) {
    return capture_rms(std::span<const float>(system).subspan(std::size_t(from * 16000), std::size_t((to - from) * 16000)));
  };
  EXPECT_GT(span_rms(1, 19), 0.01);
  // Three seconds of leeway at each end (three quarters of a second of real
  // time), less than any one stretch: a stretch left unfilled still shows.
  EXPECT_LT(span_rms(23, 32), 1e-6);
  EXPECT_GT(span_rms(45, 55), 0.01);  // after the switch, at the start rate
  meeting_capture_release(state);
  EXPECT_FALSE(state.meeting_capture.get());
}

TEST(SystemCapture, EndpointRetriesAFailingReconnectionUntilTheDeviceOpens) {
  test::LogCapture logs;
  host::AudioSystemOptions o;
  o.pace = 10.0;
  o.render_devices = {render("spk")};
  host::AudioSystem audio(o);
  audio.play({host::PlaybackSegment::sound(speech_for(120), speech().sample_rate)});
  MeetingState state;
  ASSERT_TRUE(meeting_capture_open(state, audio, {}));
  // The device goes away and cannot be opened under its unchanged id.
  auto broken = render("spk");
  broken.render_faults.activate_error = "AUDCLNT_E_DEVICE_INVALIDATED";
  // The fault is in place before the device is invalidated, so the first attempt to reconnect
  // already meets it.
  audio.update_render_device(broken);
  audio.invalidate_render_device("spk");
  ASSERT_TRUE(logs.wait_count("device invalidated", 1, 20s));
  // Waiting for two failures proves that the capture tries again by itself. Only then is the
  // device repaired.
  ASSERT_TRUE(logs.wait_count("reconnect setup failed", 2, 30s));
  audio.update_render_device(render("spk"));
  ASSERT_TRUE(logs.wait_count("reconnected to new default endpoint (id=spk)", 1, 30s));
  std::uint64_t cursor = 0;
  {
    // The capture is still running and appending, so the size is read under the lock. It marks
    // where the audio after the reconnection begins; speech recorded before the fault would
    // otherwise pass the level check.
    std::lock_guard lock(state.meeting_capture.mutex);
    cursor = std::get<NativeSystemCapture>(state.meeting_capture.value->system).samples->value.size();
  }
  const auto t = audio.now();
  ASSERT_TRUE(test::eventually([&] { return audio.now() - t >= 3s; }, 20s));
  meeting_capture_stop(state);
  const auto& native = std::get<NativeSystemCapture>(state.meeting_capture.value->system);
  std::vector<float> tail(native.samples->value.begin() + std::ptrdiff_t(cursor), native.samples->value.end());
  EXPECT_GT(capture_rms(tail), 0.01);  // speech again after the device came back
}

TEST(SystemCapture, BrowserBridgeIsBoundWhenActive) {
  host::AudioSystem audio{host::AudioSystemOptions{}};
  MeetingState state;
  BrowserPortalBridge bridge;
  bridge.samples->value = {0.1f, 0.2f};
  // The state gets a copy, but the samples and the active flag are shared pointers. That is why
  // the local bridge sees the flag drop when the meeting stops.
  state.browser_portal_bridge.set(bridge);
  auto backend = meeting_capture_open(state, audio, {});
  ASSERT_TRUE(backend);
  EXPECT_EQ(*backend, SystemAudioBackend::InputDevice);
  std::uint64_t cursor = 0;
  EXPECT_EQ(meeting_capture_take_samples(*state.meeting_capture.get(), cursor), (std::vector<float>{0.1f, 0.2f}));
  meeting_capture_stop(state);
  EXPECT_FALSE(bridge.active->load());
}

TEST(LoopbackConversion, PacketsToMono) {
  // Lays out the raw bytes of its arguments in order, so the argument types decide the sample
  // width of the packet.
  auto bytes_of = [](auto... v) {
    std::vector<std::byte> b;
    auto put = [&](auto x) {
      const auto* p = reinterpret_cast<const std::byte*>(&x);
      b.insert(b.end(), p, p + sizeof(x));
    };
    (put(v), ...);
    return b;
  };
  std::vector<float> out;
  auto i16 = bytes_of(std::int16_t(32767), std::int16_t(-32767));
  // One frame of two 16-bit channels is four bytes. The channels are averaged: 32767 and -32767
  // give 0, and the float frame of 1 and 0 gives 0.5. Each call appends to the output, so both
  // results end up in one list.
  endpoint_packet_to_mono(i16.data(), 1, 2, 4, true, out);
  auto f32 = bytes_of(1.0f, 0.0f);
  endpoint_packet_to_mono(f32.data(), 1, 2, 8, false, out);
  EXPECT_EQ(out, (std::vector<float>{0.0f, 0.5f}));
  out.clear();
  std::vector<std::byte> packed24(6 * 2);
  endpoint_packet_to_mono(packed24.data(), 2, 2, 6, true, out);
  endpoint_packet_to_mono(f32.data(), 1, 0, 8, false, out);
  EXPECT_TRUE(out.empty());  // 24-bit and no channels append nothing
}

TEST(LoopbackConversion, EndpointRefusesAMixFormatWithoutChannels) {
  host::AudioSystemOptions o;
  o.render_devices = {render("spk")};
  o.render_devices[0].mix_format.tag = 1;
  o.render_devices[0].mix_format.channels = 0;
  host::AudioSystem audio(o);
  // The endpoint is opened directly, not through the cascade, so its own error is seen and not
  // that of a later backend.
  auto s = endpoint_loopback_open(audio);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message.starts_with("Failed to get mix format")) << s.error().message;
}

TEST(LoopbackInputDeviceCapture, MixesFramesAndStopsWithItsFlag) {
  host::AudioSystemOptions o;
  host::AudioDevice mix = input("mix", "Stereo Mix", {2, 16000, host::SampleFormat::I16});
  mix.signal = host::AudioSignal::tone(440, 0.5);
  o.capture_devices = {mix};
  host::AudioSystem audio(o);
  auto capture = loopback_device_capture_start(audio);
  ASSERT_TRUE(capture) << capture.error().message;
  EXPECT_EQ(capture->backend, SystemAudioBackend::InputDevice);
  // 1600 samples are a tenth of a second at this device's 16 kHz.
  ASSERT_TRUE(test::eventually([&] { return capture->samples->get().size() >= 1600; }));
  capture->threads->join();
  // The size is taken after the join, when the threads must be done. The pause that follows leaves
  // time for further 10 ms blocks to show up if one were still running.
  const auto n = capture->samples->get().size();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(capture->samples->get().size(), n);  // nothing after the stop
  // A sine of amplitude 0.5 has an RMS of about 0.35, so 0.2 leaves room for a quieter start but
  // not for silence.
  EXPECT_GT(capture_rms(capture->samples->get()), 0.2);
}

}  // namespace
}  // namespace quelby::meeting
