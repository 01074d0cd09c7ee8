/*
 * Runs the start-up seeding of the inbox against a temporary folder and checks the file and events
 * it leaves. The seed waits, then adds one welcome tip unless the inbox file already says it was
 * seeded. Because that flag lives in the same file as the items, clearing keeps it, while losing
 * or damaging the file resets it. Calling run_seed() again within a test stands for the next start
 * of the program.
 */
#include "notifications/inbox_seed.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "notifications/notif_shell.h"
#include "support/test_support.h"

namespace quelby::notifications {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class InboxSeedTest : public testing::NotifShell {
protected:
  void SetUp() override {
    NotifShell::SetUp();
    start_notif_shell();
  }
  // Runs the seed as start-up would, with the wait skipped (and recorded).
  void run_seed(bool stopped_during_wait = false) {
    std::stop_source stop;
    // The stop token is never triggered; a stop is played by the wait returning false, which is
    // how the seed learns that it must not go on.
    notification_seed_thread(h(), stop.get_token(), [&](std::chrono::milliseconds d, std::stop_token) {
      waited_ = d;
      return !stopped_during_wait;
    });
  }
  void add_existing() { state_->inbox.notification_inbox_push(simple("earlier")); }
  std::chrono::milliseconds waited_{0};
};

TEST_F(InboxSeedTest, FirstStartAddsTheWelcomeTipOnceAfterTheWait) {
  // Without this the overlay event expected below would not be sent.
  tips_allowed();
  run_seed();
  EXPECT_EQ(waited_, std::chrono::seconds(8));
  auto file = inbox_file();
  EXPECT_EQ(file["seeded"], true);
  ASSERT_EQ(file["items"].size(), 1u);
  const json& tip = file["items"][0];
  EXPECT_EQ(tip["category"], "content");
  EXPECT_EQ(tip["title"], "Discover how people use Quelby");
  EXPECT_EQ(tip["body"], "Example workflows for writing, email, meetings, coding, support, and notes.");
  EXPECT_EQ(tip["action_kind"], "open-url");
  EXPECT_EQ(tip["action_url"], "https://quelby.app/use-cases.html");
  EXPECT_EQ(tip["action_label"], "See workflows");
  EXPECT_EQ(tip["dedup_key"], nullptr);
  EXPECT_EQ(event_names(), (std::vector<std::string>{"notification-received", "overlay-tip"}));

  clear();
  // The `seeded` flag from the first run stops this one before it adds or announces anything.
  run_seed();  // the next start
  EXPECT_EQ(inbox_file()["items"].size(), 1u);
  EXPECT_TRUE(events().empty());
}

TEST_F(InboxSeedTest, BeforeOnboardingOnlyTheInboxHearsOfIt) {
  run_seed();
  EXPECT_EQ(event_names(), std::vector<std::string>{"notification-received"});
}

TEST_F(InboxSeedTest, AStopDuringTheWaitAddsNothingAndTheNextStartSeeds) {
  run_seed(/*stopped_during_wait=*/true);
  // Not even the flag is written, otherwise the next start would skip the tip.
  EXPECT_FALSE(inbox_exists());
  EXPECT_TRUE(events().empty());
  run_seed();
  EXPECT_EQ(inbox_file()["items"].size(), 1u);
}

TEST_F(InboxSeedTest, ClearedInboxStaysClearedButALostFileBringsTheTipBack) {
  run_seed();
  // Clearing removes the tip but leaves `seeded` true, so the run that follows adds nothing.
  ASSERT_TRUE(invoke("notifications_clear"));
  run_seed();
  EXPECT_EQ(inbox_file(), (json{{"seeded", true}, {"items", json::array()}}));

  // Damaged: it reads as empty, is kept aside, and the tip comes back.
  test::write_file(inbox_path(), R"({"seeded":true,"items":[{"id":"x"}]})");
  run_seed();
  EXPECT_EQ(inbox_file()["seeded"], true);
  EXPECT_EQ(inbox_file()["items"].size(), 1u);

  // With the file goes the flag, so this counts as a first start again.
  fs::remove(inbox_path());
  run_seed();
  EXPECT_EQ(inbox_file()["items"].size(), 1u);
}

TEST_F(InboxSeedTest, ItemsAddedMeanwhileStayBesideTheTip) {
  // The file now exists and holds an item but has not been seeded: a non-empty inbox alone does
  // not hold the tip back.
  add_existing();
  run_seed();
  auto items = inbox_file()["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["title"], "earlier");
  EXPECT_EQ(items[1]["title"], "Discover how people use Quelby");
}

}  // namespace
}  // namespace quelby::notifications
