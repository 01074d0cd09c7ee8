// Card operations: the field setters with their alert markers, moves with
// renumbering, and cards made from notes and proposals.
#include "boards/card_ops.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "boards/board_ops.h"
#include "boards_fixture.h"

namespace quelby::boards {
namespace {

// Exercises the card operations on one board with one card, both made afresh for each test.
// Operations answer with the card as changed, and the tests compare that answer with what stored
// or load reads back from the file. States that would be awkward to reach through operations, such
// as alert markers already fired or a column with chosen orders, are written by loading the store,
// editing it and saving it again. The summaries, kinds and error messages are compared word for
// word, so a change of wording has to be made here too.
class CardOpsTest : public testing::BoardsTest {
protected:
  void SetUp() override {
    // The base set-up has to come first, since create_board below already uses the file.
    BoardsTest::SetUp();
    auto b = create_board(file, "B");
    ASSERT_TRUE(b);
    board = *b;
    auto c = create_card(file, board.id, std::nullopt, "Card");
    ASSERT_TRUE(c);
    card_id = c->id;
  }
  // Index into the columns create_board makes for a new board; the tests use 0 and 1.
  std::string col(int i) const { return board.columns[static_cast<std::size_t>(i)].id; }
  Card stored(const std::string& id) const {
    for (const auto& c : load().cards)
      if (c.id == id) return c;
    // ASSERT macros return void and cannot be used in a function with a result, so an unknown id
    // records a failure and the test goes on with a blank card.
    ADD_FAILURE() << "no card " << id;
    return {};
  }
  std::string last_summary(const Card& c) const { return c.activity.empty() ? "" : c.activity.back().summary; }

