// The notes-write and board tools driven by the official SDK client against
// a real server on loopback, on a running shell with the real stores in a
// temporary folder: notes.json, boards.json, the search index on SQLite,
// the inbox, attachments.json and the calendar export, each read after the
// call that should have changed it.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "boards/board_ops.h"
#include "boards/boards_state.h"
#include "boards/card_calendar.h"
#include "boards/card_ops.h"
#include "calendar/calendar_export.h"
#include "calendar/calendar_services.h"
#include "calendar/export_jobs.h"
#include "fakes/raw_http.h"
#include "mcp/mcp_handlers.h"
#include "mcp/mcp_server.h"
#include "notes/attachments/attachment_store.h"
#include "notes/commands/note_calendar.h"
#include "notes/notes_state.h"
#include "notes/search/fts_index.h"
#include "notes/search/search_db.h"
#include "notes/search/vector_index.h"
#include "notes/store/notes_store.h"
#include "notes/search/search_fixture.h"
#include "notifications/notifications_state.h"
#include "settings/settings_state.h"
#include "support/mcp_sdk_session.h"
#include "notes/attachments/attachment_seed.h"
#include "support/recording_shell.h"
#include "support/test_support.h"
#include "test_paths.h"

namespace quelby::mcp {
namespace {

using nlohmann::json;

// Calls take one path: the helpers hand a tool name and JSON arguments to the SDK session, which
// sends them over loopback to the real server, whose handlers work on the state objects held here
// as members. A test can therefore check the answer, the recorded events and the stored data of
// one call. The helpers share `last_events` and the shell's recording, so event checks belong
// right after the call they are about.
class McpWriteTools : public test::RecordingShell {
protected:
  void SetUp() override {
    node_ = test::sdk_node_path();
    // GTEST_SKIP returns from SetUp here, so the test body does not run, but TearDown still does.
    // It then finds `session_` and `server_` empty, and resetting them does nothing.
    if (!node_) GTEST_SKIP() << "node is not installed: the MCP client tests need it";
    // A missing node skips the tests, yet a node without the SDK modules fails them, so an
    // incomplete setup cannot pass for a machine that has no node.
    ASSERT_TRUE(std::filesystem::exists(test::sdk_modules_dir(QUELBY_SOURCE_DIR) / "@modelcontextprotocol" / "sdk"))
        << "run scripts/setup: it installs the MCP test clients";
    ::setenv("QUELBY_CONFIG_DIR", dir.path().c_str(), 1);
    notes::testing::search_register_vec();
    auto opened = notes::SearchDb::open(dir.path() / "quelby_notes.db");
    ASSERT_TRUE(opened) << opened.error().message;
    // Both schemas are created before the database is put into the notes state, so the state does
    // not hold an index whose tables are missing.
    auto db = std::make_shared<notes::SearchDb>(std::move(*opened));
    ASSERT_TRUE(notes::fts_create_schema(*db));
    ASSERT_TRUE(notes::vector_create_table(*db));
    notes_state->search_db.put(std::move(db));
    services->export_options.dir = dir.path();
    // A fixed clock, so nothing the export derives from the current time changes between runs.
    services->export_options.now = [] { return std::int64_t{1714555800}; };
    // The calendar checks need the export switched on. It is set before the shell starts and
    // before any tool is called.
    settings->value.calendar_export_enabled = true;
    // The shell manages the same shared objects that the fixture keeps as members. That is why a
    // helper can drain `jobs` or load `inbox` and see what a tool call did.
    start([&](host::ShellBuilder& b) {
      b.manage(settings).manage(services).manage(jobs).manage(notes_state).manage(inbox).manage(boards_state);
      // Notes and boards reach the calendar through these two sets of functions, one to refresh an
      // entry and one to remove it. The real calendar functions are plugged in, so the tests cover
      // the whole way to the export index.
      b.manage(std::make_shared<notes::NoteCalendarExport>(
          notes::NoteCalendarExport{calendar::calendar_export_refresh_note, calendar::calendar_export_remove_note}));
      b.manage(std::make_shared<boards::CardCalendarExport>(
          boards::CardCalendarExport{calendar::calendar_export_refresh_card, calendar::calendar_export_remove_card}));
    });
    McpToolDeps deps;
    deps.config_dir = [d = dir.path()] { return d; };
    // Each call builds a NotesFile over the same path. The lambdas here hold their own copy of the
    // path and do not refer back to the fixture.
    deps.notes_file = [p = dir / "notes.json"] { return notes::NotesFile(p); };
    deps.app = h();
    deps.boards = boards_state->file;
    McpServerOptions o;
    o.enabled = true;
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The number is
    // known only once the server has started, which is why url() asks the handle for it.
    o.port = 0;
    o.token = "write-token";
    // Read and write access are both switched on, and the tool count in the first test depends on
    // this pair.
    o.notes_read = true;
    o.notes_write = true;
    auto handle = mcp_server_starter(std::make_shared<McpToolDeps>(deps))(o);
    ASSERT_TRUE(handle.has_value()) << handle.error().message;
    server_ = std::move(*handle);
    std::string error;
    // Must follow the assignment of `server_`, because url() reads the port from it.
    session_ = test::McpSdkSession::open(QUELBY_SOURCE_DIR, *node_, url(), "write-token", error);
    ASSERT_TRUE(session_) << error;
  }
  void TearDown() override {
    // The client goes before the server, so the server is not stopped while the session still uses
    // it.
    session_.reset();
    server_.reset();
    ::unsetenv("QUELBY_CONFIG_DIR");
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()) + "/mcp"; }

