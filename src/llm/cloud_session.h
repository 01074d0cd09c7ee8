#pragma once
// What the language-model calls need of the signed-in cloud session: the
// session token of an account, read through a cache or afresh, and its
// removal. The account subsystem owns the token; start-up hands an
// implementation to the language-model services.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quelby::account {
class CloudSecretStore;
}

namespace quelby::llm {

class CloudSession {
public:
  virtual ~CloudSession() = default;
  // The token stored for `account`; nothing when absent or unreadable.
  virtual std::optional<std::string> get(std::string_view account) = 0;
  // Reads the store itself, bypassing any cache; empty when none is stored.
  virtual core::Result<std::string> read_fresh(std::string_view account) = 0;
  virtual core::Status remove(std::string_view account) = 0;
};

}  // namespace quelby::llm

#include <memory>

#include "host/keyring.h"

namespace quelby::llm {

// Reads the session token straight from the credential store (service
// "quelby-cloud", the account's e-mail), until the account subsystem's own
// session store takes its place.
std::shared_ptr<CloudSession> keyring_cloud_session(std::shared_ptr<host::Keyring> keyring);

// The account subsystem's session store, its cache included: the one owner
// of the entry, so a token removed here is gone for every cloud caller.
std::shared_ptr<CloudSession> account_cloud_session(std::shared_ptr<account::CloudSecretStore> store);

}  // namespace quelby::llm
