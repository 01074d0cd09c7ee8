/*
 * Sends tool calls straight to mcp_dispatch_method, with no socket between, and checks both the
 * text that comes back and what the fakes recorded. ToolWorld holds the state; its deps() wraps
 * that state in callbacks, and the McpTools fixture builds a server context from them. The
 * callbacks read the world when they are called, so a test can change a field after the context is
 * built and the next call sees it. History and notes go through real files in a temporary
 * directory, so a test has to write them before it calls the tool that reads them. McpNotesTools
 * adds a saved store whose notes differ in trash state, notebook, source and update time.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/mcp_handlers.h"
#include "mcp/mcp_protocol.h"
#include "mcp/mcp_server.h"
#include "notes/store/notes_json.h"
#include "notes/store/notes_store.h"
#include "settings/history_store.h"
#include "support/test_support.h"

namespace quelby::mcp {
namespace {

using nlohmann::json;

// What the fakes of the program's services saw.
struct ToolWorld {
  test::TempDir dir;
  std::optional<McpFocusedApp> focused;
  std::vector<std::string> pasted;
  std::optional<std::string> paste_error;
  // The outer optional tells whether an injection was recorded, the inner one whether it had a
  // target application.
  std::optional<std::pair<std::optional<std::string>, std::string>> injection;
  std::vector<McpEnhanceRequest> enhanced;
  std::string llm_mode = "professional";
  std::vector<calendar::CalendarEvent> events;
  std::optional<std::vector<std::string>> vector_ids;  // none: index not ready

  // Nearly all of these callbacks capture `this`, so the world must stay at the same address for
  // as long as a context uses them.
  McpToolDeps deps() {
    McpToolDeps d;
    d.config_dir = [this] { return dir.path(); };
    d.notes_file = [this] { return notes::NotesFile(dir / "notes.json"); };
    d.focused_app = [this] { return focused; };
    d.app_category = [](std::string_view name) { return std::string(name == "Slack" ? "chat-app" : "other"); };
    d.paste = [this](std::string_view text) -> core::Status {
      // Fails before the text is stored, so `pasted` holds just the pastes that went through.
      if (paste_error) return core::fail(core::ErrorKind::Io, *paste_error);
      pasted.emplace_back(text);
      return {};
    };
    d.record_injection = [this](std::optional<std::string> target, std::string text) {
      injection = std::make_pair(std::move(target), std::move(text));
    };
    d.llm_mode = [this] { return llm_mode; };
    d.enhance = [this](const McpEnhanceRequest& r) -> core::Result<std::string> {
      enhanced.push_back(r);
      return "better: " + r.text;
    };
    d.calendar_events = [this] { return events; };
    d.vector_search = [this](const std::vector<std::string>& ranked, std::string_view, std::size_t)
        -> std::optional<std::vector<std::string>> {
      if (!vector_ids) return std::nullopt;
      // The fake's own ids come first and the word ranking follows, unfiltered. The list can
      // therefore name a note twice, or one from the trash or another notebook, and the tool has
      // to cope with that.
      std::vector<std::string> out = *vector_ids;
      out.insert(out.end(), ranked.begin(), ranked.end());
      return out;
    };
    return d;
  }
};

class McpTools : public ::testing::Test {
protected:
  void SetUp() override { build(true, "tok"); }
  // Can be called again within a test: it replaces the context but keeps the world, with its files
  // and recorded calls.
  void build(bool calendar, std::string token) {
    McpServerOptions o;
    o.token = std::move(token);
    o.calendar = calendar;
    context_ = mcp_build_context(o, world_.deps());
  }
  // The text of a successful call; a refusal's message or a failed call's
  // text (isError) prefixed "error: ".
  std::string call(std::string_view tool, json args = json::object()) {
    // The library turns a braced list of name and value pairs into a JSON object, which is also
    // how the tests write their arguments.
    const json answer = mcp_dispatch_method(
        json{{"id", 1}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", std::move(args)}}}}, context_);
    // A refusal has an "error" member and no result, so this is tested first; reading a missing
    // key of a const json with [] is undefined.
    if (answer.contains("error")) return "error: " + answer["error"]["message"].get<std::string>();
    const std::string text = answer.at("result").at("content").at(0).at("text").get<std::string>();
    return answer["result"].value("isError", false) ? "error: " + text : text;
  }
  void write_history(const std::vector<settings::HistoryEntry>& entries) {
    // A failed ASSERT leaves just this helper, and the calling test runs on.
    ASSERT_TRUE(settings::history_store_save(world_.dir.path(), entries).has_value());
  }

  // Declared before the context so that it is destroyed after it, because the context's callbacks
  // point into the world.
  ToolWorld world_;
  McpServerContext context_;
};

// The id becomes the end of the timestamp: id "7" gives "170000007". The default raw text differs
// from the processed one, so an answer shows which of the two was used.
settings::HistoryEntry entry(std::string id, std::string processed, std::string raw = "raw") {
  settings::HistoryEntry e;
  e.id = std::move(id);
  e.timestamp = "17000000" + e.id;
  e.processed_text = std::move(processed);
  e.raw_text = std::move(raw);
  e.mode = "smart";
  e.model_name = "base";
  e.language = "en";
  return e;
}

TEST_F(McpTools, HistoryNewestFirstWithItsLimits) {
  EXPECT_EQ(call("get_history"), "[]");
  EXPECT_EQ(call("get_history", {{"format", "text"}}), "No transcription history yet.");
  std::vector<settings::HistoryEntry> entries;
  // Saved oldest first and padded with blanks, so the answers show both the reversal and the
  // trimming: " text 7 " comes back as "text 7", at the front.
  for (int i = 1; i <= 7; ++i) entries.push_back(entry(std::to_string(i), " text " + std::to_string(i) + " "));
  // Index 2 is the entry with id 3. Its processed text is blank, so the answer falls back to the
  // raw text, trimmed to "spoken".
  entries[2].processed_text = "   ";
  entries[2].raw_text = "  spoken  ";
  entries[4].source_app = "Slack";
  entries[5].deleted_at = "1700000099";
  write_history(entries);

  // Keeps the order of the answer. Text starting with "error: " is not JSON, so json::parse throws
  // and the test fails.
  auto ids = [](const std::string& text) {
    std::vector<std::string> out;
    for (const auto& item : json::parse(text)) out.push_back(item.at("id"));
    return out;
  };
  // The entry a sync marked deleted (6) is answered like the others, without its mark.
  EXPECT_EQ(ids(call("get_history", {{"limit", 0}})), std::vector<std::string>{"7"});
  EXPECT_EQ(ids(call("get_history", {{"limit", 1000}})), (std::vector<std::string>{"7", "6", "5", "4", "3", "2", "1"}));
  EXPECT_EQ(ids(call("get_history", {{"limit", 2}, {"format", "json"}})), (std::vector<std::string>{"7", "6"}));
  // The format name is matched with its case, and a wrong one is an error instead of a fall back
  // to json.
  EXPECT_EQ(call("get_history", {{"limit", 2}, {"format", "Text"}}), "error: format must be one of: json, text");
  EXPECT_EQ(call("get_history", {{"limit", 3}, {"format", "text"}}), "[170000007] text 7\n[170000006] text 6\n[170000005] text 5");
  // Newest first the list is 7, 6, 5, 4, 3, so index 4 is id 3. dump() sorts the members by name,
  // so this comparison does not depend on their order in the answer.
  EXPECT_EQ(json::parse(call("get_history", {{"limit", 1000}}))[4].dump(),
            R"({"app_name":null,"duration_ms":null,"id":"3","language":"en","llm_used":false,"mode":"smart","model_name":"base","text":"spoken","timestamp":"170000003"})");
  EXPECT_EQ(json::parse(call("get_history", {{"limit", 2}}))[1].dump(),
            R"({"app_name":null,"duration_ms":null,"id":"6","language":"en","llm_used":false,"mode":"smart","model_name":"base","text":"text 6","timestamp":"170000006"})");
  EXPECT_EQ(json::parse(call("get_history", {{"limit", 3}}))[2]["app_name"], "Slack");
}

TEST_F(McpTools, InjectPastesTheTextAsSentAndRecordsTheTarget) {
  world_.focused = McpFocusedApp{"Notepad", false};
  EXPECT_EQ(call("inject_text", {{"text", "  hi there \n"}}), "Injected text at the cursor position.");
  // Blanks and the line break must arrive unchanged, unlike the history texts, which are trimmed.
  ASSERT_EQ(world_.pasted, std::vector<std::string>{"  hi there \n"});
  ASSERT_TRUE(world_.injection);
  EXPECT_EQ(world_.injection->first, "Notepad");
  // Our own window takes the paste but is recorded as no target.
  world_.focused = McpFocusedApp{"Quelby", true};
  EXPECT_EQ(call("inject_text", {{"text", "x"}}), "Injected text at the cursor position.");
  EXPECT_EQ(world_.injection->first, std::nullopt);
  // A refused paste is the tool's error and keeps the record as it was.
  world_.paste_error = "Access is denied. (os error 5)";
  EXPECT_EQ(call("inject_text", {{"text", "y"}}), "error: Access is denied. (os error 5)");
  EXPECT_EQ(world_.injection->second, "x");
}

TEST_F(McpTools, InjectNeedsTheToken) {
  build(false, "");
  world_.focused = McpFocusedApp{"Terminal", false};
  EXPECT_TRUE(call("inject_text", {{"text", "rm -rf ~\n"}}).starts_with("error: inject_text needs token authentication"));
  // The refusal has to come before the paste callback is reached, not after it.
  EXPECT_TRUE(world_.pasted.empty());
  // The read-only tools need none.
  EXPECT_EQ(call("get_history"), "[]");
}

TEST_F(McpTools, EnhanceTakesTheStyleAndTheFocusedApplication) {
  // With no focused application and no mode given, the request names "mcp" and "automation" and
  // carries the text itself as its prediction.
  EXPECT_EQ(call("enhance_text", {{"text", " a b "}}), "better:  a b ");
  ASSERT_EQ(world_.enhanced.size(), 1u);
  EXPECT_EQ(world_.enhanced[0].style, "professional");  // the user's llm_mode
  EXPECT_EQ(world_.enhanced[0].app_name, "mcp");
  EXPECT_EQ(world_.enhanced[0].app_category, "automation");
  EXPECT_EQ(world_.enhanced[0].prediction, " a b ");
  world_.focused = McpFocusedApp{"Slack", false};
  (void)call("enhance_text", {{"text", "t"}, {"mode", "email"}});
  EXPECT_EQ(world_.enhanced[1].style, "email");
  EXPECT_EQ(world_.enhanced[1].prediction, std::nullopt);
  EXPECT_EQ(world_.enhanced[1].app_name, "Slack");
  EXPECT_EQ(world_.enhanced[1].app_category, "chat-app");
  (void)call("enhance_text", {{"text", "t"}, {"mode", ""}});
  EXPECT_EQ(world_.enhanced[2].style, "");
}

TEST_F(McpTools, UpcomingEventsInCacheOrderUpToTheLimit) {
  // Sixty events are more than the largest answer, so the cap of 50 shows. The limit defaults to
  // 10, 0 is raised to 1 and 75 is lowered to 50.
  for (int i = 0; i < 60; ++i) {
    calendar::CalendarEvent e;
    e.id = "e" + std::to_string(i);
    e.summary = "Standup";
    e.start = 1'700'000'000 + i;
    e.end = e.start + 900;
    e.calendar_id = "primary";
    world_.events.push_back(e);
  }
  // The first event alone gets an attendee and a link. Optional members left unset must appear as
  // null in the answer, not be left out.
  world_.events[0].attendees.push_back({"a@example.com", std::nullopt, true, "accepted"});
  world_.events[0].conference_link = "https://meet.example/x";
  EXPECT_EQ(json::parse(call("get_upcoming_events")).size(), 10u);
  EXPECT_EQ(json::parse(call("get_upcoming_events", {{"limit", 0}})).size(), 1u);
  EXPECT_EQ(json::parse(call("get_upcoming_events", {{"limit", 75}})).size(), 50u);
  EXPECT_EQ(json::parse(call("get_upcoming_events", {{"limit", 2}}))[1]["id"], "e1");
  EXPECT_EQ(
      json::parse(call("get_upcoming_events", {{"limit", 1}}))[0].dump(),
      json::parse(
          R"({"id":"e0","summary":"Standup","start":1700000000,"end":1700000900,"organizer":null,"attendees":[{"email":"a@example.com","display_name":null,"is_organizer":true,"response_status":"accepted"}],"conference_link":"https://meet.example/x","calendar_id":"primary","description":null})")
          .dump());
  // Record order, not sorted members.
  EXPECT_TRUE(call("get_upcoming_events", {{"limit", 1}}).starts_with(R"([{"id":"e0","summary":"Standup","start":)"));
  // The events are still in the world, so the empty list comes from the calendar being switched
  // off.
  build(false, "tok");
  EXPECT_EQ(call("get_upcoming_events"), "[]");
}

// ---- notes -------------------------------------------------------------------

notes::Note make_note(std::string id, std::string title, std::string content, std::string updated) {
  // The update time is a parameter because the lists are ordered by it; the notebook is nb1 unless
  // the caller changes it afterwards.
  notes::Note n;
  n.id = std::move(id);
  n.notebook_id = "nb1";
  n.title = std::move(title);
  n.content = std::move(content);
  n.created_at = "1700000000";
  n.updated_at = std::move(updated);
  return n;
}

class McpNotesTools : public McpTools {
protected:
  void SetUp() override {
    // The base builds the context first. The store can be saved afterwards because the notes
    // callback opens the file by its path when asked.
    McpTools::SetUp();
    notes::NotesStore s;
    s.notebooks.push_back({"nb1", "Work", "1700000000", "1700000000", std::nullopt});
    // The last value is a deletion time, which puts this notebook in the trash and keeps it out of
    // list_notebooks.
    s.notebooks.push_back({"nb2", "Old", "1700000000", "1700000000", "1700000500"});
    auto a = make_note("a", "Budget review", "numbers for the quarter, see [[Roadmap]]", "1700000300");
    a.source = notes::NoteSource::Dictation;
    auto b = make_note("b", "Roadmap", "links to budget", "1700000200");
    b.tags = {"Planning"};
    auto t = make_note("t", "Trashed budget idea", "", "1700000400");
    // The trashed note has the newest update time, so wherever the trash is included it must come
    // first.
    t.deleted_at = "1700000450";
    t.source = notes::NoteSource::Dictation;
    auto blank = make_note("u", "UNTITLED NOTE", "  ", "1700000100");
    auto other = make_note("o", "Elsewhere", "budget too", "1700000150");
    other.notebook_id = "nb3";
    s.notes = {a, b, t, blank, other};
    s.revisions.push_back({"r1", "a", std::nullopt, "Budget", "old", {}, "1700000100", {}});
    s.revisions.push_back({"r2", "a", "r1", "Budget review", "new", {}, "1700000300", {}});
    ASSERT_TRUE(notes::NotesFile(world_.dir / "notes.json").save(s).has_value());
  }
  std::vector<std::string> ids(const std::string& text, std::string_view key = "id") {
    std::vector<std::string> out;
    for (const auto& n : json::parse(text)) out.push_back(n.at(std::string(key)));
    return out;
  }
};

TEST_F(McpNotesTools, ListsAndLookupsLeaveTheTrashOut) {
  // The store gives the note of an unknown notebook a notebook of its own.
  EXPECT_EQ(ids(call("list_notebooks")), (std::vector<std::string>{"nb1", "nb3"}));
  // Latest update first: a at 300, b at 200, o at 150, u at 100. Note t, at 400, is missing
  // because it is in the trash.
  EXPECT_EQ(ids(call("list_notes")), (std::vector<std::string>{"a", "b", "o", "u"}));
  EXPECT_EQ(ids(call("list_notes", {{"notebook_id", " nb3 "}})), std::vector<std::string>{"o"});
  EXPECT_EQ(call("list_notes", {{"notebook_id", "nope"}}), "[]");
  // The id is trimmed before the lookup, and a trashed note is answered as if it did not exist.
  EXPECT_EQ(call("get_note", {{"id", " t "}}), R"(error: {"error":"not_found","id":"t","status":404})");
  EXPECT_TRUE(call("get_note", {{"id", "a"}}).starts_with(R"({"id":"a","notebook_id":"nb1","title":"Budget review",)"));
  EXPECT_EQ(ids(call("get_trashed_notes")), std::vector<std::string>{"t"});
}

TEST_F(McpNotesTools, SearchAndFilterIncludeTheTrash) {
  EXPECT_EQ(ids(call("search_notes", {{"query", "BUDGET"}})), (std::vector<std::string>{"t", "a", "b", "o"}));
  EXPECT_EQ(ids(call("search_notes", {{"query", "budg"}, {"notebook_id", "nb1"}})), (std::vector<std::string>{"t", "a", "b"}));
  // The word occurs in neither title nor content of b, so the match comes from its tag "Planning",
  // whatever the case.
  EXPECT_EQ(ids(call("search_notes", {{"query", "planning"}})), std::vector<std::string>{"b"});
  EXPECT_EQ(ids(call("filter_notes", {{"source", "Dictation"}})), (std::vector<std::string>{"t", "a"}));
  EXPECT_EQ(call("filter_notes", {{"source", "dictation"}}), "error: source must be one of: Dictation, Agent, Meeting, Manual");
}

TEST_F(McpNotesTools, LinksGraphAndRevisions) {
  // Note a contains [[Roadmap]], the title of b, so links are resolved by title.
  EXPECT_EQ(ids(call("get_backlinks", {{"note_id", "b"}})), std::vector<std::string>{"a"});
  EXPECT_EQ(call("get_backlinks", {{"note_id", "zzz"}}), "[]");
  // The revisions were stored as r1, r2 and come back newest first.
  EXPECT_EQ(ids(call("get_note_revisions", {{"note_id", "a"}}), "revision_id"), (std::vector<std::string>{"r2", "r1"}));
  EXPECT_EQ(call("get_note_revisions", {{"note_id", "zzz"}}), "[]");
  const std::string graph_text = call("get_graph", {{"notebook_id", "nb1"}});
  EXPECT_TRUE(graph_text.starts_with(R"({"nodes":[)")) << graph_text;  // record order: nodes, then edges
  const json graph = json::parse(graph_text);
  std::vector<std::string> nodes;
  for (const auto& n : graph["nodes"]) nodes.push_back(n["id"]);
  // Left out are t from the trash, o from another notebook and the blank note u. Sets are compared
  // because the order of the nodes does not matter here.
  EXPECT_EQ(std::set<std::string>(nodes.begin(), nodes.end()), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(graph["edges"].dump(), R"([{"source":"a","target":"b"}])");
}

TEST_F(McpNotesTools, SemanticSearchFallsBackToTheRankedWordsAndHonoursItsLimit) {
  // No vector index yet: the ranked word search alone, best first.
  EXPECT_EQ(ids(call("search_notes_semantic", {{"query", "budget review"}})), (std::vector<std::string>{"a", "b", "o"}));
  EXPECT_EQ(ids(call("search_notes_semantic", {{"query", "budget"}, {"limit", 0}})).size(), 1u);
  // With the index, its order wins; ids of the trash or another notebook are dropped.
  world_.vector_ids = std::vector<std::string>{"t", "o", "b"};
  // The fake returns t, o, b and then the ranked words. t is in the trash and o is in nb3, so b
  // comes first and a follows from the ranking; b appears once.
  EXPECT_EQ(ids(call("search_notes_semantic", {{"query", "budget"}, {"notebook_id", "nb1"}})),
            (std::vector<std::string>{"b", "a"}));
}

}  // namespace
}  // namespace quelby::mcp
