#include "notifications/notification_store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "notifications/notif_shell.h"
#include "support/test_support.h"

namespace quelby::notifications {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class InboxStoreTest : public testing::NotifShell {
protected:
  NotificationInbox& inbox() { return state_->inbox; }

  // 100 items with created_at_ms 1000, 1001, ...; item i has title "n<i>".
  void fill_full_inbox() {
    NotificationStore store;
    for (int i = 0; i < 100; ++i) {
      Notification n;
      n.id = "ntf-x-" + std::to_string(i);
      n.category = "tip";
      n.title = "n" + std::to_string(i);
      n.created_at_ms = 1000 + static_cast<std::uint64_t>(i);
      if (i == 40) n.dedup_key = "milestone";
      store.items.push_back(n);
    }
    auto lock = inbox().notification_store_lock();
    ASSERT_TRUE(lock.notification_store_save(store));
  }
  std::vector<std::string> titles() {
    std::vector<std::string> out;
    for (const auto& n : inbox().load().items) out.push_back(n.title);
    return out;
  }
  std::vector<fs::path> corrupt_copies() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(*dir_)) {
      if (e.path().filename().string().starts_with("notifications.json.corrupt-")) out.push_back(e.path());
    }
    return out;
  }
};

TEST_F(InboxStoreTest, FileHoldsEveryKeyInOrderWithNullsAndTwoSpaceIndent) {
  NewNotification n = simple("Hello");
  n.action_kind = "open-url";
  n.i18n = NotifI18n{std::string("notification.update.title"), std::nullopt, std::nullopt, core::Json{{"v", 1}}};
  const Notification stored = inbox().notification_inbox_push(n);
  EXPECT_EQ(stored.id, "ntf-1700000000000-0");
  EXPECT_EQ(test::read_file(inbox_path()),
            "{\n"
            "  \"seeded\": false,\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"id\": \"ntf-1700000000000-0\",\n"
            "      \"category\": \"tip\",\n"
            "      \"title\": \"Hello\",\n"
            "      \"body\": \"body\",\n"
            "      \"action_kind\": \"open-url\",\n"
            "      \"action_url\": null,\n"
            "      \"action_label\": null,\n"
            "      \"i18n\": {\n"
            "        \"title_key\": \"notification.update.title\",\n"
            "        \"body_key\": null,\n"
            "        \"action_key\": null,\n"
            "        \"params\": {\n"
            "          \"v\": 1\n"
            "        }\n"
            "      },\n"
            "      \"dedup_key\": null,\n"
            "      \"created_at_ms\": 1700000000000,\n"
            "      \"read\": false\n"
            "    }\n"
            "  ]\n"
            "}");
  // What was written reads back as the same item.
  auto items = inbox().load().items;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], stored);
}

TEST_F(InboxStoreTest, IdsCountUpFromZeroAndDifferWithinOneMillisecond) {
  const auto a = inbox().notification_inbox_push(simple("a"));
  const auto b = inbox().notification_inbox_push(simple("b"));
  EXPECT_EQ(a.id, "ntf-1700000000000-0");
  EXPECT_EQ(b.id, "ntf-1700000000000-1");
  EXPECT_EQ(b.created_at_ms, 1700000000000u);
  EXPECT_FALSE(b.read);
}

TEST_F(InboxStoreTest, ReplacementKeyRemovesEveryEarlierHolderAndKeepsTheRestInOrder) {
  inbox().notification_inbox_push(simple("a", "k"));
  inbox().notification_inbox_push(simple("b"));
  inbox().notification_inbox_push(simple("c", "k"));
  inbox().notification_inbox_push(simple("d", "other"));
  inbox().notification_inbox_push(simple("e"));
  // Second holder of "k" replaced the first; a push without a key removes nothing.
  EXPECT_EQ(titles(), (std::vector<std::string>{"b", "c", "d", "e"}));
  // Two items could only share a key if written by hand: both go.
  {
    auto lock = inbox().notification_store_lock();
    auto store = lock.notification_store_load();
    store.items[0].dedup_key = "k";
    ASSERT_TRUE(lock.notification_store_save(store));
  }
  inbox().notification_inbox_push(simple("f", "k"));
  EXPECT_EQ(titles(), (std::vector<std::string>{"d", "e", "f"}));
}

