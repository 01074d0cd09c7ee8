// A user with two cloud accounts and three computers on one fake cloud: Q is
// signed in to B, R to A, and P moves from A to B and back, directly or
// signing out first. Whatever the road, every record P holds reaches the
// account it enters, that account's records made before P came reach P, and
// its settings document is not beaten by what P knew of the other account.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "account_computers.h"
#include "boards/boards_state.h"
#include "core/flag_claim.h"
#include "notes/jobs/held_deletions.h"
#include "notes/notes_state.h"
#include "notifications/notifications_state.h"

namespace quelby::app {
namespace {

using test::AccountComputer;

constexpr const char* kA = "ann@example.com";
constexpr const char* kB = "ann@work.example";
constexpr std::int64_t kMinute = 60'000;

struct Cloud {
  Cloud() { cloud.keep_records(); }
  test::ComputersEnvironment environment;  // restored last
  test::FakeCloud cloud;
  test::FakeStorage storage;
  test::FakeCloudAttachments attachments{cloud, storage};
};

void move_to(AccountComputer& c, const std::string& email, bool sign_out_first) {
  if (sign_out_first) c.sign_out();
  c.sign_in(email);
  c.sync();
}

// Every record of `made` is among `held`, kind by kind.
void expect_holds(const std::map<std::string, std::set<std::string>>& held, const test::KindIds& made,
                  const std::string& what) {
  for (const auto& kind : test::record_kinds()) {
    auto id = made.by_kind.find(kind);
    ASSERT_NE(id, made.by_kind.end()) << kind << " was not made";
    auto it = held.find(kind);
    EXPECT_TRUE(it != held.end() && it->second.contains(id->second)) << what << ": " << kind << " " << id->second;
  }
}

class AccountSwitch : public ::testing::TestWithParam<bool> {};

TEST_P(AccountSwitch, EveryKindOfRecordReachesTheAccountEnteredAndComesFromIt) {
  const bool sign_out_first = GetParam();
  Cloud c;
  AccountComputer q(c.cloud, c.storage, -5 * kMinute), r(c.cloud, c.storage, 0), p(c.cloud, c.storage, 5 * kMinute);
  q.sign_in(kB);
  const test::KindIds on_b = q.make_records("QB");
  q.change([](settings::AppSettings& s) { s.theme = "light"; });
  q.sync();
  r.sign_in(kA);
  p.sign_in(kA);
  const test::KindIds from_p = p.make_records("PA");
  p.change([](settings::AppSettings& s) { s.agent_name = "Ann on A"; });
  p.sync();
  // Made in A while P is elsewhere, before P's first cycle there.
  const test::KindIds on_a = r.make_records("RA");
  r.sync();

  move_to(p, kB, sign_out_first);
  expect_holds(p.held(), on_b, "P in B holds B's older records");
  expect_holds(test::cloud_holds(c.cloud, c.attachments, kB), from_p, "B holds P's records");
  EXPECT_EQ(p.stored().theme, "light");

  move_to(p, kA, sign_out_first);
  expect_holds(p.held(), on_a, "P back in A holds what A got meanwhile");
  expect_holds(test::cloud_holds(c.cloud, c.attachments, kA), on_b, "A holds what P brought from B");
  EXPECT_EQ(p.stored().agent_name, "Ann on A");
}

INSTANTIATE_TEST_SUITE_P(Roads, AccountSwitch, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("AfterASignOut") : std::string("Directly");
                         });

// A sign-in sets the AI route to the cloud by itself when no key of the
// user's is there: on a second computer, and on the first after a sign-out,
// that is no change of the user's, and the account's choice stays on every
// computer and in the cloud.
TEST(FreshSignIn, TheRouteASignInSetsNeverBeatsTheAccountsDocument) {
  Cloud c;
  AccountComputer a(c.cloud, c.storage, 5 * kMinute), b(c.cloud, c.storage, -5 * kMinute);
  a.sign_in(kA);
  ASSERT_EQ(a.stored().llm_provider, "cloud");
  a.change([](settings::AppSettings& s) {
    s.llm_provider = "openai";
    s.llm_model = "gpt-4o-mini";
    s.llm_inference_mode = "byok";
  });
  a.sync();
  const auto expect_choice = [&](const std::string& what) {
    for (AccountComputer* one : {&a, &b}) {
      one->use();
      const settings::AppSettings s = one->stored();
      EXPECT_EQ(s.llm_provider, "openai") << what;
      EXPECT_EQ(s.llm_model, "gpt-4o-mini") << what;
      EXPECT_EQ(s.llm_inference_mode, "byok") << what;
    }
    const auto doc = nlohmann::json::parse(*c.cloud.kept_settings(kA))["settings"];
    EXPECT_EQ(doc["llm_provider"], "openai") << what;
    EXPECT_EQ(doc["llm_model"], "gpt-4o-mini") << what;
    EXPECT_EQ(doc["llm_inference_mode"], "byok") << what;
  };

  b.sign_in(kA);  // a fresh computer: its first sync
  a.sync();
  expect_choice("a second computer signed in");

  a.sign_out();
  a.sign_in(kA);
  b.sync();
  a.sync();
  expect_choice("the first signed out and in again");
}

// Deletions A's cloud asked for and the guard held back here, offered in the
// inbox, are A's: entering B withdraws the offer (it would delete on this
// computer what B holds) and forgets them, that the user was told, and the
// settings sync's base.
TEST(AccountSwitchHeldDeletions, AnOfferOfTheOldAccountLeavesWithIt) {
  Cloud c;
  AccountComputer p(c.cloud, c.storage, 0), r(c.cloud, c.storage, 0);
  p.sign_in(kA);
  p.use();
  auto book = notes::notes_create_notebook(notes::notes_file(), "Project");
  ASSERT_TRUE(book);
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(notes::notes_create_note(notes::notes_file(), book->id, "n" + std::to_string(i), "",
                                         notes::NoteSource::Manual, {}));
  }
  p.sync();
  r.sign_in(kA);
  r.use();
  ASSERT_TRUE(notes::notes_delete_notebook(notes::notes_file(), book->id));
  r.sync();
  p.sync();
  const auto offers = [&] {
    std::size_t n = 0;
    for (const auto& item : p.state()->notifications->inbox.load().items) {
      n += item.action_kind == notes::kApplyHeldDeletionsAction;
    }
    return n;
  };
  const auto told = [&] {
    std::lock_guard lock(p.state()->notes->guard_notices.mutex);
    return p.state()->notes->guard_notices.value.size();
  };
  ASSERT_EQ(offers(), 1u);
  ASSERT_GT(told(), 0u);
  ASSERT_FALSE(notes::held_deletions_read(p.dir()).empty());
  ASSERT_TRUE(std::filesystem::exists(p.dir() / settings::kSettingsSyncBaseFileName));

