// The meeting-note lookup shared by boards, meeting AI and the scratchpad.
#include <gtest/gtest.h>

#include "../store/notes_fixture.h"
#include "notes/search/live_queries.h"

namespace quelby::notes {
namespace {

// Title and id are the same and the dates are equal, so neither a newer date nor a better title
// can decide which note is found.
Note meeting_note(std::string id, std::string notebook, std::optional<std::string> meeting) {
  Note n;
  n.id = std::move(id);
  n.notebook_id = std::move(notebook);
  // Reads n.id and not the parameter, whose value has already been moved out.
  n.title = n.id;
  n.created_at = n.updated_at = "1";
  n.meeting_id = std::move(meeting);
  return n;
}

class PlanNote : public ::testing::Test {
protected:
  // Saves a whole new store, so a test can call it again to start over with other notebooks.
  void save(std::vector<Notebook> notebooks, std::vector<Note> notes) {
    NotesStore s;
    s.notebooks = std::move(notebooks);
    s.notes = std::move(notes);
    ASSERT_TRUE(notes_store_save(fx.file(), s));
  }
  std::optional<std::string> found(std::string_view meeting) {
    auto n = notes_find_plan_note(fx.file(), meeting);
    return n ? std::optional<std::string>(n->id) : std::nullopt;
  }
  testing::NotesFixture fx;
  // The id "p" differs from the name "_plans", so the notebook has to be recognized by its name.
  const Notebook plans{"p", "_plans", "1", "1", std::nullopt};
  const Notebook work{"w", "Work", "1", "1", std::nullopt};
};

TEST_F(PlanNote, PrefersTheNoteOutsidePlans) {
  Note trashed = meeting_note("trashed", "w", "m");
  trashed.deleted_at = "2";
  // The note in _plans comes first and a trashed one second; both must be passed over for the live
  // note outside.
  save({plans, work}, {meeting_note("in-plans", "p", "m"), trashed, meeting_note("other", "w", "x"),
                       meeting_note("outside", "w", "m")});
  EXPECT_EQ(found("m"), "outside");
  EXPECT_EQ(found("x"), "other");
  EXPECT_FALSE(found("none"));
}

TEST_F(PlanNote, TakesTheFirstWhenAllAreInPlansOrThereIsNoPlans) {
  save({plans, work}, {meeting_note("p1", "p", "m"), meeting_note("p2", "p", "m")});
  EXPECT_EQ(found("m"), "p1");
  // A deleted "_plans" listed first does not stand for the live one.
  Notebook gone{"p0", "_plans", "1", "1", "5"};
  // If the deleted p0 were taken for the plans notebook, "first" in p would count as outside it
  // and win. The expected "second" shows that p was used.
  save({gone, plans, work}, {meeting_note("first", "p", "m"), meeting_note("second", "w", "m")});
  EXPECT_EQ(found("m"), "second");
  save({work}, {meeting_note("first", "w", "m"), meeting_note("second", "w", "m")});
  EXPECT_EQ(found("m"), "first");
}

}  // namespace
}  // namespace quelby::notes
