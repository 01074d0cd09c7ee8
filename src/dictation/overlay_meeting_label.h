#pragma once
// The pill's label for a meeting capture.
#include <string>

namespace quelby::host {
class AppHandle;
}

namespace quelby::dictation {

// "Meeting", or with the running meeting's mode when its record can be
// read: "Meeting (Live)", "Meeting (Cloud)", "Meeting (Local)".
std::string overlay_meeting_label(const host::AppHandle& app);

}  // namespace quelby::dictation
