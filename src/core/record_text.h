#pragma once
// A record read straight from JSON text by its field table (core/record.h),
// for files whose whole text is one large record (notes.json): no tree is
// built, and every fault names the byte where it was found.
//
//   core::Result<NotesStore> store = core::read_json_text<NotesStore>(text);
//
// The rules: the text is checked for UTF-8 first ("invalid UTF-8 at byte
// 12"); a record is an object with its keys in any order, or, when its table
// takes the array form, an array of its values in table order whose trailing
// values that are not required may be left out ("too many values for a
// note"); unknown keys are skipped, but a repeated key is refused anywhere,
// in skipped values too ("duplicate field `id`"); a required key that is
// missing fails ("missing field `id` in a note", the table's name); null is
// read only into an optional; integers are plain digits within the member's
// range ("expected a non-negative integer", "number out of range", "leading
// zero", "expected an integer"); nothing may follow the value ("trailing
// characters"). Each message ends " at byte N". A codec reads itself from
// text with `template <class R> static bool read_text(R&, T&)`, failing
// through `R::fail`; one without it is read from the parsed value of its
// text.
#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json_io.h"
#include "core/record.h"
#include "core/result.h"
#include "core/text.h"

namespace quelby::core {

// The keys met so far in one object, for the repeat check. A key is kept as
// a view: into the text when it was written without escapes, else into a
// copy the set keeps. A short list while the object is small, a flat
// open-addressed table past that, so an object of many keys is read in
// linear time and a small one costs no allocation once the set is warm.
class ObjectKeys {
 public:
  // False when `key` was met before. `in_text`: the view points into the
  // text being read (which outlives the set's use); otherwise it is copied.
  bool insert(std::string_view key, bool in_text);
  // Empties the set and keeps its storage.
  void clear();

 private:
  struct Slot {
    const char* data = nullptr;
    std::uint32_t size = 0;
    std::uint32_t hash = 0;
    std::uint32_t use = 0;  // holds a key of this use of the set (`use_`), else free
  };
  static constexpr std::size_t kListMax = 16;
  static std::uint32_t hash_of(std::string_view key);
  // Where `key` is in the table, or the free slot where it would go.
  std::size_t probe(std::string_view key, std::uint32_t hash) const;
  void grow();
  // The view to keep: `key` itself, or a copy of it.
  std::string_view keep(std::string_view key, bool in_text);

  std::vector<std::string_view> list_;
  std::vector<Slot> table_;  // a power of two, at most half full
  std::size_t count_ = 0;    // keys in table_
  std::uint32_t use_ = 1;    // counts the set's uses: clearing frees every slot at once
  bool in_table_ = false;
  std::vector<std::unique_ptr<std::string>> owned_;  // escaped keys, in the order met
  std::size_t owned_used_ = 0;
};

// The tokenizer the record reader runs on. Every step answers false after
// recording its fault; the first fault is the one kept.
class JsonTextReader {
 public:
  explicit JsonTextReader(std::string_view text)
      : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()) {}

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  // Records `what` at the current byte; always false.
  bool fail(std::string_view what);

  bool at_end() {
    ws();
    return p_ == end_;
  }
  char peek() {
    ws();
    return p_ < end_ ? *p_ : '\0';
  }
  bool consume(char c) {
    if (peek() != c) return false;
    ++p_;
    return true;
  }
  bool expect(char c);
  bool literal(std::string_view word);
  bool null_next() { return peek() == 'n'; }

  bool string(std::string& out);
  bool boolean(bool& out);
  // Digits only, at most `max`.
  bool unsigned_integer(std::uint64_t& out, std::uint64_t max);
  // An optional '-' and digits, within [min, max].
  bool signed_integer(std::int64_t& out, std::int64_t min, std::int64_t max);
  bool number(double& out);
  // Any JSON value, read and dropped; nesting is counted, not recursed, and
  // refused deeper than kMaxJsonDepth.
  bool skip_value();
  // The text of the next value, checked as skip_value checks it.
  bool value_text(std::string_view& out);

  // Notes `key`, the string just read, in `seen`: "duplicate field `id`"
  // when it is there already.
  bool note_key(const std::string& key, ObjectKeys& seen);
  // `"key":` of an object whose keys so far are `seen`.
  bool object_key(std::string& key, ObjectKeys& seen);

  // The key set of an object that opens now, empty; given back by
  // close_keys(). The sets are kept for the reader's life, one per level.
  ObjectKeys& open_keys();
  void close_keys() { --keys_open_; }

 private:
  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool number_text();
  template <bool Keep>
  bool string_body(std::string& out);
  bool skip_string();
  bool hex4(std::uint32_t& out);

