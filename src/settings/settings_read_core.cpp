/*
 * Offers one pull-style reading interface over two sources: TextReader parses JSON text at p_, and
 * ValueReader walks an already parsed nlohmann value. In both, next() reports the value that is
 * due as a Scalar; for an array or object the caller then opens it, steps through it with seq_next
 * or map_next_key, and closes it. The to_ functions turn a Scalar into a C++ type or a message
 * without a position. Strings travel as views, so they must be used or copied before the reader
 * moves on.
 */
#include "settings/settings_read_core.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/record.h"
#include "core/text.h"

namespace quelby::settings::detail {

namespace {

// Exactly the four white space bytes JSON allows; isspace would also accept form feed and vertical
// tab.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Length of the well-formed UTF-8 sequence at p, or 0.
std::size_t utf8_len(const char* p, const char* end) {
  // The caller must ensure p < end. An ASCII byte also gives 0, so ASCII has to be handled before
  // calling.
  const auto b0 = static_cast<unsigned char>(p[0]);
  std::size_t n = 0;
  std::uint32_t cp = 0;
  // C0 and C1 are left out because they could only start overlong forms, and bytes above F4 would
  // pass U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) { n = 2; cp = b0 & 0x1F; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) { n = 3; cp = b0 & 0x0F; }
  else if (b0 >= 0xF0 && b0 <= 0xF4) { n = 4; cp = b0 & 0x07; }
  else return 0;
  if (end - p < static_cast<std::ptrdiff_t>(n)) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(p[k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects what the lead byte alone can't rule out: overlong forms (E0 80 80 gives 0), surrogates
  // (ED A0 80 gives 0xD800) and values that are too large (F4 90 80 80 gives 0x110000). Two-byte
  // forms need no check, as C2 already starts at 0x80.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

}  // namespace

std::string format_float(double f) { return core::format_json_float(f); }

// Names the found value for an error message, with its content for scalars and only its kind for
// containers.
std::string describe(const Scalar& v) {
  switch (v.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.b ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return fmt::format("integer `{}`", v.u);
    case Kind::Signed: return fmt::format("integer `{}`", v.i);
    case Kind::Float: return fmt::format("floating point `{}`", format_float(v.f));
    case Kind::String: {
      std::string out = "string \"";
      core::text::append_json_escaped(out, v.s);
      out += '"';
      return out;
    }
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
    case Kind::Bytes: return "byte array";
  }
  // Reached only if kind holds a number outside the enumerators.
  return "null";
}

std::string invalid_type(const Scalar& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

// Every kind but Signed is printed from u, so this is meant for the two integer kinds only.
std::string invalid_value_integer(const Scalar& found, std::string_view expected) {
  return found.kind == Kind::Signed
             ? fmt::format("invalid value: integer `{}`, expected {}", found.i, expected)
             : fmt::format("invalid value: integer `{}`, expected {}", found.u, expected);
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

Msg to_bool(const Scalar& v, bool& out) {
  if (v.kind != Kind::Bool) return std::unexpected(invalid_type(v, "a boolean"));
  out = v.b;
  return {};
}

Msg to_string(const Scalar& v, std::string& out) {
  if (v.kind != Kind::String) return std::unexpected(invalid_type(v, "a string"));
  out.assign(v.s);
  return {};
}

// Integers are accepted as well, rounded to the nearest float: 16777217 becomes 16777216. On
// failure out keeps its old value.
Msg to_f32(const Scalar& v, float& out) {
  double d = 0;
  switch (v.kind) {
    case Kind::Unsigned: d = static_cast<double>(v.u); break;
    case Kind::Signed: d = static_cast<double>(v.i); break;
    case Kind::Float: d = v.f; break;
    default: return std::unexpected(invalid_type(v, "f32"));
  }
  // The range check comes after narrowing because a finite double can still be too big: 1e39 turns
  // into an infinity and is refused.
  const auto f = static_cast<float>(d);
  // An infinity would be written as null and poison every later read.
  if (!std::isfinite(f))
    return std::unexpected(fmt::format("invalid value: floating point `{}`, expected a finite f32",
                                       format_float(d)));
  out = f;
  return {};
}

// Integers only: 3.0 arrives as Kind::Float and is an invalid type, not rounded. Both readers
// report numbers from zero up as Unsigned, so the Signed branch gets negative ones from them.
Msg to_i32(const Scalar& v, std::int32_t& out) {
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  if (v.kind == Kind::Unsigned) {
    // Compared as unsigned 64-bit, before the cast, so 2147483648 is refused and can't wrap to a
    // negative number.
    if (v.u > static_cast<std::uint64_t>(hi)) return std::unexpected(invalid_value_integer(v, "i32"));
    out = static_cast<std::int32_t>(v.u);
    return {};
  }
  if (v.kind == Kind::Signed) {
    if (v.i < lo || v.i > hi) return std::unexpected(invalid_value_integer(v, "i32"));
    out = static_cast<std::int32_t>(v.i);
    return {};
  }
  return std::unexpected(invalid_type(v, "i32"));
}

// Serves the unsigned widths: max is the largest value allowed and name the type shown in the
// message. A success guarantees out <= max, so the caller can narrow it without loss.
Msg to_unsigned(const Scalar& v, std::uint64_t max, std::string_view name, std::uint64_t& out) {
  if (v.kind == Kind::Unsigned) {
    if (v.u > max) return std::unexpected(invalid_value_integer(v, name));
    out = v.u;
    return {};
  }
  // A negative integer has the right type but a wrong value, hence "invalid value: integer `-1`"
  // where a string would give "invalid type".
  if (v.kind == Kind::Signed) return std::unexpected(invalid_value_integer(v, name));
  return std::unexpected(invalid_type(v, name));
}

// ---------------------------------------------------------------- text

core::Error TextReader::err(std::string msg) const {
  std::size_t line = 1;
  const char* line_start = begin_;
  for (const char* q = begin_; q < p_; ++q) {
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  return {core::ErrorKind::Parse,
          fmt::format("{} at line {} column {}", msg, line, static_cast<std::size_t>(p_ - line_start))};
}

void TextReader::skip_ws() {
  while (p_ != end_ && is_ws(*p_)) ++p_;
}

core::Status TextReader::parse_literal(std::string_view word) {
  // What follows the word is not examined: "nullx" succeeds here and the x is left for the next
  // call to judge.
  for (char c : word) {
    if (p_ == end_) return std::unexpected(err("EOF while parsing a value"));
    if (*p_ != c) {
      ++p_;
      return std::unexpected(err("expected ident"));
    }
    ++p_;
  }
  return {};
}

// Checks the JSON number grammar by hand while moving p_, then converts the span from start to p_.
// It expects p_ on a minus sign or a digit, which next() ensures. Integers that fit 64 bits stay
// exact; the rest becomes a double.
core::Status TextReader::parse_number(Scalar& out) {
  const char* start = p_;
  const bool neg = *p_ == '-';
  if (neg) ++p_;
  if (p_ == end_) return std::unexpected(err("EOF while parsing a value"));
  // A leading zero must stand alone before any fraction or exponent, so 0.5 passes and 01 fails.
  if (*p_ == '0') {
    ++p_;
    if (p_ != end_ && *p_ >= '0' && *p_ <= '9') return std::unexpected(err("invalid number"));
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  } else {
    return std::unexpected(err("invalid number"));
  }
  bool is_float = false;
  if (p_ != end_ && *p_ == '.') {
    is_float = true;
    ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return std::unexpected(err("invalid number"));
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return std::unexpected(err("invalid number"));
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  if (!is_float) {
    if (!neg) {
      std::uint64_t u = 0;
      // On overflow, as with 18446744073709551616, from_chars reports an error and control falls
      // through to the float conversion.
      auto r = std::from_chars(start, p_, u);
      if (r.ec == std::errc{}) {
        out.kind = Kind::Unsigned;
        out.u = u;
        return {};
      }
    } else {
      std::int64_t i = 0;
      auto r = std::from_chars(start, p_, i);
      if (r.ec == std::errc{}) {
        out.kind = Kind::Signed;
        out.i = i;
        // Storing it as Unsigned keeps Signed for numbers below zero, so to_unsigned accepts "-0".
        if (i == 0) {  // "-0" is the integer 0
          out.kind = Kind::Unsigned;
          out.u = 0;
        }
        return {};
      }
    }
    // Beyond the 64-bit ranges: a float.
  }
  double d = 0;
  auto r = std::from_chars(start, p_, d);
  // from_chars gives this same error for too large and too small numbers, so strtod decides: 1e400
  // becomes infinite and fails, while 1e-400 is accepted as a value at or near zero. The copy
  // supplies the terminating null strtod needs.
  if (r.ec == std::errc::result_out_of_range) {
    const std::string copy(start, p_);
    d = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(d)) return std::unexpected(err("number out of range"));
  } else if (r.ec != std::errc{}) {
    return std::unexpected(err("invalid number"));
  }
  out.kind = Kind::Float;
  out.f = d;
  return {};
}

// Expects p_ on the opening quote and leaves it after the closing one. The returned view points
// either into the text or into scratch_, and a later string that needs scratch_ overwrites the
// latter.
core::Result<std::string_view> TextReader::parse_string() {
  ++p_;  // opening quote
  const char* start = p_;
  // Fast path: plain ASCII with no escapes stays in the text.
  while (p_ != end_) {
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      std::string_view s(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      return s;
    }
    // Escapes, control characters and non-ASCII bytes go to the slow loop, which starts at this
    // same byte.
    if (c == '\\' || c < 0x20 || c >= 0x80) break;
    ++p_;
  }
  // Carries over the part already scanned; for "ab\n" that is ab, and the loop goes on at the
  // backslash.
  scratch_.assign(start, p_);
  while (true) {
    if (p_ == end_) return std::unexpected(err("EOF while parsing a string"));
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return std::string_view(scratch_);
    }
    if (c < 0x20) {
      ++p_;
      return std::unexpected(err("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c >= 0x80) {
      // Raw UTF-8 is copied one whole sequence at a time, so strings that reach the caller are
      // well formed.
      const std::size_t n = utf8_len(p_, end_);
      if (n == 0) {
        ++p_;
        return std::unexpected(err("invalid unicode code point"));
      }
      scratch_.append(p_, n);
      p_ += n;
      continue;
    }
    if (c != '\\') {
      scratch_ += static_cast<char>(c);
      ++p_;
      continue;
    }
    ++p_;
    if (p_ == end_) return std::unexpected(err("EOF while parsing a string"));
    const char e = *p_++;
    switch (e) {
      case '"': scratch_ += '"'; break;
      case '\\': scratch_ += '\\'; break;
      case '/': scratch_ += '/'; break;
      case 'b': scratch_ += '\b'; break;
      case 'f': scratch_ += '\f'; break;
      case 'n': scratch_ += '\n'; break;
      case 'r': scratch_ += '\r'; break;
      case 't': scratch_ += '\t'; break;
      case 'u': {
        // Reads exactly four hex digits, testing for the end before each: 00e9 gives 0xE9.
        auto read_hex = [this]() -> core::Result<std::uint32_t> {
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            if (p_ == end_) return std::unexpected(err("EOF while parsing a string"));
            const int h = core::text::hex_digit_value(*p_++);
            if (h < 0) return std::unexpected(err("invalid escape"));
            v = (v << 4) | static_cast<std::uint32_t>(h);
          }
          return v;
        };
        auto cp = read_hex();
        if (!cp) return std::unexpected(cp.error());
        std::uint32_t code = *cp;
        // A low surrogate is valid only as the second half of a pair, which the branch below
        // consumes itself.
        if (code >= 0xDC00 && code <= 0xDFFF) return std::unexpected(err("invalid unicode code point"));
        if (code >= 0xD800 && code <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
            return std::unexpected(err("lone leading surrogate in hex escape"));
          p_ += 2;
          auto lo = read_hex();
          if (!lo) return std::unexpected(lo.error());
          if (*lo < 0xDC00 || *lo > 0xDFFF) return std::unexpected(err("lone leading surrogate in hex escape"));
          // Joins ten bits from each half: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
          code = 0x10000 + ((code - 0xD800) << 10) + (*lo - 0xDC00);
        }
        core::text::append_char(scratch_, static_cast<char32_t>(code));
        break;
      }
      default: return std::unexpected(err("invalid escape"));
    }
  }
}

// Scalars are consumed, but for '[' and '{' p_ stays on the bracket, so that begin_seq, begin_map
// or skip_value can take it.
core::Result<Scalar> TextReader::next() {
  skip_ws();
  Scalar v;
  if (p_ == end_) return std::unexpected(err("EOF while parsing a value"));
  switch (*p_) {
    case 'n':
      if (auto s = parse_literal("null"); !s) return std::unexpected(s.error());
      v.kind = Kind::Null;
      return v;
    case 't':
      if (auto s = parse_literal("true"); !s) return std::unexpected(s.error());
      v.kind = Kind::Bool;
      v.b = true;
      return v;
    case 'f':
      if (auto s = parse_literal("false"); !s) return std::unexpected(s.error());
      v.kind = Kind::Bool;
      return v;
    case '"': {
      auto s = parse_string();
      if (!s) return std::unexpected(s.error());
      v.kind = Kind::String;
      v.s = *s;
      return v;
    }
    case '[': v.kind = Kind::Array; return v;
    case '{': v.kind = Kind::Object; return v;
    default:
      if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
        if (auto s = parse_number(v); !s) return std::unexpected(s.error());
        return v;
      }
      ++p_;
      return std::unexpected(err("expected value"));
  }
}

// Steps over one whole value with an explicit stack in place of recursion. For [1,{"a":2}] it
// pushes '[', passes 1 and the comma, pushes '{', reads the key and colon, passes 2, then pops
// both. Skipped content is still checked for syntax, and depth_ is left unchanged.
core::Status TextReader::skip_value() {
  std::string stack;  // open containers, '[' or '{'
  while (true) {
    // A value is due here.
    auto v = next();
    if (!v) return std::unexpected(v.error());
    bool value_done = true;
    if (v->kind == Kind::Array || v->kind == Kind::Object) {
      // A skipped value nests no deeper than one that is read.
      if (depth_ + stack.size() >= max_depth_) return std::unexpected(err("recursion limit exceeded"));
      const char open_c = *p_++;
      stack += open_c;
      skip_ws();
      const char close_c = open_c == '[' ? ']' : '}';
      // An empty container is complete at once; otherwise the outer loop must read its first
      // member.
      if (p_ != end_ && *p_ == close_c) {
        ++p_;
        stack.pop_back();
      } else if (open_c == '{') {
        if (p_ == end_) return std::unexpected(err("EOF while parsing an object"));
        if (*p_ != '"') return std::unexpected(err("key must be a string"));
        if (auto k = parse_string(); !k) return std::unexpected(k.error());
        if (auto c = map_colon(); !c) return c;
        value_done = false;
      } else {
        value_done = false;
      }
    }
    if (!value_done) continue;
    // After a value: close containers or move to the next member.
    while (true) {
      // Nothing after the skipped value is consumed, not even white space.
      if (stack.empty()) return {};
      skip_ws();
      const bool in_array = stack.back() == '[';
      if (p_ == end_)
        return std::unexpected(err(in_array ? "EOF while parsing a list" : "EOF while parsing an object"));
      if (*p_ == (in_array ? ']' : '}')) {
        ++p_;
        stack.pop_back();
        continue;
      }
      if (*p_ != ',') return std::unexpected(err(in_array ? "expected `,` or `]`" : "expected `,` or `}`"));
      ++p_;
      skip_ws();
      if (p_ != end_ && *p_ == (in_array ? ']' : '}')) return std::unexpected(err("trailing comma"));
      if (!in_array) {
        if (p_ == end_) return std::unexpected(err("EOF while parsing a value"));
        if (*p_ != '"') return std::unexpected(err("key must be a string"));
        if (auto k = parse_string(); !k) return std::unexpected(k.error());
        if (auto c = map_colon(); !c) return c;
      }
      // Back to the outer loop, as the comma means another value is due.
      break;
    }
  }
}

core::Status TextReader::open(char c) {
  skip_ws();
  if (p_ == end_ || *p_ != c) return std::unexpected(err("expected value"));
  ++p_;
  // Checked after counting this container, so exactly max_depth_ levels may be open. Errors do not
  // undo depth_ or p_, so a reader that failed should not be used further.
  if (++depth_ > max_depth_) return std::unexpected(err("recursion limit exceeded"));
  // One flag per open container, true until its first member; seq_close and map_close pop it
  // together with depth_.
  firsts_.push_back(true);
  return {};
}

core::Status TextReader::begin_seq() { return open('['); }
core::Status TextReader::begin_map() { return open('{'); }

core::Result<bool> TextReader::next_in(char close, bool& first, const char* eof_msg,
                                       const char* comma_msg) {
  // True means a member is due with any comma already consumed; false means p_ is on the closing
  // bracket, which is left for the close call. For [1,2] the answers are true, true, false.
  skip_ws();
  if (p_ == end_) return std::unexpected(err(eof_msg));
  if (*p_ == close) return false;
  if (!first) {
    if (*p_ != ',') return std::unexpected(err(comma_msg));
    ++p_;
    skip_ws();
    if (p_ != end_ && *p_ == close) return std::unexpected(err("trailing comma"));
  }
  first = false;
  return true;
}

core::Result<bool> TextReader::seq_next() {
  bool first = firsts_.back();
  auto r = next_in(']', first, "EOF while parsing a list", "expected `,` or `]`");
  firsts_.back() = first;
  // Only a comma at the very end of the text gets here, as in "[1,".
  if (r && *r && p_ == end_) return std::unexpected(err("EOF while parsing a value"));
  return r;
}

// Also catches members the caller left unread, since anything but ']' is an error.
core::Status TextReader::seq_close() {
  skip_ws();
  if (p_ == end_) return std::unexpected(err("EOF while parsing a list"));
  if (*p_ != ']') return std::unexpected(err("expected `,` or `]`"));
  ++p_;
  --depth_;
  firsts_.pop_back();
  return {};
}

// Ends a record written as an array once its fields are read. After two fields, [1,2,3] fails with
// "trailing characters" and [1,2,] with "trailing comma". The count is unused because the text
// itself shows whether elements remain.
core::Status TextReader::record_seq_end(std::size_t /*read*/) {
  skip_ws();
  if (p_ != end_ && *p_ == ',') {
    ++p_;
    skip_ws();
    if (p_ != end_ && *p_ == ']') return std::unexpected(err("trailing comma"));
    return std::unexpected(err("trailing characters"));
  }
  return seq_close();
}

// An empty optional marks the end of the object. A key may lie in scratch_, so match or copy it
// before reading the value, and call map_colon in between. Duplicate keys are handed out each time
// they occur.
core::Result<std::optional<std::string_view>> TextReader::map_next_key() {
  bool first = firsts_.back();
  auto r = next_in('}', first, "EOF while parsing an object", "expected `,` or `}`");
  firsts_.back() = first;
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::optional<std::string_view>{};
  if (p_ == end_) return std::unexpected(err("EOF while parsing a value"));
  if (*p_ != '"') return std::unexpected(err("key must be a string"));
  auto k = parse_string();
  if (!k) return std::unexpected(k.error());
  return std::optional<std::string_view>{*k};
}

core::Status TextReader::map_colon() {
  skip_ws();
  if (p_ == end_) return std::unexpected(err("EOF while parsing an object"));
  if (*p_ != ':') return std::unexpected(err("expected `:`"));
  ++p_;
  return {};
}

core::Status TextReader::map_close() {
  skip_ws();
  if (p_ == end_) return std::unexpected(err("EOF while parsing an object"));
  if (*p_ != '}') return std::unexpected(err("expected `,` or `}`"));
  ++p_;
  --depth_;
  firsts_.pop_back();
  return {};
}

// On a mismatch p_ stays before the unexpected byte, so the column counts only the bytes ahead of
// it.
core::Status TextReader::expect_char(char c, std::string_view msg_if_other) {
  skip_ws();
  if (p_ == end_) return std::unexpected(err("EOF while parsing a value"));
  if (*p_ != c) return std::unexpected(err(std::string(msg_if_other)));
  ++p_;
  return {};
}

// ---------------------------------------------------------------- value

core::Result<Scalar> ValueReader::next() {
  // Only looks at the current node and never moves cur_; seq_next and map_next_key do that. String
  // views point into the parsed value, which has to outlive them.
  Scalar v;
  const auto& j = *cur_;
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: v.kind = Kind::Null; break;
    case nlohmann::json::value_t::boolean: v.kind = Kind::Bool; v.b = j.get<bool>(); break;
    case nlohmann::json::value_t::number_unsigned:
      v.kind = Kind::Unsigned;
      v.u = j.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer: {
      const auto i = j.get<std::int64_t>();
      // nlohmann keeps a number built from a signed type as number_integer even when it is 5.
      // Turning it into Unsigned matches what TextReader reports, so both sources pass the same
      // range checks.
      if (i >= 0) {
        v.kind = Kind::Unsigned;
        v.u = static_cast<std::uint64_t>(i);
      } else {
        v.kind = Kind::Signed;
        v.i = i;
      }
      break;
    }
    case nlohmann::json::value_t::number_float: v.kind = Kind::Float; v.f = j.get<double>(); break;
    case nlohmann::json::value_t::string: v.kind = Kind::String; v.s = j.get_ref<const std::string&>(); break;
    case nlohmann::json::value_t::array: v.kind = Kind::Array; break;
    case nlohmann::json::value_t::object: v.kind = Kind::Object; break;
    case nlohmann::json::value_t::binary: v.kind = Kind::Bytes; break;
  }
  return v;
}

// Makes no check of its own, unlike TextReader, so call it only after next() has reported an
// array.
core::Status ValueReader::begin_seq() {
  frames_.push_back(Frame{cur_, cur_, 0, {}});
  return {};
}

core::Result<bool> ValueReader::seq_next() {
  auto& f = frames_.back();
  if (f.index >= f.node->size()) return false;
  // Makes the element current, so the following next() or begin call applies to it.
  cur_ = &(*f.node)[f.index++];
  return true;
}

core::Status ValueReader::seq_close() {
  // Returns to the container itself; an enclosing frame keeps its own index or iterator and so
  // resumes at the right member.
  cur_ = frames_.back().parent_cur;
  frames_.pop_back();
  return {};
}

core::Status ValueReader::record_seq_end(std::size_t read) {
  const auto& f = frames_.back();
  // With three elements and two read the message is "invalid length 3, expected fewer elements in
  // array".
  if (read < f.node->size()) return std::unexpected(err(invalid_length(f.node->size(), "fewer elements in array")));
  return seq_close();
}

// As with begin_seq, the node must already be known to be an object. Members come in ascending key
// order, not in the order of the source text.
core::Status ValueReader::begin_map() {
  frames_.push_back(Frame{cur_, cur_, 0, cur_->cbegin()});
  return {};
}

core::Result<std::optional<std::string_view>> ValueReader::map_next_key() {
  auto& f = frames_.back();
  if (f.it == f.node->cend()) return std::optional<std::string_view>{};
  cur_ = &f.it.value();
  // The view refers to the key stored in the object, so advancing the iterator below does not
  // disturb it.
  std::string_view key = f.it.key();
  ++f.it;
  return std::optional<std::string_view>{key};
}

// May be called before all members are visited; the rest are simply left out.
core::Status ValueReader::map_close() {
  cur_ = frames_.back().parent_cur;
  frames_.pop_back();
  return {};
}

}  // namespace quelby::settings::detail
