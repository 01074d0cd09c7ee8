// Confirmed proposals carried out on real notes and boards stores.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "boards/board_ops.h"
#include "boards/card_queries.h"
#include "notes/search/fts_index.h"
#include "notes/search/search_db.h"
#include "notes/store/note_links.h"
#include "notes_agent/apply_action.h"
#include "agent_fixture.h"

namespace quelby::notes_agent {
namespace {

using testing::agent_note;

// Sends hand-built proposals through notes_agent_apply_action and checks the answer, the notes on
// disk, the revisions, the search index and the boards wakes. The helper fills in just the id,
// kind, title and summary, so a test must add the fields its kind needs, and leaving one out is
// how the missing-field errors are provoked. SetUp writes four notes, then apply and error_of run
// a proposal with a chosen focused note, and stored or file.load reads the outcome back. Steps
// within a test build on each other: later expectations depend on the content, tags and boards
// left by earlier ones.
AgentActionProposal proposal(AgentActionKind kind) {
  AgentActionProposal p;
  p.id = "act-1";
  p.kind = kind;
  p.title = "t";
  p.summary = "s";
  return p;
}

class ApplyAction : public testing::AgentTest {
protected:
  // The base SetUp comes first because it sets the config directory and connects the wake channel.
  // The notes are picked for their edge cases: "open" has a tag and sits in nb2, "empty" holds
  // only spaces, "target" has a padded title and "blank" has a title of one space.
  void SetUp() override {
    AgentTest::SetUp();
    seed({agent_note("open", "Open", "Body\n", "nb2", {"Work"}), agent_note("empty", "Empty", "  "),
          agent_note("target", "  Target  ", "t"), agent_note("blank", " ", "b")});
  }
  // The focused note defaults to "open"; pass std::nullopt to act as if no note were open.
  core::Result<AgentActionResult> apply(const AgentActionProposal& p,
                                        std::optional<std::string_view> focused = std::string_view("open")) {
    return notes_agent_apply_action(state, file, p, focused);
  }
  // Gives "<ok>" on success, so an unexpected success shows up as a readable mismatch instead of
  // reading an error that is not there.
  std::string error_of(const AgentActionProposal& p, std::optional<std::string_view> focused) {
    auto r = apply(p, focused);
    return r ? std::string("<ok>") : r.error().message;
  }
};

TEST_F(ApplyAction, TheTargetNoteRule) {
  using K = AgentActionKind;
  // These kinds act on the focused note, so they share two refusals: no focused note, and a target
  // id that differs from it. The move proposal here also lacks a notebook, yet the mismatch is
  // reported, so the target is checked before that field.
  for (K kind : {K::UpdateCurrentNote, K::AppendToCurrentNote, K::SetCurrentNoteTask, K::TagCurrentNote,
                 K::MoveCurrentNote, K::UndoLastChange}) {
    auto p = proposal(kind);
    EXPECT_EQ(error_of(p, std::nullopt), "Open a note before applying this action.") << action_kind_name(kind);
    p.target_note_id = "Open";  // ids compare byte for byte
    EXPECT_EQ(error_of(p, std::string_view("open")), "This action no longer matches the focused note.");
  }
  // Comparing the whole store before and after shows that the rejected move wrote nothing.
  const auto before = file.load();
  auto move = proposal(K::MoveCurrentNote);
  EXPECT_EQ(error_of(move, std::string_view("open")), "Move action is missing a notebook.");
  EXPECT_EQ(file.load(), before);
}

TEST_F(ApplyAction, CreateUpdateAppend) {
  // With a blank title the note becomes "New note", even though the markdown starts with the
  // heading "# New". With no focused note it lands in the "default" notebook.
  auto create = proposal(AgentActionKind::CreateRichNote);
  create.markdown_preview = "# New\nbody";
  create.note_title = "  ";
  create.is_todo = true;
  auto made = apply(create, std::nullopt);
  ASSERT_TRUE(made) << made.error().message;
  ASSERT_TRUE(made->created_note);
  EXPECT_EQ(made->created_note->notebook_id, "default");
  EXPECT_EQ(made->created_note->title, "New note");
  EXPECT_TRUE(made->created_note->is_todo);
  EXPECT_EQ(made->message, "Created \"New note\".");
  EXPECT_EQ(made->created_note->source, notes::NoteSource::Agent);
  // An ordered parse keeps the keys as written, which is what lets begin() check that "message"
  // comes first; a sorting parser would put "created_note" there.
  auto json = nlohmann::ordered_json::parse(agent_action_result_json(*made));
  EXPECT_EQ(json.begin().key(), "message");
  EXPECT_TRUE(json.contains("created_note"));
  EXPECT_FALSE(json.contains("updated_note"));
  EXPECT_FALSE(json.contains("board_id"));
  create.note_title = "Here";
  EXPECT_EQ(apply(create)->created_note->notebook_id, "nb2");  // the focused note's notebook

  // An update replaces the content and leaves the title and tags as they were. Its revision
  // records this command as the source.
  auto update = proposal(AgentActionKind::UpdateCurrentNote);
  update.markdown_preview = "Replaced";
  auto updated = apply(update);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->message, "Updated the focused note.");
  EXPECT_EQ(stored("open")->title, "Open");
  EXPECT_EQ(stored("open")->tags, std::vector<std::string>{"Work"});
  EXPECT_EQ(stored("open")->content, "Replaced");
  EXPECT_EQ(notes::notes_list_revisions(file, "open").front().source,
            notes::RevisionSource::ai_action("notes_agent_apply_action"));

