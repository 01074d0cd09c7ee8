#pragma once
// The record codec: one field table per JSON record (key, member, kind,
// default, left out when empty), from which the ordered writer and the strict
// reader are generated. A record is written with its keys in table order; it
// is read from a parsed value (core::Json or nlohmann::json) with every value
// checked against its member's kind, required keys checked, unknown keys
// skipped, and the first fault failing the whole read (ErrorKind::Parse).
//
// A table is a function `record_fields(core::RecordTag<T>)` in the record's
// own namespace (found by argument-dependent lookup), so records of every
// folder use it without touching core:
//
//   struct Card {
//     std::string id;
//     std::string title;
//     std::int32_t order = 0;                  // the default of a missing key
//     std::optional<std::string> due;          // absent: null (or left out)
//     std::vector<Label> labels;               // Label has a table of its own
//   };
//   inline auto record_fields(core::RecordTag<Card>) {
//     return core::record_table<Card>("Card",
//         core::field("id", &Card::id).required(),
//         core::field("title", &Card::title),
//         core::field("order", &Card::order),
//         core::field("due", &Card::due).omit_empty(),
//         core::field("labels", &Card::labels));
//   }
//
//   core::Json j = core::write_record(card);          // {"id":…,"title":…,…}
//   core::Result<Card> c = core::read_record<Card>(j);
//
// The kind of a field follows from its member's type: bool, integers (range
// checked: u8 … u64, i8 … i64), float and double, std::string,
// std::filesystem::path (as text), core::Json (any value), std::optional<T>
// (null when absent; null reads as absent), std::vector<T> (an array),
// std::pair<A, B> (the array [a, b]) and any type with a table of its own (a
// nested object). Another codec is named as
// the first template argument: `core::field<core::RepairedText>(…)` writes a
// string with ill-formed UTF-8 mended. A codec is a type with
// `static Json write(const T&)`, `static Expected expected()` and
// `template <class J> static Status read(const J&, T&, const FieldContext&)`.
//
// Defaults: the reader starts from a value-initialised record, so a missing
// key keeps the member's initialiser, or takes `.when_missing(v)`.
// Messages: the serde-style texts the records of the program share
// ("missing field `id`", "invalid type: integer `7`, expected a string",
// "invalid value: integer `300`, expected u8", "duplicate field `id`",
// "invalid type: sequence, expected struct Card"); a table may give its own
// with `.messages(&m)`. `.array_form()` also reads the record from an array of
// its values in table order ("invalid length 1, expected struct Card with 5
// elements", "invalid length 6, expected fewer elements in array").
//
// Text: `write_json_text` writes the same keys straight into JSON text
// (core/json_text.h), compact or pretty, with no tree in between, for the
// large stores and the answers made from them. A codec may write itself as
// text with `static void write_text(JsonText&, const T&)`; one without goes
// through its tree value. Floats are written in their shortest round-trip
// form ("1e16", "1.5e-7", "2.0") and ill-formed UTF-8 is mended (the tree's
// dump refuses it); everything else is what write_record's dump gives.
// `core/record_text.h` reads a record straight from text the same way.
#include <nlohmann/json.hpp>

#include <array>
#include <bitset>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json_io.h"
#include "core/json_text.h"
#include "core/result.h"

namespace quelby::core {

template <class T>
struct RecordTag {};

// The JSON kind a reader wanted.
enum class JsonShape : std::uint8_t { Boolean, Unsigned, Integer, Number, String, Array, Object, Any };

struct Expected {
  JsonShape shape = JsonShape::Any;
  std::string_view name;  // serde's name: "a boolean", "u32", "a sequence", "struct Card"
  bool nullable = false;  // null would have been taken
};

// How one record's reader words its faults. `key` is empty for an array
// element; `found` describes the value found ("integer `7`", "map", ...).
struct RecordMessages {
  std::string (*missing)(std::string_view key);
  std::string (*duplicate)(std::string_view key);
  std::string (*wrong_kind)(std::string_view key, const Expected& expected, std::string_view found);
  std::string (*out_of_range)(std::string_view key, const Expected& expected, std::string_view found);
  // The value read as the record `record` (an element or the top) is no object.
  std::string (*not_object)(std::string_view record, std::string_view found);
  // Array form only: `n` values where `expected` ("struct Card with 5
  // elements", "fewer elements in array") was wanted.
  std::string (*invalid_length)(std::size_t n, std::string_view expected);
};

// The serde-style messages (see the top of this header).
extern const RecordMessages kSerdeMessages;

// "null", "boolean `true`", "integer `7`", "floating point `5.0`",
// "string \"x\"", "sequence", "map".
std::string describe_json(const Json& value);
std::string describe_json(const nlohmann::json& value);
// Shortest text of a double, "5.0" for whole values, "NaN", "inf", "-inf".
std::string format_json_float(double value);

// What a codec's reader knows of the field it reads.
struct FieldContext {
  std::string_view key;  // empty inside an array
  const RecordMessages* messages = &kSerdeMessages;
  bool nullable = false;  // inside an optional: null was taken