  // The text of a call that must succeed; the events it raised are kept in
  // `last_events` and the recording starts afresh.
  std::string text(std::string_view tool, const json& args) {
    // Clearing first drops events left by earlier calls or by seeding through notice(), so
    // `last_events` and raw_payload() speak of this call alone.
    clear();
    const json step = session_->call(tool, args);
    last_events = names();
    // The fallback values are the failing ones: an answer without "ok" counts as not ok, and one
    // without "isError" counts as an error. An incomplete reply thus cannot pass.
    EXPECT_TRUE(step.value("ok", false)) << tool << ": " << step.dump();
    EXPECT_FALSE(step.value("isError", true)) << tool << ": " << step.dump();
    return step.value("text", std::string());
  }
  // Parsing throws when the text is empty or not JSON, which fails the test at this call. Tools
  // that answer with exact text are checked through text() instead.
  json answer(std::string_view tool, const json& args) { return json::parse(text(tool, args)); }
  // The text of a call that must fail, which the agent gets as a result
  // flagged isError; it must raise nothing.
  std::string failure(std::string_view tool, const json& args) {
    clear();
    const json step = session_->call(tool, args);
    last_events = names();
    // A failing tool is still a successful protocol exchange: "ok" stays true and only "isError"
    // turns true. This is what separates failure() from refusal(), where the exchange itself comes
    // back as an error.
    EXPECT_TRUE(step.value("ok", false)) << tool << ": " << step.dump();
    EXPECT_TRUE(step.value("isError", false)) << tool << ": " << step.dump();
    EXPECT_TRUE(last_events.empty()) << tool;
    return step.value("text", std::string());
  }
  // The message of a call refused before its handler runs (-32602).
  std::string refusal(std::string_view tool, const json& args) {
    clear();
    const json step = session_->call(tool, args);
    EXPECT_FALSE(step.value("ok", true)) << tool << ": " << step.dump();
    EXPECT_EQ(step.value("code", 0), -32602) << tool << ": " << step.dump();
    // Reads the recording directly and leaves `last_events` alone, so after a refusal that member
    // still describes the previous text() or failure() call.
    EXPECT_TRUE(names().empty()) << tool;
    std::string message = step.value("message", std::string());
    // The SDK puts "MCP error <code>: " before the server's message.
    if (auto at = message.find(": "); message.starts_with("MCP error") && at != std::string::npos)
      message = message.substr(at + 2);
    // For example "MCP error -32602: title argument is required" is cut after the first ": " and
    // leaves "title argument is required". A message without the prefix is returned whole.
    return message;
  }

  // Names come in the order the events were raised, and tests compare that order too. Position i
  // here matches raw_payload(i).
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events()) out.push_back(name);
    return out;
  }
  // The export runs as queued jobs, so the queue is drained before the index is loaded. Without
  // that a test could read the state from before the call.
  std::map<std::string, calendar::IndexEntry> calendar_entries() {
    jobs->drain();
    return calendar::calendar_index_load(services->export_options).events;
  }
  // Pushes straight into the inbox, past the tools. The key is what ties a notice to its note or
  // card: a kind, then the id, as in "note-due:<id>", and for lead notices one more number at the
  // end.
  void notice(const std::string& key) {
    notifications::NewNotification n;
    n.category = "reminder";
    n.dedup_key = key;
    inbox->inbox.notification_inbox_push(std::move(n));
  }
  // A set ignores order and counts a repeated key once, so a test may seed again while some
  // notices are still there. A notice without a key would show up as an empty string.
  std::set<std::string> notices() {
    std::set<std::string> out;
    for (const auto& n : inbox->inbox.load().items) out.insert(n.dedup_key.value_or(""));
    return out;
  }
  // A table name cannot be a bound parameter, so it is joined into the statement, while the id is
  // bound. The result is -1 when no row comes back, which includes a statement that did not
  // prepare, so a missing table is not mistaken for a count of 0.
  std::int64_t index_rows(const std::string& table, const std::string& id) {
    const std::string sql = "SELECT count(*) FROM " + table + " WHERE note_id = ?";
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(notes_state->search_db.value->handle(), sql.c_str(), -1, &st, nullptr);
    // SQLITE_TRANSIENT makes SQLite take its own copy of the id, so the statement does not depend
    // on the caller's string.
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    const std::int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return n;
  }
  // Seeds the attachment straight into the folder under the configuration directory, with the card
  // as its owner. Deleting the card or its board is then expected to take it away.
  void attach(const std::string& client_id, const std::string& card_id) {
    test::seed_attachment(notes::attachments_folder(dir.path()), client_id, "card", card_id);
  }
  std::size_t live_attachments(const std::string& card_id) {
    return notes::attachments_list_for_owner(notes::attachments_folder(dir.path()), "card", card_id).size();
  }
  // The raw text of the file. Comparing it before and after a refused call catches any change at
  // all, not just one in the members a test thinks to look at.
  std::string boards_file() { return test::read_file(dir / "boards.json"); }

  // Declared first because later members build their paths from it. Members are destroyed in
  // reverse order, so the folder object also outlives the stores that use it.
  test::TempDir dir;
  std::shared_ptr<settings::SettingsState> settings = std::make_shared<settings::SettingsState>();
  std::shared_ptr<calendar::CalendarServices> services = std::make_shared<calendar::CalendarServices>();
  std::shared_ptr<calendar::ExportJobs> jobs = std::make_shared<calendar::ExportJobs>();
  std::shared_ptr<notes::NotesState> notes_state = std::make_shared<notes::NotesState>();
  std::shared_ptr<notifications::NotificationsState> inbox =
      std::make_shared<notifications::NotificationsState>(notifications::InboxOptions{
          [d = dir.path()]() -> std::optional<std::filesystem::path> { return d; }, {}});
  std::shared_ptr<boards::BoardsState> boards_state =
      std::make_shared<boards::BoardsState>(boards::BoardsFile(dir / "boards.json"));
  std::vector<std::string> last_events;
  std::optional<std::filesystem::path> node_;
  std::shared_ptr<McpServerHandle> server_;
  std::optional<test::McpSdkSession> session_;
};

using Names = std::vector<std::string>;

TEST_F(McpWriteTools, TheSdkClientSeesEveryToolWithSchemasThatCompile) {
  const json& list = session_->tools_step;
  EXPECT_TRUE(list["ok"].get<bool>()) << list.dump();
  EXPECT_EQ(list["names"].size(), 58u);  // all but the calendar tool, which is off
  // The two indexes and the last name pin the order of the list as well as its content. A tool
  // added before position 13 shifts both and changes the total.
  EXPECT_EQ(list["names"][13], "list_boards");
  EXPECT_EQ(list["names"][35], "move_card");
  EXPECT_EQ(list["names"].back(), "delete_card");
}

