// The JSON forms of the turn records, and the tool list and intent tests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "notes_agent/agent_records.h"
#include "notes_agent/intents.h"

namespace quelby::notes_agent {
namespace {

// core::Json keeps keys in written order, which the exact dumps and the key list below depend on.
core::Json parsed(const std::string& text) { return core::Json::parse(text); }

TEST(TurnRecords, AReplyOfTextAloneCarriesFourEmptyArraysInOrder) {
  NotesAgentReply r;
  // The exact text fixes both the key order and the rule that empty lists are written as [] and
  // not left out.
  r.reply = "Hi";
  EXPECT_EQ(notes_agent_reply_json(r),
            R"({"reply":"Hi","suggestions":[],"tool_trace":[],"pending_actions":[],"offers":[]})");
}

TEST(TurnRecords, AbsentValuesAreLeftOutOfTraceAndOffersButNullInProposals) {
  NotesAgentReply r;
  // Absent and empty differ here: the first entry has no note id or title and loses both keys,
  // while the second has an empty title and keeps it as "".
  r.tool_trace = {{"list_notes", "Listed 2 notes", std::nullopt, std::nullopt}, {"read_note", "Read \"\"", "n1", ""}};
  r.offers = {{"insert_section", "Add", "why", std::nullopt, std::nullopt, "## A"}};
  AgentActionProposal p;
  p.id = "act-1";
  p.kind = AgentActionKind::CreateBoardFromNote;
  p.title = "T";
  p.summary = "S";
  p.cards = {{"Card", std::nullopt, "2026-01-01", std::nullopt}};
  r.pending_actions = {p};
  const auto j = parsed(notes_agent_reply_json(r));
  EXPECT_EQ(j["tool_trace"][0].dump(), R"({"name":"list_notes","summary":"Listed 2 notes"})");
  EXPECT_EQ(j["tool_trace"][1].dump(), R"({"name":"read_note","summary":"Read \"\"","note_id":"n1","note_title":""})");
  EXPECT_EQ(j["offers"][0].dump(), R"({"kind":"insert_section","label":"Add","reason":"why","markdown":"## A"})");
  const auto& action = j["pending_actions"][0];
  // Proposals write all their keys even when unset, in this order. Adding, removing or moving a
  // field changes the list and must be matched here.
  std::vector<std::string> keys;
  for (auto it = action.begin(); it != action.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "title", "summary", "markdown_preview", "target_note_id",
                                            "target_note_title", "target_notebook_id", "target_notebook_name",
                                            "note_title", "tags", "reason", "is_todo", "todo_due", "reminder_at",
                                            "board_id", "board_name", "column_id", "cards"}));
  EXPECT_EQ(action["kind"], "create_board_from_note");
  EXPECT_TRUE(action["target_note_id"].is_null());
  EXPECT_TRUE(action["is_todo"].is_null());
  EXPECT_EQ(action["cards"][0].dump(), R"({"title":"Card","owner":null,"due":"2026-01-01","body":null})");
}

TEST(TurnRecords, ScopeReadsItsNameOrASingleKeyObject) {
  EXPECT_EQ(agent_scope_from_json(core::Json("this_notebook")).value(), AgentScope::ThisNotebook);
  // The object form carries the name as its one key with null as the value; any other value under
  // the key, such as 1 below, is an error.
  EXPECT_EQ(agent_scope_from_json(parsed(R"({"this_note":null})")).value(), AgentScope::ThisNote);
  auto unknown = agent_scope_from_json(core::Json("notebook"));
  ASSERT_FALSE(unknown);
  // The message names the rejected value and lists the accepted ones, so the wording must change
  // along with the set of scopes.
  EXPECT_EQ(unknown.error().message,
            "unknown variant `notebook`, expected one of `this_note`, `this_notebook`, `all_notebooks`");
  // A null scope is an error and does not fall back to a default.
  EXPECT_FALSE(agent_scope_from_json(core::Json(nullptr)));
  EXPECT_FALSE(agent_scope_from_json(parsed(R"({"this_note":1})")));
}

TEST(TurnRecords, ChatTurnsAndProposalsRoundTrip) {
  // A turn may be an array, read by position as role then content, or an object, where unknown
  // keys are ignored. A short array or a number as content fails; nothing is converted.
  EXPECT_EQ(chat_turn_from_json(parsed(R"(["user","hi"])")).value(), (ChatTurn{"user", "hi"}));
  EXPECT_EQ(chat_turn_from_json(parsed(R"({"role":"assistant","content":"x","extra":1})")).value(),
            (ChatTurn{"assistant", "x"}));
  EXPECT_FALSE(chat_turn_from_json(parsed(R"(["user"])")));
  EXPECT_FALSE(chat_turn_from_json(parsed(R"({"role":"user","content":5})")));

  AgentActionProposal p;
  p.id = "act-9";
  p.kind = AgentActionKind::TagCurrentNote;
  p.title = "Update tags";
  p.summary = "s";
  p.tags = {"a"};
  // An explicit false has to come back as false and not as absent, since the two mean different
  // things: a to-do action without the flag defaults to true.
  p.is_todo = false;
  auto back = action_proposal_from_json(parsed(action_proposal_json(p)));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, p);
  auto wrong = parsed(action_proposal_json(p));
  wrong["kind"] = "tag_note";  // a model spelling, not a kind name
  EXPECT_FALSE(action_proposal_from_json(wrong));
  // Like the scope, a kind may also be written as an object with one key and a null value.
  wrong["kind"] = parsed(R"({"tag_current_note":null})");
  EXPECT_TRUE(action_proposal_from_json(wrong));
}

