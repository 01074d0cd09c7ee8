#include "llm/api_keys.h"

#include <fmt/format.h>

#include "core/text.h"
#include "llm/providers.h"

namespace quelby::llm {

core::Status llm_api_key_store(host::Keyring& keyring, std::string_view provider, std::string_view key) {
  const auto account = llm_provider_keyring_account(provider);
  if (!account)
    return core::fail(core::ErrorKind::Invalid,
                      fmt::format("provider '{}' has no credential-store entry of its own", core::text::trim(provider)));
  const std::string_view trimmed = core::text::trim(key);
  if (trimmed.empty()) return keyring.remove(kLlmKeyringService, *account);
  return keyring.set(kLlmKeyringService, *account, trimmed);
}

}  // namespace quelby::llm
