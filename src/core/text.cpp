/*
 * Measures, cuts, recases, splits and re-encodes UTF-8 text, using ICU for Unicode properties,
 * case mapping, normalisation and word breaking. Most walks go through next_char, which moves a
 * position past one character and reads an ill-formed sequence as U+FFFD, so counting, trimming
 * and truncating group bad bytes alike. Functions that answer a Result reject ill-formed text
 * through check_utf8, while the others tolerate it. ASCII input often takes a shorter path that
 * avoids decoding. Functions returning string views point into the caller's text, which must
 * outlive them.
 */
#include "core/text.h"

#include <fmt/format.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <cstring>
#include <memory>

namespace quelby::core::text {
namespace {

// Decodes one character from at most four bytes; `c` is negative for an
// ill-formed subsequence. Answers the bytes consumed (at least one).
std::size_t decode(const uint8_t* p, std::size_t avail, UChar32& c) {
  // A UTF-8 sequence has at most four bytes, so nothing is lost by the cap, and the length fits
  // int32_t however long the text is.
  const auto n = static_cast<int32_t>(avail < 4 ? avail : 4);
  int32_t i = 0;
  U8_NEXT(p, i, n, c);
  return static_cast<std::size_t>(i);
}

// Position of the first ill-formed byte, or npos.
std::size_t first_invalid(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time.
    if (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      // The mask tests the top bit of all eight bytes at once. A word with any non-ASCII byte is
      // left to the single steps below.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    const std::size_t len = decode(p + i, s.size() - i, c);
    // The position is that of the sequence's first byte: "ab" followed by FF answers 2.
    if (c < 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

void append_utf8(std::string& out, char32_t c) {
  char buf[4];
  int32_t len = 0;
  // c always comes from next_char, so it is a scalar value.
  U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), len, static_cast<UChar32>(c));
  out.append(buf, static_cast<std::size_t>(len));
}

using CaseMapFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

Result<std::string> case_map(std::string_view s, CaseMapFn fn) {
  if (auto st = check_utf8(s); !st) return std::unexpected(st.error());
  // ICU takes lengths as int32_t; stopping at a quarter of that range leaves room for a result
  // longer than its source.
  if (s.size() > static_cast<std::size_t>(INT32_MAX / 4)) return fail(ErrorKind::TooLarge, "text too long");
  // The root-locale map is read-only once made, so one serves every thread.
  static const struct RootMap {
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map{ucasemap_open("", 0, &err), &ucasemap_close};
  } root;
  const UCaseMap* map = root.map.get();
  UErrorCode err = root.err;
  if (U_FAILURE(err) || map == nullptr)
    return fail(ErrorKind::Internal, fmt::format("case mapping unavailable: {}", u_errorName(err)));
  std::string out(s.size() + 16, '\0');
  // On overflow ICU reports the length it needs, so the second attempt runs with a buffer of that
  // size. A result that exactly fills the buffer only raises a missing-terminator warning, which
  // U_FAILURE does not count.
  for (int attempt = 0; attempt < 2; ++attempt) {
    err = U_ZERO_ERROR;
    const int32_t len = fn(map, out.data(), static_cast<int32_t>(out.size()), s.data(),
                           static_cast<int32_t>(s.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(len));
      continue;
    }
    if (U_FAILURE(err)) return fail(ErrorKind::Internal, fmt::format("case mapping failed: {}", u_errorName(err)));
    out.resize(static_cast<std::size_t>(len));
    return out;
  }
  return fail(ErrorKind::Internal, "case mapping failed");
}

int32_t fold_case(const UCaseMap* map, char* dest, int32_t cap, const char* src, int32_t len, UErrorCode* err) {
  return ucasemap_utf8FoldCase(map, dest, cap, src, len, err);
}

}  // namespace

// Needs pos < s.size(), since the first byte is read unchecked. pos moves by at least one byte
// even on ill-formed input, which is what lets the callers' loops end.
char32_t next_char(std::string_view s, std::size_t& pos) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data()) + pos;
  if (*p < 0x80) {
    ++pos;
    return *p;
  }
  UChar32 c;
  pos += decode(p, s.size() - pos, c);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

bool is_valid_utf8(std::string_view s) { return first_invalid(s) == std::string_view::npos; }

Status check_utf8(std::string_view s) {
  const auto at = first_invalid(s);
  if (at == std::string_view::npos) return ok();
  return fail(ErrorKind::Parse, fmt::format("invalid UTF-8 at byte {}", at));
}

// Only the part from the first bad byte on is decoded again. The result can outgrow the input, as
// U+FFFD takes three bytes: "a", FF, "b" goes from three bytes to five.
std::string to_valid_utf8(std::string_view s) {
  auto bad = first_invalid(s);
  if (bad == std::string_view::npos) return std::string(s);
  std::string out(s.substr(0, bad));
  out.reserve(s.size() + 8);
  std::size_t pos = bad;
  while (pos < s.size()) append_utf8(out, next_char(s, pos));
  return out;
}

Result<std::size_t> char_count(std::string_view s) {
  if (auto st = check_utf8(s); !st) return std::unexpected(st.error());
  return char_count_lossy(s);
}

// Each ill-formed sequence counts as one character, so the count equals that of to_valid_utf8(s).
std::size_t char_count_lossy(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) next_char(s, pos);
  return n;
}

