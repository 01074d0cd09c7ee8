/*
 * Turns raw input device names into entries for a picker and writes them as JSON. Each name is
 * kept unchanged as the id, while the label, the loopback mark and the sort key are derived from
 * it. Sorting works on these derived values, and the JSON step keeps the order it is given.
 */
#include "audio/device_list.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "commands/reply.h"
#include "core/text.h"

namespace quelby::audio {
namespace {

std::string lower(std::string_view s) {
  // When Unicode folding fails, ASCII folding still yields a usable key, so the device is not lost
  // from the list.
  auto folded = core::text::to_lower(s);
  return folded ? std::move(*folded) : core::text::ascii_lower(s);
}

}  // namespace

std::string device_label(std::string_view name) {
  std::string_view rest = name;
  if (rest.starts_with("alsa_input.")) {
    rest.remove_prefix(std::string_view("alsa_input.").size());
  } else if (rest.starts_with("alsa_output.")) {
    rest.remove_prefix(std::string_view("alsa_output.").size());
  }
  // Only a last part with a known marker is cut: "alsa_input.pci-0000_00_1f.3.analog-stereo" ends
  // up as "pci 0000 00 1f.3", where the remaining ".3" stays.
  if (const auto dot = rest.rfind('.'); dot != std::string_view::npos) {
    const std::string_view last = rest.substr(dot + 1);
    if (last.find("stereo") != std::string_view::npos || last.find("mono") != std::string_view::npos ||
        last.starts_with("pro-")) {
      rest = rest.substr(0, dot);
    }
  }
  std::string label(rest);
  std::replace(label.begin(), label.end(), '_', ' ');
  std::replace(label.begin(), label.end(), '-', ' ');
  return label;
}

bool device_is_loopback(std::string_view name) {
  const std::string n = lower(name);
  return n.find(".monitor") != std::string::npos || n.find("monitor of ") != std::string::npos ||
         n.ends_with("_monitor") || n.starts_with("auto_null") || n.find("loopback") != std::string::npos;
}

std::vector<DeviceEntry> device_entries(const std::vector<std::string>& names, const std::string* default_name) {
  // Holds the folded label beside its entry, so each is folded once rather than at every
  // comparison.
  struct Keyed {
    DeviceEntry entry;
    std::string key;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(names.size());
  for (const auto& n : names) {
    // The default is matched byte for byte; a null default name marks no entry.
    DeviceEntry e{n, device_label(n), default_name && *default_name == n, device_is_loopback(n)};
    // Must be computed before the entry is moved on the next line.
    std::string key = lower(e.label);
    keyed.push_back({std::move(e), std::move(key)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    // This test comes first, so a loopback source that is the default still leads the list.
    if (a.entry.is_default != b.entry.is_default) return a.entry.is_default;
    if (a.entry.is_loopback != b.entry.is_loopback) return !a.entry.is_loopback;
    return a.key < b.key;  // std::string compares bytes as unsigned char
  });
  std::vector<DeviceEntry> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.entry));
  return out;
}

core::Result<std::string> device_entries_json(const std::vector<DeviceEntry>& entries) {
  // The ordered type keeps the keys as written here; the plain one would sort them by name.
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    arr.push_back({{"id", e.id}, {"label", e.label}, {"is_default", e.is_default}, {"is_loopback", e.is_loopback}});
  }
  return commands::encode_json(arr);
}

}  // namespace quelby::audio
