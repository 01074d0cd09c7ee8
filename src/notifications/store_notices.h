#pragma once
// Inbox items about the user's own files and keys that other folders cannot
// deliver themselves: a store file that could not be read (from core's
// reports) and secrets that only last until the program quits (no OS
// credential store). App connects the reports to them.
#include "core/json_file.h"
#include "notifications/notification_store.h"

namespace quelby::settings {
struct SettingsNotTaken;
}

namespace quelby::notifications {

// Which file could not be read, where its content is kept and what Quelby
// did. `sync_restores`: the store's sync is on, so a RestoredBySync report
// says the content comes back from the cloud (otherwise it reads as
// StartedEmpty). One item per copy (or per file left in place).
NewNotification store_set_aside_notice(const core::StoreSetAside& report, bool sync_restores);

// Keys, sign-ins and the MCP token are held in memory only, and how to keep
// them (a Secret Service in the D-Bus session).
NewNotification keyring_in_memory_notice();

// Settings from another computer that were left as this computer set them,
// and why. One item at a time (the newest replaces the one before).
NewNotification settings_not_taken_notice(const settings::SettingsNotTaken& left);

}  // namespace quelby::notifications
