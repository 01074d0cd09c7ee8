// A sync cycle in a real child process is killed (SIGKILL) after the cloud
// took its push and before the answer reached it, so the store never wrote
// down what it pushed (notes.json, boards.json, the dictionary's state).
// Restarted in the same second, the user edits the record again: the
// pulled row, this computer's own push, must not undo that edit, here, on
// the other computer (its own configuration folder) or in the cloud. The
// killed push holds the greater row, which a tie of one second settled by
// the rows alone would take.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "boards/board_ops.h"
#include "boards/boards_cloud_sync.h"
#include "boards/boards_store.h"
#include "boards/card_ops.h"
#include "core/process.h"
#include "fakes/fake_cloud.h"
#include "host/keyring.h"
#include "notes/store/note_ops.h"
#include "notes/store/notes_store.h"
#include "notes/sync/notes_cloud_sync.h"
#include "notes/sync/vocabulary_cloud_sync.h"
#include "settings/settings_store.h"
#include "settings/settings_update.h"
#include "support/test_support.h"

namespace quelby::boards {
namespace {

namespace fs = std::filesystem;

// The child splits the value at its first space, so the folder may contain spaces but the kind may
// not.
constexpr const char* kKillRoleVar = "QUELBY_TEST_SYNC_KILL_ROLE";  // "<kind> <folder>"
// Parent and child both stamp with this one second, so the killed push and the edit after the
// restart carry equal times, 1760000000 against 1760000000, and time alone cannot order them.
constexpr std::int64_t kFixedNow = 1'760'000'000;

std::chrono::system_clock::time_point fixed_now() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(kFixedNow));
}
// Each call opens the folder's file anew and the tests keep no such object between steps, so a
// call made after the kill stands for the restarted program.
notes::NotesFile notes_in(const fs::path& folder) {
  return notes::NotesFile(folder / "notes.json", notes::NotesFileOptions{fixed_now});
}
BoardsFile boards_in(const fs::path& folder) { return BoardsFile(folder / "boards.json", BoardsFileOptions{notes_in(folder)}); }
notes::VocabSyncOptions vocab_options(const fs::path& folder) { return {folder, fixed_now}; }
// Sets a process-wide variable before building the store, so the folder of the latest call is the
// one in force. The recorder gets the same folder and clock as the sync calls, and the keyring is
// a new in-memory one for each store.
std::unique_ptr<settings::SettingsStore> settings_in(const fs::path& folder) {
  ::setenv("QUELBY_CONFIG_DIR", folder.c_str(), 1);
  settings::SettingsStoreOptions o;
  o.keyring = std::make_shared<host::MemoryKeyring>();
  o.saved = notes::vocab_edits_recorder(vocab_options(folder));
  return std::make_unique<settings::SettingsStore>(std::move(o));
}
notes::CloudSyncEndpoint endpoint_to(const std::string& base) { return {*core::HttpClient::create(), base, "tok-1"}; }

// The child role: one cycle of the kind in the folder the parent names.
TEST(SyncKillChild, RunsOneCycle) {
  const char* role = std::getenv(kKillRoleVar);
  // The child is this same test binary, so an ordinary run meets this test too and must pass over
  // it.
  if (!role) GTEST_SKIP() << "runs only as the child of SyncKill";
  const std::string text(role);
  // For "notes /tmp/x" the space is at 5: the kind is characters 0 to 4, "notes", and the folder
  // starts at 6, "/tmp/x".
  const std::string kind = text.substr(0, text.find(' '));
  const fs::path folder = text.substr(text.find(' ') + 1);
  // The fake cloud lives in the parent process; the fixture leaves its address in this file for
  // the child to connect to.
  const auto to = endpoint_to(test::read_file(folder / "cloud-url"));
  // The boards clock is set per process, so the parent's setting does not reach the child.
  boards_set_clock(fixed_now);
  if (kind == "notes") {
    ASSERT_TRUE(notes::notes_cloud_sync(notes_in(folder), to, ""));
  }
  if (kind == "boards") {
    ASSERT_TRUE(boards_cloud_sync(boards_in(folder), to, ""));
  }
  if (kind == "dictionary") {
    auto store = settings_in(folder);
    ASSERT_TRUE(notes::vocabulary_cloud_sync(*store, to, "", vocab_options(folder)));
  }
}

