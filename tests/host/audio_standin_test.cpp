// The capture stand-in: streams on their own thread at the device's format
// and block size, the counting signal, WAV input, and the injected faults.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "host/audio.h"
#include "support/test_support.h"

namespace quelby::host {
namespace {

// Collects what a stream delivers. Its callbacks hold a plain pointer to it, so it must outlive
// the stream; the tests declare it first, which destroys it last. The mutex guards the fields, as
// the callbacks run on the stream's thread.
struct StandinBlocks {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::byte>> blocks;
  std::vector<std::size_t> sample_counts;
  std::vector<std::string> errors;
  std::thread::id thread;

  InputDataCallback data() {
    return [this](const InputBlock& b) {
      std::lock_guard lock(mu);
      // Copies the bytes, since the tests look at them long after the callback has returned.
      blocks.emplace_back(b.bytes.begin(), b.bytes.end());
      sample_counts.push_back(b.samples);
      thread = std::this_thread::get_id();
      cv.notify_all();
    };
  }
  InputErrorCallback error() {
    return [this](const std::string& e) {
      std::lock_guard lock(mu);
      errors.push_back(e);
      cv.notify_all();
    };
  }
  // True once at least `n` blocks are in, and more may follow; false when the time limit passes
  // first.
  bool wait_blocks(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, test::kWaitLimit, [&] { return blocks.size() >= n; });
  }
  bool wait_error() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, test::kWaitLimit, [&] { return !errors.empty(); });
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return blocks.size();
  }
};

// The default block of 160 frames is 10 ms at 16000 Hz.
AudioDevice standin_device(std::string id, StreamConfig config, AudioSignal signal, std::uint32_t block = 160) {
  AudioDevice d;
  d.id = id;
  d.name = "Device " + id;
  d.config = config;
  d.block_frames = block;
  d.signal = std::move(signal);
  return d;
}

// Copies rather than casts the pointer, which avoids alignment and aliasing trouble. Bytes too few
// for a whole T are dropped: ten bytes read as float give two values.
template <class T>
std::vector<T> standin_values(const std::vector<std::byte>& bytes) {
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

TEST(AudioStandin, StreamDeliversCountingBlocksOnItsOwnThreadUntilReleased) {
  AudioSystemOptions options;
  options.pace = 20;
  options.capture_devices.push_back(standin_device("a", {2, 48000, SampleFormat::F32}, AudioSignal::counting(), 100));
  AudioSystem system(options);
  auto devices = system.input_devices();
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  StandinBlocks got;
  auto stream = (*devices)[0].build_input_stream((*devices)[0].default_input_config().value(), got.data(), got.error());
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*stream)->play());
  ASSERT_TRUE(got.wait_blocks(4));
  // Releases the stream. The count taken right after it must be final, which the last check of the
  // test confirms.
  stream->reset();
  const std::size_t after_release = got.count();
  std::vector<float> all;
  {
    std::lock_guard lock(got.mu);
    // The callback's thread must not be the one that called play().
    EXPECT_NE(got.thread, std::this_thread::get_id());
    for (std::size_t i = 0; i < got.blocks.size(); ++i) {
      // Samples are counted across channels: 100 frames of two channels make 200.
      EXPECT_EQ(got.sample_counts[i], 200u);
      auto v = standin_values<float>(got.blocks[i]);
      all.insert(all.end(), v.begin(), v.end());
    }
  }
  // Frame f carries f on the first channel and -f on the second, so frame 3 is 3, -3. The count
  // runs on across blocks, with frame 100 opening the second, so a lost, repeated or swapped block
  // breaks the match.
  for (std::size_t f = 0; f < all.size() / 2; ++f) {
    ASSERT_EQ(all[2 * f], float(f));
    ASSERT_EQ(all[2 * f + 1], -float(f));
  }
  // Nothing arrives once the stream is released.
  EXPECT_EQ(got.count(), after_release);
}