  p.sign_in(kB);
  EXPECT_EQ(offers(), 0u);
  EXPECT_EQ(told(), 0u);
  EXPECT_TRUE(notes::held_deletions_read(p.dir()).empty());
  {
    std::lock_guard lock(p.state()->notes->held_deletions.mutex);
    EXPECT_TRUE(p.state()->notes->held_deletions.value.empty());
  }
  EXPECT_FALSE(std::filesystem::exists(p.dir() / settings::kSettingsSyncBaseFileName));
}

// The switch waits for a cycle of the old account that is still running, so
// nothing that cycle learnt of the old account's cloud (here its boards
// cursor) is kept for the new one.
TEST(AccountSwitchWhileSyncing, ACycleOfTheOldAccountStillRunningIsWaitedFor) {
  Cloud c;
  AccountComputer q(c.cloud, c.storage, 0), p(c.cloud, c.storage, 0);
  q.sign_in(kB);
  const test::KindIds on_b = q.make_records("QB");
  q.sync();
  p.sign_in(kA);
  (void)p.make_records("PA");
  p.sync();

  auto notes = p.handle().state<notes::NotesState>();
  std::atomic<bool> held{false};
  c.cloud.on_answered("GET", "/api/boards", [&](const test::CloudRequest&) {
    if (held.exchange(true)) return;
    // The switch has begun: it holds the other kinds' flags meanwhile. Were
    // it not to wait for this cycle, it would enter B now.
    EXPECT_TRUE(test::eventually([&] { return notes->notes_sync_running.load(); }, std::chrono::seconds(20)));
    (void)test::eventually([&] { return p.email_now() == kB; }, std::chrono::seconds(1));
  });
  std::thread cycle([&] {
    auto ctx = notes::sync_context(p.handle());
    ASSERT_TRUE(ctx);
    auto claim = core::FlagClaim::take(ctx->services.boards.busy);
    ASSERT_TRUE(claim);
    auto done = notes::run_sync_cycle(*ctx, notes::boards_cycle_kind(*ctx), kA, p.token(),
                                      notes::sync_cursor_read(*ctx, &settings::AppSettings::boards_last_sync_at));
    EXPECT_TRUE(done) << (done ? "" : done.error().message);
  });
  ASSERT_TRUE(test::eventually([&] { return held.load(); }, std::chrono::seconds(20)));
  p.sign_in(kB);
  cycle.join();
  c.cloud.on_answered("GET", "/api/boards", {});
  EXPECT_EQ(p.stored().boards_last_sync_at, "");
  p.sync();
  const auto held_now = p.held();
  EXPECT_TRUE(held_now.at("boards").contains(on_b.by_kind.at("boards")));
  EXPECT_TRUE(held_now.at("cards").contains(on_b.by_kind.at("cards")));
}

}  // namespace
}  // namespace quelby::app