TEST(ToolSchemas, FindRelatedOnlyOutsideTheOpenNoteScope) {
  auto names = [](AgentScope scope) {
    std::vector<std::string> out;
    for (const auto& t : notes_agent_tool_schemas(scope)) out.push_back(t.name);
    return out;
  };
  // The wider scopes add find_related after the seven shared tools, so its place at the end is
  // checked as well as the count.
  EXPECT_EQ(names(AgentScope::ThisNote).size(), 7u);
  auto wide = names(AgentScope::AllNotebooks);
  ASSERT_EQ(wide.size(), 8u);
  EXPECT_EQ(wide.back(), "find_related");
  for (const auto& t : notes_agent_tool_schemas(AgentScope::ThisNotebook)) {
    // The parameters are held as JSON text, so a typo in one would not show at compile time.
    // Parsing throws on bad text and fails the test here.
    auto schema = nlohmann::json::parse(t.parameters_json);
    EXPECT_EQ(schema["type"], "object") << t.name;
    EXPECT_TRUE(schema["properties"].is_object()) << t.name;
    if (t.name == "create_note") {
      // The title is not required, because a create action can take one from the first heading or
      // fall back to "New note".
      EXPECT_EQ(schema["required"], nlohmann::json({"content"}));
    }
  }
}

// One row gives the expected answer of all five tests for a message, so a word added for one
// intent that also triggers another shows up here.
struct IntentCase {
  const char* message;
  bool edit, shrink, board, about, related;
};

class Intents : public ::testing::TestWithParam<IntentCase> {};

TEST_P(Intents, ClassifyTheLowerCasedMessage) {
  const auto& c = GetParam();
  // The classifiers expect text that is already lower-cased; the original spelling is kept for the
  // failure output.
  const std::string lowered = notes_agent_lower(c.message);
  EXPECT_EQ(notes_agent_is_edit_request(lowered), c.edit) << c.message;
  EXPECT_EQ(notes_agent_shrink_allowed(lowered), c.shrink) << c.message;
  EXPECT_EQ(notes_agent_is_board_request(lowered), c.board) << c.message;
  EXPECT_EQ(notes_agent_is_about_open_note(lowered), c.about) << c.message;
  EXPECT_EQ(notes_agent_is_related_request(lowered), c.related) << c.message;
}

// In these rows shrinking is allowed only together with an edit, but an edit alone does not allow
// it: adding a table must not shorten the note. "Summarize this" is a question about the open
// note, while "into the note" turns the same verb into an edit that may shrink it. The bare word
// "add" is too little to count as an edit.
INSTANTIATE_TEST_SUITE_P(
    Messages, Intents,
    ::testing::Values(IntentCase{"Make this shorter", true, true, false, false, false},
                      IntentCase{"add", false, false, false, false, false},
                      IntentCase{"Add a table of costs", true, false, false, false, false},
                      // A question, not an edit: the guard stays on.
                      IntentCase{"Summarize this", false, false, false, true, false},
                      IntentCase{"SUMMARIZE THIS INTO THE NOTE", true, true, false, true, false},
                      IntentCase{"What is this all about", false, false, false, true, false},
                      IntentCase{"is this about?", false, false, false, true, false},
                      IntentCase{"Find related notes", false, false, false, false, true},
                      IntentCase{"Suggest a backlink", false, false, false, false, true},
                      IntentCase{"Turn this into a Kanban board", false, false, true, false, false},
                      IntentCase{"ÄNDERE DIESE NOTIZ: trim it", false, false, false, false, false}));

TEST(Intents, DeferralsAndTheCaseOfTheInput) {
  EXPECT_TRUE(notes_agent_is_deferral("let me check the note first."));
  EXPECT_TRUE(notes_agent_is_deferral("i'll read it"));
  // The same words match above in lower case, so a caller that skips notes_agent_lower gets false
  // without any error.
  EXPECT_FALSE(notes_agent_is_deferral("I'll read it"));  // not lower-cased by the caller
  EXPECT_FALSE(notes_agent_is_deferral("done."));
  // Lowering covers letters beyond ASCII; a conversion of A to Z alone would leave "Ä" as it is.
  EXPECT_EQ(notes_agent_lower("ÄB"), "äb");
}

}  // namespace
}  // namespace quelby::notes_agent
