#include "notifications/notification_commands.h"

#include <algorithm>
#include <mutex>

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "commands/reply.h"
#include "core/log.h"
#include "core/text.h"
#include "notifications/notification_delivery.h"
#include "notifications/notifications_state.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_update.h"

namespace quelby::notifications {
namespace {

using commands::CommandCall;

constexpr std::string_view kNotificationCommandsLog = "quelby_lib::notifications::commands";

void announce_changed(const host::AppHandle& app) { (void)app.emit(kNotificationReceivedEvent, "null"); }

void resolve_item(CommandCall& call, const Notification& n) {
  auto text = commands::encode_json(notification_to_json(n));
  if (!text) return call.reject(text.error());
  call.resolve_json(std::move(*text));
}

void notifications_list(CommandCall call) {
  auto state = call.state<NotificationsState>();
  if (!state) return call.reject(state.error());
  core::Json out = core::Json::array();
  {
    auto lock = (*state)->inbox.notification_store_lock();
    auto store = lock.notification_store_load();
    std::stable_sort(store.items.begin(), store.items.end(),
                     [](const Notification& a, const Notification& b) { return a.created_at_ms > b.created_at_ms; });
    for (const auto& n : store.items) out.push_back(notification_to_json(n));
  }
  auto text = commands::encode_json(out);
  if (!text) return call.reject(text.error());
  call.resolve_json(std::move(*text));
}

void notifications_add(CommandCall call) {
  auto category = call.arg<std::string>("category");
  if (!category) return call.reject(category.error());
  auto title = call.arg<std::string>("title");
  if (!title) return call.reject(title.error());
  auto body = call.arg<std::string>("body");
  if (!body) return call.reject(body.error());
  auto kind = call.opt_arg<std::string>("actionKind");
  if (!kind) return call.reject(kind.error());
  auto url = call.opt_arg<std::string>("actionUrl");
  if (!url) return call.reject(url.error());
  auto label = call.opt_arg<std::string>("actionLabel");
  if (!label) return call.reject(label.error());
  auto overlay = call.opt_arg<bool>("surfaceOverlay");
  if (!overlay) return call.reject(overlay.error());
  auto state = call.state<NotificationsState>();
  if (!state) return call.reject(state.error());
  NewNotification item;
  item.category = std::move(*category);
  item.title = std::move(*title);
  item.body = std::move(*body);
  item.action_kind = std::move(*kind);
  item.action_url = std::move(*url);
  item.action_label = std::move(*label);
  const Notification stored = (*state)->inbox.notification_inbox_push(std::move(item));
  notification_emit_received(call.app(), stored, overlay->value_or(false));
  resolve_item(call, stored);
}

// Loads under the lock, lets `change` edit, saves only when it changed
// something, and always tells the front end.
template <class Change>
void change_inbox(CommandCall& call, Change change) {
  auto state = call.state<NotificationsState>();
  if (!state) return call.reject(state.error());
  {
    auto lock = (*state)->inbox.notification_store_lock();
    auto store = lock.notification_store_load();
    if (change(store)) (void)lock.notification_store_save(store);
  }
  announce_changed(call.app());
  call.resolve_null();
}

bool mark_read_where(NotificationStore& store, const std::function<bool(const Notification&)>& match) {
  bool changed = false;
  for (auto& n : store.items) {
    if (!n.read && match(n)) {
      n.read = true;
      changed = true;
    }
  }
  return changed;
}

void notifications_mark_read(CommandCall call) {
  auto id = call.arg<std::string>("id");
  if (!id) return call.reject(id.error());
  change_inbox(call, [&](NotificationStore& store) {
    return mark_read_where(store, [&](const Notification& n) { return n.id == *id; });
  });
}

void notifications_mark_all_read(CommandCall call) {
  change_inbox(call, [](NotificationStore& store) {
    return mark_read_where(store, [](const Notification&) { return true; });
  });
}

void notifications_clear(CommandCall call) {
  change_inbox(call, [](NotificationStore& store) {
    if (store.items.empty()) return false;
    store.items.clear();  // `seeded` stays, so the welcome tip never returns
    return true;
  });
}

void notifications_delete(CommandCall call) {
  auto id = call.arg<std::string>("id");
  if (!id) return call.reject(id.error());
  change_inbox(call, [&](NotificationStore& store) {
    return std::erase_if(store.items, [&](const Notification& n) { return n.id == *id; }) > 0;
  });
}

void notification_run_action(CommandCall call) {
  auto kind = call.arg<std::string>("kind");
  if (!kind) return call.reject(kind.error());
  auto url = call.opt_arg<std::string>("url");
  if (!url) return call.reject(url.error());
  host::show_and_focus_window(call.app(), "main");
  emit_notification_action(call.app(), *kind, *url);
  call.resolve_null();
}

void set_notification_strings(CommandCall call) {
  auto lang = call.arg<std::string>("lang");
  if (!lang) return call.reject(lang.error());
  auto templates = call.arg<NotificationTexts::Templates>("templates");
  if (!templates) return call.reject(templates.error());
  auto state = call.state<NotificationsState>();
  if (!state) return call.reject(state.error());
  (*state)->texts.replace_overrides(std::move(*templates));

  const std::string code(core::text::trim(*lang));
  if (code.empty()) return call.resolve_null();
  auto settings = call.state<settings::SettingsState>();
  if (!settings) return call.reject(settings.error());
  auto store = call.state<settings::SettingsStore>();
  if (!store) return call.reject(store.error());
  auto saved = settings::update(**settings, **store, [&](settings::AppSettings& s) {
    if (s.ui_language == code) return false;
    s.ui_language = code;
    return true;
  });
  if (!saved) {
    core::log::warn(kNotificationCommandsLog, "[notify] failed to persist ui_language: {}", saved.error().message);
  }
  call.resolve_null();
}

void notify_update_available(CommandCall call) {
  auto version = call.arg<std::string>("version");
  if (!version) return call.reject(version.error());
  auto settings = call.state<settings::SettingsState>();
  if (!settings) return call.reject(settings.error());
  {
    std::lock_guard lock((*settings)->mutex);
    if (!(*settings)->value.notify_update_available) return call.resolve_null();
  }
  core::Json vars = core::Json::object();
  std::string_view body_key = "notification.update.bodyGeneric";
  if (!core::text::trim(*version).empty()) {
    vars["version"] = *version;
    body_key = "notification.update.body";
  }
  os_notification_show(call.app(), std::string("notification.update.title"), body_key, vars);
  call.resolve_null();
}

}  // namespace

void register_notification_commands(commands::ArmRegistry& registry) {
  (void)registry.add("notifications_list", notifications_list);
  (void)registry.add("notifications_add", notifications_add);
  (void)registry.add("notifications_mark_read", notifications_mark_read);
  (void)registry.add("notifications_mark_all_read", notifications_mark_all_read);
  (void)registry.add("notifications_clear", notifications_clear);
  (void)registry.add("notifications_delete", notifications_delete);
  (void)registry.add("notification_run_action", notification_run_action);
  (void)registry.add("set_notification_strings", set_notification_strings);
  (void)registry.add("notify_update_available", notify_update_available);
}

}  // namespace quelby::notifications
