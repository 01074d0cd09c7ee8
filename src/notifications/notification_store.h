#pragma once
// The in-app inbox: notifications.json in the configuration folder, read and
// written whole on every operation (nothing is kept in memory), at most 100
// items. Every change holds the inbox lock from its load to its save.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json_file.h"
#include "core/json_io.h"
#include "core/record.h"
#include "core/result.h"

namespace quelby::notifications {

inline constexpr std::size_t kInboxLimit = 100;
inline constexpr std::string_view kNotificationsFileName = "notifications.json";

// Catalog keys with which the front end can show an item in the user's language.
struct NotifI18n {
  std::optional<std::string> title_key;
  std::optional<std::string> body_key;
  std::optional<std::string> action_key;
  std::optional<core::Json> params;  // any JSON value; null reads as absent
  bool operator==(const NotifI18n&) const = default;
};

struct Notification {
  std::string id;
  std::string category;
  std::string title;
  std::string body;
  std::optional<std::string> action_kind;
  std::optional<std::string> action_url;
  std::optional<std::string> action_label;
  std::optional<NotifI18n> i18n;
  std::optional<std::string> dedup_key;
  std::uint64_t created_at_ms = 0;
  bool read = false;
  bool operator==(const Notification&) const = default;
};

// The content of notifications.json.
struct NotificationStore {
  bool seeded = false;
  std::vector<Notification> items;
};

// The file's reader words its faults its own way: "`read` must be a
// boolean", "`i18n` must be an object or null", "an item must be an object".
extern const core::RecordMessages kInboxMessages;

// Every key is written, absent values as null, in this order (the file and
// every reply to the front end).
inline auto record_fields(core::RecordTag<NotifI18n>) {
  using I = NotifI18n;
  return core::record_table<I>("NotifI18n", core::field("title_key", &I::title_key),
                               core::field("body_key", &I::body_key), core::field("action_key", &I::action_key),
                               core::field("params", &I::params))
      .messages(&kInboxMessages);
}
inline auto record_fields(core::RecordTag<Notification>) {
  using N = Notification;
  return core::record_table<N>(
             "Notification", core::field("id", &N::id).required(), core::field("category", &N::category).required(),
             core::field("title", &N::title).required(), core::field("body", &N::body).required(),
             core::field("action_kind", &N::action_kind), core::field("action_url", &N::action_url),
             core::field("action_label", &N::action_label), core::field("i18n", &N::i18n),
             core::field("dedup_key", &N::dedup_key), core::field("created_at_ms", &N::created_at_ms).required(),
             core::field("read", &N::read))
      .messages(&kInboxMessages);
}
inline auto record_fields(core::RecordTag<NotificationStore>) {
  using S = NotificationStore;
  return core::record_table<S>("NotificationStore", core::field("seeded", &S::seeded),
                               core::field("items", &S::items))
      .messages(&kInboxMessages);
}

// What a producer hands to a push; the store adds id, time and `read`.
struct NewNotification {
  std::string category;
  std::string title;
  std::string body;
  std::optional<std::string> action_kind;
  std::optional<std::string> action_url;
  std::optional<std::string> action_label;
  std::optional<std::string> dedup_key;
  std::optional<NotifI18n> i18n;
};

// The eleven keys in file order, absent values as null.
core::Json notification_to_json(const Notification& n);
core::Json notif_i18n_to_json(const NotifI18n& i18n);
core::Json notification_store_to_json(const NotificationStore& store);
// The file's strict reading: an error for a missing required key, a value of
// the wrong type (null included, for `read` and the required keys) or
// anything that is not an object where one is needed. Unknown keys are skipped.
core::Result<NotificationStore> notification_store_from_json(const core::Json& value);

struct InboxOptions {
  // The configuration folder, asked anew on every operation; unset:
  // settings::app_config_dir.
  std::function<std::optional<std::filesystem::path>()> config_dir;
  // Milliseconds since 1970 (0 before it); unset: the system clock.
  std::function<std::uint64_t()> now_ms;
};

class NotificationInbox;

// Holds the inbox lock (`notification_store_lock`) for a caller's load,
// change and save. Events are emitted only after it is gone.
class InboxLock {
public:
  // A lock whose load or save moved a large inbox hands the freed heap back
  // to the system as it ends.
  ~InboxLock();
  InboxLock(InboxLock&&) noexcept = default;
  InboxLock& operator=(InboxLock&&) noexcept = default;

  // The inbox as stored; a missing, unreadable or damaged file, or one that
  // could not be read at all, is the empty store. Never fails.
  NotificationStore notification_store_load();
  // Writes the store (temporary sibling, flush, rename), creating the folder
  // when it has gone. A damaged file is moved aside as
  // "notifications.json.corrupt-<UTC time>" (and told) by the load that finds
  // it, so it is never lost; after a load that could not read the file, fails
  // with that load's error and leaves the file alone.
  core::Status notification_store_save(const NotificationStore& store);

private:
  friend class NotificationInbox;
  InboxLock(const NotificationInbox& inbox, std::unique_lock<std::mutex> lock)
      : inbox_(&inbox), lock_(std::move(lock)) {}
  const NotificationInbox* inbox_;
  std::unique_lock<std::mutex> lock_;
  std::size_t touched_bytes_ = 0;  // text of the largest store loaded or saved
  std::optional<core::Error> read_failed_;  // the last load could not read the file
  // The file of the last load, kept so its save knows what that load found.
  std::optional<core::JsonFile> file_;
  core::JsonFile& file_for(const std::filesystem::path& path);
};

class NotificationInbox {
public:
  explicit NotificationInbox(InboxOptions options = {});
  NotificationInbox(const NotificationInbox&) = delete;
  NotificationInbox& operator=(const NotificationInbox&) = delete;

  InboxLock notification_store_lock() const;

  // Stores an item built from `item`: older items with the same dedup_key go,
  // the oldest go when the inbox is full. Returns the stored item (also when
  // the trim dropped it, or the save failed). Takes the lock itself.
  Notification notification_inbox_push(NewNotification item);

  // A locked load, for readers.
  NotificationStore load() const;

  // Where the file is now; none without a configuration folder.
  std::optional<std::filesystem::path> file_path() const;

private:
  friend class InboxLock;
  std::uint64_t now_ms() const;

  InboxOptions options_;
  mutable std::mutex mu_;
  std::atomic<std::uint64_t> id_sequence_{0};  // notification_id_sequence
};

}  // namespace quelby::notifications