Result<std::size_t> utf16_length(std::string_view s) {
  if (auto st = check_utf8(s); !st) return std::unexpected(st.error());
  std::size_t n = 0;
  // Characters above U+FFFF take a surrogate pair in UTF-16: "a" followed by U+1F600 gives 1 + 2 =
  // 3.
  for (std::size_t pos = 0; pos < s.size();) n += next_char(s, pos) > 0xFFFF ? 2 : 1;
  return n;
}

namespace {
bool all_ascii(std::string_view s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}
}  // namespace

Result<std::string> to_lower(std::string_view s) {
  // ASCII is well-formed by definition and maps byte for byte, so it needs neither the UTF-8 check
  // nor the size limit of case_map.
  if (all_ascii(s)) return ascii_lower(s);
  return case_map(s, &ucasemap_utf8ToLower);
}

Result<std::string> to_upper(std::string_view s) {
  if (all_ascii(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  return case_map(s, &ucasemap_utf8ToUpper);
}
Result<std::string> case_fold(std::string_view s) { return case_map(s, &fold_case); }

namespace {

// `s` in the normal form `form`; `s` itself when ICU cannot.
std::string normalized(const std::string& s, const icu::Normalizer2* form) {
  UErrorCode status = U_ZERO_ERROR;
  if (!form) return s;
  const icu::UnicodeString out =
      form->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))), status);
  if (U_FAILURE(status)) return s;
  std::string text;
  out.toUTF8String(text);
  return text;
}

}  // namespace

// Gives a key in every case: bad bytes are replaced first so that folding does not reject them,
// and a step that fails passes on the text it was given. U+00C9 and "E" with U+0301 meet in one
// key: both decompose to the latter, fold to "e" with U+0301 and compose to U+00E9.
std::string caseless_name_key(std::string_view s) {
  // Unicode's canonical caseless match: NFD, fold, then composed again.
  UErrorCode nfd_status = U_ZERO_ERROR;
  UErrorCode nfc_status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(nfd_status);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(nfc_status);
  const std::string decomposed = normalized(to_valid_utf8(s), U_SUCCESS(nfd_status) ? nfd : nullptr);
  return normalized(case_fold(decomposed).value_or(decomposed), U_SUCCESS(nfc_status) ? nfc : nullptr);
}

// Ill-formed or overlong text comes back unchanged, so a caller cannot tell a failure from text
// that was already lower case.
std::string to_lower_or_same(std::string_view s) {
  auto r = to_lower(s);
  return r ? std::move(*r) : std::string(s);
}

std::string to_upper_or_same(std::string_view s) {
  auto r = to_upper(s);
  return r ? std::move(*r) : std::string(s);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s.size(), '\0');
  char* o = out.data();
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    o[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return out;
}