class SyncKill : public ::testing::Test {
protected:
  SyncKill() {
    cloud.add_session("ada@example.com", "tok-1");
    cloud.keep_records();
    for (const fs::path& f : {here, there}) {
      fs::create_directories(f);
      test::write_file(f / "cloud-url", cloud.base_url());
    }
    boards_set_clock(fixed_now);
  }
  ~SyncKill() override {
    // The clock and the variable outlive the fixture, so both are put back for the tests that
    // follow in this process.
    boards_set_clock({});
    ::unsetenv("QUELBY_CONFIG_DIR");
  }

  // Runs the child's cycle of `kind` in `here`, killed once the cloud has
  // answered (stored) the push to `push_path`, before the child reads it.
  void killed_while_pushed(const std::string& kind, const std::string& push_path) {
    // Zero means the pid is not known yet. The push can be answered before spawn has returned and
    // the pid is stored, so the hook waits for it; kill with pid 0 would signal the parent's whole
    // process group, this test included.
    std::atomic<pid_t> child{0};
    std::atomic<bool> killed{false};
    cloud.on_answered("POST", push_path, [&](const test::CloudRequest&) {
      // The exchange lets the first answer alone do the killing; a further one on this path
      // returns at once.
      if (killed.exchange(true)) return;
      ASSERT_TRUE(test::eventually([&] { return child.load() != 0; }));
      ::kill(child.load(), SIGKILL);
    });
    core::ProcessOptions po;
    po.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=SyncKillChild.RunsOneCycle"};
    // One shard with index 0 makes the child run its single test whatever sharding the parent was
    // started with; as shard 1 of 2 it would select nothing and exit without a push.
    po.env = {{kKillRoleVar, kind + " " + here.string()},
              {"QUELBY_CONFIG_DIR", here.string()},
              {"GTEST_TOTAL_SHARDS", "1"},
              {"GTEST_SHARD_INDEX", "0"}};
    po.stdout_mode = core::Stdio::Null;
    po.stderr_mode = core::Stdio::Null;
    auto spawned = core::Process::spawn(po);
    ASSERT_TRUE(spawned.has_value()) << spawned.error().message;
    child = spawned->pid();
    auto status = spawned->wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    // Ending by this signal shows that the cycle was cut off and did not finish or fail by itself.
    EXPECT_EQ(status->signal, SIGKILL);
    ASSERT_TRUE(killed.load()) << "the push reached the cloud";
    // The hook refers to the locals child and killed, so it must be removed before they go out of
    // scope; the later syncs push to the same path.
    cloud.on_answered("POST", push_path, {});
  }
  std::string cloud_field(const std::string& kind, const std::string& id, const std::string& field) const {
    for (const auto& text : cloud.kept_rows("ada@example.com", kind)) {
      const auto row = nlohmann::json::parse(text);
      // A row marked deleted is skipped, so a deleted record reads as "(none)", just like one the
      // cloud never held.
      if (row["client_id"] == id && row["deleted_at"].is_null()) return row[field].get<std::string>();
    }
    return "(none)";
  }

  test::TempDir dir;
  test::FakeCloud cloud;
  // Built from dir, which therefore has to be declared first.
  fs::path here = dir / "a", there = dir / "b";
};

