#pragma once
// The boards cloud sync as far as the shell's threads call it. There is no
// boards store yet: a pass has nothing to send.
#include "core/result.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::boards {

// One boards cloud-sync pass, run by the boards sync thread after a wake.
core::Status boards_sync_pass(const host::AppHandle& app);

}  // namespace quelby::boards