TEST_F(McpWriteTools, NotesAreCreatedEditedAndIndexedWithTheirEvents) {
  // No notebook is named and the store starts empty. The note lands in "default", and the file
  // read below shows that a notebook called "Notes" was made along with it.
  const json note = answer("create_note", {{"title", "Plan"}, {"content", "Buy milk"}});
  const std::string id = note["id"];
  EXPECT_EQ(note["source"], "Manual");
  EXPECT_EQ(note["notebook_id"], "default");
  EXPECT_EQ(last_events, Names{"notes-changed"});
  // Reads through a new NotesFile, so the check is on what reached the disk and not on the answer.
  EXPECT_EQ(notes::NotesFile(dir / "notes.json").load().notebooks.at(0).name, "Notes");
  // The search row is expected as soon as the call has answered, with no queue to drain, unlike
  // the calendar entries.
  EXPECT_EQ(index_rows("fts_notes", id), 1);

  // An unknown notebook shows only once the handler looks it up, so this is a failed call. The
  // missing content below is caught beforehand and is a refusal.
  EXPECT_EQ(failure("create_note", {{"title", "x"}, {"content", "y"}, {"notebook_id", "nope"}}),
            "Notebook not found: nope");
  EXPECT_EQ(refusal("create_note", {{"title", "x"}}), "content argument is required");
  // Content as an agent pads it is stored trimmed; spaces alone are refused.
  EXPECT_EQ(refusal("create_note", {{"title", "x"}, {"content", "   "}}), "content argument is required");
  const json padded = answer("create_note", {{"title", "Padded"}, {"content", "  Buy bread \n"}});
  EXPECT_EQ(padded["content"], "Buy bread");
  for (const auto& n : notes::NotesFile(dir / "notes.json").load().notes) {
    if (n.id == padded["id"]) {
      EXPECT_EQ(n.content, "Buy bread");
    }
  }
  EXPECT_EQ(refusal("update_note", {{"id", id}, {"title", "Plan"}, {"content", " \t"}}),
            "content argument is required");

  // Tags: kept when missing, the padded string only, cleared by [].
  const json tagged = answer("update_note", {{"id", id}, {"title", "Plan"}, {"content", "milk"}, {"tags", {"  home ", ""}}});
  // "  home " is trimmed to "home" and the empty string is dropped, so two tags sent become one
  // stored.
  EXPECT_EQ(tagged["tags"], json({"home"}));
  EXPECT_EQ(answer("update_note", {{"id", id}, {"title", "Plan B"}, {"content", "milk"}})["tags"], json({"home"}));
  EXPECT_EQ(answer("update_note", {{"id", id}, {"title", "Plan B"}, {"content", "m"}, {"tags", json::array()}})["tags"],
            json::array());
  EXPECT_EQ(last_events, Names{"notes-changed"});
  EXPECT_EQ(failure("update_note", {{"id", "gone"}, {"title", "t"}, {"content", "c"}}), "Note not found: gone");

  const json nb = answer("create_notebook", {{"name", "Work"}});
  // Changes to notebooks announce "note-list-updated", while creating or editing a note announces
  // "notes-changed".
  EXPECT_EQ(last_events, Names{"note-list-updated"});
  EXPECT_EQ(answer("move_note", {{"note_id", id}, {"notebook_id", nb["id"]}})["notebook_id"], nb["id"]);
  EXPECT_EQ(answer("rename_notebook", {{"notebook_id", nb["id"]}, {"name", "Job"}})["name"], "Job");
  EXPECT_EQ(failure("move_note", {{"note_id", id}, {"notebook_id", "nope"}}), "Notebook not found: nope");

  // The string "true" is not converted. Only a JSON boolean is accepted.
  EXPECT_EQ(refusal("set_note_todo", {{"note_id", id}, {"is_todo", "true"}}),
            "is_todo argument is required (boolean)");
  EXPECT_EQ(answer("set_note_todo", {{"note_id", id}, {"is_todo", true}})["is_todo"], true);
  EXPECT_EQ(last_events, Names{"note-list-updated"});
}

// The forms the reference promises, the same on notes and cards: what is
// taken reaches the calendar; what neither the calendar nor the reminders
// could read is refused with one message and changes nothing.
TEST_F(McpWriteTools, NotesAndCardsTakeTheSameDueForms) {
  const std::string note = answer("create_note", {{"title", "Pay rent"}, {"content", "x"}})["id"];
  const json view = answer("create_board", {{"name", "Work"}});
  const std::string card =
      answer("create_card", {{"board_id", view["board"]["id"]}, {"column_id", view["columns"][0]["id"]}, {"title", "Call"}})["id"];
  // What differs between the two tools, so that one loop can run both: the name of the id
  // argument, the id itself, the member of the answer that holds the due, and the key of the
  // calendar entry.
  struct Tool {
    std::string name, id_key, id, stored_key, entry;
  };
  const Tool tools[] = {{"set_todo_due", "note_id", note, "todo_due", "quelby-note-" + note},
                        {"set_card_due", "card_id", card, "due", "quelby-card-" + card}};
  // Sent on the left, expected on the right. Only the outer spaces go: fractions of a second stay,
  // and "+00:00" is not rewritten as "Z".
  const std::pair<std::string, std::string> taken[] = {
      {"2026-12-25", "2026-12-25"},
      {"2026-12-25T09:30:00Z", "2026-12-25T09:30:00Z"},
      {" 2026-12-25T09:30:00.250Z ", "2026-12-25T09:30:00.250Z"},
      {"2026-12-25T09:30:00+00:00", "2026-12-25T09:30:00+00:00"},
  };
  for (const auto& tool : tools) {
    SCOPED_TRACE(tool.name);
    for (const auto& [due, stored] : taken) {
      SCOPED_TRACE(due);
      EXPECT_EQ(answer(tool.name, {{tool.id_key, tool.id}, {"due", due}})[tool.stored_key], stored);
      // The calendar must hold the very same string as the note or card. A missing entry makes
      // at() throw and so fails the test.
      EXPECT_EQ(calendar_entries().at(tool.entry).due, stored);
    }
    // Taken after the accepted forms, so a due is already stored. Equal text afterwards shows that
    // a refused value neither replaces nor clears it.
    const std::string before = boards_file() + test::read_file(dir / "notes.json");
    // In turn: free text, a time without seconds or zone, a day that February does not have, and
    // an offset other than zero.
    for (const std::string due : {"next friday", "2027-03-01T09:30", "2026-02-30", "2026-12-25T09:30:00+02:00"}) {
      SCOPED_TRACE(due);
      EXPECT_EQ(failure(tool.name, {{tool.id_key, tool.id}, {"due", due}}),
                "Invalid due time: " + due +
                    " (expected an ISO-8601 UTC time such as 2026-03-01T09:30:00Z or a date such as 2026-03-01)");
    }
    EXPECT_EQ(boards_file() + test::read_file(dir / "notes.json"), before);
  }
  // Cards from proposals too: one due that cannot be read refuses the list.
  const std::string cards_before = boards_file();
  // The first proposal is valid and comes before the bad one. The unchanged file shows that the
  // list is taken whole or not at all.
  EXPECT_EQ(failure("add_cards_to_board", {{"board_id", view["board"]["id"]},
                                           {"cards", {{"ok", nullptr, "2026-01-01"}, {"bad", nullptr, "soon"}}}}),
            "Invalid due time: soon (expected an ISO-8601 UTC time such as 2026-03-01T09:30:00Z or a date such as "
            "2026-03-01)");
  EXPECT_EQ(boards_file(), cards_before);
}

