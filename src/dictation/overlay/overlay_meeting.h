#pragma once
// The pill's meeting parts: the label of a meeting capture and the pending
// meeting-app suggestion the pill offers.
#include <string>

namespace quelby::host {
class AppHandle;
}

namespace quelby::dictation {

// "Meeting", or with the running meeting's mode when its record can be
// read: "Meeting (Live)", "Meeting (Cloud)", "Meeting (Local)".
std::string overlay_meeting_label(const host::AppHandle& app);

// A meeting-app suggestion waits for the user's answer.
bool meeting_suggestion_pending(const host::AppHandle& app);
// Drops the pending meeting-app suggestion and keeps it from coming back.
void dismiss_meeting_suggestion(const host::AppHandle& app);

}  // namespace quelby::dictation
