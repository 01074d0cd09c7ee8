#include "notifications/notification_delivery.h"

#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "host/shell.h"
#include "notifications/notifications_state.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"

namespace quelby::notifications {
namespace {

constexpr std::string_view kNotificationDeliveryLog = "quelby_lib::notifications::delivery";

// Compact; a text that is not valid UTF-8 (a deep link's URL) is mended
// rather than dropping the event.
void emit_json(const host::AppHandle& app, std::string_view name, const core::Json& payload) {
  (void)app.emit(name, payload.dump(-1, ' ', false, core::Json::error_handler_t::replace));
}

// The "overlay-tip" payload: part of an item, the label before the URL.
struct OverlayTip {
  std::string id;
  std::string title;
  std::string body;
  std::optional<std::string> action_kind;
  std::optional<std::string> action_label;
  std::optional<std::string> action_url;
  std::optional<NotifI18n> i18n;
  bool sound = false;
};
auto record_fields(core::RecordTag<OverlayTip>) {
  using T = OverlayTip;
  return core::record_table<T>("OverlayTip", core::field("id", &T::id), core::field("title", &T::title),
                               core::field("body", &T::body), core::field("action_kind", &T::action_kind),
                               core::field("action_label", &T::action_label),
                               core::field("action_url", &T::action_url), core::field("i18n", &T::i18n),
                               core::field("sound", &T::sound));
}

// The "notification-action" payload.
struct NotificationAction {
  std::string kind;
  std::optional<std::string> url;
};
auto record_fields(core::RecordTag<NotificationAction>) {
  using A = NotificationAction;
  return core::record_table<A>("NotificationAction", core::field("kind", &A::kind), core::field("url", &A::url));
}

}  // namespace

core::Json overlay_tip_payload(const Notification& item, bool sound) {
  return core::write_record(OverlayTip{item.id, item.title, item.body, item.action_kind, item.action_label,
                                       item.action_url, item.i18n, sound});
}

void notification_emit_received(const host::AppHandle& app, const Notification& item, bool show_tip) {
  (void)app.emit(kNotificationReceivedEvent, "null");
  if (!show_tip) return;
  auto store = app.state<settings::SettingsStore>();
  if (!store) return;
  const bool reminder = item.category == "reminder";
  struct Read {
    bool governing;
    bool sound;
    bool onboarded;
  };
  const Read r = store->read([&](const settings::AppSettings& s) {
    return Read{reminder ? s.notify_reminders_overlay : s.overlay_tips_enabled, s.overlay_tips_sound,
                !s.onboarding_completed_at.empty()};
  });
  if (!r.onboarded || !r.governing) return;
  emit_json(app, kOverlayTipEvent, overlay_tip_payload(item, r.sound));
}

void os_notification_show(const host::AppHandle& app, const std::optional<std::string>& title_key,
                          std::string_view body_key, const core::Json& vars) {
  auto state = app.state<NotificationsState>();
  const NotificationTexts fallback;
  const NotificationTexts& texts = state ? state->texts : fallback;
  host::OsNotification n;
  n.title = texts.notification_text_render(title_key ? *title_key : "notification.reminder.fallbackTitle", vars);
  n.body = texts.notification_text_render(body_key, vars);
  if (auto shown = app.show_os_notification(std::move(n)); !shown) {
    core::log::warn(kNotificationDeliveryLog, "[notify] OS notification rejected: {}", shown.error().message);
  }
}

void notify_sync_error(const host::AppHandle& app, std::string_view kind, std::string_view detail) {
  auto settings = app.state<settings::SettingsState>();
  if (!settings) return;
  {
    std::lock_guard lock(settings->mutex);
    if (!settings->value.notify_sync_errors) return;
  }
  core::Json vars = core::Json::object();
  vars["kind"] = std::string(kind);
  std::string_view body_key = "notification.syncError.body";
  if (!core::text::trim(detail).empty()) {
    // Error texts can carry presigned URLs and tokens: redacted before any
    // of it reaches the desktop.
    const std::string redacted = core::redact_secrets(detail);
    vars["preview"] = std::string(core::text::truncate_chars(redacted, kSyncErrorPreviewChars));
    body_key = "notification.syncError.bodyDetail";
  }
  os_notification_show(app, std::string("notification.syncError.title"), body_key, vars);
}

void emit_notification_action(const host::AppHandle& app, std::string_view kind,
                              const std::optional<std::string>& url) {
  emit_json(app, kNotificationActionEvent, core::write_record(NotificationAction{std::string(kind), url}));
}

std::function<void(std::string_view)> toast_activation_handler(const host::AppHandle& app, std::string action_kind,
                                                               std::string url) {
  return [app, kind = std::move(action_kind), url = std::move(url)](std::string_view /*arguments*/) {
    host::show_and_focus_window(app, "main");
    emit_notification_action(app, kind, url);
  };
}

}  // namespace quelby::notifications