// Checks the byte size of a block for several widths and channel counts, with the device opened at
// its own configuration.
TEST(AudioStandin, IntegerFormatsCarryTheirOwnSampleWidth) {
  struct Case {
    StreamConfig config;
    std::size_t bytes_per_sample;
  };
  const Case cases[] = {{{1, 16000, SampleFormat::I16}, 2},
                        {{6, 8000, SampleFormat::I16}, 2},
                        {{2, 44100, SampleFormat::I32}, 4},
                        {{1, 48000, SampleFormat::U8}, 1}};
  for (const auto& c : cases) {
    AudioSystemOptions options;
    options.pace = 20;
    options.capture_devices.push_back(standin_device("x", c.config, AudioSignal::tone(440, 0.5), 80));
    AudioSystem system(options);
    StandinBlocks got;
    auto dev = system.input_devices().value().at(0);
    auto stream = dev.build_input_stream(c.config, got.data(), got.error());
    ASSERT_TRUE(stream);
    ASSERT_TRUE((*stream)->play());
    ASSERT_TRUE(got.wait_blocks(1));
    std::lock_guard lock(got.mu);
    // Frames times channels times width: six channels of I16 give 80 * 6 * 2 = 960 bytes, and mono
    // U8 gives 80.
    EXPECT_EQ(got.blocks[0].size(), std::size_t(80) * c.config.channels * c.bytes_per_sample);
  }
}

// Each fault must surface at its own call: reading the name, listing, asking for the default
// configuration, or building the stream. They are returned as errors, not thrown.
TEST(AudioStandin, InjectedFaultsAppearWhereTheyAreSet) {
  AudioSystemOptions options;
  options.pace = 20;
  auto nameless = standin_device("n", {1, 16000, SampleFormat::I16}, AudioSignal::silence());
  nameless.faults.name_unreadable = true;
  auto unreadable = standin_device("u", {1, 16000, SampleFormat::I16}, AudioSignal::silence());
  unreadable.faults.configs_unreadable = true;
  auto broken = standin_device("b", {1, 16000, SampleFormat::I16}, AudioSignal::silence());
  broken.faults.build_error = "build refused";
  broken.faults.start_error = "start refused";
  broken.faults.default_config_error = "config refused";
  options.capture_devices = {nameless, unreadable, broken};
  AudioSystem system(options);
  auto devices = system.input_devices().value();
  ASSERT_EQ(devices.size(), 2u);  // the one without configurations is no input device
  // With the unreadable device left out, index 0 is the nameless one and index 1 the broken one.
  EXPECT_FALSE(devices[0].name());
  EXPECT_EQ(devices[1].default_input_config().error().message, "config refused");
  StandinBlocks got;
  EXPECT_EQ(devices[1].build_input_stream({1, 16000, SampleFormat::I16}, got.data(), got.error()).error().message,
            "build refused");
  // A device whose name can't be read still opens.
  auto ok = devices[0].build_input_stream({1, 16000, SampleFormat::I16}, got.data(), got.error());
  ASSERT_TRUE(ok);
  // The device is mono, so a request for two channels is refused.
  EXPECT_FALSE(devices[0].build_input_stream({2, 16000, SampleFormat::I16}, got.data(), got.error()));

  // This error affects both the list and the lookup of the default device.
  system.set_enumeration_error("enumeration refused");
  EXPECT_EQ(system.input_devices().error().message, "enumeration refused");
  EXPECT_FALSE(system.default_input_device());
}

// Building succeeds and the error waits for play(). The device needs to be free of a build error,
// which would come first.
TEST(AudioStandin, StartFailureIsReportedByPlay) {
  AudioSystemOptions options;
  auto d = standin_device("s", {1, 16000, SampleFormat::F32}, AudioSignal::silence());
  d.faults.start_error = "start refused";
  options.capture_devices = {d};
  AudioSystem system(options);
  StandinBlocks got;
  auto stream = system.input_devices().value().at(0).build_input_stream(d.config, got.data(), got.error());
  ASSERT_TRUE(stream);
  EXPECT_EQ((*stream)->play().error().message, "start refused");
}

