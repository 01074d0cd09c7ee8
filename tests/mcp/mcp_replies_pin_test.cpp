// The texts of representative "tools/call" answers, pinned byte for byte in
// tests/fixtures/mcp/tool_replies.json: each read tool over fixed stores
// (history, notes, boards, calendar), found and not found (a failed call,
// flagged isError), and the wrapper they come in.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "boards/boards_records.h"
#include "boards/boards_store.h"
#include "core/fs.h"
#include "mcp/mcp_protocol.h"
#include "mcp/mcp_server.h"
#include "notes/store/notes_json.h"
#include "settings/history_store.h"
#include "support/test_support.h"
#include "test_paths.h"

namespace quelby::mcp {
namespace {

using nlohmann::ordered_json;

// Builds a notes store and a boards store in memory, writes them with a two-entry history into a
// temporary folder, and answers a table of tool calls in process through mcp_dispatch_method. The
// stores are tied together by ids: note n-a scopes board b1 and is linked from its cards. The
// fixture must write the files before a call runs, because the context is handed only their paths.
// Each answer is reduced to a small entry, and the entries are compared with the fixture file as
// one text.
notes::NotesStore pinned_notes() {
  notes::NotesStore s;
  s.notebooks.push_back({"default", "Notes", "1700000000", "1700000001", std::nullopt});
  s.notebooks.push_back({"work", "Work \xE2\x9C\x93", "1700000002", "1700000003", std::nullopt});
  notes::Note a;
  a.id = "n-a";
  a.notebook_id = "default";
  a.title = "Alpha \"plan\"";
  // Quotes, a newline, a tab and multi-byte UTF-8 are spread over these fields so that JSON
  // escaping is part of what the fixture pins.
  a.content = "See [[Beta]].\nline\ttwo \xF0\x9F\x98\x80";
  a.created_at = "1700000010";
  a.updated_at = "1700000020";
  a.source = notes::NoteSource::Dictation;
  a.tags = {"kiwi", "caf\xC3\xA9"};
  a.raw_transcription = "see beta";
  a.current_revision = "r-1";
  // The store is filled directly, so the link that the content spells as [[Beta]] is set here by
  // hand; it must name n-b for the backlink call to have a source.
  a.outgoing_links = {"n-b"};
  a.is_todo = true;
  // A date this far ahead keeps the to-do from falling due, whatever day the test runs.
  a.todo_due = "2999-01-01T00:00:00Z";
  a.lead_times = std::vector<std::uint32_t>{15, 60};
  a.lead_fired = {60};
  s.notes.push_back(a);
  notes::Note b;
  b.id = "n-b";
  b.notebook_id = "work";
  b.title = "Beta";
  b.content = "kiwi and more";
  b.created_at = "1700000030";
  b.updated_at = "1700000040";
  b.source = notes::NoteSource::Agent;
  b.unresolved_links = {"Gamma"};
  s.notes.push_back(b);
  // The copy keeps b's notebook, source and "kiwi" content, so deleted_at is what separates it
  // from a live match in the list, search and filter calls.
  notes::Note c = b;
  c.id = "n-c";
  c.title = "Trashed";
  c.deleted_at = "1700000050";
  s.notes.push_back(c);
  s.revisions.push_back({"r-1", "n-a", std::nullopt, "Alpha", "old", {"kiwi"}, "1700000011",
                         notes::RevisionSource::ai_action("mcp")});
  // Names r-1 in the field that is empty in the first revision. The note's current_revision stays
  // r-1, so the current revision and the last one stored differ.
  s.revisions.push_back({"r-2", "n-a", "r-1", "Alpha \"plan\"", "new", {}, "1700000012",
                         notes::RevisionSource::of(notes::RevisionSource::Kind::VoiceDictation)});
  return s;
}

boards::BoardStore pinned_boards() {
  boards::BoardStore s;
  boards::Board b;
  b.id = "b1";
  b.name = "Roadmap \xE2\x9C\x93";
  b.scope_note_id = "n-a";
  // The first column leaves both optional fields empty and the second fills them, so both forms
  // reach the replies.
  b.columns = {{"c1", "To do", 0, std::nullopt, std::nullopt}, {"c2", "Done", 1, 3u, "#00ff00"}};
  b.created_at = "2025-01-01T00:00:00Z";
  b.updated_at = "2025-01-02T00:00:00Z";
  s.boards.push_back(b);
  boards::Card k1;
  k1.id = "k1";
  k1.board_id = "b1";
  k1.column_id = "c1";
  // A fraction here and 1e16 on the second card pin how doubles are written as text.
  k1.order = 1.5;
  k1.title = "Ship the kiwi";
  k1.description = "all \"kiwi\" things\nnow";
  k1.checklist = {{"i1", "one", true}};
  k1.labels = {{"red", "#f00"}, {"plain", std::nullopt}};
  k1.due = "2000-01-01T00:00:00Z";
  // An empty list is not the same as no list: k1 holds a value with no entries, while k2 resets
  // the optional.
  k1.lead_times = std::vector<std::uint32_t>{};
  k1.comments = {{"cm1", "hi", "2025-01-01T00:00:01Z"}};
  k1.activity = {{"a1", "created", "Card created", "2025-01-01T00:00:00Z"}};
  k1.linked_note_id = "n-a";
  k1.created_at = "2025-01-01T00:00:00Z";
  k1.updated_at = "2025-01-01T00:00:02Z";
  s.cards.push_back(k1);
  // Starts as a full copy, so k2 also links to n-a. Its new title and cleared description remove
  // every "kiwi", which leaves k1 as the one card with that word.
  boards::Card k2 = k1;
  k2.id = "k2";
  k2.column_id = "c2";
  k2.order = 1e16;
  k2.title = "Later";
  k2.description = "";
  k2.due = "2999-01-01T00:00:00Z";
  k2.completed = "2025-01-03T00:00:00Z";
  k2.lead_times.reset();
  s.cards.push_back(k2);
  return s;
}

class McpRepliesPin : public ::testing::Test {
protected:
  // A failed ASSERT here ends SetUp, and GoogleTest then skips the test body, so no call runs over
  // half-written stores.
  void SetUp() override {
    std::string boards;
    ASSERT_TRUE(boards::boards_store_serialize(boards, pinned_boards()));
    ASSERT_TRUE(core::write_file_atomic(dir / "boards.json", boards));
    ASSERT_TRUE(core::write_file_atomic(dir / "notes.json", notes::notes_store_to_json(pinned_notes())));
    settings::HistoryEntry e1;
    e1.id = "h1";
    e1.timestamp = "1700000100";
    e1.raw_text = " raw one ";
    e1.processed_text = "Processed \"one\" \xC3\xA9";
    e1.mode = "smart";
    e1.model_name = "base";
    e1.language = "en";
    e1.source_app = "Slack";
    e1.llm_used = true;
    settings::HistoryEntry e2;
    e2.id = "h2";
    e2.timestamp = "1700000200";
    e2.raw_text = "spoken\ttwo";
    // Blanks only, next to a filled raw text: this pins how a reply treats a processed text that
    // is present but says nothing.
    e2.processed_text = "  ";
    e2.mode = "raw";
    e2.model_name = "";
    e2.language = "de";
    ASSERT_TRUE(settings::history_store_save(dir.path(), {e1, e2}).has_value());

    McpToolDeps deps;
    deps.config_dir = [this] { return dir.path(); };
    deps.notes_file = [this] { return notes::NotesFile(dir / "notes.json"); };
    deps.boards = boards::BoardsFile(dir / "boards.json");
    // A fixed event stands in for a calendar source, so the reply needs no account or network.
    deps.calendar_events = [] {
      calendar::CalendarEvent e;
      e.id = "e1";
      e.summary = "Standup \xE2\x98\x95";
      e.start = 1700000000;
      e.end = 1700000900;
      e.attendees.push_back({"a@example.com", "A", true, "accepted"});
      e.calendar_id = "primary";
      return std::vector<calendar::CalendarEvent>{e};
    };
    McpServerOptions o;
    o.token = "tok";
    o.calendar = true;
    context_ = mcp_build_context(o, deps);
  }
  // The pinned entry: the tool's text, with "is_error" for a failed call,
  // or the whole answer when it is not a result.
  ordered_json reply(const std::string& tool, const ordered_json& args) {
    const nlohmann::json answer = mcp_dispatch_method(
        nlohmann::json{{"id", 1}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}},
        context_);
    ordered_json entry = {{"tool", tool}, {"arguments", args}};
    // Without a result there is no wrapper to check, so the whole answer is pinned.
    if (!answer.contains("result")) {
      entry["reply"] = mcp_dump(answer);
      return entry;
    }
    // A copy whose text is swapped for a placeholder. Comparing it with the expected wrapper then
    // covers everything but the text: an extra key or a second content item fails.
    nlohmann::json shape = answer["result"];
    entry["reply"] = shape["content"][0]["text"].get<std::string>();
    shape["content"][0]["text"] = "…";
    nlohmann::json wrapper = {{"content", {{{"text", "…"}, {"type", "text"}}}}};
    // Expects true whenever the key is there, so an answer carrying isError as false fails the
    // comparison.
    if (shape.contains("isError")) {
      wrapper["isError"] = true;
      entry["is_error"] = true;
    }
    // EXPECT rather than ASSERT, since ASSERT returns without a value and can't be used in a
    // function that returns one.
    EXPECT_EQ(shape, wrapper) << tool;
    return entry;
  }