// Does not check c, so callers must pass a scalar value; a surrogate would be written as three
// ill-formed bytes. U+20AC takes the third branch and gives E2 82 AC.
void append_char(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {
// Setting bit 0x20 maps A-Z onto a-z, and the neighbours of A-Z, "@" and "[", still land just
// outside that range.
constexpr bool ascii_alnum(char32_t c) { return (c >= U'0' && c <= U'9') || ((c | 0x20) >= U'a' && (c | 0x20) <= U'z'); }
}  // namespace

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return ascii_alnum(c);
  const auto cp = static_cast<UChar32>(c);
  // The alphabetic property leaves out most numbers, so the three number categories are tested as
  // well; through them U+00B2, a superscript two, counts as alphanumeric.
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto mask = U_GET_GC_MASK(cp);
  return (mask & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

bool is_lowercase(char32_t c) {
  if (c < 0x80) return c >= U'a' && c <= U'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE) != 0;
}
bool is_uppercase(char32_t c) {
  if (c < 0x80) return c >= U'A' && c <= U'Z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE) != 0;
}
bool is_alphabetic(char32_t c) {
  // The letters all lie above "9", so the second test removes just the digits.
  if (c < 0x80) return ascii_alnum(c) && c > U'9';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

bool is_mark(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0; }

bool is_space(char32_t c) {
  // Among the control characters only tab to carriage return count; 0x1C to 0x1F do not.
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    // An ill-formed byte reads as U+FFFD, which is not a space, so trimming stops in front of it.
    if (!is_space(next_char(s, next))) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  // From the end while the characters there are well-formed: a decoder walking
  // forward resynchronises at every byte that is not a continuation byte, so a
  // well-formed last character is the same one it would find.
  std::size_t end = s.size();
  while (end > 0) {
    const auto b = static_cast<unsigned char>(s[end - 1]);
    if (b < 0x80) {
      if (!is_space(b)) return s.substr(0, end);
      --end;
      continue;
    }
    // Steps back over at most three continuation bytes to the presumed first byte of the last
    // character.
    std::size_t lead = end - 1;
    while (lead > 0 && end - lead < 4 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
    UChar32 c;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data()) + lead;
    // Decoding must use up exactly the bytes stepped over. A stray continuation byte or a
    // truncated sequence fails here and leaves the rest to the forward walk.
    if (decode(p, end - lead, c) != end - lead || c < 0) break;
    if (!is_space(static_cast<char32_t>(c))) return s.substr(0, end);
    end = lead;
  }
  s = s.substr(0, end);
  // Ill-formed bytes at the end: walk forward so that they are grouped
  // exactly as elsewhere.
  end = 0;
  // end follows the last character that is not a space, so text of spaces alone leaves it at 0.
  for (std::size_t pos = 0; pos < s.size();) {
    if (!is_space(next_char(s, pos))) end = pos;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) { return trim(s).empty(); }

namespace {
// Calls fn(piece) for each maximal run of non-space characters.
template <class Fn>
void for_each_piece(std::string_view s, Fn&& fn) {
  std::size_t pos = 0;
  // npos means that no piece is open; otherwise start is the first byte of the current piece. The
  // last piece has no space after it and is reported after the loop.
  std::size_t start = std::string_view::npos;
  while (pos < s.size()) {
    const std::size_t at = pos;
    const bool space = is_space(next_char(s, pos));
    if (space) {
      if (start != std::string_view::npos) fn(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) fn(s.substr(start));
}
}  // namespace

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  for_each_piece(s, [&](std::string_view p) { out.push_back(p); });
  return out;
}

namespace {
// Byte classes for the white-space scan: 0 plain ASCII, 1 ASCII white space,
// 2 start or part of a multi-byte sequence.
constexpr auto kByteClass = [] {
  // Class 2 bytes cannot be judged alone, because characters such as U+00A0 are white space too;
  // the scans decode those.
  std::array<uint8_t, 256> t{};
  for (int b = 0x09; b <= 0x0D; ++b) t[b] = 1;
  t[' '] = 1;
  for (int b = 0x80; b < 256; ++b) t[b] = 2;
  return t;
}();
}  // namespace

namespace {
// ASCII text whose only white space is single spaces between pieces: the
// common case, which needs a plain copy.
bool already_normal_ascii(std::string_view s) {
  if (s.empty()) return true;
  const auto* const data = reinterpret_cast<const unsigned char*>(s.data());
  if (data[0] == ' ' || data[s.size() - 1] == ' ') return false;
  bool prev_space = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = kByteClass[data[i]];
    // "a b" passes, while "a  b" fails at the second space and a tab or newline fails at once.
    // Non-ASCII text is refused because it may hold wider spaces.
    if (c == 2 || (c == 1 && (data[i] != ' ' || prev_space))) return false;
    prev_space = c == 1;
  }
  return true;
}
}  // namespace

std::string normalize_whitespace(std::string_view s) {
  if (already_normal_ascii(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  const auto* const data = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t pos = 0;
  while (pos < n) {
    // Skip white space.
    while (pos < n) {
      const auto c = kByteClass[data[pos]];
      if (c == 1) {
        ++pos;
      } else if (c == 2) {
        std::size_t next = pos;
        if (!is_space(next_char(s, next))) break;
        pos = next;
      } else {
        break;
      }
    }
    if (pos >= n) break;
    // Take one piece.
    const std::size_t start = pos;
    while (pos < n) {
      while (pos < n && kByteClass[data[pos]] == 0) ++pos;
      if (pos >= n || kByteClass[data[pos]] == 1) break;
      std::size_t next = pos;
      // A multi-byte space ends the piece without being consumed; the skipping loop takes it on
      // the next pass.
      if (is_space(next_char(s, next))) break;
      pos = next;
    }
    // The separator is written before every piece but the first, so none appears at either end: a
    // tab, "a", two spaces, "b" and a space become "a b". Ill-formed bytes within a piece are
    // copied as they are.
    if (!out.empty()) out.push_back(' ');
    out.append(s.data() + start, pos - start);
  }
  return out;
}

std::size_t count_words(std::string_view s) {
  std::size_t n = 0;
  for_each_piece(s, [&](std::string_view) { ++n; });
  return n;
}

Result<std::vector<std::string>> words(std::string_view s) {
  if (auto st = check_utf8(s); !st) return std::unexpected(st.error());
  if (s.size() > static_cast<std::size_t>(INT32_MAX / 2)) return fail(ErrorKind::TooLarge, "text too long");
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), err));
  if (U_FAILURE(err) || !it)
    return fail(ErrorKind::Internal, fmt::format("word breaking unavailable: {}", u_errorName(err)));
  // The iterator works on u16 and its boundaries are UTF-16 positions, so pieces are cut from u16
  // rather than from s. u16 must stay alive and unchanged during the loop.
  const auto u16 = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  it->setText(u16);
  std::vector<std::string> out;
  int32_t start = it->first();
  // start moves on for skipped stretches too. "Hi, you" has boundaries 0, 2, 3, 4 and 7, which
  // yields "Hi" and "you".
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    // Rule status UBRK_WORD_NONE marks spaces and punctuation.
    if (it->getRuleStatus() == UBRK_WORD_NONE) continue;
    std::string piece;
    u16.tempSubStringBetween(start, end).toUTF8String(piece);
    out.push_back(std::move(piece));
  }
  return out;
}

// Counts code points, so a letter and a combining mark after it can be separated.
std::string_view truncate_chars(std::string_view s, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_chars && pos < s.size(); ++n) next_char(s, pos);
  return s.substr(0, pos);
}

std::string_view truncate_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    next_char(s, next);
    // Stops before a character that would cross the limit rather than splitting it: "a" and U+00E9
    // take three bytes, so a limit of 2 keeps only "a".
    if (next > max_bytes) break;
    pos = next;
  }
  return s.substr(0, pos);
}

