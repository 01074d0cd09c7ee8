// Proposals from raw actions: kinds, cleaning, binding to the focused note,
// notebooks and boards, ids, and cards derived from a note.
#include <gtest/gtest.h>

#include "boards/board_ops.h"
#include "notes_agent/action_proposal.h"
#include "notes_agent/board_proposal.h"
#include "agent_fixture.h"

namespace quelby::notes_agent {
namespace {

using testing::agent_note;

// Each test fills in a RawAction, passes it to prepare() and reads the proposal that comes back;
// an empty optional means the action was refused. The seeded store gives the lookups their cases:
// the focused note in nb1, a live note in nb2 whose title has stray spaces, and a trashed note.
// Tests often change one RawAction between calls, so a later expectation depends on the fields set
// earlier in the same test.
class Proposals : public testing::AgentTest {
protected:
  void SetUp() override {
    AgentTest::SetUp();
    seed({focused, agent_note("other", "  Other  ", "x", "nb2"),
          [] {
            auto n = agent_note("gone", "Gone", "x");
            n.deleted_at = "1700000009";
            return n;
          }()});
  }
  // The raw action is taken by value, so a test can prepare the same one again after changing a
  // field. The focused note passed in is the fixture's member, not a copy read back from the
  // store.
  std::optional<AgentActionProposal> prepare(RawAction raw, bool with_focus = true) {
    return notes_agent_prepare_action(file, std::move(raw), with_focus ? std::optional(focused) : std::nullopt,
                                      &state.boards->file);
  }
  static RawAction raw(std::string kind) {
    RawAction r;
    r.kind = std::move(kind);
    return r;
  }

  // Several expectations rest on these values: nb1 makes a move to nb1 pointless, the "work" tag
  // is inherited by a rewrite, and the title "Launch" supplies default board names.
  notes::Note focused = agent_note("open", "Launch", "# Launch\nbody", "nb1", {"work"});
};

TEST_F(Proposals, KindsFromTheModelsSpellings) {
  // Outer spaces and letter case are ignored, so this reads as create_note. Hyphens are not turned
  // into underscores, which is why "create-note" is refused below with the same content.
  auto r = raw("  Create_Note ");
  r.content = "hello";
  auto p = prepare(r);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, AgentActionKind::CreateRichNote);
  EXPECT_EQ(p->title, "Create rich note");
  EXPECT_TRUE(p->id.starts_with("act-"));
  r.kind = "create-note";
  EXPECT_FALSE(prepare(r));
  EXPECT_EQ(action_kind_from_model("ADD_TASKS_TO_BOARD"), AgentActionKind::AddCardsToBoard);
  EXPECT_EQ(action_kind_from_model("revert"), AgentActionKind::UndoLastChange);
}

TEST_F(Proposals, TheStoredPreviewStaysAsTheModelWroteIt) {
  auto r = raw("append");
  r.markdown_preview = "Use Vec<String> when a<b, and <mark>this</mark>";
  auto p = prepare(r);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->markdown_preview, "Use Vec<String> when a<b, and <mark>this</mark>");
  // A "<" followed by a letter is escaped, the mark pair becomes "==", and ">" is left alone. In
  // the next case a space after "<" does not hide a tag, while "1<2" and "<3" stay because a digit
  // cannot open one.
  EXPECT_EQ(notes_agent_preview_display(p->markdown_preview), "Use Vec&lt;String> when a&lt;b, and ==this==");
  // Every tag-opening "<" is escaped for display, however far its ">" is.
  EXPECT_EQ(notes_agent_preview_display("< script" + std::string(200, ' ') + ">x <!-- c --> < / b> 1<2 <3"),
            "&lt; script" + std::string(200, ' ') + ">x &lt;!-- c --> &lt; / b> 1<2 <3");
}

