#include "meeting/capture/loopback_device.h"

#include <array>
#include <string_view>

#include "core/text.h"

namespace quelby::meeting {
namespace {

constexpr std::array<std::string_view, 8> kMixMarkers = {
    "stereo mix", "what u hear", "wave out mix", "loopback", "cable output", "vb-audio", "voicemeeter", "monitor of",
};

}  // namespace

core::Result<CaptureDeviceInfo> find_loopback_input_device(std::span<const CaptureDeviceInfo> devices) {
  for (const auto& device : devices) {
    const std::string name = core::text::ascii_lower(device.name);
    for (std::string_view marker : kMixMarkers)
      if (name.find(marker) != std::string::npos) return device;
  }
  return core::fail(core::ErrorKind::NotFound, "no input device records the playback mix");
}

}  // namespace quelby::meeting
