#pragma once
// The OS credential store. Entries are keyed by (service, account). Secrets
// are never written to a plain file and never logged: every value read or
// written joins core::known_secrets(), which cleans it out of what leaves
// the program.
//
// get() answers nullopt only when the store answered "no such entry"; any
// failure to ask is an error, so callers never mistake a transient failure
// for a missing key (and, say, delete or overwrite what is stored).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace quelby::host {

class Keyring {
public:
  virtual ~Keyring() = default;

  virtual core::Result<std::optional<std::string>> get(std::string_view service, std::string_view account) = 0;
  virtual core::Status set(std::string_view service, std::string_view account, std::string_view secret) = 0;
  // Removing an entry that does not exist succeeds.
  virtual core::Status remove(std::string_view service, std::string_view account) = 0;
  // True when an entry was removed, false when there was none. By default a
  // lookup, then a remove.
  virtual core::Result<bool> erase(std::string_view service, std::string_view account);

  // "secret-service" or "memory".
  virtual std::string_view backend_name() const = 0;
  // Whether what it holds is still there for the next start. A value moved
  // out of a file into a store that ends with the process is lost at exit.
  virtual bool outlives_process() const = 0;
};

// Kept for the life of the process only. Tests can make it fail on demand,
// and stand it in for a store that lasts (Lifetime::StandsInForLasting).
class MemoryKeyring final : public Keyring {
public:
  enum class Lifetime : std::uint8_t { Process, StandsInForLasting };
  explicit MemoryKeyring(Lifetime lifetime = Lifetime::Process) : lifetime_(lifetime) {}

  core::Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override;
  core::Status set(std::string_view service, std::string_view account, std::string_view secret) override;
  core::Status remove(std::string_view service, std::string_view account) override;
  core::Result<bool> erase(std::string_view service, std::string_view account) override;
  std::string_view backend_name() const override { return "memory"; }
  bool outlives_process() const override { return lifetime_ == Lifetime::StandsInForLasting; }

  // While set, every call fails with this error and changes nothing.
  void fail_with(std::optional<core::Error> error);

  // Called once, after the first secret this store takes (at once when it
  // holds one already), outside its lock: held only in memory, a secret is
  // lost at exit, which the user is to be told. Null disconnects.
  void on_first_secret(std::function<void()> fn);

private:
  Lifetime lifetime_;
  std::mutex mu_;
  std::function<void()> on_first_secret_;
  bool told_ = false;
  std::optional<core::Error> failure_;
  std::map<std::pair<std::string, std::string>, std::string, std::less<>> entries_;
};

// The freedesktop Secret Service (GNOME Keyring, KWallet) through libsecret.
// Items use the schema "com.quelby.app.Credential" with the attributes
// "service" and "account" and go to the default collection.
class SecretServiceKeyring final : public Keyring {
public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{10000};

  // Connects and asks the service once. No session bus (the D-Bus autolaunch
  // failure), no service on the bus or no answer in time is
  // ErrorKind::Unavailable.
  static core::Result<std::unique_ptr<SecretServiceKeyring>> open(std::chrono::milliseconds timeout = kDefaultTimeout);

  core::Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override;
  core::Status set(std::string_view service, std::string_view account, std::string_view secret) override;
  core::Status remove(std::string_view service, std::string_view account) override;
  core::Result<bool> erase(std::string_view service, std::string_view account) override;
  std::string_view backend_name() const override { return "secret-service"; }
  bool outlives_process() const override { return true; }

private:
  explicit SecretServiceKeyring(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  std::chrono::milliseconds timeout_;
};

// The Secret Service when one answers; otherwise a MemoryKeyring, announced by
// one warning line.
std::shared_ptr<Keyring> open_default_keyring();

}  // namespace quelby::host