// After three blocks the stream reports one error and delivers nothing further.
TEST(AudioStandin, DeviceThatVanishesReportsOnceAndFallsSilent) {
  AudioSystemOptions options;
  options.pace = 20;
  auto d = standin_device("v", {1, 48000, SampleFormat::F32}, AudioSignal::counting());
  d.faults.vanish_after_blocks = 3;
  options.capture_devices = {d};
  AudioSystem system(options);
  StandinBlocks got;
  auto stream = system.input_devices().value().at(0).build_input_stream(d.config, got.data(), got.error());
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*stream)->play());
  // The error marks the end of delivery, so the exact counts can be checked below without a race.
  ASSERT_TRUE(got.wait_error());
  stream->reset();
  std::lock_guard lock(got.mu);
  EXPECT_EQ(got.blocks.size(), 3u);
  EXPECT_EQ(got.errors.size(), 1u);
}

// Follows one device from default to removed, and then makes the other the default.
TEST(AudioStandin, RemovingADeviceEndsItsStreamAndNotifiesListeners) {
  AudioSystemOptions options;
  options.pace = 20;
  auto d = standin_device("r", {1, 48000, SampleFormat::F32}, AudioSignal::silence());
  d.is_default = true;
  options.capture_devices = {d, standin_device("other", {1, 48000, SampleFormat::F32}, AudioSignal::silence())};
  AudioSystem system(options);
  std::atomic<int> changes{0};
  system.listen_device_changes([&] { ++changes; });
  ASSERT_EQ(system.default_input_device()->id(), "r");
  StandinBlocks got;
  auto stream = system.default_input_device()->build_input_stream(d.config, got.data(), got.error());
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*stream)->play());
  ASSERT_TRUE(got.wait_blocks(1));
  system.remove_capture_device("r");
  // The running stream learns of the removal through its error callback.
  ASSERT_TRUE(got.wait_error());
  // The remaining device isn't promoted by itself; there is no default until one is set.
  EXPECT_FALSE(system.default_input_device());
  system.set_default_capture_device("other");
  EXPECT_EQ(system.default_input_device()->id(), "other");
  // One notification for the removal and one for the new default.
  EXPECT_EQ(changes.load(), 2);
  EXPECT_EQ(system.input_devices().value().size(), 1u);
}

// Writes a 44-byte header and then 16-bit PCM samples. Numbers go out as they lie in memory, which
// matches WAV's byte order on a little-endian host.
void standin_write_wav16(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
                         const std::vector<std::int16_t>& interleaved) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const std::uint32_t data = std::uint32_t(interleaved.size() * 2);
  out.write("RIFF", 4);
  // Counts everything after this field: 36 more header bytes plus the samples. 100 mono samples
  // are 200 bytes, so this holds 236.
  u32(36 + data);
  out.write("WAVEfmt ", 8);
  // The PCM format chunk is 16 bytes long, and the format tag 1 that follows means PCM.
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  // Bytes per second: 16000 Hz in stereo gives 16000 * 2 * 2 = 64000.
  u32(rate * channels * 2);
  u16(std::uint16_t(channels * 2));
  u16(16);
  out.write("data", 4);
  u32(data);
  out.write(reinterpret_cast<const char*>(interleaved.data()), data);
}

// The first channel of at least `blocks` blocks the default microphone of
// `options` delivers at pace 20 (empty when its stream does not start).
std::vector<float> standin_first_channel_heard(AudioSystemOptions options, std::size_t blocks, std::size_t channels) {
  options.pace = 20;
  AudioSystem system(options);
  StandinBlocks got;
  // Dereferenced unchecked, so `options` must include a default device.
  auto dev = *system.default_input_device();
  auto stream = dev.build_input_stream(dev.default_input_config().value(), got.data(), got.error());
  if (!stream || !(*stream)->play()) return {};
  EXPECT_TRUE(got.wait_blocks(blocks));
  // Released before the blocks are read, so the result covers all that was delivered.
  stream->reset();
  std::vector<float> out;
  std::lock_guard lock(got.mu);
  for (auto& b : got.blocks) {
    auto v = standin_values<float>(b);
    // Steps over the other channels: stereo L0 R0 L1 R1 yields L0 L1. `channels` has to match the
    // device's configuration.
    for (std::size_t i = 0; i < v.size(); i += channels) out.push_back(v[i]);
  }
  return out;
}

