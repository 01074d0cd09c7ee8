#pragma once
// Whether the program has what it needs: global hotkeys, a paste road, a
// microphone and the system-audio permission. It only looks: no device is
// opened, nothing is asked of the user.
#include <cstddef>
#include <string>
#include <vector>

#include "telemetry/telemetry_state.h"

namespace quelby::telemetry {

struct PermissionItem {
  std::string id;
  std::string label;
  std::string status;
  std::string detail;
  bool ok = false;
};

struct PermissionHealth {
  std::string platform = "windows";
  std::vector<PermissionItem> items;
  bool ready = false;
};

PermissionHealth permission_health(bool hotkeys_available, std::size_t input_devices, const AudioTapPermission& tap);
// {"platform","ready","items":[{"id","label","ok","status","detail"}…]}
std::string permission_health_json(const PermissionHealth& health);

}  // namespace quelby::telemetry
