/*
 * Turns the settings record into JSON, either as text in field order or as a parsed value. Both
 * paths expand the one field list, so a field added there appears in each output, provided
 * write_text and to_value have an overload for its type. Text goes through write_text_field, which
 * can also blank secrets; the value goes through add_value_field, which keeps them. Exceptions
 * thrown while writing come back to the caller as Internal errors.
 */
#include "settings/settings_writer.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <exception>

#include "settings/json_text.h"

namespace quelby::settings {

namespace {

using detail::JsonText;

// What a float field holds when written: a non-finite value would be
// unreadable for every reader, so it is written as the field's missing-key
// value instead.
float writable_f32(float v, float missing) { return std::isfinite(v) ? v : missing; }

void write_text(JsonText& w, bool v) { w.boolean(v); }
void write_text(JsonText& w, std::uint8_t v) { w.u64(v); }
void write_text(JsonText& w, std::uint16_t v) { w.u64(v); }
void write_text(JsonText& w, std::uint32_t v) { w.u64(v); }
void write_text(JsonText& w, std::uint64_t v) { w.u64(v); }
void write_text(JsonText& w, std::int32_t v) { w.i64(v); }
void write_text(JsonText& w, const std::optional<std::int32_t>& v) {
  if (v) {
    w.i64(*v);
  } else {
    w.null();
  }
}
void write_text(JsonText& w, const std::string& v) { w.string(v); }
// Strings and integers use the overloads above; an element of another type is taken as a record
// and goes to detail::write_record. An empty list gives an empty array, not null.
template <class T>
void write_text(JsonText& w, const std::vector<T>& list) {
  w.begin_array();
  for (const T& e : list) {
    if constexpr (std::is_same_v<T, std::string> || std::is_integral_v<T>) {
      write_text(w, e);
    } else {
      detail::write_record(w, e);
    }
  }
  w.end_array();
}

nlohmann::json to_value(bool v) { return v; }
nlohmann::json to_value(std::uint8_t v) { return static_cast<std::uint64_t>(v); }
nlohmann::json to_value(std::uint16_t v) { return static_cast<std::uint64_t>(v); }
nlohmann::json to_value(std::uint32_t v) { return static_cast<std::uint64_t>(v); }
nlohmann::json to_value(std::uint64_t v) { return v; }
// Like a number parsed from text: a non-negative integer is unsigned.
nlohmann::json to_value(std::int32_t v) {
  if (v >= 0) return static_cast<std::uint64_t>(v);
  return static_cast<std::int64_t>(v);
}
// Unset is null here as in the text writer, so the member is present either way.
nlohmann::json to_value(const std::optional<std::int32_t>& v) { return v ? to_value(*v) : nlohmann::json(); }
nlohmann::json to_value(const std::string& v) { return detail::string_value(v); }
nlohmann::json to_value(const std::vector<std::string>& l) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& s : l) a.push_back(detail::string_value(s));
  return a;
}
// The cast suits elements that are not negative: -1 would come out as 18446744073709551615.
template <class Int>
  requires std::is_integral_v<Int>
nlohmann::json to_value(const std::vector<Int>& l) {
  nlohmann::json a = nlohmann::json::array();
  for (Int v : l) a.push_back(static_cast<std::uint64_t>(v));
  return a;
}
nlohmann::json to_value(const std::vector<DictionaryEntry>& l) { return dictionary_entries_to_value(l); }
nlohmann::json to_value(const std::vector<WordSuggestion>& l) { return word_suggestions_to_value(l); }
nlohmann::json to_value(const std::vector<NotesPromptPreset>& l) { return prompt_presets_to_value(l); }
nlohmann::json to_value(const std::vector<AppProfile>& l) { return app_profiles_to_value(l); }
nlohmann::json to_value(const std::vector<VoiceLaunchEntry>& l) { return voice_launch_entries_to_value(l); }
nlohmann::json to_value(const std::vector<Snippet>& l) { return snippets_to_value(l); }

