#include "notifications/notification_store.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "core/json_file.h"
#include "settings/config_dir.h"

namespace quelby::notifications {
namespace {

using core::Json;

core::Error bad(std::string_view what) { return core::Error(core::ErrorKind::Parse, std::string(what)); }

// A required text member.
core::Result<std::string> need_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return core::fail(bad(fmt::format("missing field `{}`", key)));
  if (!it->is_string()) return core::fail(bad(fmt::format("`{}` must be a string", key)));
  return it->get<std::string>();
}

// An optional text member: absent and null are none.
core::Result<std::optional<std::string>> opt_text_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return core::fail(bad(fmt::format("`{}` must be a string or null", key)));
  return std::optional<std::string>(it->get<std::string>());
}

core::Result<NotifI18n> i18n_from_json(const Json& v) {
  if (!v.is_object()) return core::fail(bad("`i18n` must be an object or null"));
  NotifI18n out;
  auto title = opt_text_member(v, "title_key");
  if (!title) return core::fail(title.error());
  auto body = opt_text_member(v, "body_key");
  if (!body) return core::fail(body.error());
  auto action = opt_text_member(v, "action_key");
  if (!action) return core::fail(action.error());
  out.title_key = std::move(*title);
  out.body_key = std::move(*body);
  out.action_key = std::move(*action);
  if (auto it = v.find("params"); it != v.end() && !it->is_null()) out.params = *it;
  return out;
}

core::Result<Notification> item_from_json(const Json& v) {
  if (!v.is_object()) return core::fail(bad("an item must be an object"));
  Notification n;
  for (auto [key, field] : {std::pair{"id", &n.id}, std::pair{"category", &n.category},
                            std::pair{"title", &n.title}, std::pair{"body", &n.body}}) {
    auto t = need_text(v, key);
    if (!t) return core::fail(t.error());
    *field = std::move(*t);
  }
  for (auto [key, field] : {std::pair{"action_kind", &n.action_kind}, std::pair{"action_url", &n.action_url},
                            std::pair{"action_label", &n.action_label}, std::pair{"dedup_key", &n.dedup_key}}) {
    auto t = opt_text_member(v, key);
    if (!t) return core::fail(t.error());
    *field = std::move(*t);
  }
  if (auto it = v.find("i18n"); it != v.end() && !it->is_null()) {
    auto i = i18n_from_json(*it);
    if (!i) return core::fail(i.error());
    n.i18n = std::move(*i);
  }
  auto created = v.find("created_at_ms");
  if (created == v.end()) return core::fail(bad("missing field `created_at_ms`"));
  if (!created->is_number_unsigned()) return core::fail(bad("`created_at_ms` must be an unsigned integer"));
  n.created_at_ms = created->get<std::uint64_t>();
  if (auto it = v.find("read"); it != v.end()) {
    if (!it->is_boolean()) return core::fail(bad("`read` must be a boolean"));
    n.read = it->get<bool>();
  }
  return n;
}

std::uint64_t system_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}


}  // namespace

Json optional_text_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json notif_i18n_to_json(const NotifI18n& i18n) {
  Json j = Json::object();
  j["title_key"] = optional_text_json(i18n.title_key);
  j["body_key"] = optional_text_json(i18n.body_key);
  j["action_key"] = optional_text_json(i18n.action_key);
  j["params"] = i18n.params ? *i18n.params : Json(nullptr);
  return j;
}

Json notification_to_json(const Notification& n) {
  Json j = Json::object();
  j["id"] = n.id;
  j["category"] = n.category;
  j["title"] = n.title;
  j["body"] = n.body;
  j["action_kind"] = optional_text_json(n.action_kind);
  j["action_url"] = optional_text_json(n.action_url);
  j["action_label"] = optional_text_json(n.action_label);
  j["i18n"] = n.i18n ? notif_i18n_to_json(*n.i18n) : Json(nullptr);
  j["dedup_key"] = optional_text_json(n.dedup_key);
  j["created_at_ms"] = n.created_at_ms;
  j["read"] = n.read;
  return j;
}

Json notification_store_to_json(const NotificationStore& store) {
  Json items = Json::array();
  for (const auto& n : store.items) items.push_back(notification_to_json(n));
  Json j = Json::object();
  j["seeded"] = store.seeded;
  j["items"] = std::move(items);
  return j;
}

