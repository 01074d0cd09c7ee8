// The real quelby program with a real Secret Service and the fake cloud: a
// mass deletion the notes sync held back is still offered after the program
// was killed, and "Delete them here" then deletes the batch, with the cloud
// out of reach.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "account/cloud_secret.h"
#include "fakes/fake_cloud.h"
#include "fakes/raw_http.h"
#include "host/keyring.h"
#include "notes/store/notes_store.h"
#include "quelby_instance.h"
#include "support/secret_service_session.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace test = quelby::test;
namespace notes = quelby::notes;

// The parent test sets this to "run" for the child process. Without it the child test skips, so it
// doesn't write to the keyring of whoever runs the whole binary.
constexpr const char* kHeldRestartPhaseVar = "QUELBY_TEST_HELD_RESTART_PHASE";
constexpr const char* kHeldRestartEmail = "kim@example.com";
constexpr const char* kHeldRestartToken = "device-token-held";
// Later than the local notes' time of 1700000000, which falls in 2023, so the cloud's deletion is
// newer than the local copy.
constexpr const char* kHeldRestartDeletedAt = "2030-01-01T00:00:00Z";

// The inbox item that offers the held notes deletions, or null.
json held_notes_offer(const test::QuelbyInstance& q) {
  // Both fields must match: the kind marks an offer of held deletions, and "notes:pull" names the
  // guard, so another guard's offer isn't taken for this one. The defaults let items without these
  // fields pass by.
  for (const auto& item : q.call("notifications_list")) {
    if (item.value("action_kind", "") == "apply-held-deletions" && item.value("action_url", "") == "notes:pull") {
      return item;
    }
  }
  // Becomes a JSON null, which the callers test with is_null().
  return nullptr;
}

// Reads the saved file rather than asking the program, so it shows what reached the disk. Among
// notebooks just "project" counts, so another one in the store can't shift the number: 12 notes
// and the notebook give 13, and 0 once the batch is deleted.
std::size_t held_notes_live(const fs::path& config) {
  const notes::NotesStore s = notes::NotesFile(config / "notes.json").load();
  std::size_t live = 0;
  for (const auto& n : s.notes) live += n.live() ? 1 : 0;
  for (const auto& b : s.notebooks) live += b.live() && b.id == "project" ? 1 : 0;
  return live;
}

TEST(HeldDeletionRestartProcessChild, AHeldDeletionIsOfferedAfterAKill) {
  const char* phase = std::getenv(kHeldRestartPhaseVar);
  if (!phase || std::string(phase) != "run") GTEST_SKIP() << "runs only as a child of HeldDeletionRestartProcess";
  auto keyring = quelby::host::SecretServiceKeyring::open();
  ASSERT_TRUE(keyring.has_value()) << keyring.error().message;
  // Must happen before the program starts. The email is the same in the keyring, settings.json and
  // the fake cloud's session, which ties the stored token to the account that syncs.
  ASSERT_TRUE((*keyring)->set(quelby::account::kCloudKeyringService, kHeldRestartEmail, kHeldRestartToken).has_value());

  // A notebook with its 12 notes, which another computer deleted.
  test::TempDir tmp;
  const fs::path config = tmp / "config";
  fs::create_directories(config);
  notes::NotesStore store;
  store.notebooks.push_back(notes::Notebook{"project", "Project", "1700000000", "1700000000", std::nullopt});
  json note_rows = json::array();
  // Each pass makes both sides of one note: a live one for the local store and a deleted row with
  // the same id for the cloud.
  for (int i = 0; i < 12; ++i) {
    notes::Note n;
    n.id = "note-" + std::to_string(i);
    n.notebook_id = "project";
    n.title = "n" + std::to_string(i);
    n.created_at = n.updated_at = "1700000000";
    store.notes.push_back(n);
    note_rows.push_back({{"client_id", n.id}, {"title", n.title}, {"content", ""}, {"updated_at", kHeldRestartDeletedAt},
                         {"deleted_at", kHeldRestartDeletedAt}});
  }
  ASSERT_TRUE(notes::notes_store_save(notes::NotesFile(config / "notes.json"), store));
  test::write_file(config / "settings.json",
                   json{{"cloud_user_email", kHeldRestartEmail}, {"notes_sync_enabled", true}}.dump());

  // Declared before both program instances, so it is destroyed after them.
  test::FakeCloud cloud;
  cloud.add_session(kHeldRestartEmail, kHeldRestartToken);
  cloud.set_reply("GET", "/api/notes", test::FakeResponse::json(note_rows.dump()));
  // The notebook is deleted too, which makes the batch 13 and not 12.
  cloud.set_reply("GET", "/api/folders",
                  test::FakeResponse::json(json::array({{{"client_id", "project"}, {"name", "Project"},
                                                         {"updated_at", kHeldRestartDeletedAt}, {"deleted_at", kHeldRestartDeletedAt}}})
                                               .dump()));
  // The program has to use the same bus as this process, or it would not find the token stored
  // above.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::vector<std::pair<std::string, std::string>> env = {{"QUELBY_CLOUD_API_BASE", cloud.base_url()},
                                                                {"DBUS_SESSION_BUS_ADDRESS", bus ? bus : ""}};

  auto first = test::start_quelby(tmp.path(), env);
  ASSERT_NE(first.bridge.port, 0);
  // The start-up sync holds the batch back; a sync asked for does the same.
  (void)test::raw_request(first.bridge.port, "POST", "/invoke/sync_notes_now", "{}", test::page_headers(first.bridge));
  // The sync runs in its own time, so the offer is polled for. Its presence also shows that the
  // batch was judged before the count below is taken.
  ASSERT_TRUE(test::eventually([&] { return !held_notes_offer(first).is_null(); }, 60s));
  // Held back means that nothing has been deleted yet.
  EXPECT_EQ(held_notes_live(config), 13u);
  // A kill leaves no orderly quit in which to save, so the second run knows just what was already
  // on disk.
  ASSERT_TRUE(first.kill());

  // The next run cannot reach the cloud: what it offers is what it kept.
  cloud.set_reply("GET", "/api/folders", test::FakeResponse::json(R"({"error":"down"})", 503));
  // The same folder and environment, so this run picks up the first one's files.
  auto second = test::start_quelby(tmp.path(), env);
  ASSERT_NE(second.bridge.port, 0);
  // Asked once, without polling: the offer must be there when the start returns.
  ASSERT_FALSE(held_notes_offer(second).is_null());
  // The key is the guard's name, the same text the offer carries as its action_url.
  const json applied = second.call("sync_apply_held_deletions", {{"key", "notes:pull"}});
  EXPECT_EQ(applied, (json{{"applied", 13}}));
  EXPECT_EQ(held_notes_live(config), 0u);
  EXPECT_TRUE(held_notes_offer(second).is_null());
  auto status = second.stop();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

// Gives the child test a Secret Service session to run in, and skips where a program that session
// needs is not installed.
TEST(HeldDeletionRestartProcess, AHeldDeletionOutlivesAKillWithARealSecretService) {
  if (auto missing = test::SecretServiceSession::missing_program()) {
    GTEST_SKIP() << *missing << " is not installed (scripts/setup installs dbus and gnome-keyring)";
  }
  test::SecretServiceSession session;
  // This text must equal the child's suite and test name, so renaming one means changing both.
  session.expect_children_pass({"HeldDeletionRestartProcessChild.AHeldDeletionIsOfferedAfterAKill"},
                               {{kHeldRestartPhaseVar, "run"}});
}

}  // namespace
