#pragma once
// The program's one WAV form: 16 kHz, mono, signed 16-bit little-endian PCM
// behind the canonical 44-byte RIFF header, and nothing else.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"

namespace quelby::audio {

inline constexpr std::size_t kWavHeaderBytes = 44;

// The 16-bit form of one sample: clamped to [-1, 1], times 32767, rounded
// half away from zero; NaN gives 0.
std::int16_t wav_sample_from_float(float x);

// The whole file in memory. Fails only when the sizes do not fit the header's
// 32-bit fields (more than about 37 hours of audio).
core::Result<std::vector<std::uint8_t>> encode_wav_16k_mono(std::span<const float> samples);

}  // namespace quelby::audio
