#pragma once
// The notifications' share of the shared application state: the inbox file
// with its lock and id sequence, and the front end's notification texts.
#include <memory>

#include "notifications/notification_i18n.h"
#include "notifications/notification_store.h"

namespace quelby::notifications {

struct NotificationsState {
  explicit NotificationsState(InboxOptions options = {}) : inbox(std::move(options)) {}
  NotificationInbox inbox;
  NotificationTexts texts;
};

}  // namespace quelby::notifications