  template <class J>
  Error wrong_kind(Expected e, const J& found) const {
    e.nullable = e.nullable || nullable;
    return Error(ErrorKind::Parse, messages->wrong_kind(key, e, describe_json(found)));
  }
  template <class J>
  Error out_of_range(Expected e, const J& found) const {
    e.nullable = e.nullable || nullable;
    return Error(ErrorKind::Parse, messages->out_of_range(key, e, describe_json(found)));
  }
};

template <class J>
concept JsonValue = requires { typename J::value_t; typename J::object_t; typename J::array_t; };

// ---------------------------------------------------------------- tables

struct AutoCodec {};

template <class Rec, class M, class Codec>
struct Field {
  std::string_view key;
  M Rec::*member;
  bool is_required = false;
  bool leave_out_empty = false;
  std::optional<M> missing_value = std::nullopt;

  // A reader fails when the key is absent.
  Field required() const {
    Field f = *this;
    f.is_required = true;
    return f;
  }
  // The writer leaves the key out when the value is empty (no value, an
  // empty text or list, false).
  Field omit_empty() const {
    Field f = *this;
    f.leave_out_empty = true;
    return f;
  }
  // What a reader takes for an absent key (else the member's initialiser).
  Field when_missing(M value) const {
    Field f = *this;
    f.missing_value = std::move(value);
    return f;
  }
};

template <class Codec = AutoCodec, class Rec, class M>
Field<Rec, M, Codec> field(std::string_view key, M Rec::*member) {
  return Field<Rec, M, Codec>{key, member};
}

template <class Rec, class... Fs>
struct RecordTable {
  std::string_view name;
  std::tuple<Fs...> fields;
  const RecordMessages* message_set = &kSerdeMessages;
  bool accepts_array = false;

  static constexpr std::size_t size = sizeof...(Fs);

  RecordTable messages(const RecordMessages* m) const {
    RecordTable t = *this;
    t.message_set = m;
    return t;
  }
  RecordTable array_form() const {
    RecordTable t = *this;
    t.accepts_array = true;
    return t;
  }
};

// `name` is the record's name in messages ("struct <name>").
template <class Rec, class... Fs>
RecordTable<Rec, Fs...> record_table(std::string_view name, Fs... fields) {
  return RecordTable<Rec, Fs...>{name, std::tuple<Fs...>(std::move(fields)...)};
}

template <class T>
concept Record = requires { record_fields(RecordTag<T>{}); };

// The table of T, built once.
template <Record T>
const auto& record_table_of() {
  static const auto table = record_fields(RecordTag<T>{});
  return table;
}

// ---------------------------------------------------------------- codecs

template <class T>
struct Codec;

namespace record_detail {

template <class T>
struct is_optional : std::false_type {};
template <class U>
struct is_optional<std::optional<U>> : std::true_type {};

template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_unsigned_v<T>) {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
  } else {
    if constexpr (sizeof(T) == 1) return "i8";
    else if constexpr (sizeof(T) == 2) return "i16";
    else if constexpr (sizeof(T) == 4) return "i32";
    else return "i64";
  }
}

template <class T>
bool is_empty(const T& v) {
  if constexpr (is_optional<T>::value) return !v.has_value();
  else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (requires { v.empty(); }) return v.empty();
  else return false;
}

