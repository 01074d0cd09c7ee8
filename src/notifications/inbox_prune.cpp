#include "notifications/inbox_prune.h"

#include <algorithm>

#include "host/shell.h"
#include "notifications/notification_delivery.h"
#include "notifications/notifications_state.h"

namespace quelby::notifications {

bool inbox_remove_by_dedup_prefix(NotificationInbox& inbox, const std::vector<std::string>& prefixes) {
  bool any = false;
  for (const auto& prefix : prefixes) {
    if (prefix.empty()) continue;
    auto lock = inbox.notification_store_lock();
    NotificationStore store = lock.notification_store_load();
    const auto gone = std::erase_if(store.items, [&](const Notification& n) {
      return n.dedup_key && n.dedup_key->compare(0, prefix.size(), prefix) == 0;
    });
    if (gone == 0) continue;
    any = true;
    (void)lock.notification_store_save(store);
  }
  return any;
}

void notifications_remove_by_dedup_prefix(const host::AppHandle& app, const std::vector<std::string>& prefixes) {
  auto state = app.state<NotificationsState>();
  if (!state) return;
  if (inbox_remove_by_dedup_prefix(state->inbox, prefixes)) (void)app.emit(kNotificationReceivedEvent, "null");
}

}  // namespace quelby::notifications
