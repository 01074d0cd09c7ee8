/*
 * Answers the permission query with one fixed record, asking nothing of the system.
 */
#include "meeting/detect/audio_tap_permission.h"

namespace quelby::meeting {

AudioTapPermissionStatus audio_tap_permission_status() {
  return {"not_required", "Not required", "CoreAudio Tap permissions only apply on macOS.", false};
}

}  // namespace quelby::meeting