TEST_F(McpWriteTools, DueDatesReachTheCalendarAndStaleNoticesLeaveTheInbox) {
  const std::string id = answer("create_note", {{"title", "Pay rent"}, {"content", "x"}})["id"];
  // A second note whose notice has to survive every call on the first, which shows that notices
  // are matched by id and not only by kind.
  const std::string other = answer("create_note", {{"title", "Other"}, {"content", "x"}})["id"];
  const json due = answer("set_todo_due", {{"note_id", id}, {"due", " 2026-03-01T10:00:00Z "}});
  EXPECT_EQ(due["todo_due"], "2026-03-01T10:00:00Z");
  // The entry holds the title, a fixed description, a link back to the note, and the due after
  // trimming.
  EXPECT_EQ(calendar_entries().at("quelby-note-" + id),
            (calendar::IndexEntry{"Pay rent", "Quelby reminder", "quelby://note/" + id, "2026-03-01T10:00:00Z"}));

  // One notice of each kind for the note under test and one for the other note. Each step below
  // then shows which kinds its call removes.
  const auto seed = [&] {
    for (const std::string& key : {"note-due:" + id, "note-rem:" + id, "note-lead:" + id + ":30", "note-due:" + other})
      notice(key);
  };
  seed();
  (void)answer("set_note_lead_times", {{"note_id", id}, {"lead_times", {30, -5, 10}}});
  // Changing the lead times removes only the lead notice. The due and reminder notices are still
  // valid and stay.
  EXPECT_EQ(notices(), (std::set<std::string>{"note-due:" + id, "note-rem:" + id, "note-due:" + other}));
  // The inbox announces its removal before the list event. When a call removes no notice, as on
  // reopening below, only the list event is raised.
  EXPECT_EQ(last_events, (Names{"notification-received", "note-list-updated"}));
  EXPECT_EQ(refusal("set_note_lead_times", {{"note_id", id}, {"lead_times", "15"}}),
            "lead_times must be an array of integers or null");
  // null and an empty array are kept apart: the first is answered as null, the second as [].
  EXPECT_TRUE(answer("set_note_lead_times", {{"note_id", id}, {"lead_times", nullptr}})["lead_times"].is_null());
  EXPECT_EQ(answer("set_note_lead_times", {{"note_id", id}, {"lead_times", json::array()}})["lead_times"], json::array());
  (void)answer("set_reminder", {{"note_id", id}, {"reminder_at", "2026-02-28T09:00:00Z"}});
  // The lead notice was already gone, so the new reminder accounts for exactly one removal, the
  // "note-rem" key.
  EXPECT_EQ(notices(), (std::set<std::string>{"note-due:" + id, "note-due:" + other}));

  // Completing drops all three kinds and the entry; reopening drops nothing.
  seed();
  const json done = answer("toggle_todo_complete", {{"note_id", id}});
  EXPECT_TRUE(done["todo_completed"].is_string());
  EXPECT_EQ(notices(), (std::set<std::string>{"note-due:" + other}));
  EXPECT_FALSE(calendar_entries().contains("quelby-note-" + id));
  seed();
  EXPECT_TRUE(answer("toggle_todo_complete", {{"note_id", id}})["todo_completed"].is_null());
  // The three kinds for this note plus the one for the other note.
  EXPECT_EQ(notices().size(), 4u);
  EXPECT_EQ(last_events, Names{"note-list-updated"});
  // Completing did not clear the due, so reopening can write the calendar entry again.
  EXPECT_TRUE(calendar_entries().contains("quelby-note-" + id));

  // Without due: the due and lead notices go, the reminder stays, the entry goes.
  EXPECT_TRUE(answer("set_todo_due", {{"note_id", id}, {"due", "   "}})["todo_due"].is_null());
  EXPECT_EQ(notices(), (std::set<std::string>{"note-rem:" + id, "note-due:" + other}));
  EXPECT_FALSE(calendar_entries().contains("quelby-note-" + id));
  // The due is left out as well. It is optional here, so the call gets as far as looking for the
  // note and fails on that.
  EXPECT_EQ(failure("set_todo_due", {{"note_id", "gone"}}), "Note not found: gone");
}

TEST_F(McpWriteTools, TrashAndRestoreKeepIndexAndCalendarInStep) {
  // SetUp installs no embedder. This test adds one because it also counts rows in the vector
  // table.
  notes_state->embedder.put(notes::testing::search_embedder());
  const std::string nb_id = answer("create_notebook", {{"name", "Work"}}).at("id");
  const std::string id = answer("create_note", {{"title", "Pay rent"}, {"content", "x"}, {"notebook_id", nb_id}}).at("id");
  (void)answer("set_todo_due", {{"note_id", id}, {"due", "2026-03-01T09:00:00Z"}});
  ASSERT_TRUE(calendar_entries().contains("quelby-note-" + id));
  EXPECT_EQ(index_rows("vec_notes", id), 1);

  // This error is itself a JSON text with a status, unlike the plain sentences of most other
  // tools, so it is compared character by character.
  EXPECT_EQ(failure("delete_note", {{"id", "gone"}}), R"({"error":"Note not found: gone","id":"gone","ok":false,"status":404})");
  EXPECT_TRUE(last_events.empty());
  EXPECT_EQ(text("delete_note", {{"id", id}}), R"({"id":")" + id + R"(","ok":true})");
  EXPECT_EQ(last_events, Names{"notes-changed"});
  // A note in the trash leaves both indexes at once, although it can still be restored.
  EXPECT_EQ(index_rows("fts_notes", id), 0);
  EXPECT_EQ(index_rows("vec_notes", id), 0);
  EXPECT_FALSE(calendar_entries().contains("quelby-note-" + id));
  EXPECT_EQ(text("delete_note", {{"id", id}}), R"({"id":")" + id + R"(","ok":true})");  // stamped anew

  const json back = answer("restore_note", {{"note_id", id}});
  // value() falls back to a null JSON, so a "deleted_at" that is absent and one that is null both
  // pass.
  EXPECT_TRUE(back.value("deleted_at", json()).is_null()) << back.dump();
  EXPECT_EQ(last_events, (Names{"note-list-updated", "note-graph-updated"}));
  EXPECT_EQ(index_rows("fts_notes", id), 1);
  EXPECT_EQ(index_rows("vec_notes", id), 1);
  // The due survived the trash, and restoring exports it again without another set_todo_due.
  EXPECT_TRUE(calendar_entries().contains("quelby-note-" + id));
  // The note exists but is no longer in the trash, so a second restore fails.
  EXPECT_EQ(failure("restore_note", {{"note_id", id}}), "Note not found in trash: " + id);

  EXPECT_EQ(text("delete_notebook", {{"notebook_id", nb_id}}), R"({"notebook_id":")" + nb_id + R"(","ok":true})");
  EXPECT_EQ(last_events, Names{"note-list-updated"});
  // The restored note lives in this notebook, so deleting the notebook also has to take the note's
  // calendar entry.
  EXPECT_FALSE(calendar_entries().contains("quelby-note-" + id));
  EXPECT_EQ(failure("delete_notebook", {{"notebook_id", "nope"}}), "Notebook not found: nope");
}