// A core::Json from any parsed value.
template <JsonValue J>
Json to_core_json(const J& v) {
  if constexpr (std::is_same_v<J, Json>) {
    return v;
  } else {
    return to_ordered_json(v);
  }
}

}  // namespace record_detail

template <>
struct Codec<bool> {
  static Json write(bool v) { return v; }
  static void write_text(JsonText& w, bool v) { w.boolean(v); }
  static Expected expected() { return {JsonShape::Boolean, "a boolean"}; }
  template <JsonValue J>
  static Status read(const J& v, bool& out, const FieldContext& c) {
    if (!v.is_boolean()) return std::unexpected(c.wrong_kind(expected(), v));
    out = v.template get<bool>();
    return {};
  }
};

template <std::integral T>
  requires(!std::is_same_v<T, bool>)
struct Codec<T> {
  static Json write(T v) {
    if constexpr (std::is_unsigned_v<T>) return static_cast<std::uint64_t>(v);
    else return static_cast<std::int64_t>(v);
  }
  static void write_text(JsonText& w, T v) {
    if constexpr (std::is_unsigned_v<T>) w.u64(v);
    else w.i64(v);
  }
  static Expected expected() {
    return {std::is_unsigned_v<T> ? JsonShape::Unsigned : JsonShape::Integer, record_detail::int_name<T>()};
  }
  template <JsonValue J>
  static Status read(const J& v, T& out, const FieldContext& c) {
    if (v.is_number_unsigned()) {
      const auto u = v.template get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(c.out_of_range(expected(), v));
      out = static_cast<T>(u);
      return {};
    }
    if (v.is_number_integer()) {
      const auto i = v.template get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        return std::unexpected(c.out_of_range(expected(), v));
      } else {
        if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return std::unexpected(c.out_of_range(expected(), v));
        out = static_cast<T>(i);
        return {};
      }
    }
    return std::unexpected(c.wrong_kind(expected(), v));
  }
};

// Floats are written widened exactly (0.3f as 0.30000001192092896) and read
// from any number; a value beyond the member's range is refused.
template <std::floating_point T>
struct Codec<T> {
  static Json write(T v) { return static_cast<double>(v); }
  static void write_text(JsonText& w, T v) { w.f64(static_cast<double>(v)); }
  static Expected expected() { return {JsonShape::Number, sizeof(T) == 4 ? "f32" : "f64"}; }
  template <JsonValue J>
  static Status read(const J& v, T& out, const FieldContext& c) {
    if (!v.is_number()) return std::unexpected(c.wrong_kind(expected(), v));
    const T f = static_cast<T>(v.template get<double>());
    if (!std::isfinite(f)) return std::unexpected(c.out_of_range(expected(), v));
    out = f;
    return {};
  }
};

// An enumeration of a closed set of names, written as its name and read from
// the name or from an object whose only key is the name with null as its
// value. A folder names the values once, in the enumeration's order:
//   template <> struct EnumNames<Kind> { static constexpr const auto& names = kKindNames; };
template <class E>
struct EnumNames;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::names; };

template <NamedEnum E>
struct Codec<E> {
  static constexpr const auto& names() { return EnumNames<E>::names; }
  static Json write(E v) { return std::string(names()[static_cast<std::size_t>(v)]); }
  static void write_text(JsonText& w, E v) { w.string(names()[static_cast<std::size_t>(v)]); }
  static Expected expected() { return {JsonShape::String, "a variant name"}; }
  template <JsonValue J>
  static Status read(const J& v, E& out, const FieldContext& c) {
    std::string name;
    if (v.is_string()) {
      name = v.template get<std::string>();
    } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
      name = v.begin().key();
    } else {
      return std::unexpected(c.wrong_kind(expected(), v));
    }
    for (std::size_t i = 0; i < names().size(); ++i) {
      if (names()[i] == name) {
        out = static_cast<E>(i);
        return {};
      }
    }
    std::string msg = "unknown variant `" + name + "`, expected one of ";
    for (std::size_t i = 0; i < names().size(); ++i) msg += (i ? ", `" : "`") + std::string(names()[i]) + "`";
    if (!c.key.empty()) msg += " for `" + std::string(c.key) + "`";
    return std::unexpected(Error(ErrorKind::Parse, msg));
  }
};