  const char* p_;
  const char* begin_;
  const char* end_;
  std::string error_;
  const char* raw_begin_ = nullptr;  // the last string's body as written
  const char* raw_end_ = nullptr;
  std::vector<std::unique_ptr<ObjectKeys>> keys_;
  std::size_t keys_open_ = 0;
};

// An object's key set for the length of a scope.
class ObjectKeysScope {
 public:
  explicit ObjectKeysScope(JsonTextReader& r) : r_(r), keys_(r.open_keys()) {}
  ~ObjectKeysScope() { r_.close_keys(); }
  ObjectKeysScope(const ObjectKeysScope&) = delete;
  ObjectKeysScope& operator=(const ObjectKeysScope&) = delete;
  ObjectKeys& keys() { return keys_; }

 private:
  JsonTextReader& r_;
  ObjectKeys& keys_;
};

namespace record_detail {

template <class C, class T>
bool read_text_as(JsonTextReader& r, T& out);

// The codec's text reader, written for the generic codecs here so that
// core/record.h needs none of this.
template <class C>
struct TextOf {
  template <class T>
  static bool read(JsonTextReader& r, T& out) {
    if constexpr (requires { C::read_text(r, out); }) {
      return C::read_text(r, out);
    } else {
      // Through the parsed value of its own text.
      std::string_view text;
      if (!r.value_text(text)) return false;
      auto parsed = parse(text);
      if (!parsed) return r.fail(parsed.error().message);
      auto st = C::read(*parsed, out, FieldContext{});
      if (!st) return r.fail(st.error().message);
      return true;
    }
  }
};

template <>
struct TextOf<Codec<bool>> {
  static bool read(JsonTextReader& r, bool& out) { return r.boolean(out); }
};

template <std::integral T>
  requires(!std::is_same_v<T, bool>)
struct TextOf<Codec<T>> {
  static bool read(JsonTextReader& r, T& out) {
    if constexpr (std::is_unsigned_v<T>) {
      std::uint64_t v = 0;
      if (!r.unsigned_integer(v, std::numeric_limits<T>::max())) return false;
      out = static_cast<T>(v);
    } else {
      std::int64_t v = 0;
      if (!r.signed_integer(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())) return false;
      out = static_cast<T>(v);
    }
    return true;
  }
};

template <std::floating_point T>
struct TextOf<Codec<T>> {
  static bool read(JsonTextReader& r, T& out) {
    double v = 0;
    if (!r.number(v)) return false;
    const T f = static_cast<T>(v);
    if (!std::isfinite(f)) return r.fail("number out of range");
    out = f;
    return true;
  }
};

template <>
struct TextOf<Codec<std::string>> {
  static bool read(JsonTextReader& r, std::string& out) { return r.string(out); }
};

template <>
struct TextOf<RepairedText> {
  static bool read(JsonTextReader& r, std::string& out) { return r.string(out); }
};

template <NamedEnum E>
struct TextOf<Codec<E>> {
  static bool read(JsonTextReader& r, E& out) {
    std::string name;
    if (!r.string(name)) return false;
    const auto& names = EnumNames<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) {
        out = static_cast<E>(i);
        return true;
      }
    }
    return r.fail("unknown variant `" + name + "`");
  }
};

template <class U>
struct TextOf<Codec<std::optional<U>>> {
  static bool read(JsonTextReader& r, std::optional<U>& out) {
    if (r.null_next()) {
      out.reset();
      return r.literal("null");
    }
    if (!out) out.emplace();
    return read_text_as<Codec<U>>(r, *out);
  }
};

template <class U, class A>
struct TextOf<Codec<std::vector<U, A>>> {
  static bool read(JsonTextReader& r, std::vector<U, A>& out) {
    out.clear();
    if (!r.expect('[')) return false;
    if (r.consume(']')) return true;
    do {
      if (!read_text_as<Codec<U>>(r, out.emplace_back())) return false;
    } while (r.consume(','));
    return r.expect(']');
  }
};

template <class Table, std::size_t... I>
bool read_text_at(JsonTextReader& r, auto& rec, const Table& t, std::size_t idx, std::index_sequence<I...>) {
  bool ok = false;
  ((idx == I ? (ok = read_text_as<typename field_traits<std::tuple_element_t<I, decltype(t.fields)>>::codec>(
                    r, rec.*(std::get<I>(t.fields).member)),
                true)
             : false) ||
   ...);
  return ok;
}