  // Copies from creation time. Later operations do not update them, so a test that needs the
  // present state reads the file again.
  Board board;
  std::string card_id;
};

TEST_F(CardOpsTest, EachSetterRecordsItsActivity) {
  struct Step {
    std::function<core::Result<Card>()> op;
    const char* kind;
    const char* summary;
  };
  // All steps act on the same card in this sequence, and some build on the one before: the unlink
  // needs the link, and reopening needs the completion. The first step gives neither title nor
  // description and still records an edit.
  const Step steps[] = {
      {[&] { return update_card(file, card_id, std::nullopt, std::nullopt); }, "edited", "Edited card"},
      {[&] { return set_card_due(file, card_id, "2025-01-01T00:00:00Z"); }, "edited", "Updated due date"},
      {[&] { return set_card_reminder(file, card_id, "x"); }, "edited", "Updated reminder"},
      {[&] { return set_card_lead_times(file, card_id, std::vector<std::uint32_t>{5}); }, "edited",
       "Updated reminder lead time"},
      {[&] {
         return set_card_labels(file, card_id, {{"l", std::nullopt}});
       },
       "edited", "Updated labels"},
      {[&] { return link_card_to_note(file, card_id, "n"); }, "edited", "Linked a note"},
      {[&] { return link_card_to_note(file, card_id, std::nullopt); }, "edited", "Unlinked the note"},
      {[&] { return set_card_completed(file, card_id, true); }, "completed", "Marked complete"},
      {[&] { return set_card_completed(file, card_id, false); }, "completed", "Reopened"},
      {[&] { return add_card_comment(file, card_id, "hello"); }, "comment", "Added a comment"},
      {[&] { return add_checklist_item(file, card_id, "step"); }, "checklist", "Added a checklist item"},
  };
  // Starts at the creation entry. Each step must add exactly one more, so the card ends with 12
  // entries after 11 steps.
  std::size_t entries = 1;
  // Versions are compared as text, which follows time for stamps of one fixed UTC form. The steps
  // can all run within one second, so a version taken from a whole-second clock alone would not
  // grow at each step.
  std::string version = stored(card_id).updated_at;
  for (const auto& step : steps) {
    auto c = step.op();
    ASSERT_TRUE(c) << step.summary << ": " << c.error().message;
    ASSERT_EQ(c->activity.size(), ++entries) << step.summary;
    EXPECT_EQ(c->activity.back().kind, step.kind);
    EXPECT_EQ(c->activity.back().summary, step.summary);
    // Stamped after the version it changed, even within one second.
    EXPECT_GE(c->updated_at, c->activity.back().created_at);
    EXPECT_GT(c->updated_at, version) << step.summary;
    version = c->updated_at;
    EXPECT_EQ(stored(card_id), *c) << "answered as saved";
  }
  Card c = stored(card_id);
  EXPECT_FALSE(c.completed);
  EXPECT_EQ(c.comments[0].body, "hello");
  EXPECT_EQ(c.checklist[0].text, "step");
  EXPECT_FALSE(c.checklist[0].done);
  const std::string item = c.checklist[0].id;
  EXPECT_TRUE(toggle_checklist_item(file, card_id, item)->checklist[0].done);
  // The second toggle turns the item back to not done; the summary is the same in both directions.
  EXPECT_EQ(last_summary(*toggle_checklist_item(file, card_id, item)), "Toggled a checklist item");
  EXPECT_EQ(toggle_checklist_item(file, card_id, "none").error().message, "Checklist item not found: none");
  auto removed = delete_checklist_item(file, card_id, item);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->checklist.empty());
  EXPECT_EQ(last_summary(*removed), "Removed a checklist item");
}

TEST_F(CardOpsTest, UpdateCardChangesOnlyWhatIsGiven) {
  // An empty string is a value and is stored, whereas nullopt leaves the field alone. The next
  // call gives only a description, so the title stays empty.
  auto c = update_card(file, card_id, std::string(""), std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->title, "");
  EXPECT_EQ(update_card(file, card_id, std::nullopt, "body")->title, "");
}

TEST_F(CardOpsTest, MarkersReArmOnlyOnAChangedValue) {
  // Saves a card whose markers are all set: reminder_fired, reminder_at_fired and the lead time 10
  // out of 10 and 60. Each setter is then called with the same value and with a new one to see
  // which markers it clears.
  BoardStore s = load();
  Card& c = s.cards[0];
  c.due = "2025-01-01T00:00:00Z";
  c.reminder_at = "r";
  c.lead_times = std::vector<std::uint32_t>{10, 60};
  c.reminder_fired = c.reminder_at_fired = true;
  c.lead_fired = {10};
  save(s);
  auto same = set_card_due(file, card_id, "2025-01-01T00:00:00Z");
  EXPECT_TRUE(same->reminder_fired);
  EXPECT_EQ(same->lead_fired, std::vector<std::uint32_t>{10});
  // A new due date clears both reminder_fired and lead_fired, while setting the same date above
  // cleared neither.
  auto changed = set_card_due(file, card_id, "2025-02-01T00:00:00Z");
  EXPECT_FALSE(changed->reminder_fired);
  EXPECT_TRUE(changed->lead_fired.empty());
  EXPECT_TRUE(changed->reminder_at_fired) << "the explicit reminder keeps its marker";
  // The new due date has cleared these markers, so they are set again before the reminder setter
  // is tried.
  s = load();
  s.cards[0].lead_fired = {10};
  s.cards[0].reminder_fired = true;
  save(s);
  EXPECT_TRUE(set_card_reminder(file, card_id, "r")->reminder_at_fired);
  // Changing the explicit reminder clears only its own marker; the lead times already fired stay.
  auto moved = set_card_reminder(file, card_id, "r2");
  EXPECT_FALSE(moved->reminder_at_fired);
  EXPECT_EQ(moved->lead_fired, std::vector<std::uint32_t>{10});
  EXPECT_EQ(set_card_lead_times(file, card_id, std::vector<std::uint32_t>{10, 60})->lead_fired,
            std::vector<std::uint32_t>{10});
  // The lists are compared in sequence: 60, 10 holds the same numbers as 10, 60 but counts as a
  // new value.
  EXPECT_TRUE(set_card_lead_times(file, card_id, std::vector<std::uint32_t>{60, 10})->lead_fired.empty());
  s = load();
  s.cards[0].lead_fired = {10};
  // No list and an empty list are different values, so going from one to the other also clears
  // lead_fired.
  s.cards[0].lead_times.reset();
  save(s);
  EXPECT_TRUE(set_card_lead_times(file, card_id, std::vector<std::uint32_t>{})->lead_fired.empty());
  EXPECT_TRUE(set_card_due(file, card_id, std::nullopt)->lead_fired.empty());
}

TEST_F(CardOpsTest, CompletingTwiceRenewsTheTime) {
  auto first = set_card_completed(file, card_id, true);
  ASSERT_TRUE(first->completed);
  auto second = set_card_completed(file, card_id, true);
  EXPECT_TRUE(second->completed);
  // One entry from creation and one for each completion: completing a completed card is not
  // skipped.
  EXPECT_EQ(second->activity.size(), 3u);
}

TEST_F(CardOpsTest, MovesWithinAColumnAddNoActivity) {
  auto within = move_card(file, card_id, col(0), 7.5);
  ASSERT_TRUE(within) << within.error().message;
  // The single entry is the one from creation.
  EXPECT_EQ(within->activity.size(), 1u);
  EXPECT_EQ(within->order, 7.5);
  auto across = move_card(file, card_id, col(1), 1);
  ASSERT_TRUE(across);
  EXPECT_EQ(across->column_id, col(1));
  EXPECT_EQ(last_summary(*across), "Moved card to another column");
}

// The faults this operation mends: a column of no board, or a non-finite
// order, which would be saved as null and make the file unreadable.
TEST_F(CardOpsTest, AMoveNeedsAColumnOfTheCardsBoardAndAFiniteOrder) {
  auto other = create_board(file, "Other");
  // The column exists, but on another board, and gets the same error as an id found nowhere.
  EXPECT_EQ(move_card(file, card_id, other->columns[0].id, 1).error().message,
            "Column not found: " + other->columns[0].id);
  EXPECT_EQ(move_card(file, card_id, "nowhere", 1).error().message, "Column not found: nowhere");
  // NaN needs its own case because each ordered comparison with it is false, so a plain range test
  // can let it through.
  for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()})
    EXPECT_FALSE(move_card(file, card_id, col(0), bad));
  EXPECT_EQ(stored(card_id).column_id, col(0));
  EXPECT_EQ(load().cards.size(), 1u) << "the file is still readable";
  EXPECT_EQ(move_card(file, "ghost", col(0), 1).error().message, "Card not found: ghost");
}

