/*
 * Runs note commands end to end: a test seeds notes.json, calls start_commands, and invokes
 * commands by name through the bridge, where the dispatcher picks the arm that handles them. The
 * arms and the test share the same state objects, so effects can be read back from the database,
 * the wake channel, the inbox and the calendar log. The bridge exists only after start_commands,
 * and rows() and indexed() need a database put in place first. Database and model are opened
 * separately so that their absence can be tested too.
 */
#pragma once
// The note commands over the bridge on a running shell: notes.json and the
// attachments in a configuration folder of their own, a real search
// database with sqlite-vec, the sync wake channel, and a calendar link that
// records what it was asked.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "commands/dispatch.h"
#include "core/wake_channel.h"
#include "notes/commands/note_calendar.h"
#include "notes/commands/note_commands.h"
#include "notes/notes_state.h"
#include "notes/search/fts_index.h"
#include "notes/search/search_db.h"
#include "notes/search/vector_index.h"
#include "notes/search/search_fixture.h"
#include "notes/notes_startup.h"
#include "notes/store/notes_store.h"
#include "notifications/notifications_state.h"
#include "settings/settings_state.h"
#include "support/bridge_client.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace quelby::notes::testing {

class NoteCommandsFixture : public test::RecordingShell {
protected:
  // `more` registers the arms of other files beside the note commands.
  void start_commands(const std::function<void(commands::ArmRegistry&)>& more = {}) {
    ::setenv("QUELBY_CONFIG_DIR", config.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    // Has to come before open_db, whose vector table depends on the sqlite-vec extension.
    search_register_vec();
    // The commands get the sending end; woken() reads the other one.
    state->notes_sync_wake.put(wake.sender);
    notes_follow_changes(state, notes_file());  // as set-up does
    // Replaces the calendar work with an entry such as "refresh:a". The lock is there because a
    // command may run on another thread than the test that reads the log.
    calendar->refresh = [this](const host::AppHandle&, const Note& note) {
      std::lock_guard lock(calendar_mu);
      calendar_calls.push_back("refresh:" + note.id);
    };
    calendar->remove = [this](const host::AppHandle&, std::string_view id) {
      std::lock_guard lock(calendar_mu);
      calendar_calls.push_back("remove:" + std::string(id));
    };
    commands::ArmRegistry arms;
    register_note_commands(arms);
    if (more) more(arms);
    // Takes over the registry, so all arms, including those from `more`, must be registered before
    // this.
    dispatcher = commands::Dispatcher::create(std::move(arms));
    start([&](host::ShellBuilder& b) {
      b.invoke_handler(dispatcher->handler());
      b.manage(state);
      b.manage(settings);
      b.manage(calendar);
      b.manage(notifications);
    });
    // Needs the handle of the running shell, so it comes after start().
    bridge = std::make_unique<test::BridgeClient>(h());
  }
  void TearDown() override {
    // Lets go of the bridge while the variables still point at the test's own folder.
    bridge.reset();
    ::unsetenv("QUELBY_CONFIG_DIR");
    ::unsetenv("XDG_CONFIG_HOME");
  }

  // Both tables are created before the database is shared, so a command cannot find it half made.
  // Without `with_model` the embedder is left as it was, which for a new state means none.
  void open_db(bool with_model = false) {
    auto opened = SearchDb::open(config.path() / "quelby_notes.db");
    ASSERT_TRUE(opened) << opened.error().message;
    auto db = std::make_shared<SearchDb>(std::move(*opened));
    ASSERT_TRUE(fts_create_schema(*db));
    ASSERT_TRUE(vector_create_table(*db));
    state->search_db.put(std::move(db));
    if (with_model) state->embedder.put(search_embedder());
  }
  // The table name is joined into the text because SQLite cannot bind identifiers, so pass fixed
  // names; the id is bound. Returns 0 for a note without rows and -1 when the query cannot run:
  // for a missing table the statement stays null and the step fails.
  std::int64_t rows(const std::string& table, const std::string& id) {
    const std::string sql = "SELECT count(*) FROM " + table + " WHERE note_id = ?";
    std::lock_guard lock(state->search_db.mutex);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(state->search_db.value->handle(), sql.c_str(), -1, &st, nullptr);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    std::int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return n;
  }
  // The indexed content of a note; empty when it has no row.
  std::string indexed(const std::string& id) {
    std::lock_guard lock(state->search_db.mutex);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(state->search_db.value->handle(), "SELECT content FROM fts_notes WHERE note_id = ?", -1, &st,
                       nullptr);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    std::string out;
    // The text belongs to the statement and is gone after finalize, so it is copied first. If a
    // note has several rows, just one of them is returned.
    if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
  }
  // Drains the wake channel; whether anything was waiting.
  bool woken() {
    // Several waiting wakes count as one true, and the channel is left empty, so a second call
    // tells whether anything came after the first.
    bool any = false;
    while (wake.receiver->try_recv()) any = true;
    return any;
  }
  // Returns a copy made under the lock, so the caller can compare it while commands still add
  // entries.
  std::vector<std::string> calendar_log() {
    std::lock_guard lock(calendar_mu);
    return calendar_calls;
  }
  // The key doubles as the title, so one string is enough to make a notice and find it again in
  // notices().
  void notice(const std::string& dedup_key) {
    notifications::NewNotification n;
    n.category = "reminder";
    n.title = dedup_key;
    n.dedup_key = dedup_key;
    notifications->inbox.notification_inbox_push(std::move(n));
  }
  // Sorted so that tests do not depend on the inbox's order; a notice without a key appears as an
  // empty string.
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (const auto& n : notifications->inbox.load().items) out.push_back(n.dedup_key.value_or(""));
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events()) out.push_back(name);
    return out;
  }

  // {"ok": value} or {"error": text}.
  Json invoke(const std::string& command, const Json& args = Json::object()) {
    return bridge->invoke(command, args);
  }
  // A wrong kind of answer is reported with its full text, and null is returned so that the test
  // goes on to its own comparison instead of indexing a missing key.
  Json ok(const std::string& command, const Json& args = Json::object()) {
    auto answer = invoke(command, args);
    EXPECT_TRUE(answer.contains("ok")) << command << ": " << answer.dump();
    return answer.contains("ok") ? answer["ok"] : Json();
  }
  // An error that is not a string passes the check here but comes back empty, so compare the
  // returned text as well.
  std::string error(const std::string& command, const Json& args = Json::object()) {
    auto answer = invoke(command, args);
    EXPECT_TRUE(answer.contains("error")) << command << ": " << answer.dump();
    return answer.contains("error") && answer["error"].is_string() ? answer["error"].get<std::string>() : "";
  }

  // A new object for each call on the same path, so a test works with what is on disk. seed()
  // replaces the whole store and does not add to it.
  NotesFile file() const { return NotesFile(config.path() / "notes.json"); }
  void seed(const NotesStore& store) { ASSERT_TRUE(file().save(store)); }

  // Declared first because the inbox below takes its folder from this path while the members are
  // being built.
  test::TempDir config;
  // Shared with the running shell, which manages the same objects; this lets a test swap the
  // database or model between two commands.
  std::shared_ptr<NotesState> state = std::make_shared<NotesState>();
  std::shared_ptr<settings::SettingsState> settings = std::make_shared<settings::SettingsState>();
  std::shared_ptr<notifications::NotificationsState> notifications =
      std::make_shared<notifications::NotificationsState>(notifications::InboxOptions{
          [dir = config.path()]() -> std::optional<std::filesystem::path> { return dir; }, {}});
  std::shared_ptr<NoteCalendarExport> calendar = std::make_shared<NoteCalendarExport>();
  core::WakeChannelPair wake = core::make_wake_channel();
  std::mutex calendar_mu;
  std::vector<std::string> calendar_calls;
  std::shared_ptr<commands::Dispatcher> dispatcher;
  std::unique_ptr<test::BridgeClient> bridge;
};

// Both times are the same fixed text, so a command that touches the notebook shows as a changed
// updated_at.
inline Notebook commands_notebook(std::string id, std::string name) {
  Notebook nb;
  nb.id = std::move(id);
  nb.name = std::move(name);
  nb.created_at = "1700000000";
  nb.updated_at = "1700000000";
  return nb;
}

}  // namespace quelby::notes::testing
