// The attachment commands through the dispatcher on a
// running shell, with the fake cloud service behind them.
#include "notes/attachments/attachment_commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "attachments_fixture.h"
#include "commands/dispatch.h"
#include "host/file_manager.h"
#include "host/keyring.h"
#include "host/programs.h"
#include "notes/jobs/sync_now.h"
#include "notes/notes_state.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_update.h"
#include "support/running_app.h"

namespace quelby::notes {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::attachment_record;

// Names the seeded record and also its folder below the cache root, so the cached file is at
// <cache root>/<this id>/report.pdf.
const std::string kCachedId = "3e2d1c0b-9a8f-4e7d-8c6b-5a4938271605";

class AttachmentCommandsTest : public testing::AttachmentsFixture {
protected:
  // Builds the managed objects first, signs in, and starts the shell last. sign_in writes through
  // settings_, store_ and secrets_, so these three must exist before it is called.
  void SetUp() override {
    auto keyring = std::make_shared<host::MemoryKeyring>();
    settings::SettingsStoreOptions so;
    so.keyring = keyring;
    store_ = std::make_shared<settings::SettingsStore>(std::move(so));
    settings_ = std::make_shared<settings::SettingsState>();
    settings_->value = store_->settings_snapshot();
    // The callback takes a duration and returns at once, so no test time is spent in it.
    secrets_ = std::make_shared<account::CloudSecretStore>(keyring, [](std::chrono::milliseconds) {});
    sign_in(true);
    commands::ArmRegistry arms;
    // The commands get the real background sync as their starter, so a command that triggers it
    // makes real requests to the fake cloud.
    register_attachment_commands(arms, [](const host::AppHandle& app) { attachments_spawn_background_sync(app); });
    auto dispatcher = commands::Dispatcher::create(std::move(arms));
    host::ShellBuilder builder;
    builder.invoke_handler(dispatcher->handler());
    // The shell shares these objects with the fixture. A test can therefore read notes_, files_ or
    // programs_ after a command and see what the command did to them.
    builder.manage(settings_).manage(store_).manage(secrets_).manage(notes_).manage(files_).manage(programs_);
    builder.manage(
        std::make_shared<account::CloudApi>(account::CloudApi{*core::HttpClient::create(), cloud.base_url()}));
    auto running = test::RunningApp::start(builder);
    ASSERT_TRUE(running) << running.error().message;
    app_.emplace(std::move(*running));
    (void)app_->handle().subscribe_emitted([this](const host::Event& e) {
      if (e.name == "cloud-session-expired") ++expired_;
    });
  }
  // The shell must go while the other members still live. Members are destroyed in reverse order
  // of declaration, so without this reset expired_ would be gone before app_, whose event
  // subscription writes to it.
  void TearDown() override { app_.reset(); }

  // Signed in means an email in the settings plus a token stored under that email. Signing out
  // clears just the email; the token stays in the secret store.
  void sign_in(bool signed_in) {
    ASSERT_TRUE(settings::update(*settings_, *store_, [&](settings::AppSettings& s) {
      s.cloud_user_email = signed_in ? "ada@example.com" : "";
    }));
    if (signed_in) {
      ASSERT_TRUE(secrets_->set("ada@example.com", "tok-1"));
    }
  }
  // A successful answer is JSON text: a command without a result gives "null", and a path comes
  // back in quotes, which is why callers parse it before comparing.
  core::Result<std::string> invoke(std::string_view command, const Json& args) {
    return app_->handle().invoke(command, args.dump(), "main");
  }
  // Seeds one record of note n1 that has a cloud id and a cached file. A test may call it again
  // after a removal to get both the record and the file back.
  void seed_cached() {
    AttachmentStore s;
    s.attachments.push_back(attachment_record(kCachedId, "n1", "2025-03-01T09:00:00Z"));
    s.attachments.back().attachment_id = "att-cached";
    s.attachments.back().local_cache_path = cache_file(kCachedId, "report.pdf", "%PDF").string();
    seed(s);
  }
  // The background sync has run its cycle and let go of the flag.
  bool synced(std::size_t pulls) {
    // Both conditions are needed. The flag alone could still be clear because the sync has not
    // begun, and a pull is counted while its cycle is still running. The count covers the whole
    // test, so a second sync is awaited with 2, and 0 waits for the flag alone.
    return test::eventually([&] {
      return service.calls("pull").size() >= pulls && !notes_->attachments_sync_running.load();
    });
  }

