#pragma once
// The notes background jobs as far as the shell's threads call them. There is
// no notes store or cloud sync yet: a pass has nothing to send.
#include <stop_token>

#include "core/result.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::notes {

// One notes cloud-sync pass, run by the notes sync thread after a wake.
core::Status notes_sync_pass(const host::AppHandle& app);

// The first cloud sync after sign-in; nothing to send without a notes store.
void initial_cloud_sync(const host::AppHandle& app);

// The reminder scheduler's loop; with nothing to schedule it only waits for
// the stop request.
void reminder_scheduler_loop(const host::AppHandle& app, std::stop_token stop);

}  // namespace quelby::notes
