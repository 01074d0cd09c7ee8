#include "notifications/notification_store.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/json_file.h"
#include "core/malloc_arenas.h"
#include "settings/config_dir.h"

namespace quelby::notifications {
namespace {

// Every operation reads and writes the whole file: with large items each
// leaves megabytes of freed heap in the arena of whichever thread ran it,
// which the allocator keeps (a burst from a few threads kept thirty times
// the file resident). Above this much text it goes back to the system.
constexpr std::size_t kGiveBackAbove = std::size_t{1} << 20;

std::size_t text_bytes(const std::optional<std::string>& s) { return s ? s->size() : 0; }

// The text a store holds, roughly what one read or write of it allocates.
std::size_t store_text_bytes(const NotificationStore& store) {
  std::size_t n = 0;
  for (const auto& item : store.items) {
    n += item.id.size() + item.category.size() + item.title.size() + item.body.size() + text_bytes(item.action_kind) +
         text_bytes(item.action_url) + text_bytes(item.action_label) + text_bytes(item.dedup_key);
    if (item.i18n && item.i18n->params) n += item.i18n->params->dump().size();
  }
  return n;
}

using core::Json;

std::string must_be(std::string_view key, const core::Expected& e, std::string_view /*found*/) {
  std::string_view what = "a value";
  switch (e.shape) {
    case core::JsonShape::Boolean: what = "a boolean"; break;
    case core::JsonShape::Unsigned: what = "an unsigned integer"; break;
    case core::JsonShape::Integer: what = "an integer"; break;
    case core::JsonShape::Number: what = "a number"; break;
    case core::JsonShape::String: what = "a string"; break;
    case core::JsonShape::Array: what = "an array"; break;
    case core::JsonShape::Object: what = "an object"; break;
    case core::JsonShape::Any: break;
  }
  return fmt::format("`{}` must be {}{}", key, what, e.nullable ? " or null" : "");
}

std::string not_an_object(std::string_view record, std::string_view /*found*/) {
  return record == "NotificationStore" ? "the inbox must be an object" : "an item must be an object";
}

std::uint64_t system_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

const core::RecordMessages kInboxMessages = [] {
  core::RecordMessages m = core::kSerdeMessages;
  m.wrong_kind = must_be;
  m.out_of_range = must_be;
  m.not_object = not_an_object;
  return m;
}();

Json notif_i18n_to_json(const NotifI18n& i18n) { return core::write_record(i18n); }

Json notification_to_json(const Notification& n) { return core::write_record(n); }

Json notification_store_to_json(const NotificationStore& store) { return core::write_record(store); }

core::Result<NotificationStore> notification_store_from_json(const Json& value) {
  return core::read_record<NotificationStore>(value);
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
    // What the inbox cannot use is kept aside and told by the load that finds it.
    o.validate = [](const core::Json& value) -> core::Status {
      if (auto store = notification_store_from_json(value); !store) return core::fail(store.error());
      return {};
    };
    o.set_aside_on_load = true;
    file_.emplace(path, o);
  }
  return *file_;
}

InboxLock::~InboxLock() {
  if (touched_bytes_ >= kGiveBackAbove) core::release_free_memory();
}

NotificationStore InboxLock::notification_store_load() {
  read_failed_.reset();
  auto path = inbox_->file_path();
  if (!path) return {};
  auto loaded = file_for(*path).load();
  if (loaded.missing()) return {};
  if (loaded.failed()) {
    read_failed_ = loaded.error;
    return {};
  }
  if (loaded.unreadable()) return {};  // kept aside (or, when that failed, kept aside by the next save)
  auto store = notification_store_from_json(loaded.value);
  if (!store) return {};  // refused by the load's check already
  touched_bytes_ = std::max(touched_bytes_, store_text_bytes(*store));
  return std::move(*store);
}

core::Status InboxLock::notification_store_save(const NotificationStore& store) {
  auto path = inbox_->file_path();
  if (!path) return core::fail(core::ErrorKind::NotFound, "no configuration folder");
  if (read_failed_) return core::fail(*read_failed_);
  std::error_code ec;
  core::create_private_dirs(path->parent_path(), ec);  // a failure shows in the write
  core::JsonFile& file = file_for(*path);
  touched_bytes_ = std::max(touched_bytes_, store_text_bytes(store));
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