template <>
struct Codec<std::string> {
  static Json write(const std::string& v) { return v; }
  static void write_text(JsonText& w, const std::string& v) { w.string(v); }
  static Expected expected() { return {JsonShape::String, "a string"}; }
  template <JsonValue J>
  static Status read(const J& v, std::string& out, const FieldContext& c) {
    if (!v.is_string()) return std::unexpected(c.wrong_kind(expected(), v));
    out = v.template get<std::string>();
    return {};
  }
};

template <>
struct Codec<std::filesystem::path> {
  static Json write(const std::filesystem::path& v) { return v.string(); }
  static void write_text(JsonText& w, const std::filesystem::path& v) { w.string(v.string()); }
  static Expected expected() { return Codec<std::string>::expected(); }
  template <JsonValue J>
  static Status read(const J& v, std::filesystem::path& out, const FieldContext& c) {
    std::string s;
    if (auto st = Codec<std::string>::read(v, s, c); !st) return st;
    out = std::move(s);
    return {};
  }
};

template <>
struct Codec<Json> {
  static Json write(const Json& v) { return v; }
  static void write_text(JsonText& w, const Json& v) { w.value(v); }
  static Expected expected() { return {JsonShape::Any, "any value"}; }
  template <JsonValue J>
  static Status read(const J& v, Json& out, const FieldContext&) {
    out = record_detail::to_core_json(v);
    return {};
  }
};

namespace record_detail {

// A value as text through codec C: its own text writer, else its tree.
template <class C, class T>
void write_text_as(JsonText& w, const T& v) {
  if constexpr (requires { C::write_text(w, v); }) C::write_text(w, v);
  else w.value(C::write(v));
}

}  // namespace record_detail

template <class U>
struct Codec<std::optional<U>> {
  static Json write(const std::optional<U>& v) { return v ? Codec<U>::write(*v) : Json(nullptr); }
  static void write_text(JsonText& w, const std::optional<U>& v) {
    if (v) record_detail::write_text_as<Codec<U>>(w, *v);
    else w.null();
  }
  static Expected expected() {
    Expected e = Codec<U>::expected();
    e.nullable = true;
    return e;
  }
  template <JsonValue J>
  static Status read(const J& v, std::optional<U>& out, const FieldContext& c) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    U inner{};
    FieldContext nullable = c;
    nullable.nullable = true;
    if (auto st = Codec<U>::read(v, inner, nullable); !st) return st;
    out = std::move(inner);
    return {};
  }
};

template <class U, class A>
struct Codec<std::vector<U, A>> {
  static Json write(const std::vector<U, A>& v) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(Codec<U>::write(e));
    return a;
  }
  static void write_text(JsonText& w, const std::vector<U, A>& v) {
    w.begin_array();
    for (const auto& e : v) record_detail::write_text_as<Codec<U>>(w, e);
    w.end_array();
  }
  static Expected expected() { return {JsonShape::Array, "a sequence"}; }
  template <JsonValue J>
  static Status read(const J& v, std::vector<U, A>& out, const FieldContext& c) {
    if (!v.is_array()) return std::unexpected(c.wrong_kind(expected(), v));
    std::vector<U, A> list;
    list.reserve(v.size());
    const FieldContext element{{}, c.messages, false};
    for (const auto& e : v) {
      if (auto st = Codec<U>::read(e, list.emplace_back(), element); !st) return st;
    }
    out = std::move(list);
    return {};
  }
};

// A pair as the array [first, second]; read from an array of exactly two.
template <class A, class B>
struct Codec<std::pair<A, B>> {
  static Json write(const std::pair<A, B>& v) {
    Json a = Json::array();
    a.push_back(Codec<A>::write(v.first));
    a.push_back(Codec<B>::write(v.second));
    return a;
  }
  static void write_text(JsonText& w, const std::pair<A, B>& v) {
    w.begin_array();
    record_detail::write_text_as<Codec<A>>(w, v.first);
    record_detail::write_text_as<Codec<B>>(w, v.second);
    w.end_array();
  }
  static Expected expected() { return {JsonShape::Array, "a tuple of size 2"}; }
  template <JsonValue J>
  static Status read(const J& v, std::pair<A, B>& out, const FieldContext& c) {
    if (!v.is_array()) return std::unexpected(c.wrong_kind(expected(), v));
    if (v.size() != 2) return std::unexpected(Error(ErrorKind::Parse, c.messages->invalid_length(v.size(), expected().name)));
    std::pair<A, B> pair{};
    const FieldContext element{{}, c.messages, false};
    if (auto st = Codec<A>::read(v[0], pair.first, element); !st) return st;
    if (auto st = Codec<B>::read(v[1], pair.second, element); !st) return st;
    out = std::move(pair);
    return {};
  }
};

