// The inbox records as JSON: byte-exact fixtures captured from the writers
// before they moved onto the record codec, read back and written again, and
// the reader's messages.
#include <gtest/gtest.h>

#include <string>

#include "core/json_io.h"
#include "core/json_strict.h"
#include "notifications/notification_delivery.h"
#include "notifications/notification_store.h"

namespace quelby::notifications {
namespace {

NotificationStore fixture_store() {
  NotificationStore store;
  store.seeded = true;
  Notification full;
  full.id = "ntf-1700000000000-7";
  full.category = "reminder";
  full.title = "Stand-up \"daily\"";
  full.body = "In 5 minutes\nRoom 2";
  full.action_kind = "open-url";
  full.action_url = "https://quelby.app/x?a=1&b=2";
  full.action_label = "Open";
  full.i18n = NotifI18n{std::string("notification.reminder.title"), std::string("notification.reminder.body"),
                        std::nullopt, core::Json::parse(R"({"title":"Stand-up","n":[1,2.5,null]})")};
  full.dedup_key = "reminder:42";
  full.created_at_ms = 18446744073709551615ull;
  full.read = true;
  Notification bare;
  bare.id = "ntf-1-0";
  bare.category = "content";
  bare.title = "";
  bare.body = "";
  bare.i18n = NotifI18n{};
  store.items = {full, bare};
  return store;
}

constexpr std::string_view kFixtureFile = R"({
  "seeded": true,
  "items": [
    {
      "id": "ntf-1700000000000-7",
      "category": "reminder",
      "title": "Stand-up \"daily\"",
      "body": "In 5 minutes\nRoom 2",
      "action_kind": "open-url",
      "action_url": "https://quelby.app/x?a=1&b=2",
      "action_label": "Open",
      "i18n": {
        "title_key": "notification.reminder.title",
        "body_key": "notification.reminder.body",
        "action_key": null,
        "params": {
          "title": "Stand-up",
          "n": [
            1,
            2.5,
            null
          ]
        }
      },
      "dedup_key": "reminder:42",
      "created_at_ms": 18446744073709551615,
      "read": true
    },
    {
      "id": "ntf-1-0",
      "category": "content",
      "title": "",
      "body": "",
      "action_kind": null,
      "action_url": null,
      "action_label": null,
      "i18n": {
        "title_key": null,
        "body_key": null,
        "action_key": null,
        "params": null
      },
      "dedup_key": null,
      "created_at_ms": 0,
      "read": false
    }
  ]
})";

TEST(NotificationRecords, StoreFileAndRepliesKeepTheirBytes) {
  const NotificationStore store = fixture_store();
  EXPECT_EQ(*core::dump_pretty(notification_store_to_json(store)), kFixtureFile);
  EXPECT_EQ(*core::dump_compact(notification_to_json(store.items[1])),
            R"({"id":"ntf-1-0","category":"content","title":"","body":"","action_kind":null,"action_url":null,)"
            R"("action_label":null,"i18n":{"title_key":null,"body_key":null,"action_key":null,"params":null},)"
            R"("dedup_key":null,"created_at_ms":0,"read":false})");
  EXPECT_EQ(*core::dump_compact(overlay_tip_payload(store.items[0], true)),
            R"({"id":"ntf-1700000000000-7","title":"Stand-up \"daily\"","body":"In 5 minutes\nRoom 2",)"
            R"("action_kind":"open-url","action_label":"Open","action_url":"https://quelby.app/x?a=1&b=2",)"
            R"("i18n":{"title_key":"notification.reminder.title","body_key":"notification.reminder.body",)"
            R"("action_key":null,"params":{"title":"Stand-up","n":[1,2.5,null]}},"sound":true})");
}

TEST(NotificationRecords, TheFileReadsBackAndWritesTheSameBytes) {
  auto parsed = core::parse_strict(kFixtureFile);
  ASSERT_TRUE(parsed);
  auto store = notification_store_from_json(*parsed);
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_TRUE(store->seeded);
  ASSERT_EQ(store->items.size(), 2u);
  EXPECT_EQ(store->items[0], fixture_store().items[0]);
  EXPECT_EQ(store->items[1], fixture_store().items[1]);
  EXPECT_EQ(*core::dump_pretty(notification_store_to_json(*store)), kFixtureFile);
}

TEST(NotificationRecords, ReaderMessages) {
  const std::string head = R"({"id":"i","category":"c","title":"t","body":"b")";
  const std::pair<std::string, const char*> cases[] = {
      {"[]", "the inbox must be an object"},
      {R"({"seeded":null})", "`seeded` must be a boolean"},
      {R"({"items":{}})", "`items` must be an array"},
      {R"({"items":[1]})", "an item must be an object"},
      {R"({"items":[{"id":"i"}]})", "missing field `category`"},
      {R"({"items":[)" + head + "}]}", "missing field `created_at_ms`"},
      {R"({"items":[)" + head + R"(,"created_at_ms":-1}]})", "`created_at_ms` must be an unsigned integer"},
      {R"({"items":[)" + head + R"(,"created_at_ms":1.0}]})", "`created_at_ms` must be an unsigned integer"},
      {R"({"items":[{"id":"i","category":"c","title":5,"body":"b","created_at_ms":1}]})", "`title` must be a string"},
      {R"({"items":[)" + head + R"(,"created_at_ms":1,"action_url":5}]})", "`action_url` must be a string or null"},
      {R"({"items":[)" + head + R"(,"created_at_ms":1,"read":"yes"}]})", "`read` must be a boolean"},
      {R"({"items":[)" + head + R"(,"created_at_ms":1,"i18n":[]}]})", "`i18n` must be an object or null"},
      {R"({"items":[)" + head + R"(,"created_at_ms":1,"i18n":{"body_key":false}}]})",
       "`body_key` must be a string or null"},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = core::parse_strict(text);
    ASSERT_TRUE(parsed) << text;
    auto r = notification_store_from_json(*parsed);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, message) << text;
    EXPECT_EQ(r.error().kind, core::ErrorKind::Parse) << text;
  }
}

}  // namespace
}  // namespace quelby::notifications
