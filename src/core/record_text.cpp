/*
 * Reads JSON text by moving one cursor, p_, towards end_, checking grammar and reporting problems
 * through a bool result and one stored message. Typed readers decode a value into their out
 * argument, while skip_value walks over a value of any shape with the same checks and value_text
 * hands back its raw slice. Object keys pass through object_key into an ObjectKeys set, which
 * refuses duplicates. The reader keeps a stack of such sets and reuses them from object to object.
 * An ObjectKeys set starts as a short list searched in order and turns into a hash table once the
 * list is full.
 */
#include "core/record_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "core/random.h"
#include "core/siphash.h"

namespace quelby::core {

// Returns false in every case so that callers can write `return fail(...)`. The first message
// wins: an outer reader that fails because an inner one did cannot replace the more exact cause.
// The offset is taken from p_ at the moment of the call, so callers fail before moving on.
bool JsonTextReader::fail(std::string_view what) {
  if (error_.empty()) error_ = fmt::format("{} at byte {}", what, p_ - begin_);
  return false;
}

bool JsonTextReader::expect(char c) { return consume(c) || fail(fmt::format("expected '{}'", c)); }

bool JsonTextReader::literal(std::string_view word) {
  ws();
  if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
    return fail("invalid literal");
  p_ += word.size();
  return true;
}

// A string's body checked and, when kept, decoded into `out`; a skipped one
// is checked alike and copied nowhere.
template <bool Keep>
bool JsonTextReader::string_body(std::string& out) {
  // The raw_begin_ and raw_end_ set here bracket the body without its quotes, escapes still
  // undecoded. note_key relies on them, and the next string read overwrites them.
  if (peek() != '"') return fail("expected a string");
  ++p_;
  if constexpr (Keep) out.clear();
  raw_begin_ = p_;
  const char* run = p_;
  auto put = [&out]([[maybe_unused]] char c) {
    if constexpr (Keep) out.push_back(c);
  };
  while (true) {
    // Copy plain bytes in one go; the text was checked for UTF-8 already.
    while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
    if constexpr (Keep) out.append(run, static_cast<std::size_t>(p_ - run));
    if (p_ == end_) return fail("unterminated string");
    const char c = *p_;
    if (c == '"') {
      raw_end_ = p_++;
      return true;
    }
    if (c != '\\') return fail("control character in a string");
    if (++p_ == end_) return fail("unterminated string");
    switch (*p_++) {
      case '"': put('"'); break;
      case '\\': put('\\'); break;
      case '/': put('/'); break;
      case 'b': put('\b'); break;
      case 'f': put('\f'); break;
      case 'n': put('\n'); break;
      case 'r': put('\r'); break;
      case 't': put('\t'); break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t lo = 0;
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("lone surrogate");
          p_ += 2;
          if (!hex4(lo)) return false;
          if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone surrogate");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return fail("lone surrogate");
        }
        if constexpr (Keep) text::append_char(out, static_cast<char32_t>(cp));
        break;
      }
      default: return fail("invalid escape");
    }
    // The next plain run starts after the escape; otherwise the escape's own characters would be
    // appended too.
    run = p_;
  }
}

bool JsonTextReader::string(std::string& out) { return string_body<true>(out); }

bool JsonTextReader::skip_string() {
  std::string unused;
  return string_body<false>(unused);
}

bool JsonTextReader::boolean(bool& out) {
  const char c = peek();
  // The comma expression assigns `out` only once the whole word has matched, so a failed read
  // leaves it alone.
  if (c == 't') return literal("true") && (out = true, true);
  if (c == 'f') return literal("false") && (out = false, true);
  return fail("expected true or false");
}

