#pragma once
// The notes background jobs as far as the shell's threads call them: the
// notes sync thread's pass, the first cloud sync after sign-in and the
// reminder loop.
#include <stop_token>

#include "core/result.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::notes {

// One notes cloud-sync cycle for the signed-in account while notes sync is
// on, run by the notes sync thread after a wake; stores the advanced cursor
// in notes_last_sync_at. An expired session drops the cached secret and
// emits cloud-session-expired. Skipped (success) while another cycle runs.
core::Status notes_sync_pass(const host::AppHandle& app);

// The first cloud sync after sign-in: the notes cycle, then settings (pull,
// then push), then the lifetime statistics.
void initial_cloud_sync(const host::AppHandle& app);

// The reminder scheduler's loop; with nothing to schedule it only waits for
// the stop request.
void reminder_scheduler_loop(const host::AppHandle& app, std::stop_token stop);

}  // namespace quelby::notes
