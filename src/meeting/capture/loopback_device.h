#pragma once
// Finding a capture device that records the playback mix (stereo mix,
// virtual cables, PulseAudio monitors).
#include <span>
#include <string>

#include "core/result.h"

namespace quelby::meeting {

struct CaptureDeviceInfo {
  std::string id;
  std::string name;
};

// The first device, in list order, whose name marks it as a playback-mix
// recorder; NotFound when there is none.
core::Result<CaptureDeviceInfo> find_loopback_input_device(std::span<const CaptureDeviceInfo> devices);

}  // namespace quelby::meeting
