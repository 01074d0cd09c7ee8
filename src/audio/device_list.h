#pragma once
// The microphone pickers' view of the input devices: a display label and a
// loopback mark derived from each device name, and the picker order.
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quelby::audio {

struct DeviceEntry {
  std::string id;  // the name as the device layer reports it (the `mic_device` value)
  std::string label;
  bool is_default = false;
  bool is_loopback = false;
  bool operator==(const DeviceEntry&) const = default;
};

// "alsa_input." (else "alsa_output.") dropped, a last dotted part naming
// stereo, mono or a "pro-" profile dropped (case-sensitive), '_' and '-'
// shown as blanks.
std::string device_label(std::string_view name);

// A monitor or loopback source, judged on the lower-cased name.
bool device_is_loopback(std::string_view name);

// Entries for `names` in the picker order: the default first, then
// non-loopback ones, then by lower-cased label; ties keep their order.
std::vector<DeviceEntry> device_entries(const std::vector<std::string>& names, const std::string* default_name);

// The entries as a JSON array, keys id, label, is_default, is_loopback; an
// error for a name that is not UTF-8.
core::Result<std::string> device_entries_json(const std::vector<DeviceEntry>& entries);

}  // namespace quelby::audio
