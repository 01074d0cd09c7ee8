// The meeting sync pass after a deletion, against the fake cloud's meetings
// routes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "core/http.h"
#include "fakes/fake_cloud.h"
#include "host/keyring.h"
#include "meeting/meeting_state.h"
#include "meeting/record/meeting_history.h"
#include "meeting/record/meeting_paths.h"
#include "meeting/session/meeting_sync_pass.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_update.h"
#include "support/log_capture.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace quelby::meeting {
namespace {

// Runs one meeting sync pass at a time against a fake cloud and checks what it leaves behind: the
// events sent to the front end, the cursor in the settings store, the running flag and the
// requests the cloud received. The fixture signs a user in on both sides, with the same email and
// token in the fake cloud and in an in-memory keyring. Each test saves a meeting in a temporary
// roaming folder, calls the pass directly and inspects the results once it returns.
constexpr const char* kPassEmail = "ada@example.com";
constexpr const char* kPassToken = "tok-1";

class SyncPassShell : public test::RecordingShell {
protected:
  // Both paths are built from `dir_`, so it has to be declared before the two variables. They are
  // set before SetUp creates the settings store.
  SyncPassShell()
      : xdg_("XDG_CONFIG_HOME", (dir_.path() / "roaming").string()),
        config_("QUELBY_CONFIG_DIR", (dir_.path() / "config").string()) {}

  void SetUp() override {
    cloud.add_session(kPassEmail, kPassToken);
    settings::SettingsStoreOptions so;
    so.keyring = keyring;
    store = std::make_shared<settings::SettingsStore>(std::move(so));
    // The in-memory state starts from the store's own snapshot, so the update that follows changes
    // the email on top of matching values.
    settings_state->value = store->settings_snapshot();
    set([](settings::AppSettings& s) { s.cloud_user_email = kPassEmail; });
    ASSERT_TRUE(secrets->set(kPassEmail, kPassToken));
    start([&](host::ShellBuilder& b) {
      b.manage(settings_state).manage(store).manage(secrets).manage(meeting);
      b.manage(std::make_shared<account::CloudApi>(account::CloudApi{*core::HttpClient::create(), cloud.base_url()}));
    });
  }
  // Changes the in-memory state and the store together, since the tests read results back from the
  // store.
  void set(const std::function<void(settings::AppSettings&)>& change) {
    ASSERT_TRUE(settings::update(*settings_state, *store, [&](settings::AppSettings& s) {
      change(s);
      return true;
    }));
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& [n, p] : events()) out.push_back(n);
    return out;
  }
  // Uses EXPECT because a fatal ASSERT cannot return from a function that yields a value.
  Meeting saved() {
    Meeting m;
    m.id = new_meeting_id();
    m.title = "Standup";
    m.started_at = "2027-01-01T10:00:00Z";
    EXPECT_TRUE(meeting->store->save(m));
    return m;
  }
  std::size_t cloud_calls() const {
    return cloud.calls("GET", "/api/meetings").size() + cloud.calls("POST", "/api/meetings").size();
  }

  test::TempDir dir_;
  test::ScopedEnvVar xdg_;
  test::ScopedEnvVar config_;
  test::FakeCloud cloud;
  std::shared_ptr<host::MemoryKeyring> keyring = std::make_shared<host::MemoryKeyring>();
  std::shared_ptr<account::CloudSecretStore> secrets = std::make_shared<account::CloudSecretStore>(keyring);
  std::shared_ptr<settings::SettingsStore> store;
  std::shared_ptr<settings::SettingsState> settings_state = std::make_shared<settings::SettingsState>();
  std::shared_ptr<MeetingState> meeting = std::make_shared<MeetingState>();
};

TEST_F(SyncPassShell, APassStoresTheCursorReportsTheCountsAndAnnouncesDeletions) {
  const Meeting m = saved();
  meeting_sync_pass(h());
  ASSERT_EQ(names(), (std::vector<std::string>{"meeting-sync-status"}));  // pushed only: no list update
  const auto first = events()[0].second;
  EXPECT_EQ(first["status"], "synced");
  EXPECT_EQ(first["pushed"], 1);
  EXPECT_EQ(first["auto_sync_enabled"], true);
  // A prefix match on the raw text pins the key order, which lookups in parsed JSON would not
  // show. It stops before the timestamp, which differs between runs.
  EXPECT_EQ(raw_payload(0).rfind(R"({"enabled":true,"signed_in":true,"status":"synced","message":"","last_sync_at":)", 0), 0u)
      << raw_payload(0);
  const std::string cursor = first["last_sync_at"];
  EXPECT_FALSE(cursor.empty());
  EXPECT_EQ(store->settings_snapshot().meeting_last_sync_at, cursor);
  EXPECT_FALSE(meeting->meetings_sync_running.load());

  // The meeting is deleted: the pass sends the deletion and the list is refreshed.
  std::filesystem::remove_all(*meeting->store->folder(m.id));
  // Drops the first pass's event, so that index 0 below belongs to the second pass.
  clear();
  meeting_sync_pass(h());
  ASSERT_EQ(names(), (std::vector<std::string>{"meeting-sync-status", "meeting-list-updated"}));
  EXPECT_EQ(events()[0].second["deleted"], 1);
  EXPECT_EQ(cloud.calls("DELETE", "/api/meetings/").size(), 1u);
}

TEST_F(SyncPassShell, NothingIsSyncedWhenOffSignedOutOrAnotherSyncRuns) {
  (void)saved();
  set([](settings::AppSettings& s) { s.meeting_sync_enabled = false; });
  meeting_sync_pass(h());
  set([](settings::AppSettings& s) {
    // Sync goes back on here, leaving the empty email as the one reason for this pass to do
    // nothing.
    s.meeting_sync_enabled = true;
    s.cloud_user_email = "";
  });
  meeting_sync_pass(h());
  set([](settings::AppSettings& s) { s.cloud_user_email = kPassEmail; });
  meeting->meetings_sync_running = true;  // another sync's flag
  meeting_sync_pass(h());
  // A pass that gave way must leave the flag set, because the flag belongs to the other sync.
  EXPECT_TRUE(meeting->meetings_sync_running.load());
  // Checked once at the end, this covers the three passes together.
  EXPECT_EQ(cloud_calls(), 0u);
  EXPECT_TRUE(events().empty());
}

TEST_F(SyncPassShell, ARefusedSessionDeletesTheTokenAndOtherFailuresAreLogged) {
  (void)saved();
  test::LogCapture logs;
  cloud.set_reply("GET", "/api/meetings", test::FakeResponse::json(R"({"error":"boom"})", 500));
  meeting_sync_pass(h());
  EXPECT_EQ(logs.count("[meeting-sync] sync after delete failed"), 1u);
  EXPECT_TRUE(events().empty());
  // The cursor does not move on a failed pass.
  EXPECT_EQ(store->settings_snapshot().meeting_last_sync_at, "");
  EXPECT_FALSE(meeting->meetings_sync_running.load());

  cloud.set_reply("GET", "/api/meetings", test::FakeResponse::json(R"({"error":"session_expired"})", 401));
  meeting_sync_pass(h());
  // The failed pass before left no events, so this list needs no clear() first.
  EXPECT_EQ(names(), (std::vector<std::string>{"cloud-session-expired"}));
  EXPECT_FALSE(secrets->read_fresh(kPassEmail));
  EXPECT_EQ(store->settings_snapshot().meeting_last_sync_at, "");
  EXPECT_FALSE(meeting->meetings_sync_running.load());
}

}  // namespace
}  // namespace quelby::meeting
