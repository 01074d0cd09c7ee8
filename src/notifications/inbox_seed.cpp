#include "notifications/inbox_seed.h"

#include "host/shell.h"
#include "notifications/notification_delivery.h"
#include "notifications/notifications_state.h"

namespace quelby::notifications {

NewNotification inbox_seed_item() {
  NewNotification n;
  n.category = "content";
  n.title = "Discover how people use Quelby";
  n.body = "Example workflows for writing, email, meetings, coding, support, and notes.";
  n.action_kind = "open-url";
  n.action_url = std::string(kSeedActionUrl);
  n.action_label = "See workflows";
  return n;
}

void notification_seed_thread(const host::AppHandle& app, std::stop_token stop, const core::SleepOrStop& sleep) {
  if (!sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kSeedDelay), stop)) return;
  auto state = app.state<NotificationsState>();
  if (!state) return;
  NotificationInbox& inbox = state->inbox;
  {
    auto lock = inbox.notification_store_lock();
    if (lock.notification_store_load().seeded) return;
  }
  const Notification tip = inbox.notification_inbox_push(inbox_seed_item());
  {
    auto lock = inbox.notification_store_lock();
    auto store = lock.notification_store_load();
    if (!store.seeded) {
      store.seeded = true;
      (void)lock.notification_store_save(store);
    }
  }
  notification_emit_received(app, tip, true);
}

}  // namespace quelby::notifications
