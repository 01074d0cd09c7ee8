#pragma once
// The capture's hold on the recorder: the mode a capture claims, in one step
// with the recorder's flag, and its release.
#include "dictation/capture_types.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::dictation {

// Moves `capture_mode` from Idle to `mode` in one step, and only while no
// capture runs; false when another start got there first.
bool claim_capture(const host::AppHandle& app, CaptureMode mode);
// Puts `capture_mode` back to Idle (a failed start).
void release_capture(const host::AppHandle& app);
CaptureMode current_capture_mode(const host::AppHandle& app);
// The recorder's flag is set.
bool capture_running(const host::AppHandle& app);

}  // namespace quelby::dictation