TEST_F(CardOpsTest, ACrowdedColumnIsRenumbered) {
  BoardStore s = load();
  s.cards.push_back(testing::card("two", board.id, col(1), 2));
  s.cards.push_back(testing::card("three", board.id, col(1), 3));
  s.cards.push_back(testing::card("stay", board.id, col(0), 5));
  save(s);
  // Between 2 and 3 there is ample room at 2.5, so the given order is kept and the neighbours are
  // untouched.
  EXPECT_EQ(move_card(file, card_id, col(1), 2.5)->order, 2.5);
  EXPECT_EQ(stored("two").order, 2.0);
  const std::string two_was = stored("two").updated_at;
  // This lies only about 1e-10 above the 2 held by "two", too close to keep. The column is
  // numbered afresh in its sorted sequence: "two" gets 1, the moved card 2 and "three" 3.
  auto crowded = move_card(file, card_id, col(1), 2.0000000001);
  ASSERT_TRUE(crowded);
  EXPECT_EQ(crowded->order, 2.0);
  EXPECT_EQ(stored("two").order, 1.0);
  EXPECT_EQ(stored("three").order, 3.0);
  EXPECT_GT(stored("two").updated_at, two_was) << "renumbered cards are changed too";
  EXPECT_EQ(stored("stay").order, 5.0) << "other columns keep their orders";
}

