#include "settings/settings_reader.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "settings/settings_read_kinds.h"

namespace quelby::settings {

using detail::Kind;
using detail::TextReader;
using detail::ValueReader;

namespace {

template <class R>
core::Result<AppSettings> visit_map(R& r, FieldSet& held) {
  AppSettings rec = app_settings_missing();
  while (true) {
    auto key = r.map_next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    const std::size_t idx = app_settings_field_for_key(**key);
    if (idx == kUnknownField) {
      if (auto s = r.map_colon(); !s) return std::unexpected(s.error());
      if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
      continue;
    }
    if (held[idx])
      return std::unexpected(r.err(fmt::format("duplicate field `{}`", kSettingsFields[idx].key)));
    if (auto s = r.map_colon(); !s) return std::unexpected(s.error());
    if (auto s = detail::read_field(r, rec, idx); !s) return std::unexpected(s.error());
    held.set(idx);
  }
  return rec;
}

template <class R>
core::Result<AppSettings> visit_seq(R& r, FieldSet& held) {
  AppSettings rec = app_settings_missing();
  for (std::size_t i = 0; i < kSettingsFieldCount; ++i) {
    auto has = r.seq_next();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    if (auto s = detail::read_field(r, rec, i); !s) return std::unexpected(s.error());
    held.set(i);
  }
  return rec;
}

core::Error not_a_record(const nlohmann::json& v) {
  ValueReader r(v);
  auto s = r.next();
  return r.err(detail::invalid_type(*s, "struct AppSettings"));
}

}  // namespace

core::Result<AppSettings> app_settings_visit_map(TextReader& reader) {
  FieldSet held;
  return visit_map(reader, held);
}

core::Result<AppSettings> app_settings_visit_seq(TextReader& reader) {
  FieldSet held;
  return visit_seq(reader, held);
}

core::Result<AppSettings> app_settings_from_text(std::string_view text) {
  if (text.size() > kMaxSettingsTextBytes)
    return core::fail(core::ErrorKind::TooLarge,
                      fmt::format("settings text is too large: {} bytes, the limit is {} bytes", text.size(),
                                  kMaxSettingsTextBytes));
  TextReader r(text);
  const int c = r.peek_char();
  core::Result<AppSettings> rec;
  if (c == '{') {
    if (auto s = r.begin_map(); !s) return std::unexpected(s.error());
    rec = app_settings_visit_map(r);
    if (!rec) return rec;
    if (auto s = r.map_close(); !s) return std::unexpected(s.error());
  } else if (c == '[') {
    if (auto s = r.begin_seq(); !s) return std::unexpected(s.error());
    rec = app_settings_visit_seq(r);
    if (!rec) return rec;
    if (auto s = r.record_seq_end(0); !s) return std::unexpected(s.error());
  } else {
    auto v = r.next();
    if (!v) return std::unexpected(v.error());
    return std::unexpected(r.err(detail::invalid_type(*v, "struct AppSettings")));
  }
  if (!r.at_end()) return std::unexpected(r.err("trailing characters"));
  return rec;
}

core::Result<SettingsRead> app_settings_from_ui_json(const nlohmann::json& object) {
  if (!object.is_object()) return std::unexpected(not_a_record(object));
  ValueReader r(object);
  (void)r.begin_map();
  SettingsRead out;
  auto rec = visit_map(r, out.held);
  if (!rec) return std::unexpected(rec.error());
  out.settings = std::move(*rec);
  return out;
}

core::Result<SettingsRead> app_settings_from_ui_array(const nlohmann::json& array) {
  if (!array.is_array()) return std::unexpected(not_a_record(array));
  ValueReader r(array);
  (void)r.begin_seq();
  SettingsRead out;
  auto rec = visit_seq(r, out.held);
  if (!rec) return std::unexpected(rec.error());
  if (array.size() > kSettingsFieldCount)
    return std::unexpected(r.err(detail::invalid_length(array.size(), "fewer elements in array")));
  out.settings = std::move(*rec);
  return out;
}

core::Result<SettingsRead> app_settings_from_ui(const nlohmann::json& new_settings) {
  if (new_settings.is_object()) return app_settings_from_ui_json(new_settings);
  if (new_settings.is_array()) return app_settings_from_ui_array(new_settings);
  return std::unexpected(not_a_record(new_settings));
}

core::Result<AppSettings> app_settings_from_value(nlohmann::json object) {
  if (!object.is_object()) return std::unexpected(not_a_record(object));
  ValueReader r(object);
  (void)r.begin_map();
  FieldSet held;
  return visit_map(r, held);
}

}  // namespace quelby::settings