// A string with every ill-formed UTF-8 sequence replaced by U+FFFD when
// written (text that may come from a synced record).
struct RepairedText {
  static Json write(const std::string& v);
  static void write_text(JsonText& w, const std::string& v) { w.string(v); }
  static Expected expected() { return Codec<std::string>::expected(); }
  template <JsonValue J>
  static Status read(const J& v, std::string& out, const FieldContext& c) {
    return Codec<std::string>::read(v, out, c);
  }
};

// ---------------------------------------------------------------- records

namespace record_detail {

template <class F>
struct field_traits;
template <class Rec, class M, class C>
struct field_traits<Field<Rec, M, C>> {
  using member_type = M;
  using codec = std::conditional_t<std::is_same_v<C, AutoCodec>, Codec<M>, C>;
};

template <class Rec, class F>
void write_field(Json::object_t& members, const Rec& rec, const F& f) {
  using Traits = field_traits<F>;
  const auto& v = rec.*(f.member);
  if (f.leave_out_empty && is_empty(v)) return;
  members.emplace_back(std::string(f.key), Traits::codec::write(v));  // table keys are unique
}

template <class Rec, class F>
void write_field_text(JsonText& w, const Rec& rec, const F& f) {
  using Traits = field_traits<F>;
  const auto& v = rec.*(f.member);
  if (f.leave_out_empty && is_empty(v)) return;
  w.key(f.key);
  write_text_as<typename Traits::codec>(w, v);
}

template <class Rec, JsonValue J, class F>
Status read_field(const J& v, Rec& rec, const F& f, const RecordMessages* m) {
  using Traits = field_traits<F>;
  return Traits::codec::read(v, rec.*(f.member), FieldContext{f.key, m, false});
}

template <class Rec, class F>
void take_missing(Rec& rec, const F& f) {
  if (f.missing_value) rec.*(f.member) = *f.missing_value;
}

template <class Table>
auto keys_of(const Table& t) {
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
                    t.fields);
}

}  // namespace record_detail

template <Record T>
struct Codec<T> {
  static Json write(const T& rec) {
    const auto& t = record_table_of<T>();
    Json out = Json::object();
    auto& members = out.template get_ref<Json::object_t&>();
    std::apply([&](const auto&... f) { (record_detail::write_field(members, rec, f), ...); }, t.fields);
    return out;
  }

  static void write_text(JsonText& w, const T& rec) {
    const auto& t = record_table_of<T>();
    w.begin_object();
    std::apply([&](const auto&... f) { (record_detail::write_field_text(w, rec, f), ...); }, t.fields);
    w.end_object();
  }

  static Expected expected() { return {JsonShape::Object, struct_name()}; }