TEST_F(McpWriteTools, BoardsAreSeededFromNotesAndProposalsAreReadStrictly) {
  // Proposals in their short form, an array of title, owner and due whose later elements may be
  // left out. No note "n1" is ever created here, so the board and its cards take the id without
  // the note having to exist.
  const json view = answer("create_board_from_note",
                           {{"note_id", "n1"}, {"board_name", "   "}, {"cards", {{"Only title"}, {"Call Ann", " Ann ", "2026-05-01"}}}});
  EXPECT_EQ(last_events, Names{"board-list-updated"});
  // A name of spaces alone becomes "Untitled board" and is not refused.
  EXPECT_EQ(view["board"]["name"], "Untitled board");
  EXPECT_EQ(view["board"]["scope_note_id"], "n1");
  ASSERT_EQ(view["cards"].size(), 2u);
  const std::string todo = view["columns"][0]["id"];
  for (const auto& c : view["cards"]) {
    EXPECT_EQ(c["column_id"], todo);
    EXPECT_EQ(c["linked_note_id"], "n1");
  }
  // The owner of a proposal is stored as a label: " Ann " is trimmed and gets no colour.
  EXPECT_EQ(view["cards"][1]["labels"], json::parse(R"([{"name":"Ann","color":null}])"));
  EXPECT_EQ(view["cards"][1]["due"], "2026-05-01");
  // Checked on the raw text, because after parsing 1 and 1.0 compare equal. The order must be
  // written with its decimal point.
  EXPECT_NE(text("get_card", {{"card_id", view["cards"][0]["id"]}}).find(R"("order":1.0,)"), std::string::npos);
  const std::string board = view["board"]["id"];

  // Checked against the items schema before the handler runs, each form a
  // proposal may take; the first bad element is named.
  const std::string before = boards_file();
  // An array element is reported under the member its position stands for: ["t", ["Ann"]] fails as
  // cards[0].owner. An empty array and one of five elements do not count as a proposal at all, and
  // get the same message as the number 42.
  const std::pair<json, std::string> bad[] = {
      {"cards", "cards must be an array"},
      {json::array({json::array({"a", nullptr, nullptr, nullptr, nullptr})}), "cards[0] must be an object"},
      {json::array({json::array()}), "cards[0] must be an object"},
      {json::array({json{{"title", "ok"}}, json{{"owner", "x"}}}), "cards[1].title is required"},
      {json::array({json{{"title", nullptr}}}), "cards[0].title is required"},
      {json::array({json{{"title", 5}}}), "cards[0].title must be a string"},
      {json::array({json{{"title", "t"}, {"due", 20260501}}}), "cards[0].due must be a string"},
      {json::array({json::array({"t", json::array({"Ann"})})}), "cards[0].owner must be a string"},
      {json::array({json::array({7})}), "cards[0].title must be a string"},
      {json::array({42}), "cards[0] must be an object"},
  };
  for (const auto& [cards, message] : bad) {
    EXPECT_EQ(refusal("add_cards_to_board", {{"board_id", board}, {"cards", cards}}), message) << cards.dump();
    // The same lists go to both tools that accept proposals, so their messages cannot drift apart.
    EXPECT_EQ(refusal("create_board_from_note", {{"note_id", "n1"}, {"cards", cards}}), message) << cards.dump();
  }
  // An empty array satisfies the schema, so it is the handler that turns it down: a failed call
  // and not a refusal.
  EXPECT_EQ(failure("add_cards_to_board", {{"board_id", board}, {"cards", json::array()}}),
            "cards argument must contain at least one card");
  // Refused before the board is looked at, like any missing required argument.
  EXPECT_EQ(refusal("add_cards_to_board", {{"board_id", board}}), "cards argument is required");
  // null counts as missing, and the complaint is about the cards although the board does not exist
  // either.
  EXPECT_EQ(refusal("add_cards_to_board", {{"board_id", "nope"}, {"cards", nullptr}}),
            "cards argument is required");
  EXPECT_EQ(boards_file(), before);

  // Blank titles only: nothing made, yet both events (the schema sets no
  // least length, so a blank title is a title the store skips).
  EXPECT_EQ(text("add_cards_to_board", {{"board_id", board}, {"cards", {{{"title", "  "}, {"owner", nullptr}}}}}), "[]");
  EXPECT_EQ(last_events, (Names{"board-list-updated", "card-moved"}));
  EXPECT_EQ(json::parse(raw_payload(1)), json({{"board_id", board}}));
  const json added = answer("add_cards_to_board", {{"board_id", board}, {"cards", {{{"title", "Third"}, {"extra", 1}}}}});
  // The board already holds two cards, so the new one gets 3.0: the blank title before it used up
  // no number. The unknown member "extra" is ignored.
  EXPECT_EQ(added[0]["order"], 3.0);
  EXPECT_EQ(failure("add_cards_to_board", {{"board_id", "nope"}, {"cards", {{"t"}}}}), "Board not found: nope");
}

// The SDK cannot send a repeated member: the raw request can.
TEST_F(McpWriteTools, ARepeatedMemberOfAProposalOrLabelFailsTheCall) {
  const std::string board = answer("create_board", {{"name", "Work"}})["board"]["id"];
  const std::string card = answer("create_card", {{"board_id", board}, {"column_id", answer("get_board", {{"board_id", board}})["columns"][0]["id"]}, {"title", "t"}})["id"];
  const std::string before = boards_file();
  // Joins the arguments into the request as text. Building them as a JSON object would lose the
  // repeated member before it was sent.
  auto post = [&](const std::string& tool, const std::string& arguments) {
    const std::string body = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" + tool +
                             R"(","arguments":)" + arguments + "}}";
    auto r = test::raw_request(server_->port(), "POST", "/mcp", body,
                               "Content-Type: application/json\r\nAuthorization: Bearer write-token\r\n");
    EXPECT_TRUE(r.has_value());
    // When the request itself fails, a null JSON is returned and the body is not touched. The
    // contains() check in the loop then fails cleanly.
    return r ? json::parse(r->body) : json();
  };
  const std::pair<std::string, std::string> cases[] = {
      {"add_cards_to_board", R"({"board_id":")" + board + R"(","cards":[{"title":"a"},{"title":"b","title":"c"}]})"},
      {"create_board_from_note", R"({"note_id":"n","cards":[{"title":"a","owner":"x","owner":"y"}]})"},
      {"set_card_labels", R"({"card_id":")" + card + R"(","labels":[{"name":"a","name":"b"}]})"},
  };
  // Matched to `cases` by index, so the two arrays must keep the same order and length.
  const std::string expected[] = {"cards[1].title is given twice", "cards[0].owner is given twice",
                                  "labels[0].name is given twice"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const json a = post(cases[i].first, cases[i].second);
    // An ASSERT, because the lines below index into "error", and operator[] on a const JSON object
    // requires the key to be there.
    ASSERT_TRUE(a.contains("error")) << a.dump();
    EXPECT_EQ(a["error"]["code"], -32602) << a.dump();
    EXPECT_EQ(a["error"]["message"], expected[i]) << a.dump();
  }
  // The first case starts with a valid proposal, so this also shows that nothing was stored ahead
  // of the bad element.
  EXPECT_EQ(boards_file(), before);
  // A repeat of a member the reader ignores is harmless; elsewhere it is a parse error.
  EXPECT_EQ(post("add_cards_to_board", R"({"board_id":")" + board + R"(","cards":[{"title":"a","x":1,"x":2}]})")["result"]
                .is_object(),
            true);
  EXPECT_EQ(post("create_board", R"({"name":"a","name":"b"})")["error"]["code"], -32700);
}

