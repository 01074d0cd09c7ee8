/*
 * Invokes the notification commands in a running shell and checks four things: the answer, the
 * inbox file, the emitted events and the system notifications. Most commands load the file, change
 * it and save it only if something changed, so several tests age the file's modification time to
 * see whether it was rewritten. Events are recorded from the start of a test, and clear() drops
 * the earlier ones before the step of interest.
 */
#include "notifications/notification_commands.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "notifications/notif_shell.h"
#include "support/log_capture.h"
#include "support/store_reports.h"
#include "support/test_support.h"

namespace quelby::notifications {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class InboxCommandsTest : public testing::NotifShell {
protected:
  void SetUp() override {
    NotifShell::SetUp();
    start_notif_shell();
  }
  // The three required fields are set last and overwrite any given in `extra`, which is meant for
  // the optional ones.
  json add(std::string title, json extra = json::object()) {
    extra["category"] = "tip";
    extra["title"] = std::move(title);
    extra["body"] = "";
    return invoke_json("notifications_add", extra);
  }
  std::vector<std::string> listed_titles() {
    std::vector<std::string> out;
    for (const auto& n : invoke_json("notifications_list")) out.push_back(n["title"]);
    return out;
  }
  fs::file_time_type inbox_mtime() { return fs::last_write_time(inbox_path()); }
  // Puts an old modification time on the file, so a rewrite shows.
  void age_inbox() { fs::last_write_time(inbox_path(), fs::file_time_type::clock::now() - std::chrono::hours(1)); }
};

TEST_F(InboxCommandsTest, AddStoresTheTextsAsGivenAndAnswersTheItemInFileKeyOrder) {
  auto r = invoke("notifications_add", json{{"category", " c "}, {"title", ""}, {"body", "b"},
                                            {"actionKind", "open-url"}, {"actionUrl", nullptr}});
  ASSERT_TRUE(r) << r.error().message;
  // Compared as text, because parsing would lose the key order. The id is built from the clock and
  // a counter that starts at 0. Camel-case arguments come back as snake-case keys, and a null
  // argument and an absent one both end up as null.
  EXPECT_EQ(*r,
            R"({"id":"ntf-1700000000000-0","category":" c ","title":"","body":"b","action_kind":"open-url",)"
            R"("action_url":null,"action_label":null,"i18n":null,"dedup_key":null,"created_at_ms":1700000000000,)"
            R"("read":false})");
  EXPECT_EQ(inbox_file()["items"][0]["category"], " c ");
  EXPECT_EQ(event_names(), std::vector<std::string>{"notification-received"});
}

TEST_F(InboxCommandsTest, AddShowsAnOverlayTipOnlyWhenAskedTo) {
  // With the settings allowing tips, a missing overlay can only come from the argument.
  tips_allowed();
  add("quiet");
  // Null means the same as leaving the argument out.
  add("also quiet", json{{"surfaceOverlay", nullptr}});
  EXPECT_EQ(event_names(), (std::vector<std::string>{"notification-received", "notification-received"}));
  clear();
  add("loud", json{{"surfaceOverlay", true}});
  EXPECT_EQ(event_names(), (std::vector<std::string>{"notification-received", "overlay-tip"}));
  EXPECT_EQ(events()[1].second["title"], "loud");
}

TEST_F(InboxCommandsTest, ListIsNewestFirstWithEqualTimesInFileOrder) {
  add("a");
  clock_->store(1'700'000'000'005);
  add("b");
  add("c");
  // The clock goes back here. The times end in 0, 5, 5 and 1 for a, b, c and d: d, although added
  // last, sorts between the pair and a, while b and c keep their file order.
  clock_->store(1'700'000'000'001);
  add("d");
  EXPECT_EQ(listed_titles(), (std::vector<std::string>{"b", "c", "d", "a"}));
}

TEST_F(InboxCommandsTest, ListOfAMissingOrDamagedFileIsEmptyAndWritesNothingOverIt) {
  EXPECT_EQ(invoke_json("notifications_list"), json::array());
  EXPECT_FALSE(inbox_exists());
  fs::create_directories(*dir_);
  // The text breaks off in the middle of the array, so it cannot be parsed.
  test::write_file(inbox_path(), "{\"items\": [");
  EXPECT_EQ(invoke_json("notifications_list"), json::array());
  // Kept aside as it was by the list that found it.
  const auto copies = test::aside_files(*dir_, "notifications.json");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(test::read_file(copies[0]), "{\"items\": [");
}

TEST_F(InboxCommandsTest, MarkReadMarksEveryHolderOfTheIdAndSavesOnlyOnChange) {
  const std::string id = add("a")["id"];
  add("b");
  // A second item with the same id, written by hand.
  {
    // Load and save happen under one lock, and the block releases it before the next command needs
    // the store.
    auto lock = state_->inbox.notification_store_lock();
    auto store = lock.notification_store_load();
    store.items[1].id = id;
    ASSERT_TRUE(lock.notification_store_save(store));
  }
  clear();
  EXPECT_EQ(invoke_json("notifications_mark_read", json{{"id", id}}), json(nullptr));
  auto items = inbox_file()["items"];
  EXPECT_EQ(items[0]["read"], true);
  EXPECT_EQ(items[1]["read"], true);

  // The file is made an hour old first; two writes close together could otherwise leave the same
  // time and hide a rewrite.
  age_inbox();
  const auto before = inbox_mtime();
  EXPECT_EQ(invoke_json("notifications_mark_read", json{{"id", id}}), json(nullptr));      // already read
  EXPECT_EQ(invoke_json("notifications_mark_read", json{{"id", "ntf-none"}}), json(nullptr));  // no such id
  EXPECT_EQ(invoke_json("notifications_mark_all_read"), json(nullptr));                     // nothing unread
  EXPECT_EQ(inbox_mtime(), before);
  // One event for the call that marked the items and one for each of the three that changed
  // nothing: the front end is told even when the file is not written.
  EXPECT_EQ(event_names(), std::vector<std::string>(4, "notification-received"));
}

TEST_F(InboxCommandsTest, MarkAllReadMarksEveryItem) {
  add("a");
  add("b");
  EXPECT_EQ(invoke_json("notifications_mark_all_read"), json(nullptr));
  for (const auto& n : invoke_json("notifications_list")) EXPECT_EQ(n["read"], true);
}

TEST_F(InboxCommandsTest, ClearKeepsTheSeededFlagAndLeavesAnEmptyInboxUnwritten) {
  // Nothing is there to clear, so no file is created.
  EXPECT_EQ(invoke_json("notifications_clear"), json(nullptr));
  EXPECT_FALSE(inbox_exists());
  add("a");
  {
    auto lock = state_->inbox.notification_store_lock();
    auto store = lock.notification_store_load();
    // Set by hand, since adding an item does not set the flag.
    store.seeded = true;
    ASSERT_TRUE(lock.notification_store_save(store));
  }
  clear();
  EXPECT_EQ(invoke_json("notifications_clear"), json(nullptr));
  // The file is emptied and not removed; start-up relies on the flag to know that the tip was
  // already given.
  EXPECT_EQ(inbox_file(), (json{{"seeded", true}, {"items", json::array()}}));
  EXPECT_EQ(event_names(), std::vector<std::string>{"notification-received"});
}

TEST_F(InboxCommandsTest, DeleteRemovesEveryItemWithTheId) {
  const std::string id = add("a")["id"];
  add("b");
  EXPECT_EQ(invoke_json("notifications_delete", json{{"id", id}}), json(nullptr));
  EXPECT_EQ(listed_titles(), std::vector<std::string>{"b"});
  age_inbox();
  const auto before = inbox_mtime();
  // Deleting an id that is gone succeeds and leaves the file alone.
  EXPECT_EQ(invoke_json("notifications_delete", json{{"id", id}}), json(nullptr));
  EXPECT_EQ(inbox_mtime(), before);
}

TEST_F(InboxCommandsTest, BadArgumentsFailBeforeAnythingHappens) {
  struct Case {
    const char* command;
    json args;
    const char* error;
  };
  // Missing arguments and wrong types share one message form that names the argument and the
  // command. For `templates` a single value that is not a string is enough to refuse the whole
  // map.
  const Case cases[] = {
      {"notifications_add", json{{"category", "c"}, {"body", "b"}},
       "invalid args `title` for command `notifications_add`: "},
      {"notifications_add", json{{"category", "c"}, {"title", "t"}, {"body", "b"}, {"surfaceOverlay", "yes"}},
       "invalid args `surfaceOverlay` for command `notifications_add`: "},
      {"notifications_mark_read", json{{"id", 5}}, "invalid args `id` for command `notifications_mark_read`: "},
      {"notification_run_action", json{{"url", "x"}}, "invalid args `kind` for command `notification_run_action`: "},
      {"set_notification_strings", json{{"lang", "de"}, {"templates", json{{"k", 1}}}},
       "invalid args `templates` for command `set_notification_strings`: "},
      {"notify_update_available", json::object(), "invalid args `version` for command `notify_update_available`: "},
  };
  for (const auto& c : cases) {
    auto r = invoke(c.command, c.args);
    ASSERT_FALSE(r) << c.command;
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
  }
  // Checked once after all the cases: no file, no event and no system notification from any of
  // them.
  EXPECT_FALSE(inbox_exists());
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(h().os_notifications().empty());
}

TEST_F(InboxCommandsTest, RunActionBringsMainForwardAndPassesKindAndUrl) {
  // The window starts hidden, so both its visibility and its focus come from this command.
  EXPECT_EQ(invoke_json("notification_run_action", json{{"kind", "open-url"}}), json(nullptr));
  EXPECT_EQ(main_window().is_visible(), true);
  EXPECT_EQ(main_window().is_focused(), true);
  EXPECT_EQ(invoke_json("notification_run_action", json{{"kind", ""}, {"url", "not a url"}}), json(nullptr));
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(raw_payload(0), R"({"kind":"open-url","url":null})");
  // Neither an empty kind nor a malformed URL is refused; both are passed on for the receiver to
  // judge.
  EXPECT_EQ(raw_payload(1), R"({"kind":"","url":"not a url"})");
}

TEST_F(InboxCommandsTest, SetNotificationStringsReplacesTemplatesAndSavesATrimmedLanguageOnce) {
  EXPECT_EQ(invoke_json("set_notification_strings",
                        json{{"lang", "  de "}, {"templates", json{{"notification.update.title", "Update da"}}}}),
            json(nullptr));
  EXPECT_EQ(state_->texts.notification_text_render("notification.update.title", json::object()), "Update da");
  // A key that was not supplied falls back to the built-in text.
  EXPECT_EQ(state_->texts.notification_text_render("notification.syncError.title", json::object()), "Sync error");
  {
    std::lock_guard lock(settings_->mutex);
    EXPECT_EQ(settings_->value.ui_language, "de");
  }
  EXPECT_EQ(json::parse(test::read_file(config_ / "settings.json"))["ui_language"], "de");

  const auto settings_file = config_ / "settings.json";
  // Aged so that a needless save would show. The same language again, and a blank one, must both
  // leave the settings file as it is.
  fs::last_write_time(settings_file, fs::file_time_type::clock::now() - std::chrono::hours(1));
  const auto before = fs::last_write_time(settings_file);
  EXPECT_EQ(invoke_json("set_notification_strings", json{{"lang", "de"}, {"templates", json::object()}}), json(nullptr));
  EXPECT_EQ(invoke_json("set_notification_strings", json{{"lang", "   "}, {"templates", json{{"x", "y"}}}}),
            json(nullptr));
  EXPECT_EQ(fs::last_write_time(settings_file), before);
  EXPECT_EQ(state_->texts.notification_text_render("x", json::object()), "y");  // replaced all the same
  // The new map replaces the old one as a whole and is not merged, so the earlier "Update da" is
  // gone and the built-in text is back.
  EXPECT_EQ(state_->texts.notification_text_render("notification.update.title", json::object()), "Update available");
}

TEST_F(InboxCommandsTest, UpdateNoticeNamesTheVersionAsGivenOrFallsBackToTheGenericText) {
  // The version goes into the text untrimmed, hence the two spaces in the body below. Trimming is
  // used only to decide whether there is a version at all, and a blank one gets the generic text.
  EXPECT_EQ(invoke_json("notify_update_available", json{{"version", " 2.1.0"}}), json(nullptr));
  EXPECT_EQ(invoke_json("notify_update_available", json{{"version", "  "}}), json(nullptr));
  auto shown = h().os_notifications();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "Update available");
  EXPECT_EQ(shown[0].body, "Version  2.1.0 is ready to install.");
  EXPECT_EQ(shown[1].body, "A new version of Quelby is ready to install.");

  settings([](settings::AppSettings& s) { s.notify_update_available = false; });
  // With the setting off the command still succeeds; the count staying at 2 shows that nothing was
  // displayed.
  EXPECT_EQ(invoke_json("notify_update_available", json{{"version", "3.0"}}), json(nullptr));
  EXPECT_EQ(h().os_notifications().size(), 2u);
}

}  // namespace
}  // namespace quelby::notifications
