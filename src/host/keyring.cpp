/*
 * Keeps secrets by service and account, either in a mutex-guarded map or in the desktop's Secret
 * Service. open_default_keyring() probes the service with one real lookup and falls back to the
 * map when that fails. A libsecret call here gets an attribute table and a Deadline that can
 * cancel it, blocks, and has its failure turned into a core::Error by to_error(). In both stores
 * remove() is erase() with the found-or-not answer dropped.
 */
#include "host/keyring.h"

#include <libsecret/secret.h>

#include <atomic>
#include <cstring>
#include <stop_token>
#include <thread>

#include "core/known_secrets.h"
#include "core/log.h"
#include "core/thread.h"

namespace quelby::host {
using core::ErrorKind;
using core::fail;

namespace {

constexpr std::string_view kKeyringLog = "quelby_lib::host::keyring";

}  // namespace

core::Result<std::optional<std::string>> MemoryKeyring::get(std::string_view service, std::string_view account) {
  std::lock_guard lock(mu_);
  // The injected error is copied, not used up: it stays in force until fail_with(std::nullopt).
  if (failure_) return fail(*failure_);
  auto it = entries_.find(std::pair<std::string, std::string>(service, account));
  if (it == entries_.end()) return std::optional<std::string>{};
  core::known_secrets().add(it->second);
  return std::optional<std::string>(it->second);
}

core::Status MemoryKeyring::set(std::string_view service, std::string_view account, std::string_view secret) {
  // The callback is copied out under the lock but called after its release: mu_ is not recursive,
  // so a callback that used this keyring would deadlock.
  std::function<void()> tell;
  {
    std::lock_guard lock(mu_);
    if (failure_) return fail(*failure_);
    entries_[{std::string(service), std::string(account)}] = std::string(secret);
    core::known_secrets().add(secret);
    if (on_first_secret_ && !told_) {
      // Set while the lock is held, so of two threads storing at once only one makes the call.
      told_ = true;
      tell = on_first_secret_;
    }
  }
  if (tell) tell();
  return core::ok();
}

void MemoryKeyring::on_first_secret(std::function<void()> fn) {
  bool now = false;
  {
    std::lock_guard lock(mu_);
    on_first_secret_ = fn;
    // Covers a callback connected after a secret arrived. With one entry held and told_ false it
    // runs now; after a set() and an erase() the map is empty, so it waits for the next set().
    now = fn && !told_ && !entries_.empty();
    told_ = told_ || now;
  }
  if (now) fn();
}

core::Result<bool> Keyring::erase(std::string_view service, std::string_view account) {
  auto present = get(service, account);
  if (!present) return fail(std::move(present.error()));
  if (!*present) return false;
  auto removed = remove(service, account);
  if (!removed) return fail(std::move(removed.error()));
  return true;
}

namespace {

core::Status status_of(core::Result<bool> erased) {
  if (!erased) return fail(std::move(erased.error()));
  return core::ok();
}

}  // namespace

// Relies on the erase() override: the base erase() calls remove(), so without it the two would
// call each other without end for an entry that exists.
core::Status MemoryKeyring::remove(std::string_view service, std::string_view account) {
  return status_of(erase(service, account));
}

core::Result<bool> MemoryKeyring::erase(std::string_view service, std::string_view account) {
  std::lock_guard lock(mu_);
  if (failure_) return fail(*failure_);
  return entries_.erase(std::pair<std::string, std::string>(service, account)) > 0;
}

void MemoryKeyring::fail_with(std::optional<core::Error> error) {
  std::lock_guard lock(mu_);
  failure_ = std::move(error);
}

// ---- Secret Service ----

namespace {

// With SECRET_SCHEMA_NONE the schema name takes part in matching, so changing it or an attribute
// name would leave items already stored impossible to find.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v;
    // Zeroing leaves the slots after the second attribute with a null name, which ends the list
    // for libsecret.
    std::memset(&v, 0, sizeof v);
    v.name = "com.quelby.app.Credential";
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return &s;
}

// The table holds bare pointers into this object's own strings and frees neither keys nor values,
// so the object cannot be copied and must outlive the call using the table.
struct Attributes {
  GHashTable* table;
  std::string service;
  std::string account;
  Attributes(std::string_view s, std::string_view a) : service(s), account(a) {
    table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("service"), service.data());
    g_hash_table_insert(table, const_cast<char*>("account"), account.data());
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

struct GErrorPtr {
  GError* e = nullptr;
  ~GErrorPtr() {
    if (e) g_error_free(e);
  }
};

// Cancels a blocking libsecret call that has not returned within the
// time-out: a hung or prompting service must not hang the caller.
class Deadline {
public:
  explicit Deadline(std::chrono::milliseconds timeout) : cancellable_(g_cancellable_new()) {
    GCancellable* c = cancellable_;
    std::atomic<bool>* fired = &fired_;
    thread_ = std::jthread([c, fired, timeout](std::stop_token stop) {
      core::set_thread_name("keyring-deadline");
      if (core::sleep_or_stop(timeout, std::move(stop))) {
        // The flag goes up before the cancel, so a caller woken by the cancel already sees fired()
        // as true.
        fired->store(true);
        g_cancellable_cancel(c);
      }
    });
  }
  ~Deadline() {
    // The thread holds raw pointers to the cancellable and the flag, so it is joined before either
    // goes away.
    thread_.request_stop();
    thread_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool fired() const { return fired_.load(); }

private:
  GCancellable* cancellable_;
  std::atomic<bool> fired_{false};
  std::jthread thread_;
};

core::Error to_error(const GError* e, const Deadline& d, std::string_view what) {
  // An elapsed deadline wins over whatever error came with it, and e may be null.
  if (d.fired() || (e && g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED))) {
    return {ErrorKind::Timeout, "credential store did not answer in time (" + std::string(what) + ")"};
  }
  std::string msg = "credential store " + std::string(what) + " failed";
  if (e && e->message) msg += std::string(": ") + e->message;
  // Bus-level failures mean the store is not reachable right now.
  bool bus = e && (e->domain == G_DBUS_ERROR || e->domain == G_IO_ERROR);
  return {bus ? ErrorKind::Unavailable : ErrorKind::Io, std::move(msg)};
}

core::Result<std::optional<std::string>> lookup(std::string_view service, std::string_view account,
                                                std::chrono::milliseconds timeout) {
  Attributes attrs(service, account);
  Deadline deadline(timeout);
  GErrorPtr err;
  SecretValue* value =
      secret_password_lookupv_binary_sync(schema(), attrs.table, deadline.cancellable(), &err.e);
  // libsecret returns null without an error for a missing entry. Null after the deadline fired
  // counts as a time-out instead, so a lookup that was cut off is not taken for a missing key.
  if (err.e || (!value && deadline.fired())) return fail(to_error(err.e, deadline, "lookup"));
  if (!value) return std::optional<std::string>{};
  gsize len = 0;
  const gchar* data = secret_value_get(value, &len);
  // Copied by length, so zero bytes inside the secret survive, and before the unref that may free
  // the buffer.
  std::optional<std::string> out(std::in_place, data, len);
  secret_value_unref(value);
  return out;
}

}  // namespace

core::Result<std::unique_ptr<SecretServiceKeyring>> SecretServiceKeyring::open(std::chrono::milliseconds timeout) {
  // One real round trip: connecting alone succeeds even when no service owns
  // the name on the bus.
  auto probe = lookup("quelby-probe", "probe", timeout);
  // A time-out becomes Unavailable too, with its message kept. The probe entry need not exist: "no
  // such entry" is an answer and counts as success.
  if (!probe) return fail(ErrorKind::Unavailable, probe.error().message);
  return std::unique_ptr<SecretServiceKeyring>(new SecretServiceKeyring(timeout));
}

core::Result<std::optional<std::string>> SecretServiceKeyring::get(std::string_view service,
                                                                   std::string_view account) {
  auto got = lookup(service, account, timeout_);
  if (got && *got) core::known_secrets().add(**got);
  return got;
}

core::Status SecretServiceKeyring::set(std::string_view service, std::string_view account, std::string_view secret) {
  // Registered before the store is tried, so the value is known even when the write fails.
  core::known_secrets().add(secret);
  Attributes attrs(service, account);
  Deadline deadline(timeout_);
  GErrorPtr err;
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  const std::string label = "Quelby: " + attrs.service + " / " + attrs.account;
  gboolean stored = secret_password_storev_binary_sync(schema(), attrs.table, SECRET_COLLECTION_DEFAULT,
                                                       label.c_str(), value, deadline.cancellable(), &err.e);
  secret_value_unref(value);
  if (!stored || err.e) return fail(to_error(err.e, deadline, "store"));
  return core::ok();
}

core::Status SecretServiceKeyring::remove(std::string_view service, std::string_view account) {
  return status_of(erase(service, account));
}

core::Result<bool> SecretServiceKeyring::erase(std::string_view service, std::string_view account) {
  Attributes attrs(service, account);
  Deadline deadline(timeout_);
  GErrorPtr err;
  // FALSE without an error means there was nothing to remove.
  const gboolean removed = secret_password_clearv_sync(schema(), attrs.table, deadline.cancellable(), &err.e);
  if (err.e) return fail(to_error(err.e, deadline, "remove"));
  return removed == TRUE;
}

std::shared_ptr<Keyring> open_default_keyring() {
  // A hung service can hold the caller for about kDefaultTimeout (10000 ms). The choice is made
  // once; a memory store returned here does not switch over later.
  auto service = SecretServiceKeyring::open();
  if (service) return std::shared_ptr<Keyring>(std::move(*service));
  core::log::warn(kKeyringLog,
                  "[keyring] no OS credential store reachable ({}); secrets are kept in memory until the program ends",
                  service.error().message);
  return std::make_shared<MemoryKeyring>();
}

}  // namespace quelby::host