  auto append = proposal(AgentActionKind::AppendToCurrentNote);
  // The added text is trimmed at both ends and joined by one blank line: "Replaced" plus "##
  // Added" gives "Replaced\n\n## Added". The note holding only spaces counts as empty, so there
  // the result is just "## Added".
  append.markdown_preview = "\n\n## Added  \n";
  EXPECT_EQ(apply(append)->message, "Added the proposed section.");
  EXPECT_EQ(stored("open")->content, "Replaced\n\n## Added");
  EXPECT_EQ(apply(append, std::string_view("empty"))->updated_note->content, "## Added");
  EXPECT_EQ(error_of(append, std::string_view("missing")), "Note not found");
}

TEST_F(ApplyAction, TagsTasksMovesAndUndo) {
  auto tag = proposal(AgentActionKind::TagCurrentNote);
  // Tags are compared without regard to case and the first spelling stays: "work" matches the
  // stored "Work", "New" is added, and "new" then repeats it.
  tag.tags = {"work", "New", "new"};
  EXPECT_EQ(apply(tag)->message, "Updated note tags.");
  EXPECT_EQ(stored("open")->tags, (std::vector<std::string>{"Work", "New"}));
  tag.tags = {"WORK"};
  EXPECT_TRUE(apply(tag));  // nothing new: still answered as done

  auto task = proposal(AgentActionKind::SetCurrentNoteTask);
  task.todo_due = "2026-06-01T09:00:00Z";
  auto tasked = apply(task);
  ASSERT_TRUE(tasked) << tasked.error().message;
  EXPECT_TRUE(stored("open")->is_todo);
  EXPECT_EQ(stored("open")->todo_due, "2026-06-01T09:00:00Z");

  auto move = proposal(AgentActionKind::MoveCurrentNote);
  move.target_notebook_id = "nb1";
  EXPECT_EQ(apply(move)->message, "Moved the note.");
  EXPECT_EQ(stored("open")->notebook_id, "nb1");

  // The tag, task and move steps left the content at "Body\n", so undoing "v2" has to bring back
  // exactly that text.
  auto update = proposal(AgentActionKind::UpdateCurrentNote);
  update.markdown_preview = "v2";
  ASSERT_TRUE(apply(update));
  auto undo = apply(proposal(AgentActionKind::UndoLastChange));
  ASSERT_TRUE(undo) << undo.error().message;
  EXPECT_EQ(undo->message, "Reverted the note to its previous version.");
  EXPECT_EQ(stored("open")->content, "Body\n");
}

TEST_F(ApplyAction, Backlinks) {
  // For this kind target_note_id names the note to link to, not the focused one, so the two may
  // differ here where the kinds in TheTargetNoteRule would be refused.
  auto link = proposal(AgentActionKind::AddBacklink);
  EXPECT_EQ(error_of(link, std::nullopt), "Open a note before adding a backlink.");
  EXPECT_EQ(error_of(link, std::string_view("open")), "Backlink action is missing a target note.");
  link.target_note_id = "target";
  auto r = apply(link);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message, "Added the backlink.");
  // The link uses the trimmed title. Content ending in a newline takes the link directly after it,
  // while the two spaces of "empty" are kept and followed by a blank line.
  EXPECT_EQ(stored("open")->content, "Body\n[[Target]]");
  EXPECT_EQ(apply(link)->updated_note->content, "Body\n[[Target]]");  // already linked: unchanged
  EXPECT_EQ(notes_agent_apply_backlink(file, "empty", "target")->content, "  \n\n[[Target]]");
  EXPECT_EQ(notes_agent_apply_backlink(file, "x", "target").error().message, "Source note not found");
  EXPECT_EQ(notes_agent_apply_backlink(file, "open", "x").error().message, "Target note not found");
  EXPECT_EQ(notes_agent_apply_backlink(file, "open", "blank").error().message, "Target note has no title to link to.");
}

