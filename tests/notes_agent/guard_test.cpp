// The data-loss guard and what happens after a tool ran: summaries, the
// saved change, the trace entry, the step event and the model's result.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "notes_agent/action_proposal.h"
#include "notes_agent/action_summary.h"
#include "agent_fixture.h"

namespace quelby::notes_agent {
namespace {

using nlohmann::json;
using testing::agent_note;

// Builds a full replacement of a note's content; the other members keep their defaults because the
// guard tests vary only target and text.
AgentActionProposal rewrite(std::string target, std::string content) {
  AgentActionProposal p;
  p.kind = AgentActionKind::UpdateCurrentNote;
  p.target_note_id = std::move(target);
  p.markdown_preview = std::move(content);
  return p;
}

class Guard : public testing::AgentTest {
protected:
  // The model has seen each of these notes whole.
  NoteViews shown(std::initializer_list<std::string_view> ids) {
    // One mebibyte is more than any note seeded here, so the rule about unseen text stays quiet
    // and each test meets the rule it is about.
    NoteViews v;
    for (auto id : ids) v.saw(id, std::size_t{1} << 20);
    return v;
  }
};

TEST_F(Guard, RefusesReplacementsThatRemoveMoreThanFiftyFivePercent) {
  std::string multibyte;
  for (int i = 0; i < 300; ++i) multibyte += "ж";
  // The 279-character note is short enough to be emptied freely. The big one is padded with blanks
  // to show that the guard weighs trimmed text: 1000 characters, not 1003.
  seed({agent_note("small", "S", std::string(279, 'a')), agent_note("big", "B", "  " + std::string(1000, 'a') + "\n"),
        agent_note("cyr", "C", multibyte)});
  const NoteViews seen = shown({"small", "big", "cyr"});
  EXPECT_FALSE(notes_agent_guard_data_loss(file, rewrite("small", ""), false, seen));
  // Keeping 450 of 1000 characters removes exactly 55 percent and still passes. At 449 the loss is
  // 55.1 percent, which is refused and reported as 55; the two blanks around that text would make
  // 451 if they counted.
  EXPECT_FALSE(notes_agent_guard_data_loss(file, rewrite("big", std::string(450, 'b')), false, seen));
  auto refused = notes_agent_guard_data_loss(file, rewrite("big", " " + std::string(449, 'b') + " "), false, seen);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with("Refused: that replacement would delete 55% of the note")) << *refused;
  EXPECT_NE(notes_agent_guard_data_loss(file, rewrite("big", ""), false, seen)->find("delete 100%"), std::string::npos);
  // The third argument says that the user asked for a shorter note, which lifts the percentage
  // rule even for an empty replacement.
  EXPECT_FALSE(notes_agent_guard_data_loss(file, rewrite("big", ""), true, seen));
  // Characters, not bytes: 300 Cyrillic letters weigh as 300 ASCII ones.
  EXPECT_FALSE(notes_agent_guard_data_loss(file, rewrite("cyr", std::string(135, 'x')), false, seen));
  EXPECT_TRUE(notes_agent_guard_data_loss(file, rewrite("cyr", std::string(134, 'x')), false, seen));

  // An append cannot remove text, so it passes even with no views recorded. A missing note passes
  // too, as there is nothing to lose.
  AgentActionProposal append = rewrite("big", "");
  append.kind = AgentActionKind::AppendToCurrentNote;
  EXPECT_FALSE(notes_agent_guard_data_loss(file, append, false, NoteViews{}));
  EXPECT_FALSE(notes_agent_guard_data_loss(file, rewrite("missing", ""), false, NoteViews{}));
}

TEST_F(Guard, RefusesRewritesBuiltFromACutView) {
  const std::string long_text = std::string(7000, 'a');
  seed({agent_note("long", "L", long_text), agent_note("short", "S", std::string(500, 'a'))});
  const NoteViews seen = shown({"long", "short"});
  // The model was shown 6000 bytes of it at most: a rewrite drops the rest,
  // even when the user asked for a shorter note.
  for (bool shrink : {false, true}) {
    // Keeping 6900 of 7000 bytes loses under two percent, so only the cut view can be the reason
    // for this refusal.
    auto refused = notes_agent_guard_data_loss(file, rewrite("long", long_text.substr(0, 6900)), shrink, seen);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("longer than the 6000 bytes"), std::string::npos);
  }
  // Unchanged content (a title or tag change) passes, seen or not.
  EXPECT_FALSE(notes_agent_guard_data_loss(file, rewrite("long", long_text), false, NoteViews{}));
  // This note was shown whole and the replacement is longer than it, so the marker alone causes
  // the refusal: it means that the model copied its shortened view back. Asking for a shorter note
  // does not lift this rule.
  auto marked =
      notes_agent_guard_data_loss(file, rewrite("short", std::string(500, 'a') + "\xE2\x80\xA6\n[truncated]"), true, seen);
  ASSERT_TRUE(marked);
  EXPECT_NE(marked->find("\"[truncated]\" marker"), std::string::npos);
}

