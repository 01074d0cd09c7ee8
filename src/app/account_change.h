#pragma once
// The one road by which this computer's sync state moves to another
// account: every sign-in to an account other than the one the state was made
// under (a direct switch, or a sign-in after a sign-out) and every account
// deletion run the account's own settings change through it.
#include <chrono>
#include <functional>

#include "host/shell.h"

namespace quelby::app {

struct AccountChangeOptions {
  // How long a cycle already running may take to end before the state is
  // started afresh without waiting for it any longer (logged).
  std::chrono::milliseconds wait{30'000};
  std::chrono::milliseconds poll{50};
};

// Holds every sync kind's in-progress flag and the settings sync's exchange
// (waiting for a cycle that runs), so no cycle of the old account writes
// after it and none of the new one starts before; then starts afresh what
// the syncs keep per account (the cursors and stamps, what each store noted
// of the cloud, the dictionary's and the meetings' sync state, the held
// deletions with their offers and the guards' "already told", the settings
// sync's base) and runs `change`, the account's own settings change.
void account_start_afresh(const host::AppHandle& app, const std::function<void()>& change,
                          const AccountChangeOptions& options = {});

}  // namespace quelby::app
