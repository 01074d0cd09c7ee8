/*
 * Checks how meeting WAV files are written, read back, converted to 16 kHz mono and timed from
 * their headers. Headers are put together byte by byte, so a test can claim any format, rate or
 * size, including false ones, and sox serves as an independent reader of what the writer makes.
 * The whole-file, stored-sample and block readers must refuse the same rates with the same
 * message. Conversion in blocks is held to exact equality with reference_16k, which works on the
 * track as one buffer.
 */
#include "meeting/record/meeting_audio_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "audio/sinc_resampler.h"
#include "core/process.h"
#include "support/test_support.h"

namespace quelby::meeting {
namespace {

// WAV numbers are stored low byte first; shifting gives that order whatever the machine's own is.
void put16(std::string& s, std::uint16_t v) {
  s.push_back(char(v & 0xff));
  s.push_back(char(v >> 8));
}
// Low byte first as well: 16000 is 0x3E80 and goes out as 80 3E 00 00.
void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
}

// A WAV file with any header values; `declared` overrides the data size.
std::string wav_bytes(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                      const std::string& data, std::optional<std::uint32_t> declared = std::nullopt) {
  std::string s = "RIFF";
  // The RIFF size leaves out its own 8 bytes: 36 bytes of header plus the data. It follows the
  // real data even when `declared` gives another data size.
  put32(s, std::uint32_t(36 + data.size()));
  s += "WAVEfmt ";
  put32(s, 16);
  put16(s, tag);
  put16(s, channels);
  put32(s, rate);
  // Bytes per second. At 4000000000 Hz the product doesn't fit in 32 bits and wraps, which is well
  // defined for unsigned values.
  put32(s, rate * channels * (bits / 8));
  put16(s, std::uint16_t(channels * (bits / 8)));
  put16(s, bits);
  s += "data";
  put32(s, declared.value_or(std::uint32_t(data.size())));
  return s + data;
}

// Copies the floats as they lie in memory, which matches the file format on a little-endian
// machine.
std::string floats(std::initializer_list<float> v) {
  std::string s(v.size() * 4, '\0');
  std::memcpy(s.data(), std::data(v), s.size());
  return s;
}

std::string sox_info(const std::filesystem::path& p, const char* flag) {
  auto r = core::run_capture({"sox", "--i", flag, p.string()}, std::chrono::seconds(10));
  EXPECT_TRUE(r && r->status.success());
  // If sox can't be started the text is empty, so the caller's comparison fails instead of reading
  // a missing result.
  std::string out = r ? r->out : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(MeetingWav, WritesTruncatedSixteenBitMonoThatSoxAccepts) {
  test::TempDir tmp;
  const auto path = tmp / "mic.wav";
  // Samples are limited to ±1, scaled by 32767 and cut towards zero: 0.99999 gives 32766.67 and so
  // 32766, 0.5 gives 16383.5 and so 16383, and -0.25 gives -8191.75 and so -8191. NaN becomes 0.
  const std::vector<float> in = {1.5f, -1.5f, 0.99999f, std::numeric_limits<float>::quiet_NaN(), 0.5f, -0.25f};
  ASSERT_TRUE(write_meeting_wav(path, in));
  EXPECT_EQ(sox_info(path, "-r"), "16000");
  EXPECT_EQ(sox_info(path, "-c"), "1");
  EXPECT_EQ(sox_info(path, "-b"), "16");
  EXPECT_EQ(sox_info(path, "-s"), "6");
  EXPECT_EQ(sox_info(path, "-e"), "Signed Integer PCM");
  const std::string bytes = test::read_file(path);
  // 44 bytes of header and six samples of two bytes.
  ASSERT_EQ(bytes.size(), 44u + 12u);
  std::vector<std::int16_t> raw(6);
  std::memcpy(raw.data(), bytes.data() + 44, 12);
  EXPECT_EQ(raw, (std::vector<std::int16_t>{32767, -32767, 32766, 0, 16383, -8191}));
  auto back = read_meeting_wav_16k(path);
  ASSERT_TRUE(back) << back.error().full_text();
  ASSERT_EQ(back->size(), 6u);
  // Reading divides by 32768 while writing multiplies by 32767, so full scale comes back slightly
  // below 1.
  for (std::size_t i = 0; i < raw.size(); ++i) EXPECT_EQ((*back)[i], float(raw[i]) / 32768.0f);
  // Six samples last 0.375 ms, which is a known duration of 0 and not a missing one.
  EXPECT_EQ(wav_duration_ms(path), 0u);
}

TEST(MeetingWav, ALongTrackIsWrittenWholeAndAFolderThatIsMissingFails) {
  test::TempDir tmp;
  const auto path = tmp / "system.wav";
  // Three times 65536 and a rest of 5, so a last part that isn't full has to be written too.
  std::vector<float> in(3 * 65536 + 5);
  // A ramp that repeats every 2000 samples. 65536 isn't a multiple of 2000, so a block lost or
  // written twice would shift the values and be noticed.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = float(int(i % 2000) - 1000) / 1000.0f;
  ASSERT_TRUE(write_meeting_wav(path, in));
  auto back = read_meeting_wav_16k(path);
  ASSERT_TRUE(back) << back.error().full_text();
  ASSERT_EQ(back->size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Stops at the first wrong sample; going on could print close to 200000 failures.
    ASSERT_EQ((*back)[i], float(meeting_wav_sample(in[i])) / 32768.0f) << i;
  }

  auto failed = write_meeting_wav(tmp / "gone" / "mic.wav", in);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Failed to create WAV writer");
  EXPECT_FALSE(std::filesystem::exists(tmp / "gone"));
}

TEST(MeetingWav, MixDownAndRateConversion) {
  test::TempDir tmp;
  // Stereo 48 kHz float, 7 frames: ⌊7 ÷ 3⌋ = 2 mono samples, each frame averaged first.
  const auto stereo = tmp / "stereo.wav";
  test::write_file(stereo, wav_bytes(3, 2, 48000, 32,
                                     floats({0.2f, 0.4f, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0})));
  auto s = read_meeting_wav_16k(stereo);
  ASSERT_TRUE(s) << s.error().full_text();
  ASSERT_EQ(s->size(), 2u);
  EXPECT_FLOAT_EQ((*s)[0], 0.3f);
  // At a step of 3 the second output sample falls on frame 3, the one holding 1 and 1. The first
  // is the average of 0.2 and 0.4.
  EXPECT_FLOAT_EQ((*s)[1], 1.0f);
  // One frame and a half gives one sample.
  const std::vector<float> three = {0.5f, 0.25f, 0.9f};
  // The third value has no partner for the second channel and is left out: (0.5 + 0.25) / 2 =
  // 0.375.
  EXPECT_EQ(mix_to_mono_16k(three, 16000, 2), std::vector<float>{0.375f});
  // Linear conversion reads past the end as 0: 8 kHz doubles, the last
  // sample halfway to silence.
  EXPECT_EQ(mix_to_mono_16k(std::vector<float>{0.5f, 1.0f}, 8000, 1), (std::vector<float>{0.5f, 0.75f, 1.0f, 0.5f}));
  // With the sinc converter: ⌊n × 16000 ÷ rate⌋ samples.
  std::vector<float> tone(48000);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(float(i) * 0.05f);
  EXPECT_EQ(mix_to_mono_16k(tone, 48000, 1, {.sinc_enabled = true}).size(), 16000u);
  // A rate or channel count of zero gives an empty result, so neither is ever divided by.
  EXPECT_TRUE(mix_to_mono_16k(tone, 0, 1).empty());
  EXPECT_TRUE(mix_to_mono_16k(tone, 48000, 0).empty());
}

TEST(MeetingWav, BadFiles) {
  test::TempDir tmp;
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // The length is given because the bytes contain zeros; without it the string would end after the
  // first byte.
  const std::string pcm16 = std::string("\x01\x00\x02\x00", 4);
  // The expected message shows how far the reader got: "Failed to open WAV" when the header can't
  // be used at all, "WAV read error" when it was understood but its format is refused. Cutting at
  // 36 bytes removes the data chunk's own name and size.
  const Case cases[] = {
      {"not a WAV", "hello world, not riff", "Failed to open WAV: "},
      {"24-bit samples", wav_bytes(1, 1, 16000, 24, std::string(9, '\0')), "WAV read error"},
      {"64-bit floats", wav_bytes(3, 1, 16000, 64, std::string(16, '\0')), "WAV read error"},
      {"zero channels", wav_bytes(1, 0, 16000, 16, pcm16), "WAV read error"},
      {"zero rate", wav_bytes(1, 1, 0, 16, pcm16), "WAV read error"},
      {"A-law", wav_bytes(6, 1, 8000, 8, pcm16), "Failed to open WAV: "},
      {"no data chunk", wav_bytes(1, 1, 16000, 16, "").substr(0, 36), "Failed to open WAV: "},
  };
  for (const auto& c : cases) {
    const auto path = tmp / "bad.wav";
    test::write_file(path, c.bytes);
    auto r = read_meeting_wav_16k(path);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << c.name << ": " << r.error().message;
  }
  EXPECT_EQ(read_meeting_wav_16k(tmp / "absent.wav").error().message, "Failed to open WAV: " + (tmp / "absent.wav").string());

  // A header that claims more than the file holds: the whole samples present.
  const auto lying = tmp / "lying.wav";
  // Five bytes of data under a header that claims 1 GiB: two whole samples are read and the odd
  // last byte is dropped.
  test::write_file(lying, wav_bytes(1, 1, 16000, 16, pcm16 + "\x05", 1u << 30));
  auto l = read_meeting_wav_16k(lying);
  ASSERT_TRUE(l) << l.error().full_text();
  EXPECT_EQ(*l, (std::vector<float>{1.0f / 32768.0f, 2.0f / 32768.0f}));
  // NaN and infinities in a float file read as silence.
  const auto nan = tmp / "nan.wav";
  test::write_file(nan, wav_bytes(3, 1, 16000, 32,
                                  floats({std::numeric_limits<float>::quiet_NaN(),
                                          std::numeric_limits<float>::infinity(), 0.25f})));
  EXPECT_EQ(*read_meeting_wav_16k(nan), (std::vector<float>{0.0f, 0.0f, 0.25f}));
}

TEST(MeetingWav, RatesNoCaptureGivesAreRefusedWithTheFilesName) {
  test::TempDir tmp;
  // 4 KB claiming 1 Hz: converted, 32.8 million samples.
  const std::string data(4096, '\x10');
  // Both limits, 8000 and 384000, are themselves accepted, and the values just outside them are
  // refused.
  const struct {
    std::uint32_t rate;
    bool read;
  } cases[] = {{1, false}, {7999, false}, {8000, true}, {384000, true}, {384001, false}, {4000000000u, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    const auto path = tmp / ("rate-" + std::to_string(c.rate) + ".wav");
    test::write_file(path, wav_bytes(1, 2, c.rate, 16, data));
    auto whole = read_meeting_wav_16k(path);
    auto blocks = MeetingWavBlockReader::open(path);
    auto stored = read_meeting_wav_samples(path);
    ASSERT_EQ(bool(whole), c.read);
    ASSERT_EQ(bool(blocks), c.read);
    ASSERT_EQ(bool(stored), c.read);
    if (c.read) {
      // 4096 bytes of 16-bit stereo are 1024 frames: 2048 samples from 8000 Hz, and 42.67 cut to
      // 42 from 384000 Hz.
      EXPECT_EQ(whole->size(), std::size_t(std::floor(1024.0 * 16000.0 / c.rate)));
      continue;
    }
    const std::string want = "Unsupported WAV sample rate " + std::to_string(c.rate) +
                             " Hz (read: 8000 to 384000 Hz): " + path.string();
    EXPECT_EQ(whole.error().message, want);
    EXPECT_EQ(blocks.error().message, want);
    EXPECT_EQ(stored.error().message, want);
  }
}

// What the conversion gives a whole mono buffer at once: linear
// interpolation as its formula reads, or one sinc stream fed everything.
std::vector<float> reference_16k(const std::vector<float>& mono, std::uint32_t rate, bool sinc) {
  std::vector<float> out;
  if (sinc) {
    auto r = audio::SincResampler::create(rate, 16000).value();
    EXPECT_TRUE(r.process(mono, out));
    // The resampler holds back its last samples until it is flushed; the length is then set to the
    // same ⌊n × 16000 ÷ rate⌋ as in the linear case.
    EXPECT_TRUE(r.flush(out));
    out.resize(std::size_t(std::floor(double(mono.size()) * 16000.0 / double(rate))));
    return out;
  }
  // Input samples per output sample. At 44100 Hz the step is 2.75625, so output 1 lies 0.75625 of
  // the way from mono[2] to mono[3].
  const double step = double(rate) / 16000.0;
  const auto n = std::size_t(std::floor(double(mono.size()) / step));
  for (std::size_t i = 0; i < n; ++i) {
    const double p = double(i) * step;
    const auto k = std::size_t(p);
    const double a = k < mono.size() ? mono[k] : 0.0;
    const double b = k + 1 < mono.size() ? mono[k + 1] : 0.0;
    out.push_back(float(a + (b - a) * (p - double(k))));
  }
  return out;
}

TEST(MeetingWav, AForeignFileIsConvertedInBlocksAsIfWhole) {
  test::TempDir tmp;
  // Frames across several read blocks (65536), rates above and below 16 kHz.
  const struct {
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t frames;
  } cases[] = {{48000, 2, 200003}, {44100, 1, 131073}, {8000, 1, 70001}, {22050, 3, 65536 * 2 + 5}};
  for (const auto& c : cases) {
    for (bool sinc : {false, true}) {
      SCOPED_TRACE(std::to_string(c.rate) + (sinc ? " sinc" : " linear"));
      std::string data;
      std::vector<float> mono(c.frames);
      for (std::size_t f = 0; f < c.frames; ++f) {
        float sum = 0.0f;
        for (std::uint16_t ch = 0; ch < c.channels; ++ch) {
          // Each channel has its own frequency, so a lost channel changes the average, and the f %
          // 97 part doesn't line up with the block size. The peak, 12000 + 96, stays well inside
          // 16 bits.
          const auto v = std::int16_t(std::lround(12000.0 * std::sin(double(f) * 0.011 * (ch + 1)) + double(f % 97)));
          put16(data, std::uint16_t(v));
          // Scaled before it is added, and summed in float: the comparison below is exact, so even
          // the order of rounding counts.
          sum += float(v) * (1.0f / 32768.0f);
        }
        mono[f] = sum / float(c.channels);
      }
      const auto path = tmp / "foreign.wav";
      test::write_file(path, wav_bytes(1, c.channels, c.rate, 16, data));
      const auto want = reference_16k(mono, c.rate, sinc);
      auto got = read_meeting_wav_16k(path, {.sinc_enabled = sinc});
      ASSERT_TRUE(got) << got.error().message;
      // Compared as a bool so that a failure prints two sizes and not the whole track.
      EXPECT_TRUE(*got == want) << got->size() << " against " << want.size();
      auto blocks = MeetingWavBlockReader::open(path, {.sinc_enabled = sinc});
      ASSERT_TRUE(blocks);
      // The block reader, asked for its full range in one go, has to give the same samples as the
      // whole-file read.
      EXPECT_TRUE(blocks->samples(0, blocks->size()).value() == want);
    }
  }
}

TEST(MeetingWav, DurationFromTheHeader) {
  test::TempDir tmp;
  struct Case {
    std::uint16_t channels;
    std::uint32_t rate;
    std::size_t samples;
    std::optional<std::uint32_t> want;
  };
  // The expected values fit a whole number of samples per millisecond: 44100 / 1000 is cut to 44,
  // and 44100 / 44 gives 1002, not 1000. At 999 Hz that number is 0, so there is no duration.
  // `samples` counts all channels together: 96000 in stereo are 48000 frames, or 1000 ms.
  const Case cases[] = {
      {1, 16000, 16000, 1000u}, {1, 44100, 44100, 1002u}, {2, 48000, 96000, 1000u}, {1, 999, 999, std::nullopt},
      {0, 16000, 10, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto path = tmp / "d.wav";
    test::write_file(path, wav_bytes(1, c.channels, c.rate, 16, std::string(c.samples * 2, '\0')));
    EXPECT_EQ(wav_duration_ms(path), c.want) << c.rate;
  }
  EXPECT_EQ(wav_duration_ms(tmp / "absent.wav"), std::nullopt);
}

}  // namespace
}  // namespace quelby::meeting
