#include "settings/app_settings.h"

#include <cstdint>

namespace quelby::settings {

AppSettings app_settings_default() { return AppSettings{}; }

AppSettings app_settings_missing() {
  AppSettings s;
#define QUELBY_F(key, kind, value, flag)
#define QUELBY_FM(key, kind, value, missing, flag) s.key = missing;
  QUELBY_SETTINGS_FIELDS(QUELBY_F, QUELBY_FM)
#undef QUELBY_F
#undef QUELBY_FM
  return s;
}

namespace {

// Open-addressing table built at compile time: one hash and, for a known
// key, usually one compare.
constexpr std::size_t kSlots = 1024;
constexpr std::uint8_t kEmpty = 0xFF;
static_assert(kSettingsFieldCount < kEmpty);

constexpr std::uint32_t key_hash(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

struct KeyTable {
  std::array<std::uint8_t, kSlots> slot{};
  std::size_t min_len = SIZE_MAX;
  std::size_t max_len = 0;
};

constexpr KeyTable make_key_table() {
  KeyTable t;
  for (auto& s : t.slot) s = kEmpty;
  for (std::size_t i = 0; i < kSettingsFieldCount; ++i) {
    const std::string_view key = kSettingsFields[i].key;
    if (key.size() < t.min_len) t.min_len = key.size();
    if (key.size() > t.max_len) t.max_len = key.size();
    std::size_t p = key_hash(key) & (kSlots - 1);
    while (t.slot[p] != kEmpty) p = (p + 1) & (kSlots - 1);
    t.slot[p] = static_cast<std::uint8_t>(i);
  }
  return t;
}

constexpr KeyTable kKeyTable = make_key_table();

constexpr bool keys_are_unique() {
  for (std::size_t i = 0; i < kSettingsFieldCount; ++i)
    for (std::size_t j = i + 1; j < kSettingsFieldCount; ++j)
      if (kSettingsFields[i].key == kSettingsFields[j].key) return false;
  return true;
}
static_assert(keys_are_unique(), "two settings fields share a key");
static_assert(static_cast<std::size_t>(Field::settings_schema_version) + 1 == kSettingsFieldCount,
              "the field list must hold exactly kSettingsFieldCount fields");

}  // namespace

std::size_t app_settings_field_for_key(std::string_view key) {
  if (key.size() < kKeyTable.min_len || key.size() > kKeyTable.max_len) return kUnknownField;
  std::size_t p = key_hash(key) & (kSlots - 1);
  while (true) {
    const std::uint8_t i = kKeyTable.slot[p];
    if (i == kEmpty) return kUnknownField;
    if (kSettingsFields[i].key == key) return i;
    p = (p + 1) & (kSlots - 1);
  }
}

}  // namespace quelby::settings
