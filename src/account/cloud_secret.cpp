#include "account/cloud_secret.h"

#include <array>
#include <thread>

#include "core/text.h"
#include "host/keyring.h"
#include "settings/settings_state.h"

namespace quelby::account {

using namespace std::chrono_literals;

bool is_blank(std::string_view text) { return core::text::trim(text).empty(); }

CloudSecretStore::CloudSecretStore(std::shared_ptr<host::Keyring> keyring, Sleeper sleep)
    : keyring_(std::move(keyring)), sleep_(std::move(sleep)) {
  if (!sleep_) sleep_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

std::uint64_t CloudSecretStore::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

void CloudSecretStore::fill_if_unchanged(std::uint64_t seen, const std::string& account, const std::string& secret) {
  std::lock_guard lock(mu_);
  if (generation_ != seen) return;
  cached_ = Cached{account, secret};
}

std::optional<std::string> CloudSecretStore::get(const std::string& account) {
  {
    std::lock_guard lock(mu_);
    if (cached_ && cached_->account == account) return cached_->secret;
  }
  return read_fresh(account);
}

std::optional<std::string> CloudSecretStore::read_fresh(const std::string& account) {
  auto got = read(account);
  if (!got) return std::nullopt;
  return std::move(*got);
}

core::Result<std::optional<std::string>> CloudSecretStore::read(const std::string& account) {
  const std::uint64_t seen = generation();
  auto got = keyring_->get(kCloudKeyringService, account);
  if (!got) return core::fail(std::move(got.error()));
  if (*got) fill_if_unchanged(seen, account, **got);
  return std::move(*got);
}

core::Result<std::optional<std::string>> CloudSecretStore::read_retry(const std::string& account) {
  static constexpr std::array<std::chrono::milliseconds, 4> kPauses{50ms, 100ms, 150ms, 200ms};
  for (std::size_t attempt = 0;; ++attempt) {
    auto got = read(account);
    const bool usable = got && *got && !is_blank(**got);
    if (usable || attempt == kPauses.size()) return got;
    sleep_(kPauses[attempt]);
  }
}

core::Status CloudSecretStore::set(const std::string& account, const std::string& secret) {
  std::lock_guard writer(write_mu_);
  auto stored = keyring_->set(kCloudKeyringService, account, secret);
  if (!stored) return stored;
  std::lock_guard lock(mu_);
  ++generation_;
  cached_ = Cached{account, secret};
  return core::ok();
}

core::Status CloudSecretStore::remove(const std::string& account) {
  std::lock_guard writer(write_mu_);
  auto erased = keyring_->erase(kCloudKeyringService, account);
  if (!erased) return core::fail(std::move(erased.error()));
  if (!*erased) return core::fail(core::ErrorKind::NotFound, "no matching entry in the credential store");
  std::lock_guard lock(mu_);
  ++generation_;
  cached_.reset();
  return core::ok();
}

void CloudSecretStore::cache_clear() {
  std::lock_guard lock(mu_);
  ++generation_;
  cached_.reset();
}

core::Result<CloudCredentials> cloud_signed_in_credentials(const settings::SettingsState& settings,
                                                           CloudSecretStore& secrets) {
  std::string email;
  {
    std::lock_guard lock(settings.mutex);
    email = settings.value.cloud_user_email;
  }
  if (is_blank(email)) return core::fail(core::ErrorKind::Unavailable, std::string(kNotLoggedIn));
  auto secret = secrets.get(email);
  if (!secret || is_blank(*secret)) return core::fail(core::ErrorKind::Unavailable, std::string(kNotLoggedIn));
  return CloudCredentials{std::move(email), std::move(*secret)};
}

}  // namespace quelby::account