TEST_F(Proposals, LongPreviewsAreCutExceptARewriteWhichIsRefused) {
  auto r = raw("create_note");
  // The limit is 24,000 characters: the last 6,000 are dropped and the marker is added after the
  // cut.
  r.content = std::string(30'000, 'a');
  auto p = prepare(r);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->markdown_preview, std::string(24'000, 'a') + "\n\n[truncated]");
  // A rewrite replaces the whole note, so applying a cut preview would lose the tail. The same
  // 30,000 characters are therefore refused, not shortened.
  r.kind = "update_current_note";
  EXPECT_FALSE(prepare(r));
  // A title-only rewrite of a long note keeps its content whole.
  notes::Note big = focused;
  big.content = std::string(30'000, 'b');
  auto title_only = raw("update_current_note");
  title_only.markdown_preview = big.content;
  title_only.note_title = "New";
  // Calls the function directly because the focus must be the long note. The preview equals that
  // note's content, so it passes uncut although it is over the limit.
  auto kept = notes_agent_prepare_action(file, title_only, big);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->markdown_preview, big.content);
}

TEST_F(Proposals, CreateTakesItsTitleFromTheFirstHeading) {
  auto r = raw("new_note");
  // The first line is no heading and "###" has no text, so both are passed over; the third gives
  // "Road map" once its spaces and "\r" are trimmed.
  r.content = "plain line\n  ### \n## Road map  \r\nmore";
  EXPECT_EQ(prepare(r)->note_title, "Road map");
  r.content = "no heading";
  EXPECT_EQ(prepare(r)->note_title, "New note");
  // "\r" and "\n" each become one space, hence the two spaces inside "Given  name".
  r.target_note_title = " Given\r\nname ";
  EXPECT_EQ(prepare(r)->note_title, "Given  name");
  r.content = " ";
  r.markdown_preview = " ";
  EXPECT_FALSE(prepare(r));
  // Without a focused note a create still works, in the first live notebook.
  r.markdown_preview = "text";
  auto p = prepare(r, false);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->target_notebook_id, "nb1");
  // Notebook names match without regard to case or outer spaces, and a match wins over the focused
  // note's own nb1.
  r.target_notebook_name = " home ";
  EXPECT_EQ(prepare(r)->target_notebook_id, "nb2");
}

TEST_F(Proposals, AGivenBlankPreviewWinsOverContent) {
  auto r = raw("update_current_note");
  // A preview that is present is used even when blank, so "real" is never consulted and the
  // rewrite has nothing to write.
  r.markdown_preview = "  ";
  r.content = "real";
  EXPECT_FALSE(prepare(r));
}

TEST_F(Proposals, TagsAreCleanedAndDeduplicated) {
  auto r = raw("tag_note");
  // Duplicates are found without regard to case and the first spelling stays: "Work" survives, "
  // work " and the empty tag go, and the line break becomes a space.
  r.tags = {"Work", "  work ", "", "two\nwords"};
  auto p = prepare(r);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->tags, (std::vector<std::string>{"Work", "two words"}));
  r.tags = {" "};
  EXPECT_FALSE(prepare(r));
  // A rewrite without tags takes over the focused note's tags, so applying it does not clear them;
  // an append proposes none.
  auto update = raw("update_current_note");
  update.content = "new";
  EXPECT_EQ(prepare(update)->tags, focused.tags);
  auto append = raw("append");
  append.content = "new";
  EXPECT_TRUE(prepare(append)->tags.empty());
  EXPECT_FALSE(prepare(append, false));
}

TEST_F(Proposals, BacklinksTasksAndMoves) {
  auto link = raw("backlink");
  link.target_note_id = "other";
  auto p = prepare(link);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->markdown_preview, "[[Other]]");
  EXPECT_EQ(p->reason, "This note adds useful context.");
  // Refused targets: the focused note itself, a trashed note and an unknown id.
  for (const char* target : {"open", "gone", "missing"}) {
    link.target_note_id = target;
    EXPECT_FALSE(prepare(link)) << target;
  }

  auto task = raw("make_todo");
  EXPECT_EQ(prepare(task)->is_todo, true);
  task.is_todo = false;
  EXPECT_EQ(prepare(task)->is_todo, false);

  auto move = raw("move_note");
  move.target_notebook_id = "nb2";
  auto moved = prepare(move);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->target_notebook_name, "Home");
  move.target_notebook_id = "nb1";  // its own notebook
  EXPECT_FALSE(prepare(move));
  // A name without an id is not enough for a move, though it is for a create. Further down, the
  // name does count beside an id that matches nothing.
  move.target_notebook_id = std::nullopt;
  move.target_notebook_name = "Home";
  EXPECT_FALSE(prepare(move));
  // An id that names nothing never falls back to the note's own notebook.
  move.target_notebook_id = "nowhere";
  move.target_notebook_name = std::nullopt;
  EXPECT_FALSE(prepare(move));
  move.target_notebook_name = "home";
  EXPECT_EQ(prepare(move)->target_notebook_id, "nb2");
}

TEST_F(Proposals, TitlesFallBackAndIdsFollowTheContent) {
  auto r = raw("append");
  r.content = "section";
  r.title = " \n ";
  auto a = prepare(r);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->title, "Append to focused note");
  auto b = prepare(r);
  EXPECT_EQ(a->id, b->id);
  // The reason is left out of the id, so rewording it keeps the same proposal id; the tags are
  // part of it.
  r.reason = "because";
  EXPECT_EQ(prepare(r)->id, a->id);
  r.tags = {"x"};
  EXPECT_NE(prepare(r)->id, a->id);
  EXPECT_EQ(a->id.find_first_not_of("act-0123456789abcdef"), std::string::npos);
}

TEST_F(Proposals, UndoCarriesOnlyItsTarget) {
  auto r = raw("undo");
  r.content = "ignored";
  r.tags = {"t"};
  auto p = prepare(r);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->target_note_id, "open");
  EXPECT_EQ(p->markdown_preview, "");
  EXPECT_TRUE(p->tags.empty());
}

