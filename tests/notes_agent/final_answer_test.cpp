// The last reply of a turn: the structured block, the applied action, board
// proposals, suggestions, offers and the reply text.
#include <gtest/gtest.h>

#include "notes_agent/final_answer.h"
#include "notes_agent/final_records.h"
#include "agent_fixture.h"

namespace quelby::notes_agent {
namespace {

using testing::agent_note;

// A block counts only if the whole text is one JSON object with at least one known key. An unknown
// key alone, an array around the object or text after it gives no block.
TEST(StructuredBlock, ReadingRules) {
  EXPECT_TRUE(parse_structured_final(R"({"suggestions":[]})"));
  EXPECT_FALSE(parse_structured_final(R"({"other":[]})"));
  EXPECT_FALSE(parse_structured_final(R"([{"suggestions":[]}])"));
  EXPECT_FALSE(parse_structured_final(R"({"suggestions":[]} trailing)"));
  // One wrongly typed member rejects the whole block, not just its own record: null or a string in
  // place of a list, a string for a flag, a number or null for text, a card without a title, or an
  // offer array with six items.
  for (const char* bad : {R"({"suggestions":null})", R"({"actions":[{"kind":"tag_note","tags":"a"}]})",
                          R"({"actions":[{"kind":"x","is_todo":"yes"}]})", R"({"actions":[{"kind":"x","todo_due":5}]})",
                          R"({"actions":[{"kind":null}]})", R"({"actions":[{"kind":"x","cards":[{"owner":"Sam"}]}]})",
                          R"({"offers":[["a","b","c","d","e","f"]]})"})
    EXPECT_FALSE(parse_structured_final(bad)) << bad;
  // Records may also be written as arrays whose items fill the members by position, so ["n1"] is a
  // suggestion with a target and no reason. A member that is left out, such as kind here, becomes
  // an empty string instead of failing the block.
  auto ok = parse_structured_final(
      R"({"actions":[{"cards":[["Only a title"]]}],"suggestions":[["n1"]],"offers":[],"offers":[{"kind":"k"}]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->actions[0].kind, "");
  EXPECT_EQ(ok->actions[0].cards[0].title, "Only a title");
  EXPECT_EQ(ok->suggestions[0], (RawSuggestion{"n1", ""}));
  ASSERT_EQ(ok->offers.size(), 1u);  // the repeated key keeps its last value
  EXPECT_EQ(ok->offers[0].kind, "k");
}

TEST(StructuredBlock, SplittingTheReply) {
  auto fenced = notes_agent_split_reply("Intro.\n```json\n{\"suggestions\":[]}\n```\nClosing words.");
  EXPECT_EQ(fenced.prose, "Intro.");
  EXPECT_TRUE(fenced.block);
  // The fence's language tag matches in any letter case, and the object may follow it on the same
  // line.
  auto upper = notes_agent_split_reply("A ```JSON {\"offers\":[]}```");
  EXPECT_EQ(upper.prose, "A");
  // Only the last fence counts; without its closing fence the trailing
  // object rule decides, never the earlier fence.
  auto unclosed = notes_agent_split_reply("x ```json {\"offers\":[]} ``` y ```json {\"a\":1}");
  EXPECT_FALSE(unclosed.block);
  // Without a fence, an object at the end of the reply is the block, even with spaces after it.
  // The earlier {braces} must neither be taken for the block nor stop the search for it.
  auto trailing = notes_agent_split_reply("Text with {braces} {\"offers\":[]}  ");
  EXPECT_EQ(trailing.prose, "Text with {braces}");
  EXPECT_TRUE(trailing.block);
  // The known key sits one level down, so neither the outer object nor the one inside it is
  // accepted.
  EXPECT_FALSE(notes_agent_split_reply(R"({"outer":{"offers":[]}})").block);
  // With no block found the prose comes back untouched, trailing spaces included; in the cases
  // above it was trimmed.
  EXPECT_EQ(notes_agent_split_reply("plain  ").prose, "plain  ");
}

TEST(StructuredBlock, ClaimsOfChange) {
  EXPECT_TRUE(claims_note_change("I've created the note."));
  EXPECT_TRUE(claims_note_change("Wasabi added it"));  // "i added" inside a word
  // The phrases are compared with a plain ASCII apostrophe, so the typographic one (U+2019) does
  // not match. Letter case makes no difference, as the next line shows.
  EXPECT_FALSE(claims_note_change("I\u2019ve updated it"));
  EXPECT_TRUE(claims_note_change("I HAVE SAVED IT"));
}

// Each test starts with three notes: the open one, a live one in another notebook, and one in the
// trash that must never be offered as a target.
class FinalAnswer : public testing::AgentTest {
protected:
  void SetUp() override {
    AgentTest::SetUp();
    seed({open, agent_note("other", "Other", "x", "nb2"), [] {
            auto n = agent_note("trashed", "T", "x");
            n.deleted_at = "1700000005";
            return n;
          }()});
  }
  // Passes the open member as the focused note, so a test that seeds the store again must also
  // reload open; otherwise the answer is built from the old content. The ledger stands for what
  // earlier steps of the same turn did.
  NotesAgentReply answer(std::string_view reply, TurnLedger ledger = {}) {
    return notes_agent_final_answer(context(std::string("open")), std::move(ledger), reply, open);
  }
  notes::Note open = agent_note("open", "Open", "Original content of the open note.");
};

TEST_F(FinalAnswer, ProseAloneOrAnEmptyBlock) {
  auto r = answer("Done here.\n```json\n{\"suggestions\":[]}\n```");
  // All five members are written even when their lists are empty, so this comparison also fixes
  // their order.
  EXPECT_EQ(notes_agent_reply_json(r),
            R"({"reply":"Done here.","suggestions":[],"tool_trace":[],"pending_actions":[],"offers":[]})");
  EXPECT_EQ(answer("```json\n{\"suggestions\":[]}\n```").reply,
            "I could not produce a response. Try rephrasing the question.");
  // A tool call left as text in the last reply is cut off, so the user sees only the words before
  // it.
  EXPECT_EQ(answer("Answer text.\nTOOL: {\"name\":\"read_note\"}").reply, "Answer text.");
  // A rejected block stays in the reply as text.
  EXPECT_EQ(answer("See {\"suggestions\":null}").reply, "See {\"suggestions\":null}");
}

TEST_F(FinalAnswer, SuggestionsAndOffersResolveAgainstLiveNotes) {
  // Of four suggestions three remain: the trashed note is dropped, while the duplicate and the
  // open note itself stay. Of seven offers, the miscased kind, the blank markdown and the target
  // with a leading space fall out, since ids are not trimmed. That leaves four valid ones, and the
  // last is dropped because the list stops at three.
  auto r = answer(R"(Links. {"suggestions":[{"target_note_id":"other","reason":"r"},{"target_note_id":"other"},)"
                  R"({"target_note_id":"trashed"},{"target_note_id":"open"}],"offers":[)"
                  R"({"kind":"add_backlink","label":"  ","target_note_id":"other","markdown":"dropped"},)"
                  R"({"kind":"Add_backlink","target_note_id":"other"},{"kind":"insert_section","markdown":"  "},)"
                  R"({"kind":"insert_section","markdown":"\n## S\n","target_note_id":"other"},)"
                  R"({"kind":"add_backlink","target_note_id":" other"},)"
                  R"({"kind":"add_backlink","target_note_id":"open","label":"Self"},)"
                  R"({"kind":"insert_section","markdown":"late"}]})");
  ASSERT_EQ(r.suggestions.size(), 3u);
  EXPECT_EQ(r.suggestions[0], (AgentSuggestion{"other", "Other", "r"}));
  EXPECT_EQ(r.suggestions[2].target_note_id, "open");
  ASSERT_EQ(r.offers.size(), 3u);
  // A blank label is replaced by one made from the target's title, and markdown sent with a
  // backlink is discarded.
  EXPECT_EQ(r.offers[0], (AgentOffer{"add_backlink", "Link to \"Other\"", "", "other", "Other", std::nullopt}));
  // For a section the target is discarded instead, and the markdown keeps its surrounding
  // newlines.
  EXPECT_EQ(r.offers[1], (AgentOffer{"insert_section", "Add this as a section", "", std::nullopt, std::nullopt, "\n## S\n"}));
  EXPECT_EQ(r.offers[2].label, "Self");
  EXPECT_EQ(r.reply, "Links.");
}

TEST_F(FinalAnswer, AppliesOnlyTheFirstNoteActionThatSucceeds) {
  // The first action fails on its missing target and the next one is tried. Once "One" is appended
  // the search ends, so "Two" never reaches the note.
  auto r = answer(R"(Updated. {"actions":[{"kind":"backlink","target_note_id":"missing"},)"
                  R"({"kind":"append","content":"## One"},{"kind":"append","content":"## Two"}]})");
  EXPECT_EQ(stored("open")->content, "Original content of the open note.\n\n## One");
  ASSERT_EQ(r.tool_trace.size(), 1u);
  EXPECT_EQ(r.tool_trace[0], (ToolTraceEntry{"append_to_current_note", "Added a section", "open", "Open"}));
  EXPECT_EQ(r.reply, "Updated.");

  TurnLedger earlier;
  // A change already applied in this turn blocks note actions from the block, so "Three" is not
  // written. With no prose to show, the earlier message becomes the reply.
  earlier.applied_messages = {"Added the proposed section."};
  auto none = answer(R"({"actions":[{"kind":"append","content":"## Three"}]})", earlier);
  EXPECT_EQ(stored("open")->content, "Original content of the open note.\n\n## One");
  EXPECT_EQ(none.reply, "Added the proposed section.");
}

TEST_F(FinalAnswer, BoardProposalsWaitForTheUser) {
  auto r = answer(R"({"actions":[{"kind":"make_board","board_name":"Launch"},{"kind":"make_board","board_name":"Launch"}]})");
  // Two identical proposals collapse into one. It is only pending, so the board side must see no
  // wake.
  ASSERT_EQ(r.pending_actions.size(), 1u);
  EXPECT_EQ(r.pending_actions[0].kind, AgentActionKind::CreateBoardFromNote);
  EXPECT_EQ(r.reply, "I've prepared a board for you to review.");
  EXPECT_EQ(boards_wakes->size(), 0u);
}

TEST_F(FinalAnswer, AClaimedChangeThatNeverHappenedIsReplaced) {
  constexpr std::string_view kNothing =
      "I didn't make any changes. Tell me whether you want a brand-new note or an edit to the open one, and I'll do it.";
  EXPECT_EQ(kNothing.size(), 112u);
  EXPECT_EQ(answer("I've created a new note about it.").reply, kNothing);
  TurnLedger created;
  // A trace entry that carries a note id backs up the claim, so the prose stays, with its trailing
  // spaces trimmed.
  created.tool_trace = {{"create_note", "Created \"X\"", "x", "X"}};
  EXPECT_EQ(answer("I've created a new note about it.  ", created).reply, "I've created a new note about it.");
  TurnLedger failed;
  // The summary starts with the warning sign U+26A0 and there is no note id, which marks a failed
  // tool; it does not support the claim.
  failed.tool_trace = {{"create_note", "\xE2\x9A\xA0 create_note: boom", std::nullopt, std::nullopt}};
  EXPECT_EQ(answer("I've created a new note about it.", failed).reply, kNothing);
  // A refused rewrite from the block, with prose saying it happened.
  views.saw("open", open.content.size());
  auto refused = answer(R"(I rewrote the note. {"actions":[{"kind":"update_current_note","content":"x"}]})");
  EXPECT_EQ(refused.reply, "I rewrote the note.");  // the note is short: the guard lets it through
  // The rewrite above left only "x" in the store, so a longer note is needed. Going from 1000
  // characters to one is far past the guard's limit.
  seed({agent_note("open", "Open", std::string(1000, 'a'))});
  open = *stored("open");
  views.saw("open", open.content.size());
  auto kept = answer(R"(I rewrote the note. {"actions":[{"kind":"update_current_note","content":"x"}]})");
  EXPECT_EQ(kept.reply, kNothing);
  EXPECT_EQ(stored("open")->content, std::string(1000, 'a'));
}

// Prose that says an edit was made in words of its own, after the edit was
// refused or could not be saved, is not the answer: the user is told the
// note was not changed.
TEST_F(FinalAnswer, AnEditThatWasNotSavedIsNeverToldAsDone) {
  seed({agent_note("open", "Open", std::string(1000, 'a'))});
  open = *stored("open");
  // Marks the note as fully shown, so the refusal comes from the lost text and not from the rule
  // about unseen content.
  views.saw("open", open.content.size());
  auto refused = answer(R"(Fixed the typo. {"actions":[{"kind":"update_current_note","content":"x"}]})");
  EXPECT_EQ(refused.reply,
            "I didn't change the note: the edit would have removed text from it, so it was refused to keep your note "
            "safe.");
  EXPECT_EQ(stored("open")->content, std::string(1000, 'a'));

  // The open note is gone from the store: the save fails.
  const notes::Note ghost = agent_note("ghost", "Ghost", "short");
  auto failed = notes_agent_final_answer(context(std::string("ghost")), {},
                                         R"(Fixed the typo. {"actions":[{"kind":"update_current_note","content":"y"}]})",
                                         ghost);
  EXPECT_EQ(failed.reply, "I didn't change the note: the edit could not be saved.");
}

TEST_F(FinalAnswer, ABlockRewriteKeepsTheAttachmentLinks) {
  seed({agent_note("open", "Open", "Photo [p](attachment:P1) here")});
  open = *stored("open");
  views.saw("open", open.content.size());  // as the prompt showed it
  answer(R"(Done. {"actions":[{"kind":"update_current_note","content":"New text"}]})");
  // The new text did not mention the attachment, so its link is put back after a blank line
  // instead of being lost with the old text.
  EXPECT_EQ(stored("open")->content, "New text\n\n[p](attachment:P1)\n");
}

TEST_F(FinalAnswer, FallbacksWithoutProse) {
  TurnLedger read;
  // A read leaves a trace but no applied message, so the reply admits that the model gave no
  // answer.
  read.tool_trace = {{"read_note", "Read \"Open\"", std::nullopt, std::nullopt}};
  EXPECT_EQ(answer("", read).reply,
            "I read the relevant note context, but the model did not return a final answer. Try narrowing the question.");
  EXPECT_EQ(answer(R"({"suggestions":[{"target_note_id":"other"}]})").reply, "I found a related note suggestion.");
}

}  // namespace
}  // namespace quelby::notes_agent
