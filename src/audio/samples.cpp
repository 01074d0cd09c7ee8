#include "audio/samples.h"

#include <cmath>

namespace quelby::audio {

float samples_std_dev(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  // Deviations are taken from the first sample (the spread does not change
  // with a shift): a constant signal then sums exact zeros and answers 0,
  // where a plain float mean can miss the constant by one unit in the last
  // place and report a spread that is not there.
  const float shift = samples.front();
  const float count = static_cast<float>(samples.size());
  float sum = 0.0f;
  for (float s : samples) sum += s - shift;
  const float mean = sum / count;
  float squares = 0.0f;
  for (float s : samples) {
    float d = (s - shift) - mean;
    squares += d * d;
  }
  return std::sqrt(squares / count);
}

}  // namespace quelby::audio