TEST_F(SyncKill, ANoteEditedAfterTheRestartStands) {
  auto note = notes::notes_create_note(notes_in(here), "default", "plan", "zz pushed", notes::NoteSource::Manual, {});
  ASSERT_TRUE(note);
  killed_while_pushed("notes", "/api/notes");
  ASSERT_TRUE(notes::notes_update_note(notes_in(here), note->id, std::nullopt, "aa after the restart", std::nullopt,
                                       notes::RevisionSource::user_edit()));
  // The killed child handed back no cursor, so the first round starts from the empty one and meets
  // its own earlier push; the second continues from the cursor the first returned.
  std::string cursor;
  for (int round = 0; round < 2; ++round) {
    auto out = notes::notes_cloud_sync(notes_in(here), endpoint_to(cloud.base_url()), cursor);
    ASSERT_TRUE(out) << out.error().message;
    cursor = out->cursor;
  }
  // The other computer syncs for the first time here, after both rounds, so it receives what the
  // cloud settled on.
  ASSERT_TRUE(notes::notes_cloud_sync(notes_in(there), endpoint_to(cloud.base_url()), ""));
  EXPECT_EQ(notes_in(here).live_note(note->id)->content, "aa after the restart");
  EXPECT_EQ(notes_in(there).live_note(note->id)->content, "aa after the restart");
  EXPECT_EQ(cloud_field("notes", note->id, "content"), "aa after the restart");
}

TEST_F(SyncKill, ACardEditedAfterTheRestartStands) {
  auto board = create_board(boards_in(here), "Plan");
  ASSERT_TRUE(board);
  auto card = create_card(boards_in(here), board->id, std::nullopt, "zz pushed");
  ASSERT_TRUE(card);
  // The hook sits on the cards path, so an answer on another path of the boards cycle does not end
  // the child.
  killed_while_pushed("boards", "/api/cards");
  ASSERT_TRUE(update_card(boards_in(here), card->id, "aa after the restart", std::nullopt));
  std::string cursor;
  for (int round = 0; round < 2; ++round) {
    auto out = boards_cloud_sync(boards_in(here), endpoint_to(cloud.base_url()), cursor);
    ASSERT_TRUE(out) << out.error().message;
    cursor = out->cursor;
  }
  ASSERT_TRUE(boards_cloud_sync(boards_in(there), endpoint_to(cloud.base_url()), ""));
  for (const fs::path& f : {here, there}) EXPECT_EQ(get_card(boards_in(f), card->id)->title, "aa after the restart");
  EXPECT_EQ(cloud_field("cards", card->id, "title"), "aa after the restart");
}

TEST_F(SyncKill, ADictionaryEntryChangedAfterTheRestartStands) {
  {
    auto store = settings_in(here);
    ASSERT_TRUE(settings::update(*store, [](settings::AppSettings& s) {
      s.cloud_user_email = "ada@example.com";
      s.snippets = {{"sig", "zz pushed"}};
    }));
  }
  killed_while_pushed("dictionary", "/api/vocabulary");
  auto store = settings_in(here);
  // The list is replaced under the same key, "sig", so this changes the pushed entry and does not
  // add a second one.
  ASSERT_TRUE(settings::update(*store, [](settings::AppSettings& s) { s.snippets = {{"sig", "aa after the restart"}}; }));
  std::string cursor;
  for (int round = 0; round < 2; ++round) {
    auto out = notes::vocabulary_cloud_sync(*store, endpoint_to(cloud.base_url()), cursor, vocab_options(here));
    ASSERT_TRUE(out) << out.error().message;
    cursor = out->cursor;
  }
  EXPECT_EQ(store->settings_snapshot().snippets, (std::vector<settings::Snippet>{{"sig", "aa after the restart"}}));
  // This points the configuration variable at the other folder, so the first store's syncs and its
  // check come before it.
  auto other = settings_in(there);
  ASSERT_TRUE(notes::vocabulary_cloud_sync(*other, endpoint_to(cloud.base_url()), "", vocab_options(there)));
  EXPECT_EQ(other->settings_snapshot().snippets, (std::vector<settings::Snippet>{{"sig", "aa after the restart"}}));
  EXPECT_EQ(cloud_field("vocabulary", "snippet:sig", "value_text"), "aa after the restart");
}

}  // namespace
}  // namespace quelby::boards