  // Members are destroyed in reverse order, so context_, whose callbacks read dir through this,
  // goes before the folder does.
  test::TempDir dir;
  McpServerContext context_;
};

TEST_F(McpRepliesPin, TheReadToolsAnswerThePinnedTexts) {
  // The fixture is an array in this order, so a new call needs its entry at the same position.
  // Calls without arguments use object() because empty braces would make a JSON null.
  const std::pair<const char*, ordered_json> calls[] = {
      {"get_history", ordered_json::object()},
      {"get_history", {{"format", "text"}}},
      {"get_upcoming_events", ordered_json::object()},
      {"list_notebooks", ordered_json::object()},
      {"list_notes", ordered_json::object()},
      {"list_notes", {{"notebook_id", "work"}}},
      {"get_note", {{"id", "n-a"}}},
      {"get_note", {{"id", "n-missing"}}},
      {"search_notes", {{"query", "kiwi"}}},
      {"search_notes_semantic", {{"query", "kiwi"}}},
      {"get_backlinks", {{"note_id", "n-b"}}},
      {"get_graph", ordered_json::object()},
      {"get_note_revisions", {{"note_id", "n-a"}}},
      {"get_trashed_notes", ordered_json::object()},
      {"filter_notes", {{"source", "Agent"}}},
      {"list_boards", ordered_json::object()},
      {"get_board", {{"board_id", "b1"}}},
      {"get_board", {{"board_id", "b-missing"}}},
      {"list_note_boards", {{"note_id", "n-a"}}},
      {"get_card", {{"card_id", "k1"}}},
      {"get_card", {{"card_id", "k-missing"}}},
      {"search_cards", {{"query", "kiwi"}}},
      {"get_my_tasks", ordered_json::object()},
      {"cards_linked_to_note", {{"note_id", "n-a"}}},
  };
  ordered_json got = ordered_json::array();
  for (const auto& [tool, args] : calls) got.push_back(reply(tool, args));
  const std::string golden =
      test::read_file(std::string(QUELBY_SOURCE_DIR) + "/tests/fixtures/mcp/tool_replies.json");
  // Compared as text, so indentation, key order and the newline at the end of the fixture all
  // count.
  EXPECT_EQ(got.dump(2) + "\n", golden);
}

}  // namespace
}  // namespace quelby::mcp
