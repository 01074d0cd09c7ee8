/*
 * Builds a complete WAV file in one buffer: the size check comes first, then the header, then the
 * samples written straight after it. Each float passes through wav_sample_from_float, and put_u16
 * and put_u32 lay down the bytes lowest first whatever the host's byte order.
 */
#include "audio/wav.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quelby::audio {
namespace {

void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v & 0xff);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
  // 16000 is 0x3E80, so it is stored as 80 3E 00 00.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xff);
}

}  // namespace

std::int16_t wav_sample_from_float(float x) {
  // Checked first: NaN survives the clamp, and converting it is undefined.
  if (std::isnan(x)) return 0;
  // 0.5 scales to 16383.5 and gives 16384; -1 gives -32767, so the scale is the same on both sides
  // of zero.
  const double scaled = static_cast<double>(std::clamp(x, -1.0f, 1.0f)) * 32767.0;
  return static_cast<std::int16_t>(std::clamp<long>(std::lround(scaled), -32768, 32767));
}

core::Result<std::vector<std::uint8_t>> encode_wav_16k_mono(std::span<const float> samples) {
  constexpr std::uint32_t kRate = 16000;
  constexpr std::uint16_t kChannels = 1, kBits = 16;
  constexpr std::uint16_t kBlockAlign = kChannels * kBits / 8;
  const std::uint64_t data_bytes = static_cast<std::uint64_t>(samples.size()) * kBlockAlign;
  // The RIFF size leaves out the first 8 of the 44 header bytes, hence 36 plus the data. The sum
  // is 64-bit so that it cannot wrap before the comparison.
  if (data_bytes + 36 > std::numeric_limits<std::uint32_t>::max())
    return core::fail(core::ErrorKind::TooLarge,
                      "too many samples for a WAV file: " + std::to_string(samples.size()));

  std::vector<std::uint8_t> out(kWavHeaderBytes + static_cast<std::size_t>(data_bytes));
  std::uint8_t* h = out.data();
  std::copy_n("RIFF", 4, h);
  std::copy_n("WAVE", 4, h + 8);
  std::copy_n("fmt ", 4, h + 12);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);  // integer PCM
  put_u16(h + 22, kChannels);
  put_u32(h + 24, kRate);
  put_u32(h + 28, kRate * kBlockAlign);
  put_u16(h + 32, kBlockAlign);
  put_u16(h + 34, kBits);
  std::copy_n("data", 4, h + 36);

  std::uint8_t* p = h + kWavHeaderBytes;
  for (float x : samples) {
    // The cast keeps the bit pattern: -1 becomes 0xFFFF.
    put_u16(p, static_cast<std::uint16_t>(wav_sample_from_float(x)));
    p += 2;
  }
  put_u32(h + 4, static_cast<std::uint32_t>(36 + data_bytes));
  put_u32(h + 40, static_cast<std::uint32_t>(data_bytes));
  if (data_bytes % kBlockAlign != 0)
    return core::fail(core::ErrorKind::Internal, "WAV data is not a whole number of frames");
  return out;
}

}  // namespace quelby::audio
