/*
 * Judges whether microphone audio is mostly the system audio heard again, by fitting the system
 * signal to the microphone with a single gain and measuring what remains. A first pass sums both
 * energies and the dot product; a second, which needs those totals for the gain, sums the squared
 * residual. The resulting ratios go through a ladder of thresholds that picks the verdict.
 */
#include "audio/bleed_check.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace quelby::audio {
namespace {

constexpr float kFloor = 1e-10f;

// The clamps are written out so that a NaN lands on a bound of the field's
// range rather than on whichever operand std::min/std::max happen to return.
float at_least_floor(float v) { return v > kFloor ? v : kFloor; }
float at_most_one(float v) { return v <= 1.0f ? v : 1.0f; }
float within_unit(float v) { return v >= 0.0f ? at_most_one(v) : 0.0f; }

// The rungs run from strictest to loosest, so the first match wins. With a least-squares gain the
// residual share is 1 - correlation squared: correlation 0.8 gives residual 0.36 and explained
// 0.64, which misses strong and lands on likely. An inverted copy has negative correlation and
// fails every rung, as does NaN.
BleedVerdict classify(const BleedCheck& c) {
  if (c.mic_rms < 0.006f || c.system_rms < 0.004f) return BleedVerdict::no_bleed;
  const float level = c.mic_rms / c.system_rms;
  if (c.correlation >= 0.75f && c.residual_ratio <= 0.32f && c.explained >= 0.65f && level <= 1.25f) {
    return BleedVerdict::strong_bleed;
  }
  if (c.correlation >= 0.6f && c.residual_ratio <= 0.45f && c.explained >= 0.5f) return BleedVerdict::likely_bleed;
  if (c.correlation >= 0.45f && c.explained >= 0.3f) {
    return (c.residual_ratio >= 0.2f || level >= 1.16f) ? BleedVerdict::weak_bleed : BleedVerdict::no_bleed;
  }
  return BleedVerdict::no_bleed;
}

}  // namespace

BleedCheck meeting_bleed_energy_check(std::span<const float> mic, std::span<const float> system) {
  const std::size_t n = std::min(mic.size(), system.size());
  BleedCheck c;
  if (n == 0) return c;

  // Independent lanes: one pass is not held up by a single chain of sums.
  constexpr std::size_t kLanes = 8;
  float ex_lanes[kLanes] = {};
  float ey_lanes[kLanes] = {};
  float dot_lanes[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (std::size_t k = 0; k < kLanes; ++k) {
      ex_lanes[k] += mic[i + k] * mic[i + k];
      ey_lanes[k] += system[i + k] * system[i + k];
      dot_lanes[k] += mic[i + k] * system[i + k];
    }
  }
  // The tail goes to lane 0: with n = 19, two blocks cover 16 samples and three are added here.
  for (; i < n; ++i) {
    ex_lanes[0] += mic[i] * mic[i];
    ey_lanes[0] += system[i] * system[i];
    dot_lanes[0] += mic[i] * system[i];
  }
  float ex = 0.0f;
  float ey = 0.0f;
  float dot = 0.0f;
  for (std::size_t k = 0; k < kLanes; ++k) {
    ex += ex_lanes[k];
    ey += ey_lanes[k];
    dot += dot_lanes[k];
  }
  const float count = static_cast<float>(n);
  c.mic_rms = std::sqrt(ex / count);
  c.system_rms = std::sqrt(ey / count);
  // A silent side would make the gain below divide by zero, so nothing counts as explained.
  if (ex <= 0.0f || ey <= 0.0f) {
    c.residual_ratio = 1.0f;
    c.verdict = BleedVerdict::no_bleed;
    return c;
  }

  // The least-squares gain: no other factor leaves a smaller sum of squared differences.
  const float gain = dot / ey;
  float residual_lanes[kLanes] = {};
  i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (std::size_t k = 0; k < kLanes; ++k) {
      const float d = mic[i + k] - gain * system[i + k];
      residual_lanes[k] += d * d;
    }
  }
  for (; i < n; ++i) {
    const float d = mic[i] - gain * system[i];
    residual_lanes[0] += d * d;
  }
  float residual = 0.0f;
  for (float r : residual_lanes) residual += r;
  const float r = residual / at_least_floor(ex);
  c.correlation = dot / at_least_floor(std::sqrt(ex * ey));
  c.residual_ratio = at_most_one(r);
  c.explained = within_unit(1.0f - r);
  c.verdict = classify(c);
  return c;
}

}  // namespace quelby::audio
