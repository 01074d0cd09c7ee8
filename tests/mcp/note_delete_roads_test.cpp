// The three roads that trash a note (the delete_note command, the MCP tool
// and the voice command) on one shell with a real search index: each leaves
// the note in the trash, out of the index and out of the calendar.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dispatch.h"
#include "core/wake_channel.h"
#include "notes/notes_startup.h"
#include "dictation/agent_commands.h"
#include "dictation/dictation_state.h"
#include "dictation/modes/voice_note_commands.h"
#include "mcp/mcp_handlers.h"
#include "mcp/mcp_protocol.h"
#include "mcp/mcp_server.h"
#include "notes/commands/note_calendar.h"
#include "notes/notes_commands.h"
#include "notes/notes_state.h"
#include "notes/jobs/note_hook.h"
#include "notes/search/fts_index.h"
#include "notes/search/search_db.h"
#include "notes/search/search_fixture.h"
#include "notes/search/vector_index.h"
#include "notes/store/note_ops.h"
#include "notes/store/notes_store.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace quelby::mcp {
namespace {

using nlohmann::json;

// Each test runs on its own temporary config directory, with a search database opened inside it.
// Command, tool and voice road all work on the same NotesState. The calendar's removal step is
// replaced by a recorder, so a test can check the order of the clean-up as well as its end state.
class NoteDeleteRoads : public test::RecordingShell {
protected:
  void SetUp() override {
    notes::testing::search_register_vec();
    auto opened = notes::SearchDb::open(dir / "quelby_notes.db");
    ASSERT_TRUE(opened) << opened.error().message;
    auto db = std::make_shared<notes::SearchDb>(std::move(*opened));
    ASSERT_TRUE(notes::fts_create_schema(*db));
    ASSERT_TRUE(notes::vector_create_table(*db));
    notes_state->search_db.put(std::move(db));
    auto wake = core::make_wake_channel();
    // The sender goes into the state and the receiver stays with the fixture, so wakes pile up
    // here and size() counts those sent since the last drain.
    notes_state->notes_sync_wake.put(std::move(wake.sender));
    notes::notes_follow_changes(notes_state, notes::notes_file());  // as set-up does
    sync_wakes = wake.receiver;
    // What the index and the sync had seen when the calendar entry went.
    calendar->remove = [this](const host::AppHandle&, std::string_view id) {
      std::lock_guard lock(mu);
      // fts_rows locks the search database's mutex while mu is held, so code that holds that mutex
      // must not call this callback, and no code may take the two locks in the reverse order.
      removed.push_back({std::string(id), fts_rows(std::string(id)), sync_wakes->size()});
    };
    commands::ArmRegistry arms;
    notes::register_notes_commands(arms);
    dispatcher = commands::Dispatcher::create(std::move(arms));
    start([&](host::ShellBuilder& b) {
      b.invoke_handler(dispatcher->handler());
      // These are the same shared objects the fixture keeps, so what a road changes through the
      // shell is what the assertions read.
      b.manage(notes_state).manage(calendar).manage(dictation);
    });
    McpToolDeps deps;
    deps.notes_file = [] { return notes::notes_file(); };
    // The handle is taken after start(), so the tool acts on the same shell that serves the
    // command.
    deps.app = h();
    McpServerOptions o;
    o.notes_read = true;
    o.notes_write = true;
    tools = mcp_build_context(o, deps);
  }

  // A live note with its full-text row.
  std::string indexed_note(const std::string& title) {
    // A failed creation is recorded with EXPECT and gives an empty id, because ASSERT cannot be
    // used in a function that returns a value. The check for one row makes a later count of 0
    // proof of a removal.
    auto note = notes::notes_create_note(notes::notes_file(), "default", title, "body of " + title,
                                         notes::NoteSource::Manual, {});
    EXPECT_TRUE(note) << note.error().message;
    if (!note) return {};
    notes::notes_index_note(*notes_state, *note);
    EXPECT_EQ(fts_rows(note->id), 1);
    return note->id;
  }
  // Gives -1 when the query yields no row, so a broken statement cannot pass for a note with zero
  // rows. If prepare fails, st stays null, the step reports an error and finalize does nothing.
  std::int64_t fts_rows(const std::string& id) {
    std::lock_guard lock(notes_state->search_db.mutex);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(notes_state->search_db.value->handle(), "SELECT count(*) FROM fts_notes WHERE note_id = ?", -1,
                       &st, nullptr);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    const std::int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return n;
  }
  // Loads the store afresh on every call. A missing note gives false just like a live one, so true
  // means the note is still stored and carries a deletion time.
  bool trashed(const std::string& id) {
    const notes::NotesStore store = notes::notes_file().load();
    for (const auto& n : store.notes)
      if (n.id == id) return n.deleted_at.has_value();
    return false;
  }
  json tool_delete(const std::string& id) {
    return mcp_dispatch_method(
        json{{"id", 1}, {"method", "tools/call"}, {"params", {{"name", "delete_note"}, {"arguments", {{"id", id}}}}}},
        tools);
  }
  // The events other than the voice command's confirmation exchange.
  std::vector<std::string> announced() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events())
      if (!name.starts_with("command-confirm-")) out.push_back(name);
    return out;
  }

  // Must stay above config, whose initializer reads dir.path(): members are initialised in the
  // order of their declaration.
  test::TempDir dir;
  test::ScopedEnvVar config{"QUELBY_CONFIG_DIR", dir.path().string()};
  std::shared_ptr<notes::NotesState> notes_state = std::make_shared<notes::NotesState>();
  std::shared_ptr<notes::NoteCalendarExport> calendar = std::make_shared<notes::NoteCalendarExport>();
  std::shared_ptr<dictation::DictationState> dictation = std::make_shared<dictation::DictationState>();
  std::shared_ptr<core::WakeChannel> sync_wakes;
  std::shared_ptr<commands::Dispatcher> dispatcher;
  McpServerContext tools;
  struct Removal {
    std::string id;
    std::int64_t fts_rows;
    std::size_t sync_wakes;
  };
  // Guards removed, since the voice road runs on a second thread and the calendar callback may be
  // called there.
  std::mutex mu;
  std::vector<Removal> removed;
};