std::string to_utf16le(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() * 2);
  auto unit = [&](std::uint32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const char32_t c = next_char(utf8, pos);
    if (c >= 0x10000) {
      // The 20 bits left after the subtraction are shared between the two units: U+1F600 gives
      // 0xF600, hence D83D and DE00. Ill-formed input has already become U+FFFD.
      const std::uint32_t v = static_cast<std::uint32_t>(c) - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(static_cast<std::uint32_t>(c));
    }
  }
  return out;
}

std::string from_utf16le(std::string_view bytes) {
  std::string out;
  // An odd last byte is ignored.
  const std::size_t units = bytes.size() / 2;
  auto at = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2 * i])) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8);
  };
  for (std::size_t i = 0; i < units; ++i) {
    const std::uint32_t u = at(i);
    // A zero unit ends the text, so padding or a terminator after it is not carried over.
    if (u == 0) break;
    // Only a high surrogate directly followed by a low one is joined, and the extra increment
    // consumes the low one. An unpaired surrogate becomes U+FFFD, and the unit after it is
    // examined on its own.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
      const std::uint32_t low = at(i + 1);
      if (low >= 0xDC00 && low < 0xE000) {
        append_char(out, static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u < 0xE000) {
      append_char(out, U'\uFFFD');
    } else {
      append_char(out, static_cast<char32_t>(u));
    }
  }
  return out;
}

void append_json_escaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
}

// Works in a single pass, so the ampersands it writes are not escaped again; one already in the
// input is, and "&lt;" becomes "&amp;lt;". The named apostrophe entity is kept to XML because HTML
// 4 does not define it.
std::string markup_escaped(std::string_view s, Markup markup) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += markup == Markup::Xml ? "&apos;" : "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace quelby::core::text