namespace {
bool json_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// Accepts plain digits up to and including `max`; `out` is written only on success.
bool JsonTextReader::unsigned_integer(std::uint64_t& out, std::uint64_t max) {
  ws();
  if (p_ == end_ || !json_digit(*p_)) return fail("expected a non-negative integer");
  std::uint64_t v = 0;
  const char* start = p_;
  while (p_ < end_ && json_digit(*p_)) {
    const auto d = static_cast<std::uint64_t>(*p_ - '0');
    // Tests v * 10 + d > max without computing the product, which could wrap. With max 255,
    // reading 256 reaches v = 25, d = 6: (255 - 6) / 10 = 24 and 25 > 24, so it fails. For 255, d
    // = 5 gives 25, which passes.
    if (v > (max - d) / 10) return fail("number out of range");
    v = v * 10 + d;
    ++p_;
  }
  if (*start == '0' && p_ - start > 1) return fail("leading zero");
  // Refuses 1.0 and 1e3 as a whole rather than returning 1 and leaving the rest for the next read.
  if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return fail("expected an integer");
  out = v;
  return true;
}

// Gathers the magnitude unsigned and applies the sign at the end, because the lowest int64 has no
// positive counterpart. For min -128 the limit on a negative number is -(-127) + 1 = 128.
bool JsonTextReader::signed_integer(std::int64_t& out, std::int64_t min, std::int64_t max) {
  ws();
  const bool negative = p_ < end_ && *p_ == '-';
  if (negative) ++p_;
  if (p_ == end_ || !json_digit(*p_)) return fail("expected an integer");
  // The magnitude's bound: -(min + 1) + 1 does not overflow.
  const std::uint64_t limit =
      negative ? static_cast<std::uint64_t>(-(min + 1)) + 1 : static_cast<std::uint64_t>(max < 0 ? 0 : max);
  std::uint64_t v = 0;
  const char* start = p_;
  while (p_ < end_ && json_digit(*p_)) {
    const auto d = static_cast<std::uint64_t>(*p_ - '0');
    // The first test keeps limit - d from wrapping when the limit is a single digit smaller than
    // d.
    if (limit < d || v > (limit - d) / 10) return fail("number out of range");
    v = v * 10 + d;
    ++p_;
  }
  if (*start == '0' && p_ - start > 1) return fail("leading zero");
  if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return fail("expected an integer");
  // Subtracting from 0 in unsigned arithmetic wraps to the two's complement pattern, so a
  // magnitude of 2^63 becomes the lowest int64.
  out = negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

bool JsonTextReader::number(double& out) {
  ws();
  const char* start = p_;
  // The grammar is checked first because from_chars also takes forms JSON forbids, such as inf,
  // nan or 01. It then converts exactly the span that was checked.
  if (!number_text()) return false;
  const auto r = std::from_chars(start, p_, out);
  if (r.ec != std::errc()) return fail("number out of range");
  return true;
}

// Moves past one number by JSON grammar without converting it: optional minus, digits with no
// leading zero, then an optional fraction and exponent that each need at least one digit. Skipped
// numbers stop here, so one too large for a double still passes.
bool JsonTextReader::number_text() {
  ws();
  const char* start = p_;
  if (p_ < end_ && *p_ == '-') ++p_;
  const char* digits = p_;
  while (p_ < end_ && json_digit(*p_)) ++p_;
  if (p_ == digits) return fail("unexpected character");
  if (*digits == '0' && p_ - digits > 1) return fail("leading zero");
  if (p_ < end_ && *p_ == '.') {
    const char* f = ++p_;
    while (p_ < end_ && json_digit(*p_)) ++p_;
    if (p_ == f) return fail("invalid number");
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    const char* e = p_;
    while (p_ < end_ && json_digit(*p_)) ++p_;
    if (p_ == e) return fail("invalid number");
  }
  return p_ > start;
}

// Walks nested containers in a loop with its own stack instead of recursing, so deep input cannot
// exhaust the call stack. The stack holds the closing bracket each open container waits for. In
// [1,{"a":2}] it grows to ']' then '}', and the 2 is followed by two closings in the inner loop,
// which empties it and ends the walk.
bool JsonTextReader::skip_value() {
  // Most skipped values are one scalar: no stack for them.
  switch (peek()) {
    case '"': return skip_string();
    case '{':
    case '[': break;
    case 't':
    case 'f': {
      bool b = false;
      return boolean(b);
    }
    case 'n': return literal("null");
    default: return number_text();
  }
  std::string scratch;
  std::vector<char> stack;
  // The key sets of the objects open here, given back however this ends.
  struct Restore {
    std::size_t& open;
    std::size_t before;
    // Matters on the early `return false` paths, where objects are still open and close_keys was
    // not reached for them.
    ~Restore() { open = before; }
  } restore{keys_open_, keys_open_};
  while (true) {
    const char c = peek();
    if (c == '{' || c == '[') {
      if (stack.size() >= kMaxJsonDepth) return fail(fmt::format("nested deeper than {} levels", kMaxJsonDepth));
      ++p_;
      if (c == '[') {
        stack.push_back(']');
        // An empty container is complete at once and falls through to the after-value loop. Any
        // other array goes back for its first element, so ']' is never read as a value there.
        if (consume(']')) stack.pop_back();
        else continue;
      } else {
        stack.push_back('}');
        ObjectKeys& keys = open_keys();
        if (consume('}')) {
          stack.pop_back();
          close_keys();
        } else {
          if (!object_key(scratch, keys)) return false;
          continue;
        }
      }
    } else if (c == '"') {
      if (!skip_string()) return false;
    } else if (c == 't' || c == 'f') {
      bool b = false;
      if (!boolean(b)) return false;
    } else if (c == 'n') {
      if (!literal("null")) return false;
    } else if (!number_text()) {
      return false;
    }
    // After a value: close what ends here, or move to the next element.
    while (true) {
      if (stack.empty()) return true;
      if (consume(',')) {
        // Only objects open a key set, so the last open one belongs to the innermost object, which
        // is the one on top of the stack here. After a comma a key or value must follow, so a
        // trailing comma fails.
        if (stack.back() == '}' && !object_key(scratch, *keys_[keys_open_ - 1])) return false;
        break;
      }
      if (!expect(stack.back())) return false;
      if (stack.back() == '}') close_keys();
      stack.pop_back();
    }
  }
}

// The slice points into the reader's text, escapes and inner spacing included, and is valid only
// as long as that text. Whitespace is skipped first so that the slice starts at the value itself.
bool JsonTextReader::value_text(std::string_view& out) {
  ws();
  const char* start = p_;
  if (!skip_value()) return false;
  out = std::string_view(start, static_cast<std::size_t>(p_ - start));
  return true;
}

// Sets are held by pointer, so a reference given out for an outer object stays valid when keys_
// grows for an inner one. A closed set keeps its memory and is cleared on its next use.
ObjectKeys& JsonTextReader::open_keys() {
  if (keys_open_ == keys_.size()) keys_.push_back(std::make_unique<ObjectKeys>());
  ObjectKeys& keys = *keys_[keys_open_++];
  keys.clear();
  return keys;
}

bool JsonTextReader::note_key(const std::string& key, ObjectKeys& seen) {
  // Written without escapes, the key is the text itself.
  const bool in_text = raw_begin_ && static_cast<std::size_t>(raw_end_ - raw_begin_) == key.size();
  const std::string_view view = in_text ? std::string_view(raw_begin_, key.size()) : std::string_view(key);
  if (!seen.insert(view, in_text)) return fail(fmt::format("duplicate field `{}`", key));
  return true;
}

bool JsonTextReader::object_key(std::string& key, ObjectKeys& seen) {
  return string(key) && note_key(key, seen) && expect(':');
}

// Empties the table without touching its slots: a slot counts as filled only if its stamp equals
// use_, so raising use_ frees them all. When the counter wraps to 0, old stamps could match again,
// so the slots are wiped and counting restarts at 1.
void ObjectKeys::clear() {
  list_.clear();
  if (in_table_) {
    in_table_ = false;
    // A table grown by one large object is not kept for the small ones after it.
    if (table_.size() > 64 * kListMax) std::vector<Slot>().swap(table_);
    if (++use_ == 0) {
      std::fill(table_.begin(), table_.end(), Slot{});
      use_ = 1;
    }
  }
  count_ = 0;
  owned_used_ = 0;
}

namespace {

// A key of this process's own: keys chosen to collide under a hash anyone
// can compute (a file or a pull answer of thousands of them) would make
// every probe walk the whole table.
struct KeyTableSeed {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  KeyTableSeed() {
    std::array<unsigned char, 16> bytes{};
    if (!random_bytes(bytes)) {
      // No system randomness: the clock and an address still differ per run.
      const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      const auto here = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&bytes));
      std::memcpy(bytes.data(), &now, 8);
      std::memcpy(bytes.data() + 8, &here, 8);
    }
    std::memcpy(&k0, bytes.data(), 8);
    std::memcpy(&k1, bytes.data() + 8, 8);
  }
};

}  // namespace

