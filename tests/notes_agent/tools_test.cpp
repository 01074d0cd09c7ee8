// The eight tools over a real notes.json: scope, the hidden notebooks,
// result texts, and edit tools that only prepare.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "notes/search/fts_index.h"
#include "notes/search/search_db.h"
#include "notes/search/vector_index.h"
#include "notes_agent/tool_exec.h"
#include "../notes/search/search_fixture.h"
#include "agent_fixture.h"

namespace quelby::notes_agent {
namespace {

using nlohmann::json;
using testing::agent_note;
using testing::agent_notebook;

// Each test talks to the tools through run(), which passes the seeded state, the notes file and,
// by default, `open` as the focused note. The tools answer in JSON text, so the tests either
// compare that text exactly or parse it back.
class Tools : public testing::AgentTest {
protected:
  void SetUp() override {
    AgentTest::SetUp();
    // The times fix the listing order: work2 (…500), home (…400), open (…100). Two notebooks share
    // the name "_plans" and hold one note each, so hiding just the first match by name would let
    // plan2 through.
    seed({open, agent_note("work2", "Work two", "second work note", "nb1", {}, "1700000500"),
          agent_note("home", "Home note", "a home note", "nb2", {}, "1700000400"),
          agent_note("plan", "Hidden plan", "plan", "p1"), agent_note("plan2", "Hidden plan 2", "plan", "p2")},
         {agent_notebook("p1", "_plans"), agent_notebook("p2", "_plans"), agent_notebook("p3", "_plans", true)});
  }
  // Runs one tool call. The scope says how far the tool may look, and the focus note is what
  // ThisNote and ThisNotebook are measured from; with_focus = false passes no note, which the
  // tools treat as a separate case.
  core::Result<ToolOutcome> run(std::string name, json args, AgentScope scope = AgentScope::AllNotebooks,
                                bool with_focus = true) {
    // The arguments cross into the project's JSON type as text, so wrong types and non-object
    // values reach the tool just as the test wrote them.
    core::Json a = core::Json::parse(args.dump());
    return notes_agent_execute_tool(state, file, ToolCall{std::move(name), std::move(a)}, scope,
                                    with_focus ? std::optional(open) : std::nullopt);
  }
  // Keeps the order of the answer, so comparing the result also checks the sorting. The text must
  // be a JSON array of objects with a string `id`.
  static std::vector<std::string> ids(const ToolOutcome& o) {
    std::vector<std::string> out;
    for (const auto& n : json::parse(o.text)) out.push_back(n["id"]);
    return out;
  }
  // A success becomes "<ok>", which matches none of the expected messages, so a call that should
  // have failed shows up as a plain text mismatch.
  std::string error_of(core::Result<ToolOutcome> r) { return r ? std::string("<ok>") : r.error().message; }