TEST_F(InboxStoreTest, FullInboxDropsTheOldestAndKeepsTheNewLast) {
  fill_full_inbox();
  // An older item placed last in the file: the trim sorts by time, not position.
  {
    auto lock = inbox().notification_store_lock();
    auto store = lock.notification_store_load();
    std::swap(store.items[0], store.items[99]);
    ASSERT_TRUE(lock.notification_store_save(store));
  }
  inbox().notification_inbox_push(simple("new"));
  auto t = titles();
  ASSERT_EQ(t.size(), 100u);
  EXPECT_EQ(t.front(), "n1");
  EXPECT_EQ(t.back(), "new");
  EXPECT_EQ(std::count(t.begin(), t.end(), "n0"), 0);
}

TEST_F(InboxStoreTest, FullInboxWithASharedKeyReplacesWithoutTrimming) {
  fill_full_inbox();
  inbox().notification_inbox_push(simple("new", "milestone"));
  auto t = titles();
  ASSERT_EQ(t.size(), 100u);
  EXPECT_EQ(t.front(), "n0");
  EXPECT_EQ(t[40], "n41");
  EXPECT_EQ(t.back(), "new");
}

TEST_F(InboxStoreTest, ClockBeforeEveryStoredItemMakesTheTrimDropTheNewItem) {
  fill_full_inbox();
  clock_->store(5);
  const auto stored = inbox().notification_inbox_push(simple("early"));
  EXPECT_EQ(stored.title, "early");
  EXPECT_EQ(stored.created_at_ms, 5u);
  auto t = titles();
  ASSERT_EQ(t.size(), 100u);
  EXPECT_EQ(t.front(), "n0");
  EXPECT_EQ(std::count(t.begin(), t.end(), "early"), 0);
}

TEST_F(InboxStoreTest, ReadingKeepsDefaultsAndSkipsUnknownKeys) {
  struct Case {
    const char* name;
    std::string text;
    bool seeded;
    std::size_t items;
  };
  const std::string item = R"({"id":"i","category":"c","title":"t","body":"b","created_at_ms":3,"x":1})";
  const Case cases[] = {
      {"empty items", R"({"items":[]})", false, 0},
      {"no items", R"({"seeded":true})", true, 0},
      {"extra top-level key", R"({"seeded":true,"later":[1,2],"items":[)" + item + "]}", true, 1},
      {"item without read or action keys", R"({"items":[)" + item + "]}", false, 1},
      {"null optional texts and i18n",
       R"({"items":[{"id":"i","category":"c","title":"t","body":"b","created_at_ms":3,"action_url":null,"i18n":null,"dedup_key":null}]})",
       false, 1},
  };
  for (const auto& c : cases) {
    fs::create_directories(*dir_);
    test::write_file(inbox_path(), c.text);
    auto store = inbox().load();
    EXPECT_EQ(store.seeded, c.seeded) << c.name;
    ASSERT_EQ(store.items.size(), c.items) << c.name;
    if (c.items) {
      EXPECT_FALSE(store.items[0].read) << c.name;
    }
  }
  // The unknown key is gone after the next save.
  test::write_file(inbox_path(), R"({"seeded":true,"later":[1,2],"items":[)" + item + "]}");
  inbox().notification_inbox_push(simple("z"));
  EXPECT_FALSE(inbox_file().contains("later"));
  EXPECT_FALSE(inbox_file()["items"][0].contains("x"));
}

