// What the last run's deletion guards held is read on first use, not before
// the program answers: "Delete them here", or a cycle, that comes before the
// start's own read still finds it, and a cycle never writes over it unread.
#include <nlohmann/json.hpp>

#include "notes/jobs/held_deletions.h"
#include "notes/jobs/sync_cycle.h"
#include "notes/jobs/sync_jobs_fixture.h"
#include "notes/jobs/sync_kinds.h"
#include "notes/store/note_ops.h"

namespace quelby::notes {
namespace {

using testing::kEmail;
using testing::kToken;

class HeldDeletionsOnFirstUse : public testing::SyncJobsFixture {
protected:
  // A new run of the program: nothing held in memory, nothing read yet.
  void new_run() {
    notes->held_deletions.value.clear();
    notes->guard_notices.value.clear();
    notes->held_deletions_restored.value = false;
  }
  std::filesystem::path held_file() const { return dir.path() / std::string(kHeldDeletionsFileName); }
  static bool live(const std::string& id) {
    const NotesStore s = notes_file().load();
    for (const auto& n : s.notes)
      if (n.id == id) return n.live();
    return false;
  }
};

TEST_F(HeldDeletionsOnFirstUse, DeleteThemHereBeforeTheStartsReadFindsWhatTheLastRunHeld) {
  auto note = notes_create_note(notes_file(), "default", "gone elsewhere", "", NoteSource::Manual, {});
  ASSERT_TRUE(note) << note.error().message;
  held_deletions_write(dir.path(), {{"notes:pull", {{"notes", note->id, "2030-01-01T00:00:00Z"}}}});
  new_run();
  auto applied = sync_apply_held_deletions(ctx(), "notes:pull");
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(*applied, 1u);
  EXPECT_FALSE(live(note->id));
}

TEST_F(HeldDeletionsOnFirstUse, ACycleBeforeTheStartsReadKeepsWhatTheLastRunHeld) {
  const std::vector<HeldDeletion> notes_held = {{"notes", "n1", "2030-01-01T00:00:00Z"}};
  held_deletions_write(dir.path(), {{"notes:pull", notes_held}});
  new_run();
  // A boards cycle whose pull guard holds its own batch.
  SyncOutcome o{"cursor-1"};
  o.guarded_kinds = {"boards", "cards", "boards+cards"};
  o.guard_trips = {GuardTrip{"cards", GuardSide::Pull, 14, 16}};
  o.held_deletions = {{"cards", "c1", "2030-01-01T00:00:00Z"}};
  boards.answer(o);
  ASSERT_TRUE(run_sync_cycle(ctx(), boards_cycle_kind(ctx()), kEmail, kToken, ""));
  const auto kept = held_deletions_read(dir.path());
  ASSERT_TRUE(kept.contains("notes:pull"));
  EXPECT_EQ(kept.at("notes:pull"), notes_held);
  EXPECT_TRUE(kept.contains("cards:pull"));
}

}  // namespace
}  // namespace quelby::notes
