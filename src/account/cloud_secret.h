#pragma once
// The signed-in account's cloud session secret (the service's device token).
// It lives only in the OS credential store, service "quelby-cloud", account =
// the e-mail exactly as given; this class is the one owner of that entry.
//
// A one-entry cache spares a store call on every cloud request. No lock is
// held across a store call. A generation counter, moved on by every
// successful set and delete and by cache_clear, keeps a read that raced one
// of them from putting an old or deleted secret back into the cache.
// Nothing here logs: callers decide how loudly to report.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace quelby::host {
class Keyring;
}
namespace quelby::settings {
struct SettingsState;
}

namespace quelby::account {

inline constexpr std::string_view kCloudKeyringService = "quelby-cloud";
inline constexpr std::string_view kNotLoggedIn = "not_logged_in";

class CloudSecretStore {
public:
  using Sleeper = std::function<void(std::chrono::milliseconds)>;

  // `sleep` unset: std::this_thread::sleep_for (tests pass their own).
  explicit CloudSecretStore(std::shared_ptr<host::Keyring> keyring, Sleeper sleep = {});

  // Cached secret for exactly this account, else a store read that fills the
  // cache. None on a missing entry or any store failure (cache unchanged).
  // A blank stored secret is returned as it is.
  std::optional<std::string> get(const std::string& account);
  // The store read of get(), without looking at the cache first.
  std::optional<std::string> read_fresh(const std::string& account);
  // A store read telling present, missing (none) and failure apart.
  core::Result<std::optional<std::string>> read(const std::string& account);
  // Up to five reads, 50/100/150/200 ms apart, until one yields a secret that
  // is not blank; else the fifth read's outcome exactly as it came.
  core::Result<std::optional<std::string>> read_retry(const std::string& account);
  // Creates or replaces the entry; fills the cache on success.
  core::Status set(const std::string& account, const std::string& secret);
  // Deletes the entry; empties the cache on success. A missing entry is an
  // error and, like any failure, leaves the cache as it was.
  core::Status remove(const std::string& account);
  // Empties the cache so the next get() reads the store (after an HTTP 401).
  void cache_clear();

private:
  struct Cached {
    std::string account;
    std::string secret;
  };
  std::uint64_t generation() const;
  // Fills the cache unless a set, delete or clear happened since `seen`.
  void fill_if_unchanged(std::uint64_t seen, const std::string& account, const std::string& secret);

  std::shared_ptr<host::Keyring> keyring_;
  Sleeper sleep_;
  mutable std::mutex mu_;  // guards cached_ and generation_ only
  std::optional<Cached> cached_;
  std::uint64_t generation_ = 0;
  // Orders set and delete among themselves so the cache ends with the store's
  // last word; readers never wait on it.
  std::mutex write_mu_;
};

struct CloudCredentials {
  std::string email;
  std::string secret;
};

// The signed-in e-mail (copied under the settings lock, which is released
// before the store is asked) and its non-blank secret, both as stored.
// "not_logged_in" when the e-mail is blank or no non-blank secret exists.
core::Result<CloudCredentials> cloud_signed_in_credentials(const settings::SettingsState& settings,
                                                           CloudSecretStore& secrets);

bool is_blank(std::string_view text);

}  // namespace quelby::account
