/*
 * Picks the capture device for a configured name and lists the names of the input devices.
 * Selection tries the cheap route through the system default first and enumerates only if that
 * does not settle it. It then looks for the configured name, and falls back to the default and
 * finally to the first device listed.
 */
#include "audio/devices.h"

#include "core/log.h"

namespace quelby::audio {

namespace {
constexpr std::string_view kDevicesLog = "quelby_lib::audio";

// Bytes outside A to Z pass through unchanged, so multi-byte UTF-8 letters must match exactly.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string_view trim_blanks(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The placeholder lets a device with an unreadable name stay in the comparison without ending the
// search.
std::string name_or_unknown(const host::InputDevice& d) {
  auto name = d.name();
  return name ? *name : std::string("<unknown>");
}
}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

core::Result<host::InputDevice> select_input_device(const host::AudioSystem& devices,
                                                    std::optional<std::string_view> microphone) {
  // A missing name becomes "default" and an all-blank one becomes empty; both mean the system
  // default.
  const std::string w(trim_blanks(microphone.value_or("default")));
  const bool want_default = w.empty() || ascii_iequals(w, "default");
  if (want_default) {
    if (auto d = devices.default_input_device()) {
      core::log::info(kDevicesLog, "[Quelby] Using system default microphone");
      return *d;
    }
  } else if (auto d = devices.default_input_device()) {
    // The configured device is usually the default: no enumeration then.
    if (auto name = d->name(); name && *name == w) {
      core::log::info(kDevicesLog, "[Quelby] Using configured microphone '{}' (system default fast path)", w);
      return *d;
    }
  }
  const bool specific = !want_default;
  auto list = devices.input_devices();
  if (!list) {
    // The device layer's own message goes only to the log; the caller gets a general text.
    core::log::warn(kDevicesLog, "[Quelby] Input device enumeration failed: {}", list.error().message);
    return core::fail(core::ErrorKind::Io, "Failed to enumerate input devices");
  }
  std::optional<std::string> m;
  if (specific) {
    // Finds the device's own spelling of the configured name: "usb mic" matches "USB Mic". The
    // second loop then compares exactly and returns the first device with that spelling.
    for (const auto& d : *list) {
      std::string name = name_or_unknown(d);
      if (ascii_iequals(name, w)) {
        m = std::move(name);
        break;
      }
    }
  }
  std::optional<host::InputDevice> fallback;
  for (const auto& d : *list) {
    // Remembers the first device of the list, whatever its name, for when there is no default
    // either.
    if (!fallback) fallback = d;
    if (m && name_or_unknown(d) == *m) {
      core::log::info(kDevicesLog, "[Quelby] Using configured microphone '{}'", *m);
      return d;
    }
  }
  if (specific) {
    core::log::warn(kDevicesLog, "[Quelby] Configured microphone '{}' not found, falling back to system default", w);
  }
  // Reached when the configured name was not found, or when the earlier request for a default gave
  // none.
  if (auto d = devices.default_input_device()) return *d;
  if (fallback) return *fallback;
  return core::fail(core::ErrorKind::NotFound, "No input device found");
}

core::Result<std::vector<std::string>> input_device_names(const host::AudioSystem& devices) {
  auto list = devices.input_devices();
  if (!list) return core::fail(list.error());
  std::vector<std::string> names;
  for (const auto& d : *list) {
    // Devices without a readable name are left out, so positions here need not match those in the
    // device list.
    if (auto name = d.name()) names.push_back(std::move(*name));
  }
  return names;
}

// Failure and "no devices" look the same here; a caller that must tell them apart needs
// input_device_names.
std::vector<std::string> list_input_device_names(const host::AudioSystem& devices) {
  auto names = input_device_names(devices);
  return names ? std::move(*names) : std::vector<std::string>{};
}

}  // namespace quelby::audio
