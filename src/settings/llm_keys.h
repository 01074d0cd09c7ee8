#pragma once
// Language-model provider keys in the credential store (service
// "quelby-llm", one entry per provider account), the provider ids they are
// filed under, and the move of legacy keys out of the settings record.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "host/keyring.h"
#include "settings/app_settings.h"

namespace quelby::settings {

inline constexpr std::string_view kLlmKeyringService = "quelby-llm";

// Trimmed, lower-cased and mapped to one of "openai", "anthropic",
// "openrouter", "groq", "gemini", "bedrock", "azure", "vertex", "local",
// "custom", "self_hosted", "local_embedded", "cloud". Unrecognised text
// (the empty text too) maps to "openrouter".
std::string llm_canonical_provider(std::string_view provider);

// True when the provider text is exactly (case-sensitive, untrimmed) one of
// the local model family ids.
bool llm_is_local_family(std::string_view provider);

// local_llm_base_url for a local family id with a blank llm_base_url, else
// llm_base_url.
std::string llm_config_base_url(std::string_view local_llm_base_url, std::string_view provider,
                                std::string_view llm_base_url);

// The local model server's address when "local_embedded" is given none.
inline constexpr std::string_view kLocalModelServerUrl = "http://127.0.0.1:8080/v1";

// The credential-store account of a provider: one of the eight providers
// with an entry of their own. Nothing for every other id, unrecognised text
// included: such a text is not openrouter, and must not reach its entry.
std::optional<std::string> llm_provider_keyring_account(std::string_view provider);

// Writes the trimmed key into the provider's entry, creating or replacing it;
// a blank key removes the entry. A provider without an account of its own is
// refused (Invalid) and the store is not touched.
core::Status llm_api_key_store(host::Keyring& keyring, std::string_view provider, std::string_view key);

// The stored key of the provider exactly as stored, or nothing when the
// provider has no account, there is no entry, or the entry is blank. A
// failure to ask the store is an error, never "no key": callers that would
// act on an empty key (overwrite, delete, fall back) must not see one.
core::Result<std::optional<std::string>> keyring_llm_api_key_get(host::Keyring& keyring, std::string_view provider);

// Moves non-blank `llm_api_key` and `notes_llm_api_key` into the credential
// store (trimmed) under their provider's account, "openrouter" for a
// provider without one, and blanks each field that was stored. A key the
// store already holds for that account is never replaced: the legacy key is
// dropped from the field (logged) and the stored one stays. A key that could
// not be stored, or whose account could not be asked, stays in the field and
// is tried again next time. A store that does not outlive the process takes
// nothing: both fields stay as they are (and in settings.json) until a store
// that lasts is there. Answers whether the record changed; never saves.
bool migrate_llm_keys_to_keyring(AppSettings& settings, host::Keyring& keyring);

}  // namespace quelby::settings
