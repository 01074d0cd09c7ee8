/*
 * Runs both forms of update() on a store whose file layer counts writes and can be made to fail.
 * One form changes the working copy in state_ and then saves; the other, given just the store,
 * changes the stored record and leaves the working copy alone. The tests compare the places where
 * a setting lives: the working copy, the store's snapshot and settings.json. A skipped or needless
 * save comes back as an outcome, a failed one as an error.
 */
#include "settings/settings_update.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "settings/settings_state.h"
#include "settings/store_shell.h"
#include "support/test_support.h"

namespace quelby::settings {
namespace {

class SettingsUpdateTest : public testing::StoreShell {
protected:
  AppSettings working() {
    std::lock_guard lock(state_.mutex);
    return state_.value;
  }
  SettingsState state_;
};

// Changes made side by side each reach the file: a copy saved by hand after
// a newer one would drop the newer change.
TEST_F(SettingsUpdateTest, ChangesFromManyThreadsAllReachTheFile) {
  // Counts pairs of threads, one for each form of update(): 12 threads make 6 * 12 = 72 distinct
  // words (w0-0 to w5-11) and 72 increments.
  constexpr int kThreads = 6;
  constexpr int kEach = 12;
  {
    // The jthreads join when this block ends, so the totals below are read after the last update
    // has returned.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([this, t] {
        for (int i = 0; i < kEach; ++i) {
          const std::string word = "w" + std::to_string(t) + "-" + std::to_string(i);
          auto saved = update(state_, *store_, [&](AppSettings& s) { s.user_vocabulary.push_back(word); });
          ASSERT_TRUE(saved.has_value()) << saved.error().message;
        }
      });
      threads.emplace_back([this] {
        for (int i = 0; i < kEach; ++i) {
          auto saved = update(*store_, [](AppSettings& s) { ++s.lifetime_dictations; });
          ASSERT_TRUE(saved.has_value()) << saved.error().message;
        }
      });
    }
  }
  EXPECT_EQ(working().user_vocabulary.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(file_settings()["user_vocabulary"].size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(store_->settings_snapshot().user_vocabulary.size(), std::size_t{kThreads * kEach});
  // The stored-record updates neither lose a count nor touch the working copy.
  EXPECT_EQ(store_->settings_snapshot().lifetime_dictations, std::uint64_t{kThreads * kEach});
  EXPECT_EQ(working().lifetime_dictations, 0u);
}

// The callback's result says whether it changed anything. The theme starts as "dark", so the
// comparison yields false and no write follows.
TEST_F(SettingsUpdateTest, NothingChangedWritesNothing) {
  auto saved = update(state_, *store_, [](AppSettings& s) { return s.theme == "light"; });
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, SaveOutcome::Unchanged);
  saved = update(*store_, [](AppSettings&) { return false; });
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, SaveOutcome::Unchanged);
  EXPECT_EQ(files_->writes, 0);
}

TEST_F(SettingsUpdateTest, AFailedSaveKeepsTheWorkingChangeAndLeavesTheCache) {
  files_->fail = true;
  auto saved = update(state_, *store_, [](AppSettings& s) { s.theme = "light"; });
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().message.find("disk full"), std::string::npos);
  EXPECT_EQ(working().theme, "light");
  EXPECT_EQ(store_->settings_snapshot().theme, "dark");
  saved = update(*store_, [](AppSettings& s) { s.theme = "light"; });
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(store_->settings_snapshot().theme, "dark");
}

TEST_F(SettingsUpdateTest, ADegradedSessionChangesTheWorkingCopyButNotTheFile) {
  // The text is unreadable before the first update. It must survive byte for byte, so the save is
  // skipped and reported as an outcome, not as an error.
  test::write_file(config_ / "settings.json", "{ not json");
  auto saved = update(state_, *store_, [](AppSettings& s) { s.theme = "light"; });
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, SaveOutcome::SkippedDegraded);
  EXPECT_EQ(working().theme, "light");
  EXPECT_EQ(test::read_file(config_ / "settings.json"), "{ not json");
}

TEST_F(SettingsUpdateTest, WithoutAStoreOnlyTheWorkingCopyChanges) {
  // The cast gives the null a store pointer type, which a bare nullptr lacks. Unchanged here
  // speaks of the file: the working copy does change.
  auto saved = update(state_, static_cast<SettingsStore*>(nullptr), [](AppSettings& s) { s.theme = "light"; });
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, SaveOutcome::Unchanged);
  EXPECT_EQ(working().theme, "light");
  EXPECT_EQ(files_->writes, 0);
}

}  // namespace
}  // namespace quelby::settings