// The seed is made once, on the first call, and shared by all sets, so a hash stored in a slot
// stays valid for the life of the process.
std::uint32_t ObjectKeys::hash_of(std::string_view key) {
  static const KeyTableSeed seed;
  return static_cast<std::uint32_t>(siphash13(seed.k0, seed.k1, key));
}

// A key with escapes exists decoded only in the caller's buffer, which the next key overwrites,
// hence the copy. Strings left from earlier rounds are reused.
std::string_view ObjectKeys::keep(std::string_view key, bool in_text) {
  if (in_text) return key;
  // Copies live in strings of their own, which stay put as more are kept.
  if (owned_used_ == owned_.size()) owned_.push_back(std::make_unique<std::string>());
  std::string& copy = *owned_[owned_used_++];
  copy.assign(key);
  return copy;
}

// Returns false when the key is already present, and then stores nothing.
bool ObjectKeys::insert(std::string_view key, bool in_text) {
  if (in_table_) {
    // Keeps the table at most half full, which guarantees probe a free slot to stop at. With 64
    // slots, the 33rd key triggers growth (66 > 64). This comes before the probe because growing
    // moves the slots.
    if (2 * (count_ + 1) > table_.size()) grow();
    const std::uint32_t hash = hash_of(key);
    Slot& slot = table_[probe(key, hash)];
    if (slot.use == use_) return false;
    key = keep(key, in_text);
    slot = Slot{key.data(), static_cast<std::uint32_t>(key.size()), hash, use_};
    ++count_;
    return true;
  }
  for (const auto& k : list_)
    if (k.size() == key.size() && k == key) return false;
  key = keep(key, in_text);
  if (list_.size() < kListMax) {
    list_.push_back(key);
    return true;
  }
  // Past the short list: every key so far into the table.
  in_table_ = true;
  if (table_.size() < 4 * kListMax) table_.assign(4 * kListMax, Slot{});
  list_.push_back(key);
  for (const auto& k : list_) {
    const std::uint32_t hash = hash_of(k);
    table_[probe(k, hash)] = Slot{k.data(), static_cast<std::uint32_t>(k.size()), hash, use_};
  }
  count_ = list_.size();
  list_.clear();
  return true;
}