TEST_F(Guard, SummariesByToolName) {
  seed({});
  with_events();
  auto ctx = context(std::nullopt);
  TurnLedger ledger;
  struct Case {
    const char* tool;
    const char* result;
    const char* summary;
  };
  // An empty title is shown as it is, but a result that is no object falls back to "note". Counts
  // come from arrays only, so an object or unreadable text counts as 0. A tool with no wording of
  // its own gets "Ran" and its name.
  for (const Case& c : {Case{"read_note", R"({"title":""})", "Read \"\""}, Case{"read_note", "[1]", "Read \"note\""},
                        Case{"list_notes", R"([{},{}])", "Listed 2 notes"}, Case{"list_notes", R"({"a":1})", "Listed 0 notes"},
                        Case{"find_related", "not json", "Found 0 related notes"},
                        Case{"list_notebooks", "[]", "Listed notebooks"}, Case{"search_notes", "[]", "Ran search_notes"}}) {
    // Without a proposal there is nothing to apply, so the model gets the tool's result back
    // unchanged.
    EXPECT_EQ(notes_agent_action_summary(ctx, ledger, {c.tool, nullptr}, {c.result, std::nullopt}), c.result);
    EXPECT_EQ(ledger.tool_trace.back().summary, c.summary);
  }
  auto events = steps(7);
  ASSERT_EQ(events.size(), 7u);
  // Compared as raw text because the order of the members matters here, which a parsed comparison
  // would not notice.
  EXPECT_EQ(raw_payload(0), R"({"turn_id":"turn-7","status":"done","tool":"read_note","label":"Reading note","summary":"Read \"\""})");
  EXPECT_EQ(events[6]["label"], "Working");
}

TEST_F(Guard, ARefusedRewriteIsReportedAndTheNoteKept) {
  const std::string content = std::string(1000, 'a');
  seed({agent_note("open", "Open", content)});
  with_events();
  auto ctx = context(std::string("open"));
  TurnLedger ledger;
  // The tool itself succeeded and reported a length; the refusal replaces that result, so the
  // model cannot read it as a saved edit.
  auto result = notes_agent_action_summary(ctx, ledger, {"update_current_note", nullptr},
                                           {R"({"content_length":1})", rewrite("open", "x")});
  auto j = json::parse(result);
  EXPECT_EQ(j["applied"], false);
  EXPECT_TRUE(j["error"].get<std::string>().starts_with("Refused:"));
  // The first 25 characters fix that applied comes before error in the text.
  EXPECT_EQ(result.substr(0, 25), R"({"applied":false,"error":)");
  EXPECT_TRUE(ledger.applied_messages.empty());
  EXPECT_EQ(ledger.tool_trace.back().summary, "\xE2\x9A\xA0 update_current_note: " + j["error"].get<std::string>());
  EXPECT_FALSE(ledger.tool_trace.back().note_id);
  EXPECT_EQ(steps(1).at(0)["status"], "error");
  EXPECT_EQ(stored("open")->content, content);
}

TEST_F(Guard, RefusesARewriteOfMoreThanTheModelWasShown) {
  const std::string text = std::string(4500, 'a');
  seed({agent_note("open", "Open", text)});
  // Shown: nothing, then the prompt's first 4000 bytes; later all of it.
  NoteViews views;
  for (const bool shrink : {false, true}) {
    // The replacement keeps 4001 of 4500 bytes, well inside the percentage rule, so what decides
    // is how much of the note the model has seen. The shrink flag does not change that.
    auto refused = notes_agent_guard_data_loss(file, rewrite("open", text.substr(0, 4000) + "b"), shrink, views);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->starts_with("Refused: you have been shown only the first 0 bytes of this note's 4500"))
        << *refused;
  }
  views.saw("open", 4000);
  auto refused = notes_agent_guard_data_loss(file, rewrite("open", text.substr(0, 4000) + "b"), false, views);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("first 4000 bytes"), std::string::npos) << *refused;
  views.saw("open", 4500);
  EXPECT_FALSE(notes_agent_guard_data_loss(file, rewrite("open", text + "b"), false, views));
  // What the model wrote itself counts as seen; what it appended adds only its own part.
  views.wrote_all("open", 100);
  EXPECT_TRUE(notes_agent_guard_data_loss(file, rewrite("open", text + "b"), false, views));
  views.appended("open", 4400);
  EXPECT_FALSE(notes_agent_guard_data_loss(file, rewrite("open", text + "b"), false, views));
  views.forget("open");
  EXPECT_TRUE(notes_agent_guard_data_loss(file, rewrite("open", text + "b"), false, views));
}

TEST_F(Guard, ASavedRewriteReportsItsNote) {
  seed({agent_note("open", "Open", "short text")});
  // The note is exactly ten bytes long, so this counts as having seen all of it.
  views.saw("open", 10);
  auto ctx = context(std::string("open"));
  TurnLedger ledger;
  auto result = notes_agent_action_summary(ctx, ledger, {"update_current_note", nullptr},
                                           {R"({"content_length":9})", rewrite("open", "new text!")});
  EXPECT_EQ(result, R"({"applied":true,"message":"Updated the focused note.","note_id":"open","note_title":"Open"})");
  EXPECT_EQ(ledger.applied_messages, std::vector<std::string>{"Updated the focused note."});
  EXPECT_EQ(ledger.tool_trace.back(), (ToolTraceEntry{"update_current_note", "Rewrote the note", "open", "Open"}));
  EXPECT_EQ(stored("open")->content, "new text!");
}

TEST(ActionLogLines, ByKind) {
  AgentActionProposal p;
  // The same proposal is reused with its kind changed. While no title is set, the line falls back
  // to the plain words "note" and "board".
  p.kind = AgentActionKind::CreateRichNote;
  EXPECT_EQ(notes_agent_action_log_line(p), "Created \"note\"");
  p.kind = AgentActionKind::AddBacklink;
  p.target_note_title = "Other";
  EXPECT_EQ(notes_agent_action_log_line(p), "Linked [[Other]]");
  p.kind = AgentActionKind::CreateBoardFromNote;
  EXPECT_EQ(notes_agent_action_log_line(p), "Created board \"board\"");
  p.kind = AgentActionKind::AddCardsToBoard;
  // Only the number of cards enters the line, so empty cards are enough.
  p.cards.resize(3);
  EXPECT_EQ(notes_agent_action_log_line(p), "Added 3 card(s) to a board");
}

}  // namespace
}  // namespace quelby::notes_agent
