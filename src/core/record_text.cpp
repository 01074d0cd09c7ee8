#include "core/record_text.h"

#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace quelby::core {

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

bool JsonTextReader::string(std::string& out) {
  if (peek() != '"') return fail("expected a string");
  ++p_;
  out.clear();
  const char* run = p_;
  while (true) {
    // Copy plain bytes in one go; the text was checked for UTF-8 already.
    while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
    out.append(run, static_cast<std::size_t>(p_ - run));
    if (p_ == end_) return fail("unterminated string");
    const char c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c != '\\') return fail("control character in a string");
    if (++p_ == end_) return fail("unterminated string");
    switch (*p_++) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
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
        text::append_char(out, static_cast<char32_t>(cp));
        break;
      }
      default: return fail("invalid escape");
    }
    run = p_;
  }
}

bool JsonTextReader::boolean(bool& out) {
  const char c = peek();
  if (c == 't') return literal("true") && (out = true, true);
  if (c == 'f') return literal("false") && (out = false, true);
  return fail("expected true or false");
}

namespace {
bool json_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool JsonTextReader::unsigned_integer(std::uint64_t& out, std::uint64_t max) {
  ws();
  if (p_ == end_ || !json_digit(*p_)) return fail("expected a non-negative integer");
  std::uint64_t v = 0;
  const char* start = p_;
  while (p_ < end_ && json_digit(*p_)) {
    const auto d = static_cast<std::uint64_t>(*p_ - '0');
    if (v > (max - d) / 10) return fail("number out of range");
    v = v * 10 + d;
    ++p_;
  }
  if (*start == '0' && p_ - start > 1) return fail("leading zero");
  if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return fail("expected an integer");
  out = v;
  return true;
}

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
    if (limit < d || v > (limit - d) / 10) return fail("number out of range");
    v = v * 10 + d;
    ++p_;
  }
  if (*start == '0' && p_ - start > 1) return fail("leading zero");
  if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return fail("expected an integer");
  out = negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

bool JsonTextReader::number(double& out) {
  ws();
  const char* start = p_;
  if (!number_text()) return false;
  const auto r = std::from_chars(start, p_, out);
  if (r.ec != std::errc()) return fail("number out of range");
  return true;
}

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

bool JsonTextReader::skip_value() {
  std::string scratch;
  std::vector<char> stack;
  std::vector<ObjectKeys> keys;  // keys seen per open object
  while (true) {
    const char c = peek();
    if (c == '{') {
      ++p_;
      stack.push_back('}');
      keys.emplace_back();
      if (consume('}')) {
        stack.pop_back();
        keys.pop_back();
      } else {
        if (!object_key(scratch, keys.back())) return false;
        continue;
      }
    } else if (c == '[') {
      ++p_;
      stack.push_back(']');
      if (consume(']')) stack.pop_back();
      else continue;
    } else if (c == '"') {
      if (!string(scratch)) return false;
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
        if (stack.back() == '}' && !object_key(scratch, keys.back())) return false;
        break;
      }
      if (!expect(stack.back())) return false;
      if (stack.back() == '}') keys.pop_back();
      stack.pop_back();
    }
  }
}

bool JsonTextReader::value_text(std::string_view& out) {
  ws();
  const char* start = p_;
  if (!skip_value()) return false;
  out = std::string_view(start, static_cast<std::size_t>(p_ - start));
  return true;
}

bool ObjectKeys::insert(std::string_view key) {
  if (set_.empty()) {
    for (const auto& k : list_)
      if (k == key) return false;
    if (list_.size() < kListMax) {
      list_.emplace_back(key);
      return true;
    }
    set_.reserve(kListMax * 4);
    for (auto& k : list_) set_.insert(std::move(k));
    list_.clear();
  }
  return set_.emplace(key).second;
}

bool JsonTextReader::object_key(std::string& key, ObjectKeys& seen) {
  if (!string(key)) return false;
  if (!seen.insert(key)) return fail(fmt::format("duplicate field `{}`", key));
  return expect(':');
}

bool JsonTextReader::hex4(std::uint32_t& out) {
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