  // The uneven white space is deliberate: read_note must return it untouched, while the list
  // snippet collapses it to "the open note". Tests may change this copy after SetUp; the stored
  // note then stays as it was seeded.
  notes::Note open = agent_note("open", "Open", "  the open\n\n note  ", "nb1", {"t1"}, "1700000100");
};

TEST_F(Tools, NamesAreExact) {
  // Names are compared without folding case or trimming, and the message repeats the name as it
  // was received, trailing space included.
  EXPECT_EQ(error_of(run("Read_note", {{"id", "open"}})), "unknown tool: Read_note");
  EXPECT_EQ(error_of(run("read_note ", {{"id", "open"}})), "unknown tool: read_note ");
}

TEST_F(Tools, ReadNoteHonoursScopeAndTheHiddenNotebooks) {
  auto ok = run("read_note", {{"id", "open"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->text,
            R"({"content":"  the open\n\n note  ","id":"open","notebook_id":"nb1","tags":["t1"],"title":"Open"})");
  EXPECT_FALSE(ok->action);
  // A number for `id`, or arguments that are not an object at all, get the same answer as a
  // missing id.
  EXPECT_EQ(error_of(run("read_note", {{"id", 5}})), "read_note requires `id`");
  EXPECT_EQ(error_of(run("read_note", json::array())), "read_note requires `id`");
  EXPECT_EQ(error_of(run("read_note", {{"id", "nope"}})), "note not found");
  // Every live "_plans" notebook is hidden, whatever the scope.
  EXPECT_EQ(error_of(run("read_note", {{"id", "plan"}})), "note is outside the agent's allowed scope");
  EXPECT_EQ(error_of(run("read_note", {{"id", "plan2"}})), "note is outside the agent's allowed scope");
  // The focus is in nb1 and home is in nb2, so the notebook scope refuses it.
  EXPECT_EQ(error_of(run("read_note", {{"id", "home"}}, AgentScope::ThisNotebook)),
            "note is outside the agent's allowed scope");
  // Without a focused note there is no notebook to measure against, and ThisNotebook then lets
  // home through.
  EXPECT_TRUE(run("read_note", {{"id", "home"}}, AgentScope::ThisNotebook, false));
  EXPECT_EQ(error_of(run("read_note", {{"id", "work2"}}, AgentScope::ThisNote)),
            "note is outside the agent's allowed scope");
  // ThisNote without a focus has its own message, even though the requested note exists and would
  // be readable in a wider scope.
  EXPECT_EQ(error_of(run("read_note", {{"id", "open"}}, AgentScope::ThisNote, false)),
            "no current note is available for this scope");
}

// The limit is 6000 bytes, but a cut there would split the two-byte "é" and leave invalid UTF-8.
// The cut therefore moves back to 5999 bytes, and the ellipsis and marker are added after it.
TEST_F(Tools, ReadNoteCutsLongContentAtACharacterBoundary) {
  std::string content(5999, 'a');
  content += "é";  // bytes 5999 and 6000
  content += "tail";
  seed({agent_note("long", "L", content), agent_note("exact", "E", std::string(6000, 'b'))});
  auto cut = json::parse(run("read_note", {{"id", "long"}})->text);
  EXPECT_EQ(cut["content"], std::string(5999, 'a') + "\xE2\x80\xA6\n[truncated]");
  // Exactly 6000 bytes is still within the limit, so no marker is added.
  EXPECT_EQ(json::parse(run("read_note", {{"id", "exact"}})->text)["content"], std::string(6000, 'b'));
}

TEST_F(Tools, ListNotesAndNotebooks) {
  auto all = run("list_notes", json::object());
  ASSERT_TRUE(all);
  // Newest first, although `open` was seeded first. The two plan notes are left out without an
  // error, unlike in read_note, which refuses them by message.
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"work2", "home", "open"}));
  EXPECT_EQ(json::parse(all->text)[2].dump(),
            R"({"id":"open","notebook_id":"nb1","snippet":"the open note","title":"Open"})");
  EXPECT_EQ(ids(*run("list_notes", {{"notebook_id", "nb2"}})), std::vector<std::string>{"home"});
  // The scope's notebook cannot be widened by an argument.
  EXPECT_EQ(ids(*run("list_notes", {{"notebook_id", "nb2"}}, AgentScope::ThisNotebook)),
            (std::vector<std::string>{"work2", "open"}));
  EXPECT_EQ(ids(*run("list_notes", {{"query", "home"}})), std::vector<std::string>{"home"});
  // An empty query filters nothing: the same three visible notes come back as with no query.
  EXPECT_EQ(ids(*run("list_notes", {{"query", ""}})).size(), 3u);
  EXPECT_EQ(ids(*run("list_notes", json::object(), AgentScope::ThisNote)), std::vector<std::string>{"open"});
  // Listing under ThisNote without a focus gives an empty array, where read_note gives an error.
  EXPECT_EQ(run("list_notes", json::object(), AgentScope::ThisNote, false)->text, "[]");