// Returns the slot holding the key or, failing that, the first free one on its path; the caller
// tells them apart by the stamp. The mask works as a modulo only for a power-of-two table size,
// which doubling in grow preserves.
std::size_t ObjectKeys::probe(std::string_view key, std::uint32_t hash) const {
  const std::size_t mask = table_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = table_[i];
    if (s.use != use_ || (s.hash == hash && s.size == key.size() && std::string_view(s.data, s.size) == key)) return i;
  }
}

void ObjectKeys::grow() {
  std::vector<Slot> old(table_.size() * 2);
  old.swap(table_);
  const std::size_t mask = table_.size() - 1;
  // Slots with an old stamp are dropped. The rest are distinct keys, so they need only a free
  // place, found from the stored hash with no key comparison.
  for (const Slot& s : old) {
    if (s.use != use_) continue;
    std::size_t i = s.hash & mask;
    while (table_[i].use == use_) i = (i + 1) & mask;
    table_[i] = s;
  }
}

bool JsonTextReader::hex4(std::uint32_t& out) {
  // One length check up front covers all four reads below. Digits enter from the high end, so 00e9
  // gives 0xE9.
  if (end_ - p_ < 4) return fail("invalid \\u escape");
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = *p_++;
    out <<= 4;
    if (c >= '0' && c <= '9') out |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') out |= static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') out |= static_cast<std::uint32_t>(c - 'A' + 10);
    else return fail("invalid \\u escape");
  }
  return true;
}

}  // namespace quelby::core
