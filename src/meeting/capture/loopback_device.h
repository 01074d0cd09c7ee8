#pragma once
// The last resort for a meeting's system channel: an input device that
// carries the playback mix ("Stereo Mix", a virtual cable, a monitor source),
// recorded like a microphone.
#include <optional>
#include <span>
#include <string>

#include "core/result.h"
#include "host/audio.h"
#include "meeting/meeting_capture_types.h"

namespace quelby::meeting {

struct CaptureDeviceInfo {
  std::string id;
  std::string name;
};

// The rule a device name (lower-cased) matches, in rule order: "monitor"
// (ends with ".monitor"), "virtual" (blackhole, soundflower, loopback or
// virtual, but not a name with "microphone": a virtual microphone records
// the user), "loopback" (stereo mix); nothing when none does.
std::optional<std::string_view> loopback_marker_rule(std::string_view device_name);

// The first device in list order whose name matches a rule; the error text
// guides the user to enable Stereo Mix or install a virtual cable.
core::Result<CaptureDeviceInfo> find_loopback_input_device(std::span<const CaptureDeviceInfo> devices);
// The same over the system's input devices (those whose name reads), logging
// the rule that matched. "Failed to enumerate audio input devices" when the
// list cannot be had.
core::Result<host::InputDevice> find_loopback_input_device(const host::AudioSystem& audio);

// Opens the chosen device at its default configuration and starts it; the
// capture's samples are the mono mix of each frame. Refuses formats other
// than 16-bit integers and 32-bit floats, and a device without channels.
core::Result<NativeSystemCapture> loopback_device_capture_start(const host::AudioSystem& audio);

}  // namespace quelby::meeting
