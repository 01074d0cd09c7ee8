#pragma once
// UTF-8 aware text helpers. Every function is defined for any byte string:
// the ones that need well-formed input answer an error for ill-formed UTF-8;
// the ones that cannot fail read each maximal ill-formed subsequence as one
// U+FFFD character (so it counts as one non-space character and is never
// split), as the Unicode standard recommends.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quelby::core::text {

// Decodes the character at `pos` and advances `pos` past it; an ill-formed
// subsequence yields U+FFFD. `pos` must be below s.size().
char32_t next_char(std::string_view s, std::size_t& pos);

bool is_valid_utf8(std::string_view s);

// Appends the UTF-8 form of a scalar value.
void append_char(std::string& out, char32_t c);
// Error (Parse) naming the byte offset of the first ill-formed sequence.
Status check_utf8(std::string_view s);
// Copy with every ill-formed subsequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

// Unicode scalar values; ill-formed input is an error.
Result<std::size_t> char_count(std::string_view s);
// Same, reading ill-formed subsequences as one U+FFFD each.
std::size_t char_count_lossy(std::string_view s);
// UTF-16LE bytes of the text (ill-formed input read as U+FFFD), and back:
// up to the first zero unit, unpaired surrogates becoming U+FFFD.
std::string to_utf16le(std::string_view utf8);
std::string from_utf16le(std::string_view bytes);
// Length in UTF-16 code units (characters outside the BMP count twice).
Result<std::size_t> utf16_length(std::string_view s);

// Full Unicode lower-casing, upper-casing (root locale) and case folding.
Result<std::string> to_lower(std::string_view s);
Result<std::string> to_upper(std::string_view s);
Result<std::string> case_fold(std::string_view s);
// The same, answering the input unchanged where it cannot be mapped (for
// rules that must never fail).
std::string to_lower_or_same(std::string_view s);
std::string to_upper_or_same(std::string_view s);
// Only A-Z become a-z; every other byte stays.
std::string ascii_lower(std::string_view s);
// One form for the names a case-insensitive file system (Windows, macOS)
// takes as one: case folded and composed (NFC); ill-formed bytes read as
// U+FFFD. Two names with the same key may not share a folder there.
std::string caseless_name_key(std::string_view s);
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Equal but for the case of A-Z (header names, schemes, tokens).
// The value of a hexadecimal digit, -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool is_hex_digit(char c) { return hex_digit_value(c) >= 0; }
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_space(char32_t c);
// Unicode Alphabetic or Numeric (general categories Nd, Nl, No).
bool is_alphanumeric(char32_t c);
// The Unicode Lowercase / Uppercase / Alphabetic properties.
bool is_lowercase(char32_t c);
bool is_uppercase(char32_t c);
bool is_alphabetic(char32_t c);
// A combining mark (general categories Mn, Mc, Me): the vowel signs, viramas
// and tone marks that are part of words in scripts such as Devanagari or Thai.
bool is_mark(char32_t c);

std::string_view trim(std::string_view s);
// Empty or white space only.
bool is_blank(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Maximal runs of non-white-space characters, in order (no empty pieces).
std::vector<std::string_view> split_whitespace(std::string_view s);
// The pieces of split_whitespace joined by one space.
std::string normalize_whitespace(std::string_view s);
// Number of pieces split_whitespace would give, without allocating.
std::size_t count_words(std::string_view s);

// Words by the Unicode word-break rules (ICU): runs of letters, digits or
// ideographs; spaces and punctuation between them are dropped. Ill-formed
// input is an error.
Result<std::vector<std::string>> words(std::string_view s);

// Longest prefix of at most `max_chars` characters / `max_bytes` bytes that
// ends on a character boundary.
std::string_view truncate_chars(std::string_view s, std::size_t max_chars);
std::string_view truncate_bytes(std::string_view s, std::size_t max_bytes);

// Appends `s` escaped for the inside of a JSON string: the quote, the
// backslash and control characters; every other byte as it stands.
void append_json_escaped(std::string& out, std::string_view s);

// `s` as markup text: & < > " and ' as entities, every other byte as it
// stands. XML names the apostrophe (&apos;); HTML 4 has no such name, so
// there it is the number (&#39;).
enum class Markup { Html, Xml };
std::string markup_escaped(std::string_view s, Markup markup);

}  // namespace quelby::core::text
