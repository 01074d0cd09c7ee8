#include "notifications/notification_i18n.h"

#include <gtest/gtest.h>

#include <string>

namespace quelby::notifications {
namespace {

using core::Json;

TEST(NotificationTemplate, FillsPlaceholdersByTheKindOfValue) {
  struct Case {
    const char* tpl;
    Json vars;
    const char* out;
  };
  const Case cases[] = {
      {"Due {{due}}", Json{{"due", "tomorrow"}}, "Due tomorrow"},
      {"Due {{due}}", Json::object(), "Due "},
      {"Due {{due}}", Json(nullptr), "Due "},
      {"Due {{due}}", Json::array({"x"}), "Due "},
      {"Due {{ due\t}}", Json{{"due", "now"}}, "Due now"},
      {"{{n}} items", Json{{"n", 3}}, "3 items"},
      {"{{n}}", Json{{"n", -2}}, "-2"},
      {"{{n}}", Json{{"n", 1.5}}, "1.5"},
      {"{{b}}/{{c}}", Json{{"b", true}, {"c", false}}, "true/false"},
      {"[{{z}}]", Json{{"z", nullptr}}, "[]"},
      {"{{o}}", Json{{"o", Json{{"a", 1}, {"b", Json::array({1, "x"})}}}}, "{\"a\":1,\"b\":[1,\"x\"]}"},
      {"Hello {{name", Json{{"name", "x"}}, "Hello {{name"},
      {"{{a}} and {{b", Json{{"a", "A"}}, "A and {{b"},
      {"no placeholders }} {", Json{{"a", 1}}, "no placeholders }} {"},
      {"{{Due}}", Json{{"due", "x"}}, ""},  // names are case-sensitive
      // A value holding a placeholder is not filled in turn.
      {"{{a}}{{b}}", Json{{"a", "{{b}}"}, {"b", "B"}}, "{{b}}B"},
      {"{{a}}", Json{{"a", "<b>&</b>"}}, "<b>&</b>"},  // no escaping
      {"Reminder \u00b7 {{x}}}", Json{{"x", "y"}}, "Reminder \u00b7 y}"},
  };
  for (const auto& c : cases) EXPECT_EQ(notification_template_render(c.tpl, c.vars), c.out) << c.tpl << " " << c.vars;
}

TEST(NotificationTexts, CatalogThenFrontEndTemplatesThenTheKeyItself) {
  NotificationTexts texts;
  const Json vars{{"kind", "Notes"}, {"preview", "timeout"}, {"version", "2.0"}};
  struct Lookup {
    const char* key;
    const char* out;
  };
  const Lookup built_in[] = {
      {"notification.syncError.title", "Sync error"},
      {"notification.syncError.bodyDetail", "Notes sync failed: timeout"},
      {"notification.update.body", "Version 2.0 is ready to install."},
      {"notification.reminder.fallbackTitle", "Reminder"},
      {"notification.cardDue.body", "Due \u2022 "},
      {"notification.meetingDetected.bodyGeneric", "A meeting looks active \u2014 tap to start recording."},
      {"notification.unknown.{{kind}}", "notification.unknown.{{kind}}"},
      {"Notification.syncError.title", "Notification.syncError.title"},
      {"", ""},
  };
  for (const auto& l : built_in) EXPECT_EQ(texts.notification_text_render(l.key, vars), l.out) << l.key;

  texts.replace_overrides({{"notification.syncError.title", "Synchronisierungsfehler {{kind}}"},
                           {"notification.update.title", ""}});
  EXPECT_EQ(texts.notification_text_render("notification.syncError.title", vars), "Synchronisierungsfehler Notes");
  EXPECT_EQ(texts.notification_text_render("notification.update.title", vars), "");
  EXPECT_EQ(texts.notification_text_render("notification.syncError.body", vars), "Notes sync failed.");

  // Replaced whole: the earlier templates do not linger.
  texts.replace_overrides({{"notification.update.body", "v{{version}}"}});
  EXPECT_EQ(texts.notification_text_render("notification.syncError.title", vars), "Sync error");
  EXPECT_EQ(texts.notification_text_render("notification.update.body", vars), "v2.0");
  texts.replace_overrides({});
  EXPECT_EQ(texts.notification_text_render("notification.update.body", vars), "Version 2.0 is ready to install.");
}

}  // namespace
}  // namespace quelby::notifications