  // The "_plans" notebooks are left out here too, so their ids are not given away by the notebook
  // list.
  EXPECT_EQ(run("list_notebooks", json::object())->text, R"([{"id":"nb1","name":"Work"},{"id":"nb2","name":"Home"}])");
  EXPECT_EQ(run("list_notebooks", json::object(), AgentScope::ThisNotebook)->text, R"([{"id":"nb1","name":"Work"}])");
  EXPECT_EQ(run("list_notebooks", json::object(), AgentScope::ThisNote, false)->text, "[]");
}

// 45 notes are seeded and 40 come back; the answer is cut without an error.
TEST_F(Tools, ListNotesKeepsTheFirstForty) {
  std::vector<notes::Note> many;
  for (int i = 0; i < 45; ++i) many.push_back(agent_note("n" + std::to_string(i), "t", "c"));
  seed(std::move(many));
  EXPECT_EQ(ids(*run("list_notes", json::object())).size(), 40u);
}

TEST_F(Tools, FindRelatedSearchesWithinScope) {
  // The scope is looked at before the arguments: under ThisNote the answer is an empty array even
  // though the required `query` is missing.
  EXPECT_EQ(run("find_related", json::object(), AgentScope::ThisNote)->text, "[]");
  EXPECT_EQ(error_of(run("find_related", {{"query", 1}})), "find_related requires `query`");
  // The word "note" also occurs in the nb1 notes, so it is the notebook argument that narrows the
  // result to home.
  auto found = run("find_related", {{"query", "note"}, {"notebook_id", "nb2"}});
  ASSERT_TRUE(found);
  EXPECT_EQ(ids(*found), std::vector<std::string>{"home"});
  auto scoped = run("find_related", {{"query", "plan"}}, AgentScope::ThisNotebook, false);
  EXPECT_EQ(scoped->text, "[]");  // only hidden notes match
}

// Puts a real full-text and vector index into the state, so that find_related ranks from them. The
// tables must exist before the notes are written to them.
TEST_F(Tools, FindRelatedRanksWithTheIndexAndHidesPlans) {
  notes::testing::search_register_vec();
  auto opened = notes::SearchDb::open(root / "config" / "quelby_notes.db");
  ASSERT_TRUE(opened) << opened.error().message;
  auto db = std::make_shared<notes::SearchDb>(std::move(*opened));
  ASSERT_TRUE(notes::fts_create_schema(*db));
  ASSERT_TRUE(notes::vector_create_table(*db));
  auto embedder = notes::testing::search_embedder();
  ASSERT_TRUE(embedder);
  // The hidden notes are indexed on purpose. The index can then return them, and the tool has to
  // drop them from its results.
  for (const auto& n : file.load().notes) {
    ASSERT_TRUE(notes::fts_upsert_note(*db, n));
    ASSERT_TRUE(notes::vector_upsert_note(*db, *embedder, n));
  }
  state.notes->search_db.put(db);
  state.notes->embedder.put(embedder);
  auto found = run("find_related", {{"query", "plan"}});
  ASSERT_TRUE(found);
  // Checks absence only: other visible notes may still come back for this query.
  for (const auto& id : ids(*found)) EXPECT_TRUE(id != "plan" && id != "plan2") << id;
  auto home = run("find_related", {{"query", "home note"}});
  ASSERT_FALSE(ids(*home).empty());
  // The position matters here, since other notes also contain "note" and the closest match has to
  // lead.
  EXPECT_EQ(ids(*home).front(), "home");
  EXPECT_LE(ids(*home).size(), 6u);
}

TEST_F(Tools, SnippetsCollapseUnicodeWhiteSpace) {
  // No-break, em and ideographic spaces count as white space beside the newlines. A run of them
  // becomes one plain space, and those at either end disappear.
  EXPECT_EQ(notes_agent_snippet("\u00a0 one\u2003\n\ntwo\u3000 ", 160), "one two");
  // The limit covers the kept text alone; the three-byte ellipsis comes on top, so this result is
  // 203 bytes long.
  EXPECT_EQ(notes_agent_snippet(std::string(300, 'x'), 200), std::string(200, 'x') + "\xE2\x80\xA6");
}

// An edit tool returns its proposal in `action` and a short JSON summary in `text`. The stored
// content is compared with `before` after the first append and again at the end, so a write by one
// of the calls between would show.
TEST_F(Tools, EditToolsPrepareWithoutWriting) {
  const std::string before = file.load().notes.front().content;
  auto append = run("append_to_current_note", {{"markdown", "\n\n## Added"}});
  ASSERT_TRUE(append);
  // The length counts the text as given, leading newlines included: 2 for the newlines and 8 for
  // "## Added" make 10.
  EXPECT_EQ(append->text, R"({"appended_length":10,"target_note_id":"open"})");
  ASSERT_TRUE(append->action);
  EXPECT_EQ(append->action->markdown_preview, "\n\n## Added");
  EXPECT_EQ(stored("open")->content, before);

  // White space alone counts as no text.
  EXPECT_EQ(error_of(run("append_to_current_note", {{"markdown", " \n "}})),
            "append_to_current_note requires `markdown`");
  // A `markdown` of the wrong type is an error even when a usable `content` string stands beside
  // it.
  EXPECT_EQ(error_of(run("append_to_current_note", {{"markdown", 3}, {"content", "x"}})),
            "append_to_current_note requires `markdown`");
  // The arguments are empty as well, yet the message is about the missing note: the focus is
  // checked first.
  for (const char* tool : {"append_to_current_note", "update_current_note"})
    EXPECT_EQ(error_of(run(tool, json::object(), AgentScope::AllNotebooks, false)),
              "no current note is available to edit");
  EXPECT_EQ(error_of(run("undo_last_change", json::object(), AgentScope::AllNotebooks, false)),
            "no current note is available to undo");

  EXPECT_EQ(error_of(run("update_current_note", {{"other", 1}})), "update_current_note requires title, content, or tags");
  // The blank tag and the number are dropped and the last one is trimmed, which leaves just "new".
  // As no content was given, the preview is the note's present content.
  auto tags = run("update_current_note", {{"tags", {" ", 4, " new "}}});
  ASSERT_TRUE(tags);
  EXPECT_EQ(tags->action->tags, std::vector<std::string>{"new"});
  EXPECT_EQ(tags->action->markdown_preview, open.content);
  // An empty tag list does not clear the tags; the note keeps "t1". The title, which was not given
  // either, is carried over as well.
  auto empty_tags = run("update_current_note", {{"tags", json::array()}});
  EXPECT_EQ(empty_tags->action->tags, open.tags);
  EXPECT_EQ(empty_tags->action->note_title, "Open");

  // Creating needs no focused note, even under ThisNote. `note_title` and `body` are accepted as
  // argument names, and the note is aimed at nb1.
  auto created = run("create_note", {{"note_title", "Fresh"}, {"body", "hello"}}, AgentScope::ThisNote, false);
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(json::parse(created->text),
            json::parse(R"({"content_length":5,"created":true,"note_title":"Fresh","target_notebook_id":"nb1"})"));
  // A `title` that is not a string does not fall through to `note_title`: the "x" is ignored and
  // the title comes from the first heading, "Head".
  auto untitled = run("create_note", {{"title", 7}, {"note_title", "x"}, {"content", "# Head\nbody"}});
  EXPECT_EQ(untitled->action->note_title, "Head");
  EXPECT_EQ(error_of(run("create_note", {{"content", "  "}})), "create_note requires `content`");
  EXPECT_EQ(run("undo_last_change", json::object())->text, R"({"target_note_id":"open"})");
  EXPECT_EQ(stored("open")->content, before);
}

TEST_F(Tools, ARewriteKeepsTheAttachmentLinksItDropped) {
  // This changes the focused note passed to the tool and not the stored one, so the links are
  // found in the copy the tool was given. A1 occurs twice, first as an image.
  open.content = "Intro ![a](attachment:A1) and [b](attachment:B2)\n[again](attachment:A1) [c](attachment:C3)";
  auto r = run("update_current_note", {{"content", "Rewritten; see attachment:C3  \n"}});
  ASSERT_TRUE(r);
  // The bare mention of C3 is enough to count as kept. A1 and B2 are missing, so each is appended
  // once, in order of first appearance, as a plain link even where it was an image. The trailing
  // white space of the new text is trimmed before the blank line.
  EXPECT_EQ(r->action->markdown_preview, "Rewritten; see attachment:C3\n\n[a](attachment:A1)\n[b](attachment:B2)\n");
  // The reported length includes the appended links, so it matches what would be saved and not
  // what the model sent.
  EXPECT_EQ(json::parse(r->text)["content_length"], r->action->markdown_preview.size());
}

}  // namespace
}  // namespace quelby::notes_agent
