#include "settings/llm_keys.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"

namespace quelby::settings {
namespace {

constexpr std::string_view kLlmKeysLog = "quelby_lib::settings";

using Alias = std::pair<std::string_view, std::string_view>;

constexpr std::array<Alias, 20> kAliases = {{
    {"openai", "openai"},
    {"anthropic", "anthropic"},
    {"openrouter", "openrouter"},
    {"groq", "groq"},
    {"gemini", "gemini"},
    {"google", "gemini"},
    {"bedrock", "bedrock"},
    {"azure", "azure"},
    {"vertex", "vertex"},
    {"local", "local"},
    {"custom", "custom"},
    {"self_hosted", "self_hosted"},
    {"self-hosted", "self_hosted"},
    {"cloud", "cloud"},
    // A canonical id stays what it is.
    {"local_embedded", "local_embedded"},
    {"qwen", "local_embedded"},
    {"llama", "local_embedded"},
    {"gemma", "local_embedded"},
    {"mistral", "local_embedded"},
    {"openai-oss", "local_embedded"},
}};

constexpr std::array<std::string_view, 8> kAccounts = {"openai", "anthropic", "openrouter", "groq",
                                                       "gemini", "azure",     "vertex",     "custom"};

std::string normalized(std::string_view provider) { return core::text::ascii_lower(core::text::trim(provider)); }

std::optional<std::string_view> recognised(std::string_view provider) {
  const std::string key = normalized(provider);
  for (const auto& [alias, id] : kAliases)
    if (alias == key) return id;
  return std::nullopt;
}

// Stores one legacy key under the provider's account ("openrouter" for a
// provider without one) and blanks the field. A key the store already holds
// for that account stays: the legacy one is dropped from the field rather
// than left to land under another provider at a later save.
bool migrate_one(std::string& field, std::string_view provider, host::Keyring& keyring, std::string_view done_line,
                 std::string_view failed_line) {
  const std::string_view key = core::text::trim(field);
  if (key.empty()) return false;
  const std::string account = llm_provider_keyring_account(provider).value_or("openrouter");
  auto held = keyring_llm_api_key_get(keyring, account);
  if (!held) {
    core::log::warn(kLlmKeysLog, "{}{}", failed_line, held.error().message);
    return false;
  }
  if (*held && core::text::trim(**held) != key) {
    field.clear();
    core::log::warn(kLlmKeysLog, "{}the credential store already holds a {} key; that key stays", failed_line, account);
    return true;
  }
  if (!*held) {
    if (const auto stored = llm_api_key_store(keyring, account, key); !stored) {
      core::log::warn(kLlmKeysLog, "{}{}", failed_line, stored.error().message);
      return false;
    }
  }
  field.clear();
  core::log::info(kLlmKeysLog, "{}", done_line);
  return true;
}

}  // namespace

std::string llm_canonical_provider(std::string_view provider) {
  return std::string(recognised(provider).value_or("openrouter"));
}

bool llm_is_local_family(std::string_view provider) {
  return provider == "qwen" || provider == "llama" || provider == "gemma" || provider == "mistral" ||
         provider == "openai-oss";
}

std::string llm_config_base_url(std::string_view local_llm_base_url, std::string_view provider,
                                std::string_view llm_base_url) {
  if (llm_is_local_family(provider) && core::text::is_blank(llm_base_url)) return std::string(local_llm_base_url);
  return std::string(llm_base_url);
}

std::optional<std::string> llm_provider_keyring_account(std::string_view provider) {
  const auto id = recognised(provider);
  if (!id) return std::nullopt;
  for (std::string_view account : kAccounts)
    if (account == *id) return std::string(account);
  return std::nullopt;
}

core::Status llm_api_key_store(host::Keyring& keyring, std::string_view provider, std::string_view key) {
  const auto account = llm_provider_keyring_account(provider);
  if (!account)
    return core::fail(core::ErrorKind::Invalid,
                      fmt::format("provider '{}' has no credential-store entry of its own", core::text::trim(provider)));
  const std::string_view trimmed = core::text::trim(key);
  if (trimmed.empty()) return keyring.remove(kLlmKeyringService, *account);
  return keyring.set(kLlmKeyringService, *account, trimmed);
}

core::Result<std::optional<std::string>> keyring_llm_api_key_get(host::Keyring& keyring, std::string_view provider) {
  const auto account = llm_provider_keyring_account(provider);
  if (!account) return std::nullopt;
  auto secret = keyring.get(kLlmKeyringService, *account);
  if (!secret) return core::fail(std::move(secret.error()));
  if (!*secret || core::text::trim(**secret).empty()) return std::nullopt;
  return std::move(*secret);
}

bool migrate_llm_keys_to_keyring(AppSettings& settings, host::Keyring& keyring) {
  if (!keyring.outlives_process()) {
    // Moved there, a key would be gone at the next start.
    for (const auto& [field, which] : {std::pair{&settings.llm_api_key, "main"}, {&settings.notes_llm_api_key, "notes"}})
      if (!core::text::is_blank(*field))
        core::log::info(kLlmKeysLog,
                        "[Quelby] Legacy {} AI key stays in settings.json: the credential store in use ({}) does not "
                        "outlive this process",
                        which, keyring.backend_name());
    return false;
  }
  bool changed = migrate_one(settings.llm_api_key, core::text::trim(settings.llm_provider), keyring,
                             "[Quelby] Migrated legacy main AI key to secure storage",
                             "[Quelby] Failed to migrate legacy main AI key: ");

  std::string_view notes_provider = core::text::trim(settings.notes_llm_provider);
  if (notes_provider.empty()) notes_provider = core::text::trim(settings.llm_provider);
  changed |= migrate_one(settings.notes_llm_api_key, notes_provider, keyring,
                         "[Quelby] Migrated legacy notes AI key to secure storage",
                         "[Quelby] Failed to migrate legacy notes AI key: ");
  return changed;
}

}  // namespace quelby::settings
