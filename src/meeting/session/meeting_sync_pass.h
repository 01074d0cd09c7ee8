#pragma once
// One meeting records sync right after a meeting was deleted, so the
// deletion reaches the cloud without waiting for the next scheduled sync,
// and the "meeting-sync-status" event.
#include <string_view>

#include "account/sync_status.h"
#include "core/result.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::meeting {

inline constexpr std::string_view kMeetingSyncPassThread = "meeting-sync-pass";

// The status as "meeting-sync-status", keys in the record's order.
core::Status emit_meeting_sync_status(const host::AppHandle& app, const account::SyncStatus& status);

// Thread body. Ends at once when meeting sync is off, nobody is signed in,
// the token cannot be read or another meeting sync runs (it covers the
// deletion). A refused session deletes the stored token and emits
// "cloud-session-expired"; other failures are logged and leave the cursor.
void meeting_sync_pass(const host::AppHandle& app);

// Starts the pass on a thread of the meeting session's group.
void spawn_meeting_sync_pass(const host::AppHandle& app);

}  // namespace quelby::meeting