TEST_F(McpWriteTools, BoardReadsAnswerTheStoreAndNotFoundIsAFailedCall) {
  const json view = answer("create_board", {{"name", "Work"}, {"scope_note_id", "n9"}});
  EXPECT_EQ(last_events, Names{"board-list-updated"});
  const std::string board = view["board"]["id"];
  std::vector<std::string> columns;
  for (const auto& c : view["columns"]) columns.push_back(c["name"]);
  // Every new board starts with these four columns. Other tests rely on the order when they take
  // column 0 as "To do" and column 3 as "Done".
  EXPECT_EQ(columns, (std::vector<std::string>{"To do", "In progress", "Blocked", "Done"}));
  EXPECT_TRUE(view["cards"].empty());
  const std::string todo = view["columns"][0]["id"];
  // 120 characters before the word and 274 after it, 400 in all, so the snippet has to be cut on
  // both sides.
  const std::string long_text = std::string(120, 'x') + "Needle" + std::string(274, 'y');
  const json a = answer("create_card", {{"board_id", board}, {"column_id", todo}, {"title", "alpha task"}});
  (void)answer("update_card", {{"card_id", a["id"]}, {"description", long_text}});
  (void)answer("create_card", {{"board_id", board}, {"column_id", todo}, {"title", "NEEDLE in title"}});
  (void)answer("set_card_due", {{"card_id", a["id"]}, {"due", "2000-01-01"}});

  const json hits = answer("search_cards", {{"query", "NEEDLE"}});
  // The search ignores case: "NEEDLE" also finds "Needle" in the description. The card that
  // matches by title comes first although it was created later.
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]["title"], "NEEDLE in title");
  // Fifty characters are kept on each side of the match, and an ellipsis marks each end where text
  // was left out.
  EXPECT_EQ(hits[1]["snippet"], "\u2026" + std::string(50, 'x') + "Needle" + std::string(50, 'y') + "\u2026");
  const json tasks = answer("get_my_tasks", json::object());
  // Only the first card has a due, so it alone is a task. Its date lies far enough back to be
  // overdue on any real clock.
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["overdue"], true);
  EXPECT_EQ(answer("list_note_boards", {{"note_id", "n9"}})[0]["id"], board);
  // A note without boards or cards gives an empty list and not an error, even when no such note
  // exists.
  EXPECT_EQ(text("list_note_boards", {{"note_id", "none"}}), "[]");
  EXPECT_EQ(text("cards_linked_to_note", {{"note_id", "none"}}), "[]");
  EXPECT_EQ(answer("list_boards", json::object()).size(), 1u);
  // Speaks of the last call, list_boards: a read raises no event.
  EXPECT_TRUE(last_events.empty());

  EXPECT_EQ(text("delete_board", {{"board_id", board}}), R"({"board_id":")" + board + R"(","ok":true})");
  EXPECT_EQ(failure("get_board", {{"board_id", board}}), R"({"board_id":")" + board + R"(","error":"not_found","status":404})");
  const std::string card = a["id"];
  // The card was not deleted by itself. It went with its board, and the id kept from before now
  // finds nothing.
  EXPECT_EQ(failure("get_card", {{"card_id", card}}), R"({"card_id":")" + card + R"(","error":"not_found","status":404})");
  EXPECT_EQ(failure("delete_board", {{"board_id", board}}), "Board not found: " + board);
  // An id of spaces alone counts as missing and is refused before any lookup.
  EXPECT_EQ(refusal("get_board", {{"board_id", "  "}}), "board_id argument is required");
}

TEST_F(McpWriteTools, ColumnToolsAnnounceTheBoardAndTakeOnlySafeColours) {
  const json view = answer("create_board", {{"name", "Work"}});
  const std::string board = view["board"]["id"];
  const std::string todo = view["columns"][0]["id"];
  const json added = answer("add_column", {{"board_id", board}, {"name", "Later"}});
  // Column changes are announced as "card-moved" with the board's id, while creating or renaming
  // the board raises "board-list-updated".
  EXPECT_EQ(last_events, Names{"card-moved"});
  EXPECT_EQ(raw_payload(0), R"({"board_id":")" + board + R"("})");
  // Orders of columns start at 0, so the fifth column gets 4.
  EXPECT_EQ(added["columns"][4]["order"], 4);

  // Whole numbers from 0 to 4294967295 are kept, and 7.0 counts as 7. Anything outside gives null:
  // -1 comes right after a stored 7 and clears it, and 4294967296 is one past the largest value.
  // Zero stays a limit of 0 and does not mean "none".
  const std::pair<json, json> limits[] = {{0, 0}, {7, 7}, {-1, nullptr}, {7.0, 7}, {4294967296ull, nullptr}, {4294967295ull, 4294967295ull}};
  for (const auto& [limit, stored] : limits) {
    const json b = answer("set_column_wip_limit", {{"board_id", board}, {"column_id", todo}, {"limit", limit}});
    EXPECT_EQ(b["columns"][0]["wip_limit"], stored) << limit.dump();
  }
  EXPECT_EQ(answer("set_column_color", {{"board_id", board}, {"column_id", todo}, {"color", "#1A2b3C"}})["columns"][0]["color"],
            "#1A2b3C");
  EXPECT_EQ(answer("set_column_color", {{"board_id", board}, {"column_id", todo}, {"color", "teal"}})["columns"][0]["color"],
            "teal");
  const std::string before = boards_file();
  // A wrong form each time: text after a colour name, five hex digits, a sixth that is not hex, a
  // space, and parentheses.
  for (const char* bad : {"red;background:url(x)", "#12345", "#12345g", "light blue", "url(x)"})
    EXPECT_NE(failure("set_column_color", {{"board_id", board}, {"column_id", todo}, {"color", bad}}).find("invalid color"),
              std::string::npos)
        << bad;
  EXPECT_EQ(boards_file(), before);
  // A blank colour removes the stored one, so spaces alone are not an invalid colour.
  EXPECT_TRUE(answer("set_column_color", {{"board_id", board}, {"column_id", todo}, {"color", "  "}})["columns"][0]["color"]
                  .is_null());

  const json reordered = answer("reorder_columns", {{"board_id", board}, {"column_ids", {added["columns"][4]["id"], "nope"}}});
  // The array stays in its stored sequence and only the order values change. The one known id
  // listed gets 0, "nope" is skipped without using a number, and the columns not listed follow,
  // the first of them with 1.
  EXPECT_EQ(reordered["columns"][4]["order"], 0);
  EXPECT_EQ(reordered["columns"][0]["order"], 1);
  // Blank ids are dropped before the check, so a list holding only " " counts as empty.
  EXPECT_EQ(refusal("reorder_columns", {{"board_id", board}, {"column_ids", {" "}}}),
            "column_ids must be a non-empty array of strings");
  EXPECT_EQ(answer("rename_column", {{"board_id", board}, {"column_id", todo}, {"name", "Now"}})["columns"][0]["name"], "Now");
  EXPECT_EQ(failure("rename_column", {{"board_id", board}, {"column_id", "nope"}, {"name", "x"}}), "Column not found: nope");
  // Four original columns plus the added one, less the deleted one.
  EXPECT_EQ(answer("delete_column", {{"board_id", board}, {"column_id", todo}})["columns"].size(), 4u);
  EXPECT_EQ(answer("rename_board", {{"board_id", board}, {"name", "Home"}})["name"], "Home");
  EXPECT_EQ(last_events, Names{"board-list-updated"});
}