// Which secrets a text leaves empty: all of them, or all but those kept.
struct SecretsOut {
  // Off by default, so the {} passed for the compact text writes the secrets as they are and kept
  // is not looked at.
  bool blank = false;
  std::span<const std::string_view> kept;
  bool blanks(std::string_view key) const {
    return blank && std::find(kept.begin(), kept.end(), key) == kept.end();
  }
};

// The kind and flag are template arguments, so each field compiles just the branch it needs and
// writable_f32 is not handed a string. Floats are tested first, so a float flagged Secret would
// still be written out. A blanked secret keeps its key with an empty string, so the member does
// not vanish from the file.
template <FieldKind K, FieldFlag Flag, class T>
void write_text_field(JsonText& w, std::string_view key, const T& v, const T& missing, const SecretsOut& secrets) {
  w.key(key);
  if constexpr (K == FieldKind::F32) {
    w.f32(writable_f32(v, missing));
  } else if constexpr (Flag == FieldFlag::Secret) {
    if (secrets.blanks(key)) {
      w.string("");
    } else {
      write_text(w, v);
    }
  } else {
    write_text(w, v);
  }
}

// emplace leaves an existing member alone, so this relies on each field name occurring once. The
// object is a sorted map, which is why its keys come out in byte order whatever the field order.
template <FieldKind K, class T>
void add_value_field(nlohmann::json::object_t& members, std::string_view key, const T& v, const T& missing) {
  if constexpr (K == FieldKind::F32) {
    // Widened exactly: 0.3f becomes 0.30000001192092896.
    members.emplace(key, static_cast<double>(writable_f32(v, missing)));
  } else {
    members.emplace(key, to_value(v));
  }
}

// Built once, on the first call, even when several threads make it together; afterwards it is only
// read.
const AppSettings& missing_values() {
  static const AppSettings m = app_settings_missing();
  return m;
}

// The one text writer; the two entry points differ in layout and secrets.
std::string write_record_text(const AppSettings& s, bool pretty, const SecretsOut& secrets) {
  const AppSettings& missing = missing_values();
  std::string out;
  out.reserve(pretty ? 16384 : 12288);
  JsonText w(out, pretty);
  w.begin_object();
// #key makes the C++ field name the JSON member name, so renaming a field renames its member in
// settings.json and in the parsed value.
#define QUELBY_F(key, kind, value, flag) \
  write_text_field<FieldKind::kind, FieldFlag::flag>(w, #key, s.key, missing.key, secrets);
#define QUELBY_FM(key, kind, value, m, flag) QUELBY_F(key, kind, value, flag)
  QUELBY_SETTINGS_FIELDS(QUELBY_F, QUELBY_FM)
#undef QUELBY_F
#undef QUELBY_FM
  w.end_object();
  return out;
}

}  // namespace

core::Result<std::string> app_settings_to_json(const AppSettings& record) {
  try {
    return write_record_text(record, false, {});
  } catch (const std::exception& e) {
    return core::fail(core::ErrorKind::Internal, e.what());
  }
}

core::Result<std::string> app_settings_to_file_json(const AppSettings& record, std::span<const std::string_view> kept) {
  try {
    // With kept empty the secrets are all blanked; with one name in kept, that one is written and
    // the others are blanked.
    return write_record_text(record, true, {true, kept});
  } catch (const std::exception& e) {
    return core::fail(core::ErrorKind::Internal, e.what());
  }
}

core::Result<nlohmann::json> app_settings_to_value(const AppSettings& record) {
  const AppSettings& missing = missing_values();
  try {
    nlohmann::json obj = nlohmann::json::object();
    auto& members = obj.get_ref<nlohmann::json::object_t&>();
#define QUELBY_F(key, kind, value, flag) add_value_field<FieldKind::kind>(members, #key, record.key, missing.key);
#define QUELBY_FM(key, kind, value, m, flag) QUELBY_F(key, kind, value, flag)
    QUELBY_SETTINGS_FIELDS(QUELBY_F, QUELBY_FM)
#undef QUELBY_F
#undef QUELBY_FM
    return obj;
  } catch (const std::exception& e) {
    return core::fail(core::ErrorKind::Internal, e.what());
  }
}

}  // namespace quelby::settings