// Which of a table's keys a key read may be, by its size and first byte, so
// a key no field names (a later version's) is told apart at a glance rather
// than by a comparison with every key of the table.
template <std::size_t N>
class KeyIndex {
 public:
  explicit KeyIndex(const std::array<std::string_view, N>& keys) : keys_(keys) {
    if constexpr (N <= 64) {
      for (std::size_t i = 0; i < N; ++i) {
        const std::uint64_t bit = std::uint64_t{1} << i;
        by_size_[std::min<std::size_t>(keys[i].size(), kSizes - 1)] |= bit;
        if (!keys[i].empty()) by_first_[static_cast<unsigned char>(keys[i][0])] |= bit;
      }
    }
  }
  // The field's position, or N.
  std::size_t find(std::string_view key) const {
    if constexpr (N <= 64) {
      std::uint64_t may = by_size_[std::min<std::size_t>(key.size(), kSizes - 1)];
      if (!key.empty()) may &= by_first_[static_cast<unsigned char>(key[0])];
      for (; may != 0; may &= may - 1) {
        const auto i = static_cast<std::size_t>(std::countr_zero(may));
        if (keys_[i] == key) return i;
      }
    } else {
      for (std::size_t k = 0; k < N; ++k)
        if (keys_[k] == key) return k;
    }
    return N;
  }

 private:
  static constexpr std::size_t kSizes = 64;  // the last counts every longer key
  const std::array<std::string_view, N>& keys_;
  std::array<std::uint64_t, kSizes> by_size_{};
  std::array<std::uint64_t, 256> by_first_{};
};

template <Record T>
struct TextOf<Codec<T>> {
  static bool read(JsonTextReader& r, T& rec) {
    const auto& t = record_table_of<T>();
    constexpr std::size_t n = std::remove_cvref_t<decltype(t)>::size;
    static const auto keys = keys_of(t);
    static const KeyIndex<n> index(keys);
    std::bitset<n == 0 ? 1 : n> seen;
    if (t.accepts_array && r.consume('[')) {
      std::size_t i = 0;
      if (!r.consume(']')) {
        do {
          if (i >= n) return r.fail("too many values for a " + std::string(t.name));
          if (!read_text_at(r, rec, t, i, std::make_index_sequence<n>{})) return false;
          seen.set(i++);
        } while (r.consume(','));
        if (!r.expect(']')) return false;
      }
    } else {
      if (!r.expect('{')) return false;
      std::string key;
      // Only the keys no field names: a repeat of a known one shows in `seen`.
      std::optional<ObjectKeysScope> unknown;
      if (!r.consume('}')) {
        std::size_t next = 0;  // files keep table order: try the next key first
        do {
          if (!r.string(key) || !r.expect(':')) return false;
          const std::size_t idx = next < n && keys[next] == key ? next : index.find(key);
          if (idx == n) {
            if (!unknown) unknown.emplace(r);
            if (!r.note_key(key, unknown->keys())) return false;
            if (!r.skip_value()) return false;
            continue;
          }
          if (seen[idx]) return r.fail("duplicate field `" + key + "`");
          seen.set(idx);
          next = idx + 1;
          if (!read_text_at(r, rec, t, idx, std::make_index_sequence<n>{})) return false;
        } while (r.consume(','));
        if (!r.expect('}')) return false;
      }
    }
    return finish(r, rec, t, seen, std::make_index_sequence<n>{});
  }

  // The first required key missing in table order fails; the others take
  // their missing values.
  template <class Table, class Seen, std::size_t... I>
  static bool finish(JsonTextReader& r, T& rec, const Table& t, const Seen& seen, std::index_sequence<I...>) {
    bool ok = true;
    auto one = [&](const auto& f, std::size_t i) {
      if (seen[i]) return true;
      if (f.is_required) {
        ok = r.fail("missing field `" + std::string(f.key) + "` in a " + std::string(t.name));
        return false;
      }
      take_missing(rec, f);
      return true;
    };
    (one(std::get<I>(t.fields), I) && ...);
    return ok;
  }
};

template <class C, class T>
bool read_text_as(JsonTextReader& r, T& out) {
  return TextOf<C>::read(r, out);
}

}  // namespace record_detail

// The strict read of the whole text as a T (see the top of this header).
template <class T>
Result<T> read_json_text(std::string_view text) {
  if (auto utf8 = text::check_utf8(text); !utf8) return std::unexpected(utf8.error());
  JsonTextReader r(text);
  T out{};
  if (record_detail::read_text_as<Codec<T>>(r, out) && !r.at_end()) r.fail("trailing characters");
  if (r.failed()) return std::unexpected(Error(ErrorKind::Parse, r.error()));
  return out;
}

}  // namespace quelby::core