TEST_F(ApplyAction, EveryChangedNoteReachesTheSearchIndex) {
  auto opened = notes::SearchDb::open(root / "config" / "quelby_notes.db");
  ASSERT_TRUE(opened) << opened.error().message;
  auto db = std::make_shared<notes::SearchDb>(std::move(*opened));
  // The seeded notes went straight to the file and are not expected in the index, so a hit below
  // has to come from an applied action. The database must be in the state before the first apply
  // for the edits to reach it.
  ASSERT_TRUE(notes::fts_create_schema(*db));
  state.notes->search_db.put(db);
  // A failed search yields an empty list, which then fails the comparison with the expected id.
  const auto found = [&](std::string_view text) {
    auto ids = notes::fts_search(*db, text, std::nullopt, 10);
    return ids ? *ids : std::vector<std::string>{};
  };

  auto create = proposal(AgentActionKind::CreateRichNote);
  create.markdown_preview = "zebra crossing";
  auto made = apply(create);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(found("zebra"), std::vector<std::string>{made->created_note->id});

  auto append = proposal(AgentActionKind::AppendToCurrentNote);
  append.markdown_preview = "walrus";
  ASSERT_TRUE(apply(append));
  auto link = proposal(AgentActionKind::AddBacklink);
  link.target_note_id = "target";
  ASSERT_TRUE(apply(link));
  EXPECT_EQ(found("walrus"), std::vector<std::string>{"open"});
  EXPECT_EQ(found("Target"), std::vector<std::string>{"open"});  // the link target itself did not change
}

TEST_F(ApplyAction, BoardKindsWakeTheBoardsSyncOnlyWhenTheySucceed) {
  auto create = proposal(AgentActionKind::CreateBoardFromNote);
  // The board name is trimmed, as the message shows, and both cards are linked to the focused
  // note.
  create.board_name = "  Launch ";
  create.cards = {{"Draft", std::nullopt, std::nullopt, std::nullopt}, {"Send", "Sam", std::nullopt, "b"}};
  auto made = apply(create);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->message, "Created the board \"Launch\".");
  ASSERT_TRUE(made->board_id);
  EXPECT_EQ(boards_wakes->size(), 1u);
  auto linked = boards::get_cards_linked_to_note(state.boards->file, "open");
  EXPECT_EQ(linked.size(), 2u);

  create.board_name = "Launch";
  create.cards = {{"Third", std::nullopt, std::nullopt, std::nullopt}};
  auto again = apply(create);
  EXPECT_EQ(again->message, "Updated the board \"Launch\".");
  EXPECT_EQ(again->board_id, made->board_id);
  // Neither repeating the name nor changing it gives a "Created" message for this note, so a
  // rename also counts as an update. Each of the three successes adds one wake.
  create.board_name = "Renamed";
  EXPECT_EQ(apply(create)->message, "Updated the board \"Renamed\".");
  EXPECT_EQ(boards_wakes->size(), 3u);

  auto place = proposal(AgentActionKind::PlaceNoteOnBoard);
  EXPECT_EQ(error_of(place, std::string_view("open")), "This action is missing a board.");
  // The padded id is accepted by the last call of this group, so board ids are trimmed before the
  // lookup.
  place.board_id = " " + *made->board_id + " ";
  EXPECT_EQ(error_of(place, std::nullopt), "Open a note before adding it to a board.");
  EXPECT_EQ(apply(place, std::string_view("target"))->message, "Added the note to the board.");

  auto add = proposal(AgentActionKind::AddCardsToBoard);
  add.board_id = *made->board_id;
  // With no focused note the complaint is about cards, not about a note: adding cards to a board
  // does not need an open one.
  EXPECT_EQ(error_of(add, std::nullopt), "There are no cards to add.");
  add.cards = {{"A", std::nullopt, std::nullopt, std::nullopt}, {"B", std::nullopt, std::nullopt, std::nullopt}};
  auto added = apply(add, std::nullopt);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->message, "Added 2 card(s) to the board.");
  // The exact text fixes the key order and shows that absent notes are left out rather than
  // written as null.
  EXPECT_EQ(agent_action_result_json(*added),
            "{\"message\":\"Added 2 card(s) to the board.\",\"board_id\":\"" + *made->board_id + "\"}");
  // Earlier steps have already raised wakes, so the failing call is measured against the count
  // just before it.
  const auto wakes = boards_wakes->size();
  add.board_id = "no-such-board";
  EXPECT_FALSE(apply(add, std::nullopt));
  EXPECT_EQ(boards_wakes->size(), wakes);
}

}  // namespace
}  // namespace quelby::notes_agent
