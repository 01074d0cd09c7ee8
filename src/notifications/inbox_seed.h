#pragma once
// The welcome tip: once per configuration folder, shortly after start-up,
// the inbox receives a pointer to the usage examples on the web site.
#include <chrono>
#include <stop_token>

#include "core/thread.h"
#include "notifications/notification_store.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::notifications {

inline constexpr std::chrono::seconds kSeedDelay{8};
inline constexpr std::string_view kSeedActionUrl = "https://quelby.app/use-cases.html";

NewNotification inbox_seed_item();

// Body of the seed thread: waits kSeedDelay (through `sleep`, so tests need
// not wait), then adds the tip unless the inbox says it was seeded, marks
// it seeded and announces it with an overlay tip. A stop during the wait
// adds nothing. Without a managed NotificationsState it does nothing.
void notification_seed_thread(const host::AppHandle& app, std::stop_token stop,
                              const core::SleepOrStop& sleep = core::sleep_or_stop);

}  // namespace quelby::notifications