TEST_F(NoteDeleteRoads, EachRoadTrashesUnindexesAndRemovesTheCalendarEntry) {
  struct Road {
    std::string name;
    // Takes both id and title because the voice road names the note by its title, the other two by
    // its id. The result is whether the road itself reported success.
    std::function<bool(const std::string& id, const std::string& title)> run;
    std::size_t sync_wakes;  // the trash's save wakes the notes sync, whichever road
    std::vector<std::string> events;
  };
  const std::vector<Road> roads = {
      {"command",
       [this](const std::string& id, const std::string&) {
         return h().invoke("delete_note", json{{"noteId", id}}.dump(), "main").has_value();
       },
       1,
       {}},
      {"tool",
       [this](const std::string& id, const std::string&) {
         const json answer = tool_delete(id);
         // A reply can hold a result and still report failure through isError, so both are
         // checked; a missing flag counts as success.
         return answer.contains("result") && !answer["result"].value("isError", false);
       },
       1,
       {"notes-changed"}},
      {"voice",
       [this](const std::string&, const std::string& title) {
         // The command waits for the user's answer, so it runs on its own thread while this one
         // agrees. The captured references stay valid because get() waits for that thread before
         // the lambda returns.
         auto spoken = std::async(std::launch::async, [&] {
           return dictation::execute_note_command(h(), llm::VoiceCommand{"delete_note", title, ""}, "");
         });
         // The user agrees once the question is up.
         EXPECT_TRUE(test::eventually([&] { return dictation::command_confirm_decision(*dictation, true); }));
         return !spoken.get().failed();
       },
       1,
       {"command-note-deleted"}},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    const std::string title = "Errand for the " + road.name;
    const std::string id = indexed_note(title);
    clear();
    {
      std::lock_guard lock(mu);
      removed.clear();
    }
    // Drains wakes left by creating the note, so the counts below belong to the deletion alone.
    while (sync_wakes->try_recv()) {
    }
    ASSERT_TRUE(road.run(id, title));
    EXPECT_TRUE(trashed(id));
    EXPECT_EQ(fts_rows(id), 0);
    {
      std::lock_guard lock(mu);
      ASSERT_EQ(removed.size(), 1u);
      EXPECT_EQ(removed[0].id, id);
      EXPECT_EQ(removed[0].fts_rows, 0) << "the index rows go before the calendar entry";
      EXPECT_EQ(removed[0].sync_wakes, road.sync_wakes) << "a wake comes before the calendar entry goes";
    }
    // One wake at the removal and still one now: no second save followed the calendar step.
    EXPECT_EQ(sync_wakes->size(), road.sync_wakes);
    EXPECT_EQ(announced(), road.events);
  }
}

// A note that is not there: no road changes anything or follows up.
TEST_F(NoteDeleteRoads, NothingFollowsAFailedTrash) {
  EXPECT_FALSE(h().invoke("delete_note", json{{"noteId", "gone"}}.dump(), "main"));
  const json answer = tool_delete("gone");
  EXPECT_NE(answer.dump().find("Note not found: gone"), std::string::npos) << answer.dump();
  EXPECT_TRUE(removed.empty());
  // No note is created here, so nothing needs draining first; set-up itself must leave no wake
  // behind.
  EXPECT_EQ(sync_wakes->size(), 0u);
  EXPECT_TRUE(announced().empty());
}

}  // namespace
}  // namespace quelby::mcp
