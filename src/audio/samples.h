#pragma once
// Statistics over blocks of samples.
#include <span>

namespace quelby::audio {

// Population standard deviation in 32-bit floats; 0 for no samples.
float samples_std_dev(std::span<const float> samples);

}  // namespace quelby::audio
