/*
 * Checks the 16 kHz mono WAV encoder at three depths: the header bytes, the float to 16-bit
 * conversion, and a round trip through the external sox program. Each test gets its buffer from
 * wav_encode, and the first two pick fields out of it with the small byte readers. The readers do
 * no bounds checks, so those tests assert the buffer size before they index. The sox test asserts
 * that the program runs, so a machine without sox fails it.
 */
#include "audio/wav.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "core/process.h"
#include "support/test_support.h"

namespace quelby::audio {
namespace {

// Each byte is widened to unsigned 32 bits before its shift, because a byte promoted to int and
// shifted by 24 could reach the sign bit. Bytes 80 3E 00 00 read as 0x3E80, which is 16000.
std::uint32_t wav_u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t wav_u16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
// The index counts samples, not bytes, hence the factor of two. The cast turns the unsigned pair
// back into a signed value: 0x8001 becomes -32767.
std::int16_t wav_sample(const std::vector<std::uint8_t>& b, std::size_t i) {
  return static_cast<std::int16_t>(wav_u16(b, kWavHeaderBytes + 2 * i));
}
// The length is fixed at four, so a tag keeps its trailing space, as in "fmt ".
std::string wav_text(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::string(reinterpret_cast<const char*>(b.data() + at), 4);
}

// ASSERT macros need a void function, so a failed encode is recorded with EXPECT and an empty
// buffer comes back. The size assertion in the caller then stops the test before any indexing.
std::vector<std::uint8_t> wav_encode(const std::vector<float>& samples) {
  auto wav = encode_wav_16k_mono(samples);
  EXPECT_TRUE(wav);
  return wav ? *wav : std::vector<std::uint8_t>{};
}

TEST(Wav, HeaderIsTheCanonical44Bytes) {
  for (std::size_t n : {0u, 1u, 16000u}) {
    const auto wav = wav_encode(std::vector<float>(n, 0.25f));
    ASSERT_EQ(wav.size(), 44 + 2 * n);
    EXPECT_EQ(wav_text(wav, 0), "RIFF");
    // The RIFF size leaves out the tag and the size field themselves: 44 + 2n - 8. One sample
    // gives a 46-byte file and a value of 38 here.
    EXPECT_EQ(wav_u32(wav, 4), 36 + 2 * n);
    EXPECT_EQ(wav_text(wav, 8), "WAVE");
    EXPECT_EQ(wav_text(wav, 12), "fmt ");
    EXPECT_EQ(wav_u32(wav, 16), 16u);
    EXPECT_EQ(wav_u16(wav, 20), 1u);
    EXPECT_EQ(wav_u16(wav, 22), 1u);
    EXPECT_EQ(wav_u32(wav, 24), 16000u);
    // Byte rate is 16000 samples times one channel times two bytes; the block size that follows is
    // the two bytes of one mono sample.
    EXPECT_EQ(wav_u32(wav, 28), 32000u);
    EXPECT_EQ(wav_u16(wav, 32), 2u);
    EXPECT_EQ(wav_u16(wav, 34), 16u);
    EXPECT_EQ(wav_text(wav, 36), "data");
    EXPECT_EQ(wav_u32(wav, 40), 2 * n);
  }
}

TEST(Wav, SamplesAreClampedScaledAndRoundedHalfAwayFromZero) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in;
    std::int16_t out;
  };
  // The scale is 32767 on both sides, so -1.0 gives -32767 and not -32768. The tiny inputs
  // straddle the rounding point: 0.00001 scales to about 0.33 and gives 0, while 0.0000153 scales
  // to about 0.501 and gives 1.
  const Case cases[] = {
      {0.5f, 16384},  {-0.5f, -16384},  // 16383.5: halves go away from zero
      {1.0f, 32767},  {-1.0f, -32767},  {2.0f, 32767},  {-7.5f, -32767},
      {0.00001f, 0},  {0.0000153f, 1},  {-0.0000153f, -1},
      {0.0f, 0},      {-0.0f, 0},       {std::numeric_limits<float>::quiet_NaN(), 0},
      {inf, 32767},   {-inf, -32767},
  };
  std::vector<float> in;
  for (const auto& c : cases) in.push_back(c.in);
  const auto wav = wav_encode(in);
  ASSERT_EQ(wav.size(), 44 + 2 * in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(wav_sample(wav, i), cases[i].out) << cases[i].in;
    EXPECT_EQ(wav_sample_from_float(cases[i].in), cases[i].out) << cases[i].in;
  }
  // Low byte first.
  EXPECT_EQ(wav[44], 0x00);
  // Relies on 0.5 being the first case: 16384 is 0x4000, so the high byte 0x40 comes second.
  EXPECT_EQ(wav[45], 0x40);
}

TEST(Wav, SoxReadsWhatWeWrite) {
  std::vector<float> tone(16000);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<float>(0.7 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 16000));
  const auto wav = wav_encode(tone);
  test::TempDir dir;
  const auto path = dir / "tone.wav";
  test::write_file(path, std::string(wav.begin(), wav.end()));

  auto info = core::run_capture({"sox", "--i", path.string()}, std::chrono::seconds(30));
  ASSERT_TRUE(info) << info.error().message;
  ASSERT_TRUE(info->status.success()) << info->err;
  EXPECT_NE(info->out.find("Channels       : 1"), std::string::npos) << info->out;
  EXPECT_NE(info->out.find("Sample Rate    : 16000"), std::string::npos) << info->out;
  EXPECT_NE(info->out.find("Precision      : 16-bit"), std::string::npos) << info->out;
  EXPECT_NE(info->out.find("= 16000 samples"), std::string::npos) << info->out;
  EXPECT_NE(info->out.find("16-bit Signed Integer PCM"), std::string::npos) << info->out;
  EXPECT_EQ(info->err, "");  // no complaint about the header

  // sox decodes the samples we meant.
  const auto raw = dir / "tone.raw";
  // The raw output has no header, so its size must be exactly two bytes per sample, and -L fixes
  // the byte order that the loop below assumes.
  auto decode = core::run_capture({"sox", path.string(), "-t", "raw", "-e", "signed-integer", "-b", "16", "-L",
                                   raw.string()},
                                  std::chrono::seconds(30));
  ASSERT_TRUE(decode) << decode.error().message;
  ASSERT_TRUE(decode->status.success()) << decode->err;
  const std::string bytes = test::read_file(raw);
  ASSERT_EQ(bytes.size(), 2 * tone.size());
  for (std::size_t i = 0; i < tone.size(); ++i) {
    // char may be signed, so each byte goes through uint8_t first; otherwise a low byte of 0x80 or
    // more would sign-extend and overwrite the high byte.
    const auto s = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                             static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8);
    ASSERT_EQ(s, wav_sample_from_float(tone[i])) << i;
  }
}

}  // namespace
}  // namespace quelby::audio