// The other variable names a file that doesn't exist, so the 22050 Hz configuration can only have
// come from the file that does.
TEST(AudioStandin, SimAudioNamesTheMicrophonesFileAndWinsOverMicWav) {
  test::TempDir dir;
  const auto mono = dir / "mono.wav";
  standin_write_wav16(mono, 22050, 1, std::vector<std::int16_t>(100, 7));
  ::setenv("QUELBY_MIC_WAV", (dir / "missing.wav").c_str(), 1);
  ::setenv("QUELBY_SIM_AUDIO", mono.c_str(), 1);
  // The result is kept, so both variables can be removed before the checks and won't leak into
  // later tests.
  const auto options = audio_system_options_from_environment();
  ::unsetenv("QUELBY_SIM_AUDIO");
  ::unsetenv("QUELBY_MIC_WAV");
  ASSERT_EQ(options.capture_devices.size(), 1u);
  EXPECT_EQ(options.capture_devices[0].name, "WAV file microphone");
  // The device delivers F32 although the file holds 16-bit samples; rate and channel count are the
  // file's.
  EXPECT_EQ(options.capture_devices[0].config, (StreamConfig{1, 22050, SampleFormat::F32}));
}

TEST(AudioStandin, WavFileMicrophonePlaysTheFileOnceThenSilence) {
  test::TempDir dir;
  const auto path = dir / "in.wav";
  std::vector<std::int16_t> frames;
  for (int i = 0; i < 400; ++i) {
    // The first channel is a ramp up to 19950, within 16 bits, and the second a constant -1, so
    // mixed-up channels would show.
    frames.push_back(std::int16_t(i * 50));
    frames.push_back(-1);
  }
  standin_write_wav16(path, 16000, 2, frames);
  auto read = read_wav_first_channel(path);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->sample_rate, 16000u);
  EXPECT_EQ(read->channels, 2u);
  ASSERT_EQ(read->first_channel.size(), 400u);
  // Samples are scaled by 32768: frame 10 holds 10 * 50 = 500.
  EXPECT_FLOAT_EQ(read->first_channel[10], 500.0f / 32768.0f);

  ::setenv("QUELBY_MIC_WAV", path.c_str(), 1);
  auto options = audio_system_options_from_environment();
  ::unsetenv("QUELBY_MIC_WAV");
  ASSERT_EQ(options.capture_devices.size(), 1u);
  EXPECT_EQ(options.capture_devices[0].name, "WAV file microphone");
  EXPECT_EQ(options.capture_devices[0].config, (StreamConfig{2, 16000, SampleFormat::F32}));
  // 160-frame blocks: the file and then silence.
  const std::vector<float> first = standin_first_channel_heard(options, 4, 2);
  ASSERT_GE(first.size(), 4u * 160u);
  for (std::size_t i = 0; i < first.size(); ++i) {
    ASSERT_FLOAT_EQ(first[i], i < 400 ? read->first_channel[i] : 0.0f) << i;
  }

  EXPECT_FALSE(read_wav_first_channel(dir / "missing.wav"));
}

// The loop variable makes the same kind of file repeat instead of ending in silence.
TEST(AudioStandin, SimAudioLoopPlaysTheFileOverAndOver) {
  test::TempDir dir;
  const auto path = dir / "in.wav";
  std::vector<std::int16_t> frames;
  // The added 1 keeps every sample above zero, so a gap of silence between two rounds can't pass
  // for file content.
  for (int i = 0; i < 250; ++i) frames.push_back(std::int16_t(i * 40 + 1));
  standin_write_wav16(path, 16000, 1, frames);
  ::setenv("QUELBY_SIM_AUDIO", path.c_str(), 1);
  ::setenv("QUELBY_SIM_AUDIO_LOOP", "1", 1);
  auto options = audio_system_options_from_environment();
  ::unsetenv("QUELBY_SIM_AUDIO_LOOP");
  ::unsetenv("QUELBY_SIM_AUDIO");
  // 160-frame blocks: the file nearly four times.
  const std::vector<float> heard = standin_first_channel_heard(options, 6, 1);
  ASSERT_GE(heard.size(), 900u);
  for (std::size_t i = 0; i < heard.size(); ++i) {
    // Frame 250 must be the file's first sample again. It falls inside the second block, so the
    // repeat may not wait for a block boundary.
    ASSERT_FLOAT_EQ(heard[i], float(frames[i % frames.size()]) / 32768.0f) << i;
  }
}

}  // namespace
}  // namespace quelby::host