TEST_F(McpWriteTools, CardToolsKeepCalendarInboxAndAttachmentsInStep) {
  const json view = answer("create_board", {{"name", "Work"}});
  const std::string board = view["board"]["id"];
  const std::string todo = view["columns"][0]["id"];
  const std::string done_col = view["columns"][3]["id"];
  // A column that does exist, but on another board. It shows that the lookup is limited to the
  // card's own board.
  const std::string other_board_col = answer("create_board", {{"name", "Other"}})["columns"][0]["id"];
  const json card = answer("create_card", {{"board_id", board}, {"column_id", todo}, {"title", "Ship"}});
  const std::string id = card["id"];
  EXPECT_EQ(raw_payload(0), R"({"board_id":")" + board + R"("})");
  EXPECT_EQ(failure("create_card", {{"board_id", board}, {"column_id", other_board_col}, {"title", "x"}}),
            "Column not found: " + other_board_col);

  // Due: the entry, and the due and lead notices go; the reminder stays.
  const auto seed = [&] {
    // The last key is spelled out as a std::string because all elements of the braced list must
    // have one type for the loop to deduce it.
    for (const std::string& key : {"card-due:" + id, "card-rem:" + id, "card-lead:" + id + ":30", std::string("card-due:other")})
      notice(key);
  };
  seed();
  (void)answer("set_card_due", {{"card_id", id}, {"due", "2026-04-01"}});
  // A plain date is exported as it is. The link names the board as well as the card.
  EXPECT_EQ(calendar_entries().at("quelby-card-" + id),
            (calendar::IndexEntry{"Ship", "Quelby task", "quelby://card/" + board + "/" + id, "2026-04-01"}));
  EXPECT_EQ(notices(), (std::set<std::string>{"card-rem:" + id, "card-due:other"}));
  EXPECT_EQ(last_events, (Names{"notification-received", "card-moved"}));
  (void)answer("set_card_reminder", {{"card_id", id}, {"reminder_at", "2026-03-31T08:00:00Z"}});
  EXPECT_EQ(notices(), (std::set<std::string>{"card-due:other"}));
  seed();
  EXPECT_TRUE(answer("set_card_lead_times", {{"card_id", id}, {"lead_times", nullptr}})["lead_times"].is_null());
  // Four notices were seeded and only the lead notice goes, even though the new value is null.
  EXPECT_EQ(notices().size(), 3u);
  const json completed = answer("set_card_completed", {{"card_id", id}, {"completed", true}});
  EXPECT_TRUE(completed["completed"].is_string());
  EXPECT_EQ(notices(), (std::set<std::string>{"card-due:other"}));
  EXPECT_FALSE(calendar_entries().contains("quelby-card-" + id));
  const json reopened = answer("set_card_completed", {{"card_id", id}, {"completed", false}});
  EXPECT_EQ(reopened["activity"].back()["summary"], "Reopened");
  // The due was kept while the card was complete, so reopening brings the entry back.
  EXPECT_TRUE(calendar_entries().contains("quelby-card-" + id));
  // The number 1 does not stand in for true.
  EXPECT_EQ(refusal("set_card_completed", {{"card_id", id}, {"completed", 1}}),
            "completed argument is required (boolean)");

  // Moves: the four-member payload; a column of another board is refused.
  const json moved = answer("move_card", {{"card_id", id}, {"to_column_id", done_col}, {"new_order", 2.5}});
  // Orders may be fractions, so a card can be placed at 2.5, between neighbours at 2 and 3,
  // without renumbering them.
  EXPECT_EQ(moved["order"], 2.5);
  EXPECT_EQ(raw_payload(0), R"({"board_id":")" + board + R"(","card_id":")" + id + R"(","linked_note_id":null,"to_column_id":")" +
                                done_col + R"("})");
  EXPECT_EQ(failure("move_card", {{"card_id", id}, {"to_column_id", other_board_col}, {"new_order", 1}}),
            "Column not found: " + other_board_col);
  // The whole number 1 is accepted as far as the handler just above, but the string "1" is not
  // converted to a number.
  EXPECT_EQ(refusal("move_card", {{"card_id", id}, {"to_column_id", done_col}, {"new_order", "1"}}),
            "new_order argument is required (number)");

  // Labels: both forms, stored as given; elements that break the items
  // schema are refused before the handler (a label without a name no longer
  // stores one named ""), unsafe colours by the handler.
  const json labelled = answer("set_card_labels", {{"card_id", id},
                                                   {"labels", {" urgent ", {{"name", "ops"}, {"color", "#00ff00"}},
                                                               {{"name", "plain"}, {"color", nullptr}}}}});
  // " urgent " keeps its spaces, unlike the owner of a proposal, which is trimmed before it
  // becomes a label.
  EXPECT_EQ(labelled["labels"], json::parse(R"([{"name":" urgent ","color":null},{"name":"ops","color":"#00ff00"},)"
                                            R"({"name":"plain","color":null}])"));
  const std::string before = boards_file();
  // A label is a string or an object with a name. The array form that proposals allow is not
  // accepted here, and in [1, 2] only the first bad element is named.
  const std::pair<json, std::string> bad_labels[] = {
      {json::array({json::object()}), "labels[0].name is required"},
      {json::array({"ok", json{{"color", "red"}}}), "labels[1].name is required"},
      {json::array({json{{"name", nullptr}}}), "labels[0].name is required"},
      {json::array({json{{"name", 3}}}), "labels[0].name must be a string"},
      {json::array({json{{"name", "x"}, {"color", 5}}}), "labels[0].color must be a string"},
      {json::array({1, 2}), "labels[0] must be an object"},
      {json::array({json::array({"x"})}), "labels[0] must be an object"},
  };
  for (const auto& [labels, message] : bad_labels)
    EXPECT_EQ(refusal("set_card_labels", {{"card_id", id}, {"labels", labels}}), message) << labels.dump();
  // The colour is a string and so passes the schema. It is the handler that reads its content and
  // fails the call.
  EXPECT_NE(failure("set_card_labels", {{"card_id", id}, {"labels", {{{"name", "x"}, {"color", "red;background:url(x)"}}}}})
                .find("invalid labels: invalid color"),
            std::string::npos);
  EXPECT_EQ(boards_file(), before);
  EXPECT_TRUE(answer("set_card_labels", {{"card_id", id}, {"labels", json::array()}})["labels"].empty());

  // A 1 MB description goes in and comes back whole; a blank one changes nothing.
  const std::string big(1 << 20, 'd');
  EXPECT_EQ(answer("update_card", {{"card_id", id}, {"description", big}})["description"], big);
  const json same = answer("update_card", {{"card_id", id}, {"description", "   "}});
  EXPECT_EQ(same["description"], big);
  EXPECT_EQ(same["activity"].back()["summary"], "Edited card");

  const json item = answer("add_checklist_item", {{"card_id", id}, {"text", "step"}})["checklist"][0];
  EXPECT_EQ(answer("toggle_checklist_item", {{"card_id", id}, {"item_id", item["id"]}})["checklist"][0]["done"], true);
  // The card exists here, so the message names the item that was not found on it.
  EXPECT_EQ(failure("toggle_checklist_item", {{"card_id", id}, {"item_id", "nope"}}), "Checklist item not found: nope");
  EXPECT_TRUE(answer("delete_checklist_item", {{"card_id", id}, {"item_id", item["id"]}})["checklist"].empty());
  EXPECT_EQ(answer("add_card_comment", {{"card_id", id}, {"body", "hi"}})["comments"][0]["body"], "hi");
  EXPECT_EQ(answer("link_card_to_note", {{"card_id", id}, {"note_id", "n1"}})["linked_note_id"], "n1");
  EXPECT_EQ(raw_payload(0), R"({"board_id":")" + board + R"(","linked_note_id":"n1"})");
  (void)answer("link_card_to_note", {{"card_id", id}});
  // Leaving out the note id unlinks the card, and the payload then says null instead of dropping
  // the member.
  EXPECT_EQ(raw_payload(0), R"({"board_id":")" + board + R"(","linked_note_id":null})");

  // Deletion: the entry, the notices and the attachments go with the card.
  seed();
  attach("0b6f7a1e-6c0d-4d69-9d55-3f2b1d0c9a30", id);
  EXPECT_EQ(text("delete_card", {{"card_id", id}}), R"({"card_id":")" + id + R"(","ok":true})");
  // One "notification-received" covers the three notices removed, and it comes before the event
  // for the card.
  EXPECT_EQ(last_events, (Names{"notification-received", "card-moved"}));
  EXPECT_FALSE(calendar_entries().contains("quelby-card-" + id));
  EXPECT_EQ(notices(), (std::set<std::string>{"card-due:other"}));
  EXPECT_EQ(live_attachments(id), 0u);
  // Deleting a card twice fails, unlike deleting a note twice, because no trashed card is left to
  // find.
  EXPECT_EQ(failure("delete_card", {{"card_id", id}}), "Card not found: " + id);
}

