// Every file the program keeps in its configuration folder, read by the
// program's own road for it, under every kind of damage: the file's bytes
// survive byte for byte (moved aside, or left where they are), the user is
// told exactly once, and a later write loses nothing. A file larger than its
// reader reads is told as too large and stays where it is, never set aside.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/lifecycle.h"
#include "account/session_commands.h"
#include "boards/boards_store.h"
#include "calendar/calendar_export.h"
#include "core/fs.h"
#include "core/http.h"
#include "host/keyring.h"
#include "host/shell.h"
#include "meeting/record/meeting_history.h"
#include "meeting/speakers/speaker_profiles.h"
#include "meeting/sync/meetings_cloud_sync.h"
#include "notes/attachments/attachment_store.h"
#include "notes/jobs/held_deletions.h"
#include "notes/store/agent_conversations.h"
#include "notes/store/note_ops.h"
#include "notes/store/notes_store.h"
#include "notes/sync/vocabulary_cloud_sync.h"
#include "notes_agent/history_store.h"
#include "notifications/notification_store.h"
#include "settings/history_store.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_sync.h"
#include "support/running_app.h"
#include "support/store_reports.h"
#include "support/test_support.h"
#include "telemetry/insights_store.h"

namespace {

namespace fs = std::filesystem;
namespace test = quelby::test;
namespace core = quelby::core;
using namespace std::chrono_literals;

// One id serves as the meeting's folder name, as the id inside its damaged record and as the id of
// the meeting given to the edits recorder, so folder and record agree.
constexpr const char* kMeetingId = "01J0000000ABCDEFGHJKMNPQRS";
// Nothing answers here: a sync that reads its state first, then fails at once.
constexpr const char* kNowhere = "http://127.0.0.1:0";

// The kind of the outermost JSON value a store holds. The damages use it to put most of their
// faults inside the right container, so a reader cannot turn the file down merely for its outer
// shape.
enum class Top { Object, Array };

// Tells a file left alone from one replaced under the same name and size, since a rename over it
// brings another inode. It gives 0 when stat fails, so a file that has vanished does not compare
// equal to an inode taken earlier.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// One store and the calls that reach it. The tests drop what these calls return: what counts is
// the reports they cause and the bytes left in the folder.
struct StoreRow {
  // May hold folders, as for meeting.json. The tests therefore create the parent path first, and
  // look reports and copies up by the bare file name.
  std::string file;  // below the configuration folder
  Top top = Top::Object;
  std::string wrong_member;  // well-formed JSON with one member of the wrong type
  std::function<void(const fs::path& config)> read;
  // Left empty for a store that is only read here; the tests check for that before calling it,
  // because calling an empty std::function throws.
  std::function<core::Status(const fs::path& config)> write = {};  // a change the program saves, if it has one
};

// Each call builds a new store with its own in-memory keyring, so nothing one object remembers
// reaches the next read. Being told once must therefore hold across store objects. The sleep does
// nothing, so waits between attempts cost no time.
std::shared_ptr<quelby::settings::SettingsStore> settings_store() {
  quelby::settings::SettingsStoreOptions o;
  o.keyring = std::make_shared<quelby::host::MemoryKeyring>();
  o.sleep = [](std::chrono::milliseconds) {};
  return std::make_shared<quelby::settings::SettingsStore>(std::move(o));
}

// One settings pull of a signed-in account, which reads the base first.
void pull_settings() {
  namespace st = quelby::settings;
  // This snapshot is read from the folder named by QUELBY_CONFIG_DIR, so fresh() must have run
  // before.
  auto store = settings_store();
  auto state = std::make_shared<st::SettingsState>();
  state->value = store->settings_snapshot();
  // The same address as the account in the wrong-typed settings_sync_base.json row, so that base
  // belongs to the account being pulled and its document is the only thing wrong with it.
  state->value.cloud_user_email = "ada@example.com";
  state->value.settings_sync_enabled = true;
  auto link = std::make_shared<st::SettingsSyncLink>();
  link->cloud = [] { return std::optional(st::SettingsSyncLink::Cloud{*core::HttpClient::create(), kNowhere}); };
  link->secret = [](const std::string&) { return std::optional<std::string>("tok"); };
  quelby::host::ShellBuilder builder;
  // All three are registered before the app starts, because the pull gets only the running app's
  // handle and its options.
  builder.manage(state).manage(store).manage(link);
  auto running = test::RunningApp::start(builder);
  // A fatal assertion leaves only this helper. The calling test carries on with the failure
  // recorded, and then also misses the report it expects.
  ASSERT_TRUE(running) << running.error().message;
  st::SettingsSyncOptions options;
  options.timeout = 5s;
  st::settings_sync_pull(running->handle(), options);
}

quelby::notifications::NotificationInbox inbox_in(const fs::path& config) {
  quelby::notifications::InboxOptions options;
  // The path is captured by copy, so the inbox that takes over these options does not depend on
  // how long the caller's path lives.
  options.config_dir = [config] { return std::optional(config); };
  return quelby::notifications::NotificationInbox(std::move(options));
}

quelby::calendar::CalendarExportOptions calendar_in(const fs::path& config) {
  quelby::calendar::CalendarExportOptions options;
  options.dir = config;
  return options;
}

// Builds the table without needing a folder: the row functions capture nothing and get the folder
// as an argument when they run. Some ignore that argument and rely on QUELBY_CONFIG_DIR instead,
// so they may be called only after fresh() has set it to the same folder.
std::vector<StoreRow> store_rows() {
  namespace notes = quelby::notes;
  std::vector<StoreRow> rows;
  rows.push_back({"settings.json", Top::Object, R"({"theme": 7})",
                  [](const fs::path&) { (void)settings_store()->settings_snapshot(); },
                  [](const fs::path&) -> core::Status {
                    auto store = settings_store();
                    auto s = store->settings_snapshot();
                    s.theme = "dark";
                    auto saved = store->save_settings(s);
                    if (!saved) return core::fail(saved.error());
                    // Saving answers on two levels, an error or an outcome. A call that returns no
                    // error but any outcome other than Saved still counts as a failed write.
                    return *saved == quelby::settings::SaveOutcome::Saved
                               ? core::ok()
                               : core::fail(core::ErrorKind::Unavailable, "not saved");
                  }});
  rows.push_back({"history.json", Top::Object, R"({"version": 2, "entries": [{"id": 7}]})",
                  [](const fs::path& c) { (void)quelby::settings::history_store_load(c); },
                  [](const fs::path& c) { return quelby::settings::history_store_save(c, {}); }});
  rows.push_back({"notes.json", Top::Object, R"({"notes": 7})",
                  [](const fs::path& c) { (void)notes::NotesFile(c / "notes.json").load(); },
                  [](const fs::path& c) -> core::Status {
                    auto n = notes::notes_create_note(notes::NotesFile(c / "notes.json"), "default", "new", "", notes::NoteSource::Manual, {});
                    if (!n) return core::fail(n.error());
                    return core::ok();
                  }});
  rows.push_back({"boards.json", Top::Object, R"({"boards": 7})",
                  [](const fs::path& c) {
                    // The store is reached through the lock object, which lives until the lambda
                    // ends. It is gone before the next step of the test takes a lock of its own.
                    auto lock = quelby::boards::boards_lock(quelby::boards::BoardsFile(c / "boards.json"));
                    (void)lock.boards_store_load();
                  },
                  [](const fs::path& c) {
                    auto lock = quelby::boards::boards_lock(quelby::boards::BoardsFile(c / "boards.json"));
                    return lock.boards_store_save(quelby::boards::BoardStore{});
                  }});
  rows.push_back({"attachments.json", Top::Object, R"({"attachments": 7})",
                  [](const fs::path& c) {
                    auto lock = notes::attachments_lock(notes::attachments_folder(c));
                    (void)lock.attachments_store_load();
                  },
                  [](const fs::path& c) {
                    auto lock = notes::attachments_lock(notes::attachments_folder(c));
                    return lock.attachments_store_save(notes::AttachmentStore{});
                  }});
  rows.push_back({"agent_conversations.json", Top::Object, R"({"conversations": 7})",
                  [](const fs::path& c) { (void)notes::AgentConversationsFile(c / "agent_conversations.json").read(); },
                  [](const fs::path& c) {
                    notes::AgentConversation conv{"c1", "t", {}, "1", "1", std::nullopt};
                    return notes::AgentConversationsFile(c / "agent_conversations.json").upsert(conv);
                  }});
  // The wrong type is an empty array, so there is no bad element to stumble over: the reader has
  // to notice the type of the member itself.
  rows.push_back({"notes_agent_history.json", Top::Object, R"({"conversations": []})",
                  [](const fs::path&) { (void)quelby::notes_agent::agent_history_load(); },
                  [](const fs::path&) { return quelby::notes_agent::agent_history_put("n1", {{"user", "hi", {}, {}}}); }});
  rows.push_back({"notifications.json", Top::Object, R"({"items": 7})",
                  [](const fs::path& c) { (void)inbox_in(c).load(); },
                  [](const fs::path& c) {
                    (void)inbox_in(c).notification_inbox_push({"system", "T", "B", {}, {}, {}, {}, {}});
                    return core::ok();  // pushes never fail: the file shows what it did
                  }});
  rows.push_back({"lifecycle.json", Top::Object, R"({"install_id": 7, "installed_at": "2025-01-01T00:00:00+00:00"})",
                  [](const fs::path& c) { (void)quelby::account::lifecycle_install_state(c); }});
  rows.push_back({"insights.json", Top::Object, R"({"daily": "many"})",
                  [](const fs::path& c) { (void)quelby::telemetry::Insights([c] { return std::optional(c); }).snapshot(); },
                  [](const fs::path& c) {
                    return quelby::telemetry::Insights([c] { return std::optional(c); }).record_dictation(3, "email", 1'700'000'000);
                  }});
  rows.push_back({"speaker_profiles.json", Top::Array, R"([{"id": 7}])",
                  [](const fs::path&) { (void)quelby::meeting::load_speaker_profiles(); },
                  [](const fs::path&) { return quelby::meeting::save_speaker_profiles({}); }});
  rows.push_back({"calendar-index.json", Top::Object, R"({"events": 7})",
                  [](const fs::path& c) { (void)quelby::calendar::calendar_index_load(calendar_in(c)); },
                  [](const fs::path& c) {
                    return quelby::calendar::calendar_ics_upsert_event(calendar_in(c), "n1", "Due", "", "", "20300101");
                  }});
  rows.push_back({"vocab_edits.json", Top::Object, R"({"w:hello": {"at": 7}})",
                  [](const fs::path& c) { (void)notes::vocab_edits_load(c); }});
  rows.push_back({"vocab_sync_state.json", Top::Object, R"({"w:hello": {"updated_at": 7}})",
                  [](const fs::path& c) {
                    auto store = settings_store();
                    // The state file is read here as part of a whole sync, which is why a store, a
                    // client and a token are needed. The sync's own result is dropped.
                    notes::CloudSyncEndpoint to{*core::HttpClient::create(), kNowhere, "tok"};
                    notes::VocabSyncOptions options;
                    options.config_dir = c;
                    (void)notes::vocabulary_cloud_sync(*store, to, "", options);
                  }});
  rows.push_back({"meeting_sync_state.json", Top::Object, R"({"m1": {"updated_at": 7}})",
                  [](const fs::path& c) { (void)quelby::meeting::meeting_sync_state_load(c / "meeting_sync_state.json"); },
                  [](const fs::path& c) {
                    return quelby::meeting::meeting_sync_state_save(c / "meeting_sync_state.json", {});
                  }});
  // Both functions are handed the path of meeting_sync_state.json although the file under test is
  // meeting_edits.json: the edits file is found from the state file's path, in the same folder.
  rows.push_back({"meeting_edits.json", Top::Object, R"({"m1": {"at": 7, "sig": 1}})",
                  [](const fs::path& c) { (void)quelby::meeting::meeting_edits_load(c / "meeting_sync_state.json"); },
                  [](const fs::path& c) {
                    quelby::meeting::Meeting meeting;
                    meeting.id = kMeetingId;
                    meeting.title = "Weekly";
                    quelby::meeting::MeetingsSyncOptions options;
                    options.state_path = c / "meeting_sync_state.json";
                    quelby::meeting::meeting_edits_recorder(options)(meeting);
                    return core::ok();  // a failed note is only logged: the file shows what it did
                  }});
  rows.push_back({"sync_account.json", Top::Object, R"({"account": 7})",
                  [](const fs::path& c) { (void)quelby::account::sync_account_read(c); }});
  // The id is valid and matches the folder, which leaves the title as the only fault. The
  // std::string comes first in each sum because two character pointers cannot be added.
  rows.push_back({std::string("meetings/") + kMeetingId + "/meeting.json", Top::Object,
                  std::string(R"({"id": ")") + kMeetingId + R"(", "title": 7})",
                  [](const fs::path& c) { (void)quelby::meeting::MeetingStore(c / "meetings").load(kMeetingId); }});
  rows.push_back({"held_deletions.json", Top::Array, R"([{"guard": 7, "deletions": []}])",
                  [](const fs::path& c) { (void)notes::held_deletions_read(c); },
                  [](const fs::path& c) {
                    notes::held_deletions_write(c, {{"notes:pull", {{"notes", "n1", "2030-01-01T00:00:00Z"}}}});
                    return core::ok();  // a failed write is only logged: the file shows what it did
                  }});
  rows.push_back({"settings_sync_base.json", Top::Object,
                  R"({"account": "ada@example.com", "document": [], "local": {}, "times": {}})",
                  [](const fs::path&) { pull_settings(); }});
  // Here a text is the wrong type for "at", while in vocab_edits.json a number is.
  rows.push_back({"settings_sync_edits.json", Top::Object, R"({"theme": {"at": "soon", "value": "dark"}})",
                  [](const fs::path&) { (void)quelby::settings::settings_sync_edits_load(); }});
  return rows;
}

// The bytes are worked out for each row, since they can depend on the store's top-level kind or on
// its own wrong-typed member.
struct Damage {
  std::string name;
  std::function<std::string(const StoreRow&)> bytes;
};

std::vector<Damage> damages() {
  // Puts one complete JSON value inside the store's container: an inner 1 becomes {"x": 1} for an
  // object store and [1] for an array store. The damages below take this helper by copy, because
  // they outlive this function.
  const auto wrapped = [](const StoreRow& r, const std::string& inner) {
    return r.top == Top::Object ? R"({"x": )" + inner + "}" : "[" + inner + "]";
  };
  // The cases fail at different depths of reading: the first three are not valid JSON text, the
  // fourth is well-formed but extremely deep, and the last two parse and fail only on type. An
  // empty file counts as damage to be told, unlike a file that is absent. A bare text is wrong for
  // object and array stores alike.
  return {
      {"cut short", [](const StoreRow& r) { return r.top == Top::Object ? std::string(R"({"x": [1, 2)") : R"([{"x": 1)"; }},
      {"empty", [](const StoreRow&) { return std::string(); }},
      {"not UTF-8", [wrapped](const StoreRow& r) { return wrapped(r, "\"\xff\xfe\""); }},
      {"nested too deep", [wrapped](const StoreRow& r) { return wrapped(r, test::nested_arrays(test::kCrashDepth)); }},
      {"wrong top level", [](const StoreRow&) { return std::string(R"("a text")"); }},
      {"wrong-typed member", [](const StoreRow& r) { return r.wrong_member; }},
  };
}

class StoreDamageTable : public ::testing::Test {
protected:
  // A fresh configuration folder for one case, named by QUELBY_CONFIG_DIR.
  fs::path fresh() {
    // Earlier folders are kept until the test ends, so each case has a path of its own and a
    // report remembered by path cannot silence a later case. The pointers let the vector grow
    // without moving a TempDir.
    roots_.emplace_back(std::make_unique<test::TempDir>());
    const fs::path config = *roots_.back() / "config";
    fs::create_directories(config);
    // The old setting is ended before the new one begins, so two of them never overlap.
    env_.reset();
    env_.emplace("QUELBY_CONFIG_DIR", config.string());
    return config;
  }
  // The variable is let go while the folders still exist, since roots_ is destroyed only with the
  // fixture.
  void TearDown() override { env_.reset(); }

  std::vector<std::unique_ptr<test::TempDir>> roots_;
  std::optional<test::ScopedEnvVar> env_;
};

// Runs each store through each damage: two reads, a write if there is one, then a last read. The
// count of reports is checked both before and after the write, so a store that speaks up only when
// saved fails, and so does one that repeats itself.
TEST_F(StoreDamageTable, EveryDamagedStoreIsKeptByteForByteAndToldOnce) {
  for (const StoreRow& row : store_rows()) {
    for (const Damage& damage : damages()) {
      SCOPED_TRACE(row.file + ", " + damage.name);
      const fs::path config = fresh();
      const fs::path file = config / row.file;
      const std::string bytes = damage.bytes(row);
      fs::create_directories(file.parent_path());
      test::write_file(file, bytes);
      // Made after the damaged file is in place and before the first read, so it is listening when
      // the damage is found.
      test::SetAsideRecorder recorder(config);
      // Told by the reads that find it, not only by a later write.
      row.read(config);
      row.read(config);
      EXPECT_EQ(recorder.about(file.filename().string()).size(), 1u) << "after the reads";
      // The status is dropped because refusing to write over a damaged file is acceptable too; the
      // checks on the bytes below decide.
      if (row.write) (void)row.write(config);
      row.read(config);

      const auto told = recorder.about(file.filename().string());
      EXPECT_EQ(told.size(), 1u);
      // The check above does not stop the test, so this guards told[0] and goes on to the next
      // damage instead of giving up the rest of the table.
      if (told.size() != 1u) continue;
      EXPECT_EQ(told[0].file, file);
      EXPECT_NE(told[0].outcome, core::StoreSetAside::Outcome::TooLarge);
      const auto copies = test::aside_files(file.parent_path(), file.filename().string());
      // A report whose copy is the file itself means the store was left in place: then nothing may
      // lie beside it, and its bytes must be unchanged even after the write. Otherwise exactly one
      // copy must exist, be the one named in the report and hold the original bytes.
      if (told[0].copy == file) {
        EXPECT_TRUE(copies.empty());
        EXPECT_EQ(test::read_file(file), bytes);
      } else {
        // Unlike the checks around it, this one ends the whole test on failure, since copies[0] is
        // read next.
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(copies[0], told[0].copy);
        EXPECT_EQ(test::read_file(told[0].copy), bytes);
      }
    }
  }
}

// Larger than any reader reads (a sparse file: nothing of it is on disk).
TEST_F(StoreDamageTable, AStoreLargerThanItsReaderReadsIsToldAsTooLargeAndLeftAlone) {
  for (const StoreRow& row : store_rows()) {
    SCOPED_TRACE(row.file);
    const fs::path config = fresh();
    const fs::path file = config / row.file;
    fs::create_directories(file.parent_path());
    // The smallest size over the limit: a limit of 1000 bytes would give 1001. A reader that is
    // off by one at the boundary would therefore show up.
    const auto size = static_cast<off_t>(core::store_max_bytes()) + 1;
    test::write_file(file, "{");
    // Stretches the one-byte file to the full size. The added part reads as zero bytes, and the
    // file has to exist already because truncate does not create it.
    ASSERT_EQ(::truncate(file.c_str(), size), 0);
    test::SetAsideRecorder recorder(config);
    // Taken before the first read, so a replacement at any later step shows as a different inode.
    const auto inode = inode_of(file);
    row.read(config);
    row.read(config);
    if (row.write) (void)row.write(config);
    row.read(config);

    const auto told = recorder.about(file.filename().string());
    // A wrong count ends the test here, before told[0] is used, and the remaining stores are not
    // tried.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].outcome, core::StoreSetAside::Outcome::TooLarge);
    // Naming the file itself as the copy is how a report says that nothing was moved.
    EXPECT_EQ(told[0].copy, file);
    EXPECT_EQ(told[0].bytes, static_cast<std::uintmax_t>(size));
    // Never replaced: the same file, as large as it was.
    EXPECT_EQ(inode_of(file), inode);
    // Size and inode are checked together because each misses something: writing in place keeps
    // the inode, and a replacement could have the same size.
    EXPECT_EQ(fs::file_size(file), static_cast<std::uintmax_t>(size));
    EXPECT_TRUE(test::aside_files(file.parent_path(), file.filename().string()).empty());
  }
}

}  // namespace
