#pragma once
// A running shell wired as the program wires the background syncs: the
// settings in a temporary configuration folder, a memory credential store
// behind the session store, the fake cloud service, the notes state and
// the sync services (short settle and refresh times; scripted engines for
// the kinds built in other folders), the settings sync's link to the same
// cloud. No notes.json yet. Events are recorded in order.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "fakes/fake_cloud.h"
#include "host/keyring.h"
#include "notes/jobs/sync_services.h"
#include "notes/notes_state.h"
#include "notes/store/notes_store.h"
#include "notifications/notifications_state.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_sync.h"
#include "settings/settings_update.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace quelby::notes::testing {

inline constexpr const char* kEmail = "ada@example.com";
inline constexpr const char* kToken = "tok-1";

// An engine that answers a script (the last answer for ever) and records
// the tokens and cursors it was called with.
class ScriptedEngine {
public:
  void answer(core::Result<SyncOutcome> a) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(a));
  }
  void answer(core::Error e) { answer(core::Result<SyncOutcome>(std::unexpected(std::move(e)))); }
  SyncEngine engine() {
    return [this](const CloudSyncEndpoint& to, std::string_view cursor) -> core::Result<SyncOutcome> {
      std::lock_guard lock(mu_);
      tokens_.push_back(to.token);
      cursors_.emplace_back(cursor);
      if (answers_.empty()) return SyncOutcome{"cursor-1"};
      auto a = answers_.front();
      if (answers_.size() > 1) answers_.pop_front();
      return a;
    };
  }
  std::vector<std::string> tokens() {
    std::lock_guard lock(mu_);
    return tokens_;
  }
  std::vector<std::string> cursors() {
    std::lock_guard lock(mu_);
    return cursors_;
  }

private:
  std::mutex mu_;
  std::deque<core::Result<SyncOutcome>> answers_;
  std::vector<std::string> tokens_, cursors_;
};

inline core::Error expired_error() { return core::Error(core::ErrorKind::Unavailable, "session_expired"); }

class SyncJobsFixture : public test::RecordingShell {
protected:
  void SetUp() override { start_jobs(); }

  // `adjust` changes the sync services before the shell is built.
  void start_jobs(const std::function<void(SyncServices&)>& adjust = {}) {
    cloud.add_session(kEmail, kToken);
    settings::SettingsStoreOptions so;
    so.keyring = keyring;
    store = std::make_shared<settings::SettingsStore>(std::move(so));
    settings_state->value = store->settings_snapshot();
    set([](settings::AppSettings& s) {
      s.cloud_user_email = kEmail;
      s.notes_sync_enabled = true;
      s.notify_sync_errors = true;
    });
    secrets = std::make_shared<account::CloudSecretStore>(keyring);
    ASSERT_TRUE(secrets->set(kEmail, kToken));
    services->timings.settle = std::chrono::milliseconds(300);
    services->timings.refresh_wait = std::chrono::milliseconds(2000);
    services->meetings.engine = meetings.engine();
    services->meetings.busy = meetings_busy;
    services->boards.engine = boards.engine();
    services->boards.busy = boards_busy;
    services->attachments.engine = attachments.engine();
    services->dictionary.engine = dictionary.engine();
    if (adjust) adjust(*services);
    auto link = std::make_shared<settings::SettingsSyncLink>();
    link->cloud = [this] {
      return std::optional(settings::SettingsSyncLink::Cloud{*core::HttpClient::create(), cloud.base_url()});
    };
    link->secret = [this](const std::string& email) { return secrets->get(email); };
    link->clear_cached_secret = [] {};
    start([&](host::ShellBuilder& b) {
      b.manage(settings_state).manage(store).manage(secrets).manage(notes).manage(services).manage(notifications);
      b.manage(link);
      b.manage(std::make_shared<account::CloudApi>(account::CloudApi{*core::HttpClient::create(), cloud.base_url()}));
    });
  }

  void set(const std::function<void(settings::AppSettings&)>& change) {
    ASSERT_TRUE(settings::update(*settings_state, *store, [&](settings::AppSettings& s) { change(s); }));
  }
  settings::AppSettings saved() { return store->settings_snapshot(); }
  SyncContext ctx() { return *sync_context(h()); }

  // The emitted events of one name, in order.
  std::vector<Json> events_named(std::string_view name) {
    std::vector<Json> out;
    for (auto& [n, payload] : events()) {
      if (n == name) out.push_back(payload);
    }
    return out;
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (auto& [n, payload] : events()) out.push_back(n);
    return out;
  }
  std::size_t expired_count() { return events_named("cloud-session-expired").size(); }

  test::TempDir dir;
  test::ScopedEnvVar config{"QUELBY_CONFIG_DIR", dir.path().string()};
  test::FakeCloud cloud;
  std::shared_ptr<host::MemoryKeyring> keyring = std::make_shared<host::MemoryKeyring>();
  std::shared_ptr<settings::SettingsStore> store;
  std::shared_ptr<settings::SettingsState> settings_state = std::make_shared<settings::SettingsState>();
  std::shared_ptr<account::CloudSecretStore> secrets;
  std::shared_ptr<NotesState> notes = std::make_shared<NotesState>();
  std::shared_ptr<SyncServices> services = std::make_shared<SyncServices>();
  std::shared_ptr<notifications::NotificationsState> notifications =
      std::make_shared<notifications::NotificationsState>();
  std::shared_ptr<std::atomic<bool>> meetings_busy = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> boards_busy = std::make_shared<std::atomic<bool>>(false);
  ScriptedEngine meetings, boards, attachments, dictionary;
};

}  // namespace quelby::notes::testing
