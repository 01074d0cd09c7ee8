/*
 * Writes JSON straight into a caller's string without building a tree first. JsonText places
 * commas, indents and key separators through element(), then hands strings and floating-point
 * numbers to the free append functions, which know nothing of nesting. Strings pass through an
 * escaper that also mends ill-formed UTF-8, and the layout of a double is chosen from its shortest
 * round-trip digits. Calls must nest as the JSON does: a key before each value in an object, and a
 * close for every open.
 */
#include "core/json_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/json_check.h"

namespace quelby::core {

namespace {

// Length of the well-formed UTF-8 sequence starting at s[i] (a byte >= 0x80),
// or 0 when it is ill-formed.
std::size_t well_formed_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const std::size_t left = s.size() - i;
  const auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 could only begin overlong forms, so they fall through to 0, as do stray
  // continuation bytes and 0xF5 upwards.
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // `left` is tested first, so a sequence cut off by the end of the text is refused before its
    // missing bytes are read.
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(i + 1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// Length of the maximal ill-formed subpart at s[i], where well_formed_length
// found no well-formed sequence: the lead byte and the continuation bytes
// that could still have begun a well-formed one.
std::size_t ill_formed_subpart(std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  const auto in = [&](std::size_t k, unsigned lo, unsigned hi) {
    if (k >= s.size()) return false;
    const auto v = static_cast<unsigned char>(s[k]);
    return v >= lo && v <= hi;
  };
  if (c >= 0xE0 && c <= 0xEF) {
    // E2 82 41 gives 2: 82 is a legal second byte but 41 cannot be the third, so writing resumes
    // at the letter. ED A0 gives 1, since A0 after ED would begin a surrogate.
    if (!in(i + 1, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF)) return 1;
    return 2;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!in(i + 1, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF)) return 1;
    // The fourth byte needs no test: had all four fitted, well_formed_length would not have
    // returned 0.
    return in(i + 2, 0x80, 0xBF) ? 3 : 2;
  }
  return 1;
}

constexpr std::string_view kMendReplacement = "\xEF\xBF\xBD";

// A line feed and 32 levels of indent, appended in one piece.
constexpr auto kIndentLine = [] {
  std::array<char, 65> line{};
  line[0] = '\n';
  for (std::size_t i = 1; i < line.size(); ++i) line[i] = ' ';
  return line;
}();

}  // namespace

std::string utf8_repaired(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    const std::size_t n = well_formed_length(s, i);
    if (n == 0) {
      out.append(kMendReplacement);
      // One byte at a time, so E2 82 41 becomes two replacements and then the letter.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

void append_json_string(std::string& out, std::string_view s, Utf8Mend mend) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending unescaped run
  std::size_t i = 0;
  // Bytes from `run` to `i` can be copied as they stand. After each flush `run` must move past the
  // bytes just replaced, or they would be written again.
  const auto flush = [&] { out.append(s.data() + run, i - run); };
  const auto* base = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    i = static_cast<std::size_t>(json_plain_run_end(base + i, base + s.size()) - base);
    if (i >= s.size()) break;
    const auto c = base[i];
    if (c >= 0x80) {
      const std::size_t n = well_formed_length(s, i);
      if (n != 0) {
        // A well-formed character stays in the pending run and is copied together with its
        // neighbours.
        i += n;
        continue;
      }
      flush();
      out.append(kMendReplacement);
      i += mend == Utf8Mend::Subpart ? ill_formed_subpart(s, i) : 1;
      run = i;
      continue;
    }
    flush();
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case 0x08: out.append("\\b"); break;
      case 0x09: out.append("\\t"); break;
      case 0x0A: out.append("\\n"); break;
      case 0x0C: out.append("\\f"); break;
      case 0x0D: out.append("\\r"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
    run = ++i;
  }
  flush();
  out.push_back('"');
}

void append_json_double(std::string& out, double value) {
  if (value == 0.0) {
    // -0.0 compares equal to 0.0, so the sign has to come from signbit.
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // The shortest round-trip digits and their decimal exponent.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  // The shortest round-trip form of a double has at most 17 digits, so the array cannot overflow.
  char digits[32];
  int length = 0;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits[length++] = c;
  int exp10 = 0;
  // from_chars accepts a minus but not a plus, so a plus is stepped over.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  const std::string_view d(digits, static_cast<std::size_t>(length));
  const int kk = exp10 + 1;  // 10^(kk-1) <= |value| < 10^kk
  // 1500 has the digits "15" and kk 4, so two zeros are added and the result is "1500.0".
  if (length <= kk && kk <= 16) {
    out += d;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    // 12.5 has the digits "125" and kk 2, so the point goes after the second digit.
    out += d.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += d.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    // 0.00015 has the digits "15" and kk -3, which puts three zeros after the point.
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d;
  } else {
    out += d.front();
    if (length > 1) {
      out += '.';
      out += d.substr(1);
    }
    out += 'e';
    char e[8];
    const auto er = std::to_chars(e, e + sizeof e, kk - 1);
    out.append(e, er.ptr);
  }
}

void append_json_f32(std::string& out, float value) {
  char buf[32];
  // Without a format argument to_chars picks the shorter of fixed and exponent notation, so both
  // are handled below.
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = text.find('e');
  if (e == std::string_view::npos) {
    out.append(text);
    if (text.find('.') == std::string_view::npos) out.append(".0");
    return;
  }
  // "1e-07" / "3.4028235e+38" -> "1e-7" / "3.4028235e38".
  out.append(text.substr(0, e + 1));
  // Sign and zero padding are dropped, but the last exponent digit is kept whatever it is.
  std::size_t i = e + 1;
  if (text[i] == '+') {
    ++i;
  } else if (text[i] == '-') {
    out.push_back('-');
    ++i;
  }
  while (i + 1 < text.size() && text[i] == '0') ++i;
  out.append(text.substr(i));
}

void JsonText::newline_indent(std::size_t depth) {
  const std::size_t n = 1 + 2 * depth;
  // Depth 32 needs 65 bytes and just fits the prepared line; deeper levels are built from two
  // appends.
  if (n <= kIndentLine.size()) {
    out_.append(kIndentLine.data(), n);
    return;
  }
  out_.push_back('\n');
  out_.append(2 * depth, ' ');
}

void JsonText::key(std::string_view k) {
  element();
  // Keys are mostly a table's plain names: no byte to escape or mend.
  bool plain = true;
  for (const char c : k) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out_.push_back('"');
    out_.append(k);
    out_.append(form_.pretty ? "\": " : "\":");
  } else {
    append_json_string(out_, k, form_.mend);
    out_.append(form_.pretty ? ": " : ":");
  }
  // Tells the next element() call that a value follows its key, so it adds neither comma nor
  // indent.
  after_key_ = true;
}

void JsonText::string(std::string_view s) {
  element();
  append_json_string(out_, s, form_.mend);
}

void JsonText::u64(std::uint64_t v) {
  element();
  // The largest value has 20 digits, so to_chars cannot run out of room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonText::i64(std::int64_t v) {
  element();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonText::f32(float v) {
  if (!std::isfinite(v)) {
    // null() calls element() itself, so this branch has to leave before the call below; a second
    // call would add a stray comma.
    faithful_ = false;
    return null();
  }
  element();
  append_json_f32(out_, v);
}

void JsonText::f64(double v) {
  if (!std::isfinite(v)) {
    faithful_ = false;
    return null();
  }
  element();
  append_json_double(out_, v);
}

void JsonText::value(const Json& v) {
  using T = Json::value_t;
  // Containers recurse, so stack use grows with the nesting of the value. Each case goes through
  // the public writers, which keep the commas and the faithful mark right.
  switch (v.type()) {
    case T::null: return null();
    case T::boolean: return boolean(v.get<bool>());
    case T::number_integer: return i64(v.get<std::int64_t>());
    case T::number_unsigned: return u64(v.get<std::uint64_t>());
    case T::number_float: return f64(v.get<double>());
    case T::string: return string(v.get_ref<const std::string&>());
    case T::array:
      begin_array();
      for (const auto& e : v) value(e);
      return end_array();
    case T::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        value(*it);
      }
      return end_object();
    case T::binary:
    case T::discarded: break;
  }
  // Binary and discarded values have no JSON form either, so they become null and clear the mark
  // just as non-finite numbers do.
  faithful_ = false;
  null();
}

}  // namespace quelby::core