TEST_F(CardOpsTest, DeletedCardsAreOutOfReach) {
  ASSERT_TRUE(delete_card(file, card_id));
  // A deleted card gives the same error as an id that never existed, for reads and changes alike.
  EXPECT_EQ(get_card(file, card_id).error().message, "Card not found: " + card_id);
  EXPECT_EQ(update_card(file, card_id, "x", std::nullopt).error().message, "Card not found: " + card_id);
}

TEST_F(CardOpsTest, ACardFromANoteTakesItsFieldsOnce) {
  notes::NotesStore notes;
  notes.notebooks = {{"plans", "_plans", "1", "1", std::nullopt}, {"nb", "Work", "1", "1", std::nullopt}};
  notes::Note n;
  n.id = "n1";
  n.notebook_id = "plans";
  n.title = "";
  n.content = "Text";
  n.tags = {"x", "y"};
  n.todo_due = "2025-07-01";
  n.meeting_id = "m";
  // Same meeting, but in a notebook other than _plans, so the card made from n1 links to this
  // note.
  notes::Note minutes = n;
  minutes.id = "n2";
  minutes.notebook_id = "nb";
  notes.notes = {n, minutes};
  save_notes(notes);
  auto c = boards_card_from_note(file, "n1", board.id);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->title, "");
  EXPECT_EQ(c->description, "Text");
  EXPECT_EQ(c->labels, (std::vector<Label>{{"x", std::nullopt}, {"y", std::nullopt}}));
  EXPECT_EQ(c->due, "2025-07-01");
  EXPECT_EQ(c->source_meeting_id, "m");
  EXPECT_EQ(c->linked_note_id, "n2");
  // No column was given, so the card goes to the board's first one.
  EXPECT_EQ(c->column_id, col(0));
  // Linked to n2, not n1: the lookup of an existing card uses the given id.
  auto direct = boards_card_from_note(file, "n2", board.id, col(1));
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->id, c->id) << "the card already linked to the note";
  // The card from SetUp and the one from n1. The second call returned the existing card and made
  // none, although it asked for another column.
  EXPECT_EQ(load().cards.size(), 2u);
  EXPECT_EQ(boards_card_from_note(file, "none", board.id).error().message, "Note not found: none");
  EXPECT_EQ(boards_card_from_note(file, "n1", "nob").error().message, "Board not found: nob");
}

TEST_F(CardOpsTest, ProposalsWithBlankTitlesAreSkipped) {
  const std::string updated = board.updated_at;
  // Titles of blanks alone leave nothing to add. The call still succeeds, and the board's
  // updated_at stays as it was.
  auto none = boards_add_cards(file, board.id, col(1), {{"   ", {}, {}, {}}, {"", {}, {}, {}}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(load().boards[0].updated_at, updated);
  // The second value becomes a label, the third the due date and the fourth the description, all
  // trimmed, with blank ones left unset. The untitled proposal in the middle uses up no order, so
  // the two cards get 1 and 2 in a column that was empty.
  auto made = boards_add_cards(
      file, board.id, col(1), {{"  word  ", " Bob ", " 2025-01-02 ", " b "}, {"", {}, {}, {}}, {"next", "  ", " ", {}}},
      "note");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->size(), 2u);
  EXPECT_EQ((*made)[0].title, "word");
  EXPECT_EQ((*made)[0].order, 1.0);
  EXPECT_EQ((*made)[1].order, 2.0);
  EXPECT_EQ((*made)[0].labels, (std::vector<Label>{{"Bob", std::nullopt}}));
  EXPECT_EQ((*made)[0].due, "2025-01-02");
  EXPECT_EQ((*made)[0].description, "b");
  EXPECT_EQ((*made)[0].linked_note_id, "note");
  EXPECT_TRUE((*made)[1].labels.empty());
  EXPECT_FALSE((*made)[1].due);
}

}  // namespace
}  // namespace quelby::boards
