#include "settings/llm_keys.h"

#include "core/log.h"
#include "core/text.h"
#include "llm/api_keys.h"
#include "llm/providers.h"

namespace quelby::settings {
namespace {

constexpr std::string_view kTarget = "quelby_lib::settings";

// Stores one legacy key; on success blanks the field.
bool migrate_one(std::string& field, std::string_view provider, host::Keyring& keyring, std::string_view done_line,
                 std::string_view failed_line) {
  const std::string_view key = core::text::trim(field);
  if (key.empty()) return false;
  const auto stored = llm::llm_api_key_store(keyring, provider, key);
  if (!stored) {
    core::log::warn(kTarget, "{}{}", failed_line, stored.error().message);
    return false;
  }
  field.clear();
  core::log::info(kTarget, "{}", done_line);
  return true;
}

}  // namespace

core::Result<std::optional<std::string>> keyring_llm_api_key_get(host::Keyring& keyring, std::string_view provider) {
  const auto account = llm::llm_provider_keyring_account(provider);
  if (!account) return std::nullopt;
  auto secret = keyring.get(llm::kLlmKeyringService, *account);
  if (!secret) return core::fail(std::move(secret.error()));
  if (!*secret || core::text::trim(**secret).empty()) return std::nullopt;
  return std::move(*secret);
}

bool migrate_llm_keys_to_keyring(AppSettings& settings, host::Keyring& keyring) {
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
