#pragma once
// Provider API keys in the OS credential store: service "quelby-llm", one
// entry per provider account.
#include <string_view>

#include "core/result.h"
#include "host/keyring.h"

namespace quelby::llm {

inline constexpr std::string_view kLlmKeyringService = "quelby-llm";

// Writes the trimmed key into the provider's entry, creating or replacing it;
// a blank key removes the entry. A provider without an account of its own is
// refused (Invalid) and the store is not touched.
core::Status llm_api_key_store(host::Keyring& keyring, std::string_view provider, std::string_view key);

}  // namespace quelby::llm