TEST_F(McpWriteTools, DeletingABoardTakesItsCardsEntriesNoticesAndAttachments) {
  const json view = answer("create_board", {{"name", "Work"}});
  const std::string board = view["board"]["id"];
  const json cards = answer("add_cards_to_board", {{"board_id", board}, {"cards", {{"a", nullptr, "2026-06-01"}, {"b", nullptr, "2026-06-02"}}}});
  const std::string keep = answer("create_board", {{"name", "Keep"}})["board"]["id"];
  const std::string kept = answer("add_cards_to_board", {{"board_id", keep}, {"cards", {{"k", nullptr, "2026-06-03"}}}})[0]["id"];
  const json seeded = answer("get_board", {{"board_id", board}});
  // Sets each due again through set_card_due, the call known from the tests above to write the
  // calendar entry, so the starting point does not rest on how proposals are exported.
  for (const auto& c : seeded["cards"]) (void)answer("set_card_due", {{"card_id", c["id"]}, {"due", c["due"]}});
  (void)answer("set_card_due", {{"card_id", kept}, {"due", "2026-06-03"}});
  const std::string a = cards[0]["id"];
  const std::string b = cards[1]["id"];
  // Two cards on the board to be deleted and one on the board that stays. Without this check the
  // single entry left at the end would prove little.
  ASSERT_EQ(calendar_entries().size(), 3u);
  // Notices of different kinds on both cards, so the deletion has to sweep every card and kind,
  // plus one on the kept card that must remain.
  for (const std::string& key : {"card-due:" + a, "card-lead:" + b + ":15", "card-due:" + kept}) notice(key);
  attach("0b6f7a1e-6c0d-4d69-9d55-3f2b1d0c9a40", a);

  EXPECT_EQ(text("delete_board", {{"board_id", board}}), R"({"board_id":")" + board + R"(","ok":true})");
  // The notices of two cards are removed with a single inbox event, raised before the one for the
  // board list.
  EXPECT_EQ(last_events, (Names{"notification-received", "board-list-updated"}));
  const auto entries = calendar_entries();
  EXPECT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries.contains("quelby-card-" + kept));
  EXPECT_EQ(notices(), (std::set<std::string>{"card-due:" + kept}));
  EXPECT_EQ(live_attachments(a), 0u);
  EXPECT_EQ(failure("add_cards_to_board", {{"board_id", board}, {"cards", {{"x"}}}}), "Board not found: " + board);
}

}  // namespace
}  // namespace quelby::mcp