core::Result<NotificationStore> notification_store_from_json(const Json& value) {
  if (!value.is_object()) return core::fail(bad("the inbox must be an object"));
  NotificationStore out;
  if (auto it = value.find("seeded"); it != value.end()) {
    if (!it->is_boolean()) return core::fail(bad("`seeded` must be a boolean"));
    out.seeded = it->get<bool>();
  }
  if (auto it = value.find("items"); it != value.end()) {
    if (!it->is_array()) return core::fail(bad("`items` must be an array"));
    out.items.reserve(it->size());
    for (const auto& item : *it) {
      auto n = item_from_json(item);
      if (!n) return core::fail(n.error());
      out.items.push_back(std::move(*n));
    }
  }
  return out;
}

NotificationInbox::NotificationInbox(InboxOptions options) : options_(std::move(options)) {
  if (!options_.config_dir) options_.config_dir = [] { return settings::app_config_dir(); };
  if (!options_.now_ms) options_.now_ms = system_now_ms;
}

InboxLock NotificationInbox::notification_store_lock() const { return InboxLock(*this, std::unique_lock(mu_)); }

std::optional<std::filesystem::path> NotificationInbox::file_path() const {
  auto dir = options_.config_dir();
  if (!dir) return std::nullopt;
  return *dir / kNotificationsFileName;
}

std::uint64_t NotificationInbox::now_ms() const { return options_.now_ms(); }

core::JsonFile& InboxLock::file_for(const std::filesystem::path& path) {
  if (!file_ || file_->path() != path) {
    core::JsonFileOptions o;
    o.mode = core::JsonReadMode::Strict;
    o.kind = core::JsonKind::Any;  // a top level that is not an object is our damaged case
    file_.emplace(path, o);
  }
  return *file_;
}

NotificationStore InboxLock::notification_store_load() {
  damaged_ = false;
  read_failed_.reset();
  auto path = inbox_->file_path();
  if (!path) return {};
  auto loaded = file_for(*path).load();
  if (loaded.missing()) return {};
  if (loaded.failed()) {
    read_failed_ = loaded.error;
    return {};
  }
  if (loaded.unreadable()) {
    damaged_ = true;
    return {};
  }
  auto store = notification_store_from_json(loaded.value);
  if (!store) {
    damaged_ = true;
    return {};
  }
  return std::move(*store);
}

core::Status InboxLock::notification_store_save(const NotificationStore& store) {
  auto path = inbox_->file_path();
  if (!path) return core::fail(core::ErrorKind::NotFound, "no configuration folder");
  if (read_failed_) return core::fail(*read_failed_);
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);  // a failure shows in the write
  core::JsonFile& file = file_for(*path);
  if (damaged_) {
    // Well-formed JSON the inbox cannot use: JsonFile saw nothing wrong, so
    // set it aside here before it is replaced.
    auto aside = file.keep_aside();
    if (!aside && aside.error().kind != core::ErrorKind::NotFound) return core::fail(aside.error());
    damaged_ = false;
  }
  return file.save(notification_store_to_json(store));
}

NotificationStore NotificationInbox::load() const { return notification_store_lock().notification_store_load(); }

Notification NotificationInbox::notification_inbox_push(NewNotification item) {
  auto lock = notification_store_lock();
  NotificationStore store = lock.notification_store_load();
  if (item.dedup_key) {
    std::erase_if(store.items, [&](const Notification& n) { return n.dedup_key && *n.dedup_key == *item.dedup_key; });
  }
  Notification n;
  const std::uint64_t id_ms = now_ms();
  const std::uint64_t sequence = id_sequence_.fetch_add(1);
  n.id = fmt::format("ntf-{}-{}", id_ms, sequence);
  n.created_at_ms = now_ms();
  n.category = std::move(item.category);
  n.title = std::move(item.title);
  n.body = std::move(item.body);
  n.action_kind = std::move(item.action_kind);
  n.action_url = std::move(item.action_url);
  n.action_label = std::move(item.action_label);
  n.i18n = std::move(item.i18n);
  n.dedup_key = std::move(item.dedup_key);
  n.read = false;
  const bool full = store.items.size() >= kInboxLimit;
  store.items.push_back(n);
  if (full) {
    std::stable_sort(store.items.begin(), store.items.end(),
                     [](const Notification& a, const Notification& b) { return a.created_at_ms < b.created_at_ms; });
    store.items.erase(store.items.begin(), store.items.end() - static_cast<std::ptrdiff_t>(kInboxLimit));
  }
  (void)lock.notification_store_save(store);
  return n;
}

}  // namespace quelby::notifications
