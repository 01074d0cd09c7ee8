#pragma once
// Puts an announcement on the overlay pill: the state the command
// show_announcement_advisory (account) asks for, the window when the user
// keeps the overlay on, and the return to idle.
#include "account/announcement_commands.h"

namespace quelby::dictation {

// Kind "error", mode idle, label = title, detail = body, the action if any;
// then show_overlay(app, false) and schedule_overlay_reset after reset_after.
void show_announcement_on_overlay(const host::AppHandle& app, const account::AnnouncementAdvisory& advisory,
                                  std::chrono::milliseconds reset_after);

account::AnnouncementOverlay announcement_overlay();

}  // namespace quelby::dictation
