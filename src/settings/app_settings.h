#pragma once
// The settings record: one plain value of 216 fields, generated from
// settings_fields.h together with its field numbers and field table.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "settings/settings_fields.h"
#include "settings/settings_lists.h"

namespace quelby::settings {

inline constexpr std::uint32_t kSettingsSchemaVersion = 7;

// Field numbers, 0..215, in field order.
enum class Field : std::size_t {
#define QUELBY_F(key, kind, value, flag) key,
#define QUELBY_FM(key, kind, value, missing, flag) key,
  QUELBY_SETTINGS_FIELDS(QUELBY_F, QUELBY_FM)
#undef QUELBY_F
#undef QUELBY_FM
};

inline constexpr std::size_t kSettingsFieldCount = 216;
// What the key matcher answers for a key outside the table.
inline constexpr std::size_t kUnknownField = kSettingsFieldCount;

struct FieldInfo {
  std::string_view key;
  FieldKind kind;
  FieldFlag flag;
  bool missing_differs;  // the missing-key value is not the new-record value

  bool secret() const { return flag == FieldFlag::Secret; }
  bool nullable() const { return flag == FieldFlag::Nullable; }
  std::string_view expected() const { return field_kind_expected(kind); }
  std::string_view element_expected() const { return field_kind_element_expected(kind); }
};

inline constexpr std::array<FieldInfo, kSettingsFieldCount> kSettingsFields = {{
#define QUELBY_F(key, kind, value, flag) {#key, FieldKind::kind, FieldFlag::flag, false},
#define QUELBY_FM(key, kind, value, missing, flag) {#key, FieldKind::kind, FieldFlag::flag, true},
    QUELBY_SETTINGS_FIELDS(QUELBY_F, QUELBY_FM)
#undef QUELBY_F
#undef QUELBY_FM
}};

// A default-constructed record is a new record.
struct AppSettings {
#define QUELBY_F(key, kind, value, flag) FieldType<FieldKind::kind> key = value;
#define QUELBY_FM(key, kind, value, missing, flag) QUELBY_F(key, kind, value, flag)
  QUELBY_SETTINGS_FIELDS(QUELBY_F, QUELBY_FM)
#undef QUELBY_F
#undef QUELBY_FM

  bool operator==(const AppSettings&) const = default;
};

// A new record: every field at its new-record value.
AppSettings app_settings_default();
inline AppSettings app_settings_new() { return app_settings_default(); }

// The record a reader starts from: every field at its missing-key value
// (keyboard_layout "", inject_delay_ms 0, settings_schema_version 0).
AppSettings app_settings_missing();

// A deep copy (the record owns all its strings and lists).
inline AppSettings app_settings_clone(const AppSettings& s) { return s; }

// Field number of `key` (exact bytes), or kUnknownField (216).
std::size_t app_settings_field_for_key(std::string_view key);

// Calls fn(const FieldInfo&, member&) for every field in field order.
// Works on `AppSettings&` and `const AppSettings&`.
template <class Record, class Fn>
void app_settings_for_each(Record& record, Fn&& fn) {
#define QUELBY_F(key, kind, value, flag) fn(kSettingsFields[static_cast<std::size_t>(Field::key)], record.key);
#define QUELBY_FM(key, kind, value, missing, flag) QUELBY_F(key, kind, value, flag)
  QUELBY_SETTINGS_FIELDS(QUELBY_F, QUELBY_FM)
#undef QUELBY_F
#undef QUELBY_FM
}

// Calls fn(const FieldInfo&, member&) for field number `index` and returns
// true; returns false for an index outside 0..215.
template <class Record, class Fn>
bool app_settings_visit_field(Record& record, std::size_t index, Fn&& fn) {
  switch (static_cast<Field>(index)) {
#define QUELBY_F(key, kind, value, flag) \
  case Field::key: fn(kSettingsFields[static_cast<std::size_t>(Field::key)], record.key); return true;
#define QUELBY_FM(key, kind, value, missing, flag) QUELBY_F(key, kind, value, flag)
    QUELBY_SETTINGS_FIELDS(QUELBY_F, QUELBY_FM)
#undef QUELBY_F
#undef QUELBY_FM
  }
  return false;
}

}  // namespace quelby::settings
