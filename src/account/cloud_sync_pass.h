#pragma once
// The frame of one background cloud-sync pass of a record kind: run the
// kind's cycle for the signed-in account with the cursor kept in the
// settings, store the cursor it answers, and announce an expired session.
#include <atomic>
#include <functional>
#include <string>

#include "account/cloud_api.h"
#include "core/result.h"
#include "host/shell.h"
#include "settings/app_settings.h"

namespace quelby::account {

struct CloudSyncPass {
  std::atomic<bool>& running;                    // set while a cycle runs: a second pass skips
  std::string settings::AppSettings::*cursor;    // the kind's stored cursor
  bool settings::AppSettings::*enabled = nullptr;  // when set, the pass runs only while it is on
};

// One cycle on the cloud client for a session token from a stored cursor;
// answers the new cursor, or the cycle's error ("session_expired" among them).
using CloudSyncCycle =
    std::function<core::Result<std::string>(const CloudApi& api, const std::string& token, const std::string& cursor)>;

// Success without a cycle when the state it needs is missing, nobody is
// signed in, the switch is off or a cycle of the kind runs. On
// "session_expired" the cached secret is dropped, cloud-session-expired is
// emitted and the pass succeeds (a retry cannot help before a new sign-in);
// any other failure is answered.
core::Status run_cloud_sync_pass(const host::AppHandle& app, const CloudSyncPass& pass, const CloudSyncCycle& cycle);

}  // namespace quelby::account
