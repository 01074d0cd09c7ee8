#pragma once
// Choosing the capture device from the configured microphone name, and the
// names of the input devices.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "host/audio.h"

namespace quelby::audio {

// No name, a blank one or "default" in any case: the system default device.
// Otherwise the device of that name (ASCII letters compared without case),
// else the system default, else the first device.
core::Result<host::InputDevice> select_input_device(const host::AudioSystem& devices,
                                                    std::optional<std::string_view> microphone);

// The readable names of the input devices in the layer's order, or the
// layer's enumeration error.
core::Result<std::vector<std::string>> input_device_names(const host::AudioSystem& devices);

// The readable names of the input devices in the layer's order; empty when
// enumeration fails.
std::vector<std::string> list_input_device_names(const host::AudioSystem& devices);

// Equal when ASCII letters are compared without case and every other byte
// is the same.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace quelby::audio
