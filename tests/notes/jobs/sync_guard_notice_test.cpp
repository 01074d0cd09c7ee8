// A deletion guard that trips tells the user once, not every cycle.
#include "notes/jobs/sync_cycle.h"
#include "notes/jobs/sync_jobs_fixture.h"
#include "notes/jobs/sync_kinds.h"

namespace quelby::notes {
namespace {

using testing::kEmail;
using testing::kToken;

class GuardNotices : public testing::SyncJobsFixture {
protected:
  static SyncOutcome tripped(bool trip) {
    SyncOutcome o{"cursor-1"};
    o.guarded_kinds = {"boards", "cards", "boards+cards"};
    if (trip) o.guard_trips = {GuardTrip{"cards", GuardSide::Pull, 14, 16}};
    return o;
  }
  void cycle() { ASSERT_TRUE(run_sync_cycle(ctx(), boards_cycle_kind(ctx()), kEmail, kToken, "")); }
  std::size_t notices() { return events_named("notification-received").size(); }
};

TEST_F(GuardNotices, OnceWhileItKeepsTrippingAndAgainAfterItCleared) {
  for (bool trip : {true, true, true, false, true}) boards.answer(tripped(trip));
  cycle();
  ASSERT_EQ(notices(), 1u);
  const auto items = notifications->inbox.load().items;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].category, "sync");
  EXPECT_EQ(items[0].title, "Deletions from the cloud held back");
  EXPECT_EQ(items[0].body,
            "The cloud asked to delete 14 of the 16 cards on this computer at once. None of them was deleted here; "
            "they are asked for again at every sync until fewer would go.");
  cycle();
  cycle();
  EXPECT_EQ(notices(), 1u);
  cycle();  // cleared
  EXPECT_EQ(notices(), 1u);
  cycle();  // and tripped anew
  EXPECT_EQ(notices(), 2u);
  EXPECT_EQ(notifications->inbox.load().items.size(), 1u);  // the newer notice replaced the older
}

}  // namespace
}  // namespace quelby::notes