  // Declared ahead of the stores and the shell, so both variables are set before those are built
  // and outlive them.
  test::ScopedEnvVar attachments_env_{"QUELBY_ATTACHMENTS_DIR", (dir.path() / "attachments").string()};
  test::ScopedEnvVar config_env_{"QUELBY_CONFIG_DIR", dir.path().string()};
  std::shared_ptr<settings::SettingsStore> store_;
  std::shared_ptr<settings::SettingsState> settings_;
  std::shared_ptr<account::CloudSecretStore> secrets_;
  std::shared_ptr<NotesState> notes_ = std::make_shared<NotesState>();
  std::shared_ptr<host::FileManager> files_ = std::make_shared<host::FileManager>();
  std::shared_ptr<host::ProgramStarter> programs_ = std::make_shared<host::ProgramStarter>();
  std::optional<test::RunningApp> app_;
  // Atomic because the event may arrive on another thread than the one that polls the count in the
  // test.
  std::atomic<int> expired_{0};
};

TEST_F(AttachmentCommandsTest, UploadAnswersTheRecordAndStartsTheSync) {
  const fs::path picked = dir.path() / "minutes.md";
  ASSERT_TRUE(core::write_file_atomic(picked, "# minutes"));
  auto answer = invoke("upload_attachment", {{"ownerType", "card"}, {"ownerClientId", "c1"}, {"path", picked.string()}});
  ASSERT_TRUE(answer) << answer.error().message;
  const Json record = Json::parse(*answer);
  EXPECT_EQ(record["owner_type"], "card");
  EXPECT_EQ(record["mime"], "text/markdown");
  EXPECT_FALSE(record.contains("deleted_at"));
  ASSERT_TRUE(synced(1));
  // The cloud holds the new record active (the upload's completion made it;
  // the sync sends it only where the cloud's copy differs), and the sync
  // kept the cursor it reached.
  const auto held = service.records();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0]["client_id"], record["client_id"]);
  EXPECT_EQ(held[0]["status"], "active");
  // There may be no push at all, and then the loop checks nothing. Any push that was made must
  // carry the new record first.
  for (const auto& push : service.calls("push")) {
    EXPECT_EQ(Json::parse(push.body)["attachments"][0]["client_id"], record["client_id"]);
  }
  // Polled separately, since synced() looks at the pulls and the running flag but not at the
  // settings.
  EXPECT_TRUE(test::eventually([&] { return !store_->settings_snapshot().attachments_last_sync_at.empty(); }));

  auto listed = invoke("list_attachments", {{"ownerType", "card"}, {"ownerClientId", "c1"}});
  ASSERT_TRUE(listed);
  ASSERT_EQ(Json::parse(*listed).size(), 1u);
  EXPECT_EQ(Json::parse(*listed)[0]["client_id"], record["client_id"]);
  ASSERT_TRUE(core::write_file_atomic(dir.path() / "setup.exe", "MZ"));
  // The file exists, so the refusal comes from its type and not from a missing path.
  auto refused = invoke("upload_attachment",
                        {{"ownerType", "card"}, {"ownerClientId", "c1"}, {"path", (dir.path() / "setup.exe").string()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "mime_not_allowed");
}

TEST_F(AttachmentCommandsTest, OpenNamesAndCopiesTheCachedFile) {
  seed_cached();
  const fs::path cached = folder.cache_root() / kCachedId / "report.pdf";
  auto opened = invoke("open_attachment", {{"clientId", kCachedId}});
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, "null");
  EXPECT_EQ(files_->opened_files(), std::vector<fs::path>{cached});
  EXPECT_TRUE(programs_->runs().empty());  // no command interpreter in between

  auto path = invoke("attachment_cache_path", {{"clientId", kCachedId}});
  ASSERT_TRUE(path);
  EXPECT_EQ(Json::parse(*path), cached.string());
  const fs::path chosen = dir.path() / "chosen";
  fs::create_directories(chosen);
  auto copied = invoke("download_attachment_to", {{"clientId", kCachedId}, {"dir", chosen.string()}});
  ASSERT_TRUE(copied);
  EXPECT_EQ(Json::parse(*copied), (chosen / "report.pdf").string());
  // The open, the path lookup and the copy were all served from the cache, without one request to
  // the cloud.
  EXPECT_EQ(cloud.server().request_count(), 0u);

  auto unknown = invoke("open_attachment", {{"clientId", "nope"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "not_found");
  // The file manager's own text does not reach the caller: "no application is associated" is
  // answered as "open_failed".
  files_->inject_start_failure("no application is associated");
  auto refused = invoke("open_attachment", {{"clientId", kCachedId}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "open_failed");
}

TEST_F(AttachmentCommandsTest, SignedOutTheFileCommandsRefuseEvenACachedFile) {
  seed_cached();
  sign_in(false);
  // Nothing here creates /x/a.txt, yet the upload must answer not_logged_in too: the account is
  // checked before the file can cause an error.
  const std::vector<std::pair<std::string, Json>> calls = {
      {"upload_attachment", {{"ownerType", "note"}, {"ownerClientId", "n1"}, {"path", "/x/a.txt"}}},
      {"open_attachment", {{"clientId", kCachedId}}},
      {"attachment_cache_path", {{"clientId", kCachedId}}},
      {"download_attachment_to", {{"clientId", kCachedId}, {"dir", dir.path().string()}}},
  };
  for (const auto& [command, args] : calls) {
    SCOPED_TRACE(command);
    auto r = invoke(command, args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "not_logged_in");
  }
  EXPECT_TRUE(files_->opened_files().empty());
  // Removing works signed out, and starts no sync.
  auto removed = invoke("remove_attachment", {{"clientId", kCachedId}});
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(*removed, "null");
  // The record stays in the store, marked as deleted, while its cached folder is gone at once.
  EXPECT_TRUE(stored().attachments[0].deleted_at);
  EXPECT_FALSE(fs::exists(folder.cache_root() / kCachedId));
  EXPECT_FALSE(notes_->attachments_sync_running.load());
  EXPECT_EQ(cloud.server().request_count(), 0u);
}

TEST_F(AttachmentCommandsTest, RemoveSavesATombstoneAndStartsTheSync) {
  seed_cached();
  auto removed = invoke("remove_attachment", {{"clientId", kCachedId}});
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, "null");
  ASSERT_TRUE(synced(1));
  EXPECT_EQ(service.deleted_ids(), std::vector<std::string>{kCachedId});
  // The tombstone is kept until a sync has passed the deletion on, and is dropped then.
  EXPECT_TRUE(test::eventually([&] { return stored().tombstones.empty(); }));
  // The fallback "?" keeps a failed call from looking like an empty list.
  EXPECT_EQ(invoke("list_attachments", {{"ownerType", "note"}, {"ownerClientId", "n1"}}).value_or("?"), "[]");

  // An unknown id saves nothing and still answers null (and syncs).
  const std::string before = disk();
  // Joined to the cache root as a path, ".." would name the folder above it. The store file must
  // therefore still exist afterwards.
  auto unknown = invoke("remove_attachment", {{"clientId", ".."}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, "null");
  ASSERT_TRUE(synced(2));
  EXPECT_TRUE(fs::exists(dir.path() / "attachments" / "attachments.json"));

  // A failed save is the answer; no sync follows.
  seed_cached();
  // A folder at the temporary name blocks the write there, so the save fails.
  fs::create_directories(folder.dir / "attachments.json.tmp");
  auto failed = invoke("remove_attachment", {{"clientId", kCachedId}});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("attachments.json"), std::string::npos);
  // The cached file goes only with a saved removal; after a failed save both the record and its
  // file remain.
  EXPECT_TRUE(fs::exists(folder.cache_root() / kCachedId / "report.pdf"));
  EXPECT_EQ(service.calls("pull").size(), 2u);
}

// A store file that cannot be used may still hold the record: the removal
// answers why, and removes, saves and syncs nothing.
// The store is kept aside by the read that finds it; the removal it was
// read for answers why and removes nothing.
TEST_F(AttachmentCommandsTest, RemovingFromAStoreThatCannotBeReadAnswersItsError) {
  seed_cached();
  std::string text = disk();
  // Replaces the last closing brace, so {"attachments":[...]} becomes
  // {"attachments":[...],"attachments":[]}.
  text.replace(text.rfind('}'), 1, R"(,"attachments":[]})");  // a repeated key: unusable
  test::write_file(folder.store_path(), text);
  auto removed = invoke("remove_attachment", {{"clientId", kCachedId}});
  ASSERT_FALSE(removed);
  EXPECT_NE(removed.error().message.find("attachments.json"), std::string::npos) << removed.error().message;
  EXPECT_NE(removed.error().message.find("duplicate key"), std::string::npos) << removed.error().message;
  const auto kept = test::aside_files(folder.dir, "attachments.json");
  // One file is set aside, holding the unusable text byte for byte, so the records in it are not
  // lost.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(test::read_file(kept[0]), text);
  EXPECT_TRUE(fs::exists(folder.cache_root() / kCachedId / "report.pdf"));
  EXPECT_EQ(cloud.server().request_count(), 0u);
}

TEST_F(AttachmentCommandsTest, AnExpiredSessionDuringTheBackgroundSyncIsAnnounced) {
  seed_cached();
  // Revoked before the command, so the sync it starts is refused. The command itself still
  // succeeds, because the removal is local.
  cloud.revoke("tok-1");
  ASSERT_TRUE(invoke("remove_attachment", {{"clientId", kCachedId}}));
  EXPECT_TRUE(test::eventually([&] { return expired_.load() == 1; }));
  EXPECT_TRUE(synced(0));
  // The tombstone waits for a later sync, and the empty cursor shows that the failed cycle
  // recorded no progress.
  EXPECT_EQ(stored().tombstones.size(), 1u);
  EXPECT_EQ(store_->settings_snapshot().attachments_last_sync_at, "");
}

TEST_F(AttachmentCommandsTest, ArgumentsOfTheWrongKindAreRefused) {
  // Three ways to be wrong: ownerClientId is missing, clientId is a number instead of a string,
  // and the arguments are empty.
  EXPECT_FALSE(invoke("list_attachments", {{"ownerType", "note"}}));
  EXPECT_FALSE(invoke("remove_attachment", {{"clientId", 5}}));
  EXPECT_FALSE(invoke("open_attachment", Json::object()));
}

}  // namespace
}  // namespace quelby::notes
