#pragma once
// How much of a stretch of microphone audio is only a scaled copy of the
// system audio of the same span (the loudspeakers heard by the microphone).
// Meeting chunk commits and the live microphone finals drop what this calls
// bleed. Pure: no state, no allocation, no failure.
#include <cstdint>
#include <span>

namespace quelby::audio {

// Callers compare by order: below weak_bleed is strong or likely bleed.
enum class BleedVerdict : std::uint8_t {
  strong_bleed = 0,
  likely_bleed = 1,
  weak_bleed = 2,
  no_bleed = 3,  // no likeness, or a signal too quiet to judge
  empty = 4,     // nothing to compare
};

struct BleedCheck {
  float correlation = 0.0f;     // normalised correlation of the two signals
  float residual_ratio = 0.0f;  // microphone energy a scaled system copy leaves unexplained, at most 1
  float explained = 0.0f;       // 1 - the unclamped residual share, within [0, 1]
  float mic_rms = 0.0f;
  float system_rms = 0.0f;
  BleedVerdict verdict = BleedVerdict::empty;
};

// Compares the common prefix of two mono slices of the same rate and start.
// Sums are 32-bit floats; a NaN anywhere reads as no_bleed.
BleedCheck meeting_bleed_energy_check(std::span<const float> mic, std::span<const float> system);

}  // namespace quelby::audio
