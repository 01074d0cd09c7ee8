#pragma once
// Withdrawing stale reminder items from the inbox: after a reminder, due
// date, lead time or completion changed, the items whose dedup_key begins
// with one of the item's prefixes ("note-rem:<id>", "card-lead:<id>:", ...)
// no longer say anything true.
#include <string>
#include <vector>

namespace quelby::host {
class AppHandle;
}

namespace quelby::notifications {

class NotificationInbox;

// For each prefix in order (an empty one is passed over): under the inbox
// lock, removes every item whose dedup_key begins with it (bytes) and saves
// when something went. Answers whether anything was removed.
bool inbox_remove_by_dedup_prefix(NotificationInbox& inbox, const std::vector<std::string>& prefixes);

// The same on the application's inbox; when anything was removed,
// "notification-received" (null) once.
void notifications_remove_by_dedup_prefix(const host::AppHandle& app, const std::vector<std::string>& prefixes);

}  // namespace quelby::notifications
