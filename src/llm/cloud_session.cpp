#include "llm/cloud_session.h"

#include <utility>

#include "account/cloud_secret.h"

namespace quelby::llm {
namespace {

constexpr std::string_view kCloudService = "quelby-cloud";

class KeyringCloudSession final : public CloudSession {
public:
  explicit KeyringCloudSession(std::shared_ptr<host::Keyring> keyring) : keyring_(std::move(keyring)) {}

  std::optional<std::string> get(std::string_view account) override {
    auto token = keyring_->get(kCloudService, account);
    if (!token || !*token) return std::nullopt;
    return std::move(**token);
  }
  core::Result<std::string> read_fresh(std::string_view account) override {
    auto token = keyring_->get(kCloudService, account);
    if (!token) return core::fail(std::move(token.error()));
    return token->value_or(std::string());
  }
  core::Status remove(std::string_view account) override { return keyring_->remove(kCloudService, account); }

private:
  std::shared_ptr<host::Keyring> keyring_;
};

class AccountCloudSession final : public CloudSession {
public:
  explicit AccountCloudSession(std::shared_ptr<account::CloudSecretStore> store) : store_(std::move(store)) {}

  std::optional<std::string> get(std::string_view account) override { return store_->get(std::string(account)); }
  core::Result<std::string> read_fresh(std::string_view account) override {
    auto token = store_->read(std::string(account));
    if (!token) return core::fail(std::move(token.error()));
    return token->value_or(std::string());
  }
  core::Status remove(std::string_view account) override { return store_->remove(std::string(account)); }

private:
  std::shared_ptr<account::CloudSecretStore> store_;
};

}  // namespace

std::shared_ptr<CloudSession> account_cloud_session(std::shared_ptr<account::CloudSecretStore> store) {
  return std::make_shared<AccountCloudSession>(std::move(store));
}

std::shared_ptr<CloudSession> keyring_cloud_session(std::shared_ptr<host::Keyring> keyring) {
  return std::make_shared<KeyringCloudSession>(std::move(keyring));
}

}  // namespace quelby::llm