TEST_F(InboxStoreTest, UnusableFileReadsEmptyAndIsKeptAsideByTheReadThatFindsIt) {
  const std::string item = R"({"id":"i","category":"c","title":"t","body":"b","created_at_ms":3})";
  const std::pair<const char*, std::string> cases[] = {
      {"not JSON", "{\"seeded\": tru"},
      {"truncated", R"({"seeded":true,"items":[)" + item.substr(0, 20)},
      {"trailing text", R"({"seeded":true,"items":[]} x)"},
      {"duplicate key", R"({"seeded":true,"items":[{"id":"i","id":"j","category":"c","title":"t","body":"b","created_at_ms":3}]})"},
      {"missing created_at_ms", R"({"seeded":true,"items":[{"id":"i","category":"c","title":"t","body":"b"}]})"},
      {"null read", R"({"seeded":true,"items":[{"id":"i","category":"c","title":"t","body":"b","created_at_ms":3,"read":null}]})"},
      {"null title", R"({"seeded":true,"items":[{"id":"i","category":"c","title":null,"body":"b","created_at_ms":3}]})"},
      {"negative time", R"({"seeded":true,"items":[{"id":"i","category":"c","title":"t","body":"b","created_at_ms":-3}]})"},
      {"fractional time", R"({"seeded":true,"items":[{"id":"i","category":"c","title":"t","body":"b","created_at_ms":3.5}]})"},
      {"array at the top", "[1]"},
      {"i18n key of the wrong type", R"({"seeded":true,"items":[{"id":"i","category":"c","title":"t","body":"b","created_at_ms":3,"i18n":{"title_key":7}}]})"},
  };
  for (const auto& [name, text] : cases) {
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    test::write_file(inbox_path(), text);
    auto store = inbox().load();
    EXPECT_FALSE(store.seeded) << name;
    EXPECT_TRUE(store.items.empty()) << name;
    // The read that finds it keeps it aside (and tells it); the next write
    // starts afresh beside the copy.
    auto copies = corrupt_copies();
    ASSERT_EQ(copies.size(), 1u) << name;
    EXPECT_EQ(test::read_file(copies[0]), text) << name;
    inbox().notification_inbox_push(simple("after"));
    copies = corrupt_copies();
    ASSERT_EQ(copies.size(), 1u) << name;
    EXPECT_EQ(test::read_file(copies[0]), text) << name;
    EXPECT_EQ(inbox_file()["seeded"], false) << name;
    EXPECT_EQ(inbox_file()["items"].size(), 1u) << name;
  }
}

TEST_F(InboxStoreTest, AFileThatCannotBeOpenedStaysAndTheWriteFailsWithTheCause) {
  fs::create_directories(*dir_);
  const auto stale = *dir_ / ("notifications.json.tmp." + std::to_string(test::dead_pid()) + ".2");
  test::write_file(stale, "{\"seeded\":");
  inbox().notification_inbox_push(simple("kept"));
  // The first load cleared what a killed write left behind.
  EXPECT_FALSE(fs::exists(stale));
  const std::string before = test::read_file(inbox_path());
  const int result = test::run_where_unreadable(config_.path(), inbox_path(), [&] {
    auto lock = inbox().notification_store_lock();
    NotificationStore store = lock.notification_store_load();
    Notification n;
    n.id = "ntf-1-1";
    n.title = "lost";
    store.items.push_back(n);
    auto saved = lock.notification_store_save(store);
    if (saved) return 1;
    if (saved.error().message.find("Permission denied") == std::string::npos) return 2;
    return 0;
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(test::read_file(inbox_path()), before);
  EXPECT_TRUE(corrupt_copies().empty());
  EXPECT_EQ(titles(), std::vector<std::string>{"kept"});
}

TEST_F(InboxStoreTest, SaveRecreatesADeletedFolderAndFailsWithoutOne) {
  inbox().notification_inbox_push(simple("a"));
  fs::remove_all(*dir_);
  inbox().notification_inbox_push(simple("b"));
  EXPECT_EQ(titles(), std::vector<std::string>{"b"});

  NotificationInbox homeless(InboxOptions{[] { return std::optional<fs::path>(); }, {}});
  EXPECT_TRUE(homeless.load().items.empty());
  EXPECT_FALSE(homeless.notification_store_lock().notification_store_save({}));
  EXPECT_EQ(homeless.notification_inbox_push(simple("c")).title, "c");  // the push still answers
}

TEST_F(InboxStoreTest, ConcurrentPushesLoseNothingAndGetDistinctIds) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i) inbox().notification_inbox_push(simple("t" + std::to_string(t)));
    });
  }
  threads.clear();
  auto items = inbox().load().items;
  ASSERT_EQ(items.size(), 40u);
  std::set<std::string> ids;
  for (const auto& n : items) ids.insert(n.id);
  EXPECT_EQ(ids.size(), 40u);
}

}  // namespace
}  // namespace quelby::notifications
