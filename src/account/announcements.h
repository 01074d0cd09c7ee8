#pragma once
// The remote announcements fetch as far as the shell's thread calls it. The
// cloud client is not built yet: there is nothing to fetch.
namespace quelby::host {
class AppHandle;
}

namespace quelby::account {

void remote_announcements_fetch(const host::AppHandle& app);

}  // namespace quelby::account
