#include "core/json_check.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
#include <emmintrin.h>
#define QUELBY_JSON_CHECK_SSE2 1
#endif

namespace quelby::core {

namespace {

class Checker {
public:
  Checker(std::string_view text, std::size_t max_depth)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()), max_depth_(max_depth) {}

  bool run() {
    // The closing bracket of each open container, innermost last.
    std::string open;
    skip_space();
    for (;;) {
      // A value.
      if (p_ == end_) return false;
      switch (*p_) {
        case '{':
        case '[': {
          const bool object = *p_ == '{';
          if (open.size() >= max_depth_) return false;
          const char close = object ? '}' : ']';
          open.push_back(close);
          ++p_;
          skip_space();
          if (p_ != end_ && *p_ == close) {
            ++p_;
            open.pop_back();
            break;
          }
          if (object && !member_key()) return false;
          continue;
        }
        case '"':
          if (!string()) return false;
          break;
        case 't':
          if (!word("true")) return false;
          break;
        case 'f':
          if (!word("false")) return false;
          break;
        case 'n':
          if (!word("null")) return false;
          break;
        default:
          if (!number()) return false;
          break;
      }
      // After a value: close what it ends, then the next member or element.
      for (;;) {
        skip_space();
        if (open.empty()) return p_ == end_;
        if (p_ == end_) return false;
        const char close = open.back();
        if (*p_ == close) {
          ++p_;
          open.pop_back();
          continue;
        }
        if (*p_ != ',') return false;
        ++p_;
        skip_space();
        if (close == '}' && !member_key()) return false;
        break;
      }
    }
  }

private:
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // `"key" :` and the space after it.
  bool member_key() {
    if (p_ == end_ || *p_ != '"' || !string()) return false;
    skip_space();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    skip_space();
    return true;
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size()) return false;
    for (char c : w)
      if (*p_++ != static_cast<unsigned char>(c)) return false;
    return true;
  }

  static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

  bool digits() {
    if (p_ == end_ || !digit(*p_)) return false;
    while (p_ != end_ && digit(*p_)) ++p_;
    return true;
  }

  bool number() {
    const unsigned char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return false;
    const unsigned char* whole = p_;
    if (*p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    const std::ptrdiff_t whole_digits = p_ - whole;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
    }
    bool exponent = false;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      exponent = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    // Only a number this long or with an exponent can pass the largest double.
    return (!exponent && whole_digits <= 300) || finite(start, p_);
  }

  // A number too large for a double is refused, as common readers do; one
  // too small for it becomes zero and is taken.
  static bool finite(const unsigned char* from, const unsigned char* to) {
    double value = 0;
    const char* first = reinterpret_cast<const char*>(from);
    const char* last = reinterpret_cast<const char*>(to);
    const auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec != std::errc::result_out_of_range) return true;
    // Out of range either way: the decimal exponent of the first significant
    // digit tells which.
    std::int64_t position = 0;  // of the first significant digit, 0 for the units
    std::int64_t integral = 0;
    const char* p = first + (*first == '-' ? 1 : 0);
    bool seen = false;
    for (; p != last && *p >= '0' && *p <= '9'; ++p) {
      if (*p != '0' || seen) ++integral;
      seen = seen || *p != '0';
    }
    if (integral > 0) position = integral - 1;
    if (p != last && *p == '.') {
      for (++p; p != last && *p >= '0' && *p <= '9'; ++p) {
        if (!seen) --position;
        if (*p != '0') seen = true;
        if (seen) break;
      }
      while (p != last && *p >= '0' && *p <= '9') ++p;
    }
    std::int64_t e = 0;
    if (p != last && (*p == 'e' || *p == 'E')) {
      ++p;
      const bool negative = *p == '-';
      if (*p == '+' || *p == '-') ++p;
      for (; p != last; ++p) e = std::min<std::int64_t>(e * 10 + (*p - '0'), 1'000'000'000);
      if (negative) e = -e;
    }
    return position + e < 0;
  }

  // Four hex digits of a \u escape.
  bool hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      const unsigned char c = *p_;
      std::uint32_t v = 0;
      if (digit(c)) v = c - '0';
      else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
      else return false;
      out = out << 4 | v;
    }
    return true;
  }

  // After the backslash.
  bool escape() {
    if (p_ == end_) return false;
    const unsigned char c = *p_++;
    switch (c) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return true;
      case 'u': break;
      default: return false;
    }
    std::uint32_t unit = 0;
    if (!hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low surrogate alone
    if (unit < 0xD800 || unit > 0xDBFF) return true;
    // A high surrogate: its low half must follow.
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
    p_ += 2;
    return hex4(unit) && unit >= 0xDC00 && unit <= 0xDFFF;
  }

  // One multi-byte UTF-8 sequence from its lead byte on.
  bool utf8() {
    const unsigned char lead = *p_;
    std::size_t more = 0;
    std::uint32_t cp = 0, least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) { more = 1; cp = lead & 0x1F; least = 0x80; }
    else if (lead >= 0xE0 && lead <= 0xEF) { more = 2; cp = lead & 0x0F; least = 0x800; }
    else if (lead >= 0xF0 && lead <= 0xF4) { more = 3; cp = lead & 0x07; least = 0x10000; }
    else return false;
    if (static_cast<std::size_t>(end_ - p_) <= more) return false;
    for (std::size_t i = 1; i <= more; ++i) {
      if ((p_[i] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p_[i] & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p_ += more + 1;
    return true;
  }

  // From the opening quote to after the closing one.
  bool string() {
    ++p_;
    for (;;) {
      p_ = json_plain_run_end(p_, end_);
      if (p_ == end_) return false;
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        ++p_;
        if (!escape()) return false;
      } else if (c < 0x20 || !utf8()) {
        return false;
      }
    }
  }

  const unsigned char* p_;
  const unsigned char* end_;
  std::size_t max_depth_;
};

}  // namespace

// Answers and stored texts are mostly plain ASCII.
const unsigned char* json_plain_run_end(const unsigned char* p, const unsigned char* end) noexcept {
#ifdef QUELBY_JSON_CHECK_SSE2
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // Signed bytes: below 0x20 are the controls and, as negatives, 0x80 up.
  const __m128i low = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, low));
    if (const int mask = _mm_movemask_epi8(stop); mask != 0) return p + std::countr_zero(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p != end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
  return p;
}

bool json_well_formed(std::string_view text, std::size_t max_depth) noexcept {
  try {
    return Checker(text, max_depth).run();
  } catch (...) {
    return false;  // the nesting stack could not grow
  }
}

}  // namespace quelby::core