  template <JsonValue J>
  static Status read(const J& v, T& out, const FieldContext& c) {
    const auto& t = record_table_of<T>();
    const RecordMessages* m = t.message_set;
    if (v.is_array() && t.accepts_array) return read_array(v, out, t);
    if (!v.is_object()) {
      if (!c.key.empty()) return std::unexpected(c.wrong_kind(expected(), v));
      return std::unexpected(Error(ErrorKind::Parse, m->not_object(t.name, describe_json(v))));
    }
    constexpr std::size_t n = std::remove_cvref_t<decltype(t)>::size;
    static const auto keys = record_detail::keys_of(t);
    T rec{};
    std::bitset<n == 0 ? 1 : n> seen;
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::size_t idx = n;
      for (std::size_t k = 0; k < n; ++k) {
        if (keys[k] == it.key()) {
          idx = k;
          break;
        }
      }
      if (idx == n) continue;
      if (seen[idx]) return std::unexpected(Error(ErrorKind::Parse, m->duplicate(keys[idx])));
      seen.set(idx);
      if (auto st = read_at(*it, rec, t, idx, std::make_index_sequence<n>{}); !st) return st;
    }
    if (auto st = finish(rec, t, seen, std::make_index_sequence<n>{}); !st) return st;
    out = std::move(rec);
    return {};
  }

 private:
  static std::string_view struct_name() {
    static const std::string name = "struct " + std::string(record_table_of<T>().name);
    return name;
  }

  template <JsonValue J, class Table, std::size_t... I>
  static Status read_at(const J& v, T& rec, const Table& t, std::size_t idx, std::index_sequence<I...>) {
    Status st;
    ((idx == I ? (st = record_detail::read_field(v, rec, std::get<I>(t.fields), t.message_set), true) : false) ||
     ...);
    return st;
  }

  // Missing keys: the first required one in table order fails; the others
  // take their missing values.
  template <class Table, class Seen, std::size_t... I>
  static Status finish(T& rec, const Table& t, const Seen& seen, std::index_sequence<I...>) {
    Status st;
    auto one = [&](const auto& f, std::size_t i) {
      if (seen[i]) return true;
      if (f.is_required) {
        st = std::unexpected(Error(ErrorKind::Parse, t.message_set->missing(f.key)));
        return false;
      }
      record_detail::take_missing(rec, f);
      return true;
    };
    (one(std::get<I>(t.fields), I) && ...);
    return st;
  }

  template <JsonValue J, class Table>
  static Status read_array(const J& v, T& out, const Table& t) {
    constexpr std::size_t n = std::remove_cvref_t<decltype(t)>::size;
    const RecordMessages* m = t.message_set;
    if (v.size() > n) return std::unexpected(Error(ErrorKind::Parse, m->invalid_length(v.size(), "fewer elements in array")));
    T rec{};
    std::bitset<n == 0 ? 1 : n> seen;
    for (std::size_t i = 0; i < v.size(); ++i) {
      seen.set(i);
      if (auto st = read_at(v[i], rec, t, i, std::make_index_sequence<n>{}); !st) return st;
    }
    bool short_of_required = false;
    std::apply(
        [&](const auto&... f) {
          std::size_t i = 0;
          ((short_of_required = short_of_required || (f.is_required && i >= v.size()), ++i), ...);
        },
        t.fields);
    if (short_of_required) {
      const std::string want = std::string(struct_name()) + " with " + std::to_string(n) + " elements";
      return std::unexpected(Error(ErrorKind::Parse, m->invalid_length(v.size(), want)));
    }
    if (auto st = finish(rec, t, seen, std::make_index_sequence<n>{}); !st) return st;
    out = std::move(rec);
    return {};
  }
};

// ---------------------------------------------------------------- entry points

// Any value the codec knows (a record, a list of records, ...) as JSON.
template <class T>
Json write_json(const T& value) {
  return Codec<T>::write(value);
}

template <Record T>
Json write_record(const T& record) {
  return Codec<T>::write(record);
}

// Any value the codec knows, written as text into `w` (keys in table order).
template <class T>
void write_json_text(JsonText& w, const T& value) {
  record_detail::write_text_as<Codec<T>>(w, value);
}

// The same, appended to `out`; fails (Invalid) when a value had no JSON
// form (a non-finite number, written as null).
template <class T>
Status write_json_text(std::string& out, const T& value, JsonTextForm form = {}) {
  JsonText w(out, form);
  write_json_text(w, value);
  if (!w.faithful()) return std::unexpected(Error(ErrorKind::Invalid, "a non-finite number cannot be written as JSON"));
  return {};
}

// The text alone (a non-finite number as null).
template <class T>
std::string json_text(const T& value, JsonTextForm form = {}) {
  std::string out;
  (void)write_json_text(out, value, form);
  return out;
}

// The strict read of `value` as a T (a record or a list of them).
template <class T, JsonValue J>
Result<T> read_json(const J& value) {
  T out{};
  if (auto st = Codec<T>::read(value, out, FieldContext{{}, &kSerdeMessages, false}); !st)
    return std::unexpected(std::move(st.error()));
  return out;
}

template <Record T, JsonValue J>
Result<T> read_record(const J& value) {
  return read_json<T>(value);
}

}  // namespace quelby::core
