#include "account/announcements.h"

#include "core/log.h"

namespace quelby::account {

void remote_announcements_fetch(const host::AppHandle& /*app*/) {
  core::log::debug("quelby_lib::account::announcements", "[Quelby] announcements: no cloud client yet, nothing fetched");
}

void cloud_session_boot_check(const host::AppHandle& /*app*/) {
  core::log::debug("quelby_lib::account::session", "[Quelby] cloud session check: no cloud client yet");
}

}  // namespace quelby::account
