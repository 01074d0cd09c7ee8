#pragma once
// Readers of each field kind and of the list records, written once over the
// two sources (JSON text, parsed value) so every road reads alike.
#include <array>
#include <bitset>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "settings/app_settings.h"
#include "settings/settings_lists.h"
#include "settings/settings_read_core.h"

namespace quelby::settings::detail {

template <class R>
core::Status fail_at(R& r, std::string msg) {
  return std::unexpected(r.err(std::move(msg)));
}

template <class R>
core::Status check(R& r, const Msg& m) {
  if (!m) return fail_at(r, m.error());
  return {};
}

template <class R>
core::Status read_scalar_string(R& r, std::string& out) {
  auto v = r.next();
  if (!v) return std::unexpected(v.error());
  return check(r, to_string(*v, out));
}

template <class R>
core::Status read_u32(R& r, std::uint32_t& out) {
  auto v = r.next();
  if (!v) return std::unexpected(v.error());
  std::uint64_t u = 0;
  if (auto s = check(r, to_unsigned(*v, std::numeric_limits<std::uint32_t>::max(), "u32", u)); !s) return s;
  out = static_cast<std::uint32_t>(u);
  return {};
}

template <class R>
core::Status read_source(R& r, SuggestionSource& out) {
  auto match = [&](std::string_view s) -> core::Status {
    if (s == "mined") {
      out = SuggestionSource::Mined;
      return {};
    }
    if (s == "corrected") {
      out = SuggestionSource::Corrected;
      return {};
    }
    return fail_at(r, "unknown variant `" + std::string(s) + "`, expected `mined` or `corrected`");
  };
  auto v = r.next();
  if (!v) return std::unexpected(v.error());
  if (v->kind == Kind::String) return match(v->s);
  if (v->kind != Kind::Object) {
    if constexpr (R::is_text) return fail_at(r, "expected value");
    else return fail_at(r, invalid_type(*v, "string or map"));
  }
  if constexpr (!R::is_text) {
    if (r.current().size() != 1) return fail_at(r, "invalid value: map, expected map with a single key");
  }
  if (auto s = r.begin_map(); !s) return s;
  auto key = r.map_next_key();
  if (!key) return std::unexpected(key.error());
  if (!*key) return fail_at(r, "expected value");
  const std::string name(**key);
  if (auto s = match(name); !s) return s;
  if (auto s = r.map_colon(); !s) return s;
  auto unit = r.next();
  if (!unit) return std::unexpected(unit.error());
  if (unit->kind != Kind::Null) return fail_at(r, invalid_type(*unit, "unit"));
  if constexpr (R::is_text) {
    auto more = r.map_next_key();
    if (!more) return std::unexpected(more.error());
    if (*more) return fail_at(r, "expected `}`");
  }
  return r.map_close();
}

// Record shapes: the first `required` fields must be present.
template <class Rec> struct RecordDesc;
template <> struct RecordDesc<DictionaryEntry> {
  static constexpr std::string_view name = "struct DictionaryEntry";
  static constexpr std::array<std::string_view, 2> keys{"from", "to"};
  static constexpr std::size_t required = 2;
  static constexpr std::string_view length_text = "struct DictionaryEntry with 2 elements";
  template <class R> static core::Status field(R& r, DictionaryEntry& e, std::size_t i) {
    return read_scalar_string(r, i == 0 ? e.from : e.to);
  }
};
template <> struct RecordDesc<WordSuggestion> {
  static constexpr std::string_view name = "struct WordSuggestion";
  static constexpr std::array<std::string_view, 3> keys{"word", "count", "source"};
  static constexpr std::size_t required = 2;
  static constexpr std::string_view length_text = "struct WordSuggestion with 3 elements";
  template <class R> static core::Status field(R& r, WordSuggestion& e, std::size_t i) {
    if (i == 0) return read_scalar_string(r, e.word);
    if (i == 1) return read_u32(r, e.count);
    return read_source(r, e.source);
  }
};
template <> struct RecordDesc<NotesPromptPreset> {
  static constexpr std::string_view name = "struct NotesPromptPreset";
  static constexpr std::array<std::string_view, 3> keys{"id", "label", "prompt"};
  static constexpr std::size_t required = 0;
  static constexpr std::string_view length_text = "struct NotesPromptPreset with 3 elements";
  template <class R> static core::Status field(R& r, NotesPromptPreset& e, std::size_t i) {
    return read_scalar_string(r, i == 0 ? e.id : i == 1 ? e.label : e.prompt);
  }
};
template <> struct RecordDesc<AppProfile> {
  static constexpr std::string_view name = "struct AppProfile";
  static constexpr std::array<std::string_view, 3> keys{"app_class", "llm_mode", "custom_prompt"};
  static constexpr std::size_t required = 2;
  static constexpr std::string_view length_text = "struct AppProfile with 3 elements";
  template <class R> static core::Status field(R& r, AppProfile& e, std::size_t i) {
    return read_scalar_string(r, i == 0 ? e.app_class : i == 1 ? e.llm_mode : e.custom_prompt);
  }
};
template <> struct RecordDesc<VoiceLaunchEntry> {
  static constexpr std::string_view name = "struct VoiceLaunchEntry";
  static constexpr std::array<std::string_view, 2> keys{"name", "command"};
  static constexpr std::size_t required = 0;
  static constexpr std::string_view length_text = "struct VoiceLaunchEntry with 2 elements";
  template <class R> static core::Status field(R& r, VoiceLaunchEntry& e, std::size_t i) {
    return read_scalar_string(r, i == 0 ? e.name : e.command);
  }
};
template <> struct RecordDesc<Snippet> {
  static constexpr std::string_view name = "struct Snippet";
  static constexpr std::array<std::string_view, 2> keys{"trigger", "expansion"};
  static constexpr std::size_t required = 0;
  static constexpr std::string_view length_text = "struct Snippet with 2 elements";
  template <class R> static core::Status field(R& r, Snippet& e, std::size_t i) {
    return read_scalar_string(r, i == 0 ? e.trigger : e.expansion);
  }
};

template <class R, class Rec>
core::Status read_record(R& r, Rec& rec) {
  using D = RecordDesc<Rec>;
  constexpr std::size_t n_fields = D::keys.size();
  auto v = r.next();
  if (!v) return std::unexpected(v.error());
  if (v->kind == Kind::Array) {
    if (auto s = r.begin_seq(); !s) return s;
    std::size_t n = 0;
    for (; n < n_fields; ++n) {
      auto has = r.seq_next();
      if (!has) return std::unexpected(has.error());
      if (!*has) break;
      if (auto s = D::field(r, rec, n); !s) return s;
    }
    if (n < D::required) return fail_at(r, invalid_length(n, D::length_text));
    if (n == n_fields) return r.record_seq_end(n);
    return r.seq_close();
  }
  if (v->kind != Kind::Object) return fail_at(r, invalid_type(*v, D::name));
  if (auto s = r.begin_map(); !s) return s;
  std::bitset<n_fields> seen;
  while (true) {
    auto key = r.map_next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    std::size_t idx = n_fields;
    for (std::size_t k = 0; k < n_fields; ++k)
      if (D::keys[k] == **key) idx = k;
    if (idx == n_fields) {
      if (auto s = r.map_colon(); !s) return s;
      if (auto s = r.skip_value(); !s) return s;
      continue;
    }
    if (seen[idx]) return fail_at(r, "duplicate field `" + std::string(D::keys[idx]) + "`");
    if (auto s = r.map_colon(); !s) return s;
    if (auto s = D::field(r, rec, idx); !s) return s;
    seen.set(idx);
  }
  for (std::size_t k = 0; k < D::required; ++k)
    if (!seen[k]) return fail_at(r, "missing field `" + std::string(D::keys[k]) + "`");
  return r.map_close();
}

template <class R, class Elem, class Fn>
core::Status read_seq(R& r, std::vector<Elem>& out, Fn&& read_elem) {
  auto v = r.next();
  if (!v) return std::unexpected(v.error());
  if (v->kind != Kind::Array) return fail_at(r, invalid_type(*v, "a sequence"));
  if (auto s = r.begin_seq(); !s) return s;
  out.clear();
  while (true) {
    auto has = r.seq_next();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    if (auto s = read_elem(r, out.emplace_back()); !s) return s;
  }
  return r.seq_close();
}

template <class R, class Rec>
core::Status read_record_list(R& r, std::vector<Rec>& out) {
  return read_seq(r, out, [](R& rr, Rec& rec) { return read_record(rr, rec); });
}

// One field of the record. `member` already holds the missing-key value,
// which a null float keeps (a non-finite float was once written as null).
template <class R, class T>
core::Status read_member(R& r, const FieldInfo& info, std::size_t index, T& member) {
  if constexpr (std::is_same_v<T, bool>) {
    auto v = r.next();
    if (!v) return std::unexpected(v.error());
    return check(r, to_bool(*v, member));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_scalar_string(r, member);
  } else if constexpr (std::is_same_v<T, float>) {
    auto v = r.next();
    if (!v) return std::unexpected(v.error());
    if (v->kind == Kind::Null) return {};
    return check(r, to_f32(*v, member));
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    auto v = r.next();
    if (!v) return std::unexpected(v.error());
    return check(r, to_i32(*v, member));
  } else if constexpr (std::is_same_v<T, std::optional<std::int32_t>>) {
    auto v = r.next();
    if (!v) return std::unexpected(v.error());
    if (v->kind == Kind::Null) {
      member.reset();
      return {};
    }
    std::int32_t x = 0;
    if (auto s = check(r, to_i32(*v, x)); !s) return s;
    member = x;
    return {};
  } else if constexpr (std::is_unsigned_v<T>) {
    auto v = r.next();
    if (!v) return std::unexpected(v.error());
    const std::string_view name =
        index == static_cast<std::size_t>(Field::history_limit) ? std::string_view("usize") : info.expected();
    std::uint64_t u = 0;
    if (auto s = check(r, to_unsigned(*v, std::numeric_limits<T>::max(), name, u)); !s) return s;
    member = static_cast<T>(u);
    return {};
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return read_seq(r, member, [](R& rr, std::string& s) { return read_scalar_string(rr, s); });
  } else if constexpr (std::is_same_v<T, std::vector<std::uint32_t>>) {
    return read_seq(r, member, [](R& rr, std::uint32_t& x) { return read_u32(rr, x); });
  } else if constexpr (std::is_same_v<T, std::vector<std::uint64_t>>) {
    return read_seq(r, member, [](R& rr, std::uint64_t& x) -> core::Status {
      auto v = rr.next();
      if (!v) return std::unexpected(v.error());
      return check(rr, to_unsigned(*v, std::numeric_limits<std::uint64_t>::max(), "u64", x));
    });
  } else {
    return read_record_list(r, member);
  }
}

template <class R>
core::Status read_field(R& r, AppSettings& rec, std::size_t index) {
  core::Status st;
  app_settings_visit_field(rec, index, [&](const FieldInfo& info, auto& member) {
    st = read_member(r, info, index, member);
  });
  return st;
}

}  // namespace quelby::settings::detail
