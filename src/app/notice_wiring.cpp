/*
 * Turns two events, a store file being set aside and a first secret landing in an in-memory
 * keyring, into inbox notices. Each listener hands its work to the runtime, which stores the
 * notice and then announces it. Connecting installs the listeners and destruction removes them.
 */
#include "app/notice_wiring.h"

#include "app/app_state.h"
#include "core/json_file.h"
#include "core/text.h"
#include "host/async_runtime.h"
#include "host/keyring.h"
#include "notifications/notification_delivery.h"
#include "notifications/notifications_state.h"
#include "notifications/store_notices.h"
#include "settings/settings_state.h"

namespace quelby::app {

namespace {

// On the runtime: the reporter may hold the very lock the inbox takes.
void push(const host::AppHandle& app, notifications::NewNotification item) {
  auto notices = app.state<notifications::NotificationsState>();
  if (!notices) return;
  // What is announced is the entry the inbox returned, so it must be stored first.
  const auto stored = notices->inbox.notification_inbox_push(std::move(item));
  notifications::notification_emit_received(app, stored, false);
}

// The notes store is the one that pulls itself back after a fresh start.
bool notes_sync_restores(const host::AppHandle& app) {
  auto state = app.state<AppState>();
  if (!state) return false;
  // Both settings are read under one lock. Sync switched on with an email of only spaces still
  // counts as false.
  std::lock_guard lock(state->settings->mutex);
  const auto& s = state->settings->value;
  return s.notes_sync_enabled && !core::text::is_blank(s.cloud_user_email);
}

}  // namespace

void NoticeWiring::connect(const host::AppHandle& app) {
  connected_ = true;
  core::set_store_set_aside_listener([app](const core::StoreSetAside& report) {
    (void)app.runtime().spawn([app, report] {
      // Evaluated inside the task, so the settings lock is not taken on the reporter's thread, and
      // not at all for other outcomes.
      const bool restores =
          report.outcome == core::StoreSetAside::Outcome::RestoredBySync && notes_sync_restores(app);
      push(app, notifications::store_set_aside_notice(report, restores));
    });
  });
  keyring_ = app.state<host::Keyring>();
  // Other keyring types fail the cast and get no listener. The keyring is kept as a member so the
  // destructor can reach the same object.
  if (auto* memory = dynamic_cast<host::MemoryKeyring*>(keyring_.get())) {
    memory->on_first_secret(
        [app] { (void)app.runtime().spawn([app] { push(app, notifications::keyring_in_memory_notice()); }); });
  }
}

NoticeWiring::~NoticeWiring() {
  // An object that was never connected must not clear listeners that another one installed.
  if (!connected_) return;
  core::set_store_set_aside_listener(nullptr);
  if (auto* memory = dynamic_cast<host::MemoryKeyring*>(keyring_.get())) memory->on_first_secret(nullptr);
}

}  // namespace quelby::app
