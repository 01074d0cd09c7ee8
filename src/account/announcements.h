#pragma once
// The remote announcements fetch and the cloud session check as far as the shell's threads call them. The
// cloud client is not built yet: there is nothing to fetch.
namespace quelby::host {
class AppHandle;
}

namespace quelby::account {

void remote_announcements_fetch(const host::AppHandle& app);

// The start-up check of the cloud session; without a cloud client there is
// no session to check.
void cloud_session_boot_check(const host::AppHandle& app);

}  // namespace quelby::account
