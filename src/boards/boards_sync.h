#pragma once
// The boards cloud sync as far as the shell's threads call it.
#include "core/result.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::boards {

// One boards cloud-sync cycle for the signed-in account while boards sync
// is on, run by the boards sync thread after a wake; stores the advanced
// cursor in boards_last_sync_at. An expired session drops the cached secret
// and emits cloud-session-expired. Skipped (success) while another cycle
// runs, and when nobody is signed in.
core::Status boards_sync_pass(const host::AppHandle& app);

}  // namespace quelby::boards
