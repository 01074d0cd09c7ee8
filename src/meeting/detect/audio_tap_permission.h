#pragma once
// The system-audio tap permission: on Windows playback audio needs none, so
// the record is fixed.
#include <string>

namespace quelby::meeting {

struct AudioTapPermissionStatus {
  std::string status;
  std::string label;
  std::string detail;
  bool prompt = false;
};

// Status "not_required", label "Not required", the macOS-only detail, no prompt.
AudioTapPermissionStatus audio_tap_permission_status();

}  // namespace quelby::meeting
