#include "notifications/notification_i18n.h"

#include <array>
#include <mutex>
#include <utility>

#include "core/text.h"

namespace quelby::notifications {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 31> kCatalog{{
    {"notification.reminder.fallbackTitle", "Reminder"},
    {"notification.reminder.body", "Reminder \u00b7 due {{due}}"},
    {"notification.reminder.bodyNoDue", "Reminder"},
    {"notification.noteDue.fallbackTitle", "Task due"},
    {"notification.noteDue.body", "Due {{due}}"},
    {"notification.noteDue.bodyNoDate", "Due"},
    {"notification.cardDue.fallbackTitle", "Task due"},
    {"notification.cardDue.body", "Due \u2022 {{board}}"},
    {"notification.cardDue.bodyNoBoard", "Due"},
    {"notification.cardReminder.fallbackTitle", "Reminder"},
    {"notification.cardReminder.body", "Reminder \u2022 {{board}}"},
    {"notification.cardReminder.bodyNoBoard", "Reminder"},
    {"notification.lead.fallbackTitle", "Upcoming deadline"},
    {"notification.lead.body", "Due in {{human}}"},
    {"notification.lead.bodyBoard", "Due in {{human}} \u2022 {{board}}"},
    // Until the UI registers its own (with plural forms): short units.
    {"notification.lead.unitDay", "{{n}} d"},
    {"notification.lead.unitHour", "{{n}} h"},
    {"notification.lead.unitMin", "{{n}} min"},
    {"notification.action.openTask", "Open task"},
    {"notification.update.title", "Update available"},
    {"notification.update.body", "Version {{version}} is ready to install."},
    {"notification.update.bodyGeneric", "A new version of Quelby is ready to install."},
    {"notification.syncError.title", "Sync error"},
    {"notification.syncError.body", "{{kind}} sync failed."},
    {"notification.syncError.bodyDetail", "{{kind}} sync failed: {{preview}}"},
    {"notification.meetingDetected.title", "Meeting detected"},
    {"notification.meetingDetected.body", "{{name}} looks active \u2014 tap to start recording."},
    {"notification.meetingDetected.bodyGeneric", "A meeting looks active \u2014 tap to start recording."},
    {"notification.transcription.title", "Transcription complete"},
    {"notification.transcription.body", "{{detail}}"},
    {"notification.transcription.bodyInserted", "Transcription inserted"},
}};

void append_value(std::string& out, const core::Json& v) {
  if (v.is_string()) {
    out += v.get_ref<const std::string&>();
  } else if (v.is_null()) {
    return;
  } else {
    // Numbers, booleans, arrays and objects as compact JSON; a string inside
    // a non-UTF-8 container is replaced rather than throwing.
    out += v.dump(-1, ' ', false, core::Json::error_handler_t::replace);
  }
}

}  // namespace

std::optional<std::string_view> notification_catalog_template(std::string_view key) {
  for (const auto& [k, t] : kCatalog) {
    if (k == key) return t;
  }
  return std::nullopt;
}

std::string notification_template_render(std::string_view tpl, const core::Json& vars) {
  if (tpl.find("{{") == std::string_view::npos) return std::string(tpl);
  std::string out;
  out.reserve(tpl.size());
  std::size_t pos = 0;
  while (pos < tpl.size()) {
    const std::size_t open = tpl.find("{{", pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = tpl.find("}}", open + 2);
    if (close == std::string_view::npos) break;  // the rest goes out unchanged
    out.append(tpl.substr(pos, open - pos));
    const std::string_view name = core::text::trim(tpl.substr(open + 2, close - open - 2));
    if (vars.is_object()) {
      if (auto it = vars.find(std::string(name)); it != vars.end()) append_value(out, *it);
    }
    pos = close + 2;
  }
  out.append(tpl.substr(pos));
  return out;
}

std::string NotificationTexts::notification_text_render(std::string_view key, const core::Json& vars) const {
  std::optional<std::string> front_end;
  {
    std::shared_lock lock(mu_);
    if (overrides_ && !overrides_->empty()) {
      if (auto it = overrides_->find(key); it != overrides_->end()) front_end = it->second;
    }
  }
  if (front_end) return notification_template_render(*front_end, vars);
  if (auto built_in = notification_catalog_template(key)) return notification_template_render(*built_in, vars);
  return std::string(key);
}

void NotificationTexts::replace_overrides(Templates templates) {
  Templates old;
  std::unique_lock lock(mu_);
  if (overrides_) old = std::move(*overrides_);
  overrides_ = std::move(templates);
}

}  // namespace quelby::notifications