TEST(BoardCards, DerivedFromTheNotesActionItems) {
  // Items under "Next steps" all count, and "ONE" is a repeat of "one". Under "Notes" a bullet
  // needs an action word or a checkbox: "book the room" passes, "booking later" does not. The
  // empty checkbox yields no title.
  auto note = agent_note("n", " Sprint ", "Intro\n## Next steps\n- one\n* two\n3. three\n- ONE\n# Notes\n- plain item\n"
                                          "- book the room\n- booking later\n+ [x] **Ship** it\n- [ ]\n");
  auto cards = notes_agent_board_proposal(note);
  std::vector<std::string> titles;
  for (const auto& c : cards) titles.push_back(c.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"one", "two", "three", "book the room", "Ship it"}));
  EXPECT_EQ(cards[0].body, "From note: Sprint");
  EXPECT_FALSE(cards[0].owner);

  std::string many = "# Tasks\n";
  for (int i = 0; i < 12; ++i) many += "- item " + std::to_string(i) + "\n";
  EXPECT_EQ(notes_agent_board_proposal(agent_note("m", "M", many)).size(), 8u);

  auto none = notes_agent_board_proposal(agent_note("e", " Plan ", "just prose"));
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].title, "Define the next action for Plan");
  EXPECT_EQ(notes_agent_board_proposal(agent_note("e", "", "x"))[0].title, "Define the first next action");
  // The limit is 140 characters with the dots included: 137 + 3.
  EXPECT_EQ(clean_card_title(std::string(200, 'a')), std::string(137, 'a') + "...");
  EXPECT_EQ(clean_card_title("[ ][ ] __bold__ *"), "bold");
  EXPECT_FALSE(clean_card_title(" ** "));
}

TEST(BoardCards, UuidForms) {
  EXPECT_TRUE(board_ref_is_not_uuid(std::nullopt));
  EXPECT_TRUE(board_ref_is_not_uuid("Launch"));
  // The hyphenated, bare, braced, URN and space-padded forms all count as UUIDs. The distinction
  // decides whether a board_id is kept as an id or read as a board name.
  for (const char* id : {"123e4567-e89b-12d3-a456-426614174000", "123E4567E89B12D3A456426614174000",
                         "{123e4567-e89b-12d3-a456-426614174000}", "urn:uuid:123e4567-e89b-12d3-a456-426614174000",
                         "  123e4567-e89b-12d3-a456-426614174000 "})
    EXPECT_FALSE(board_ref_is_not_uuid(std::string(id))) << id;
}

TEST_F(Proposals, BoardKindsBindToRealBoards) {
  auto unscoped = boards::create_board(state.boards->file, "Roadmap");
  ASSERT_TRUE(unscoped);
  ASSERT_TRUE(boards::create_board(state.boards->file, "Private", std::string("other")));

  auto create = raw("make_kanban");
  auto board = prepare(create);
  ASSERT_TRUE(board);
  EXPECT_EQ(board->board_name, "Launch");
  EXPECT_EQ(board->target_note_id, "open");
  EXPECT_FALSE(board->cards.empty());  // derived from the note
  EXPECT_FALSE(prepare(create, false));

  auto add = raw("add_cards");
  // Cards with blank titles are dropped. Unlike board creation, adding cards does not fall back to
  // cards derived from the note, so an empty list is refused.
  add.cards = {{"  ", std::nullopt, std::nullopt, std::nullopt}};
  EXPECT_FALSE(prepare(add));
  add.cards = {{" Write ", " Sam ", std::nullopt, "  "}};
  add.board_name = "  ROADMAP ";
  auto to_existing = prepare(add);
  ASSERT_TRUE(to_existing);
  EXPECT_EQ(to_existing->kind, AgentActionKind::AddCardsToBoard);
  EXPECT_EQ(to_existing->board_id, unscoped->id);
  EXPECT_EQ(to_existing->cards[0], (ProposedCard{"Write", "Sam", std::nullopt, std::nullopt}));

  add.board_name = "Private";  // scoped to another note: never found by name
  add.board_id = std::nullopt;
  // With no board found by that name, the proposal changes kind and would create the board; its
  // default title follows the new kind.
  auto as_new = prepare(add);
  ASSERT_TRUE(as_new);
  EXPECT_EQ(as_new->kind, AgentActionKind::CreateBoardFromNote);
  EXPECT_EQ(as_new->board_name, "Private");
  EXPECT_EQ(as_new->title, "Create a project board");

  add.board_name = std::nullopt;
  // This is no UUID, so it is taken as the board's name.
  add.board_id = "Sprint board";
  EXPECT_EQ(prepare(add)->board_name, "Sprint board");
  add.board_id = std::nullopt;
  EXPECT_EQ(prepare(add)->board_name, "Launch Plan");
  // A well-formed UUID is passed on as the board id and the kind stays AddCardsToBoard, although
  // neither board above was looked up by it.
  add.board_id = "123e4567-e89b-12d3-a456-426614174000";
  auto by_uuid = prepare(add);
  EXPECT_EQ(by_uuid->kind, AgentActionKind::AddCardsToBoard);
  EXPECT_EQ(by_uuid->board_id, "123e4567-e89b-12d3-a456-426614174000");
  add.board_id = std::nullopt;
  EXPECT_FALSE(prepare(add, false));

  auto place = raw("add_to_board");
  EXPECT_FALSE(prepare(place));
  place.board_id = unscoped->id;
  EXPECT_EQ(prepare(place)->board_name, "Roadmap");
}

}  // namespace
}  // namespace quelby::notes_agent
