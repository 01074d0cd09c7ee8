/*
 * Checks the text helpers against hand-written byte strings: UTF-8 validation and repair, case
 * mapping, character classes, white space, word splitting, truncation and escaping. The tests are
 * independent and share no state. Strict functions such as to_lower return an error on ill-formed
 * input, while others such as trim_end or to_lower_or_same keep the bad bytes. Where a hex escape
 * is followed by a letter that is also a hex digit, the literal is split in two so that the escape
 * ends there.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelby::core::text {
namespace {

struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
  // Counted in bytes from 0, and it points at the start of the bad sequence, not at where it
  // breaks off: for "ab" followed by F0 9F 98 it is 2. Read only when valid is false.
  std::size_t bad_at;      // offset named in the error
  std::string repaired;    // to_valid_utf8
};

TEST(Utf8, ValidationAndRepair) {
  // Repair writes one U+FFFD (EF BF BD) for each longest prefix that could still have begun a
  // valid character. E2 82 is such a prefix and gives one mark. After ED only 80 to 9F may follow,
  // so ED A0 80 falls apart into three marks; C0 can begin nothing, so C0 AF gives two.
  const std::vector<Utf8Case> cases = {
      {"ascii", "abc", true, 0, "abc"},
      {"two three four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, 0, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"empty", "", true, 0, ""},
      {"lone continuation", "a\x80z", false, 1, "a\xEF\xBF\xBDz"},
      {"truncated three-byte sequence counts once", "a\xE2\x82z", false, 1, "a\xEF\xBF\xBDz"},
      {"truncated at the end", "ab\xF0\x9F\x98", false, 2, "ab\xEF\xBF\xBD"},
      {"overlong slash", "\xC0\xAF", false, 0, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "x\xED\xA0\x80", false, 1, "x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, 0, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"byte FF", "\xFF", false, 0, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    auto st = check_utf8(c.bytes);
    EXPECT_EQ(st.has_value(), c.valid);
    // The strict functions must refuse the same inputs as check_utf8, so that none of them returns
    // a result worked out from ill-formed bytes.
    if (!st) {
      EXPECT_EQ(st.error().kind, ErrorKind::Parse);
      EXPECT_NE(st.error().message.find("byte " + std::to_string(c.bad_at)), std::string::npos) << st.error().message;
      EXPECT_FALSE(char_count(c.bytes).has_value());
      EXPECT_FALSE(utf16_length(c.bytes).has_value());
      EXPECT_FALSE(to_lower(c.bytes).has_value());
      EXPECT_FALSE(words(c.bytes).has_value());
    }
    EXPECT_EQ(to_valid_utf8(c.bytes), c.repaired);
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.bytes)));
    // The lossy count reads each bad subsequence as one U+FFFD.
    EXPECT_EQ(char_count_lossy(c.bytes), *char_count(c.repaired));
  }
}

TEST(Utf8, CountsInScalarsAndUtf16Units) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  EXPECT_EQ(*char_count(s), 4u);
  // The emoji lies above U+FFFF and takes a surrogate pair, so the units are 1 + 1 + 1 + 2 = 5,
  // while the bytes are 1 + 2 + 3 + 4 = 10.
  EXPECT_EQ(*utf16_length(s), 5u);
  EXPECT_EQ(s.size(), 10u);
}

TEST(CaseMapping, FullUnicodeLowerAndFold) {
  // A capital sigma (CE A3) at the end of a word lowers to CF 82 and not to the usual CF 83, so
  // the mapping has to look at the neighbouring letters and cannot go one character at a time.
  EXPECT_EQ(*to_lower("\xC3\x80" "BC \xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\xC3\xA0" "bc \xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82")
      << "final sigma";
  EXPECT_EQ(*case_fold("Stra\xC3\x9F" "e"), "strasse");
  EXPECT_EQ(*case_fold("\xEF\xAC\x81le"), "file");  // the ligature fi
  EXPECT_EQ(*to_lower(""), "");
  // Only A to Z change here: the bytes C3 80 stay as they are, where to_lower turns them into C3
  // A0.
  EXPECT_EQ(ascii_lower("\xC3\x80" "BC-Xy"), "\xC3\x80" "bc-xy");
}

// Names a case-insensitive file system takes as one share a key: letter
// case and composition do not count, anything else does.
TEST(CaseMapping, CaselessNameKeys) {
  // The last row holds a stray FF byte: an ill-formed name still gets a key, and letter case still
  // does not count in it.
  const struct {
    std::string a, b;
    bool same;
  } cases[] = {
      {"Photo.png", "PHOTO.PNG", true},   {"Caf\u00e9", "Cafe\u0301", true}, {"stra\u00dfe", "STRASSE", true},
      {"\u03a3\u0399", "\u03c3\u03b9", true}, {"\u00c5", "A\u030a", true},   {"photo.png", "photo.jpg", false},
      {"Cafe", "Caf\u00e9", false},        {"a\xff", "A\xff", true},
  };
  // Keys are compared with each other and not with fixed text, so the form of the key itself is
  // not pinned down.
  for (const auto& c : cases) EXPECT_EQ(caseless_name_key(c.a) == caseless_name_key(c.b), c.same) << c.a << " / " << c.b;
}

TEST(CaseMapping, FullUnicodeUpperAndTheLossFreeForms) {
  EXPECT_EQ(*to_upper("stra\xC3\x9F" "e"), "STRASSE");  // one letter becomes two
  EXPECT_EQ(*to_upper("\xC3\xA9t\xC3\xA9"), "\xC3\x89T\xC3\x89");
  EXPECT_EQ(*to_upper("abc-1"), "ABC-1");
  EXPECT_FALSE(to_upper("a\xFF"));
  EXPECT_EQ(to_lower_or_same("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(to_lower_or_same("AB\xFF"), "AB\xFF") << "ill-formed input comes back as it was";
  EXPECT_EQ(to_upper_or_same("ab\xFF"), "ab\xFF");
}

TEST(CharacterClasses, CaseProperties) {
  struct Case {
    char32_t c;
    bool lower, upper, alpha;
  };
  const Case cases[] = {
      {U'a', true, false, true},      {U'Z', false, true, true},      {U'\u00DF', true, false, true},
      {U'\u00C9', false, true, true}, {U'\u01C5', false, false, true},  // titlecase Dz: neither
      {U'\u00AA', true, false, true},  // feminine ordinal: Lowercase without being Ll
      {U'5', false, false, false},    {U'\u05D0', false, false, true},  // Hebrew: uncased letter
      {U'-', false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_lowercase(c.c), c.lower) << static_cast<uint32_t>(c.c);
    EXPECT_EQ(is_uppercase(c.c), c.upper) << static_cast<uint32_t>(c.c);
    EXPECT_EQ(is_alphabetic(c.c), c.alpha) << static_cast<uint32_t>(c.c);
  }
}

TEST(WhiteSpace, ExactlyTheUnicodeWhiteSpaceSet) {
  const std::vector<char32_t> spaces = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005,
                                        0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Many of these sit right next to a white space character, to catch a range that is off by one:
  // 08 and 0E enclose 09 to 0D, 84 and 86 enclose 85, and 200B follows 200A.
  const std::vector<char32_t> others = {0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0x180E, 0x200B,
                                        0x200C, 0x2060, 0xFEFF, 0xFFFD, 0x1FFFF, 'a'};
  for (char32_t c : spaces) EXPECT_TRUE(is_space(c)) << std::hex << static_cast<unsigned>(c);
  for (char32_t c : others) EXPECT_FALSE(is_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(CharacterClasses, LettersDigitsAndMarks) {
  struct Case {
    char32_t c;
    // The two flags do not exclude each other: a Devanagari vowel sign sets both, a virama only
    // mark.
    bool alphanumeric, mark;
  };
  const Case cases[] = {
      {'a', true, false},     {'Z', true, false},    {'7', true, false},     {0x00E9, true, false},  // é
      {0x0416, true, false},  {0x4E2D, true, false}, {0x0663, true, false},  // Ж, 中, Arabic-Indic three
      {0x2167, true, false},  {0x00BD, true, false},                         // Roman numeral eight, one half
      {0x093F, true, true},   {0x0902, true, true},                          // Devanagari vowel sign i, anusvara
      {0x094D, false, true},  {0x0E48, false, true},                         // Devanagari virama, Thai mai ek
      {0x0301, false, true},  {U'\x27', false, false},  {'-', false, false},    {' ', false, false},
      {0x2019, false, false}, {0x1F600, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_alphanumeric(c.c), c.alphanumeric) << std::hex << static_cast<unsigned>(c.c);
    EXPECT_EQ(is_mark(c.c), c.mark) << std::hex << static_cast<unsigned>(c.c);
  }
}

TEST(WhiteSpace, TrimSplitAndNormalise) {
  // ideographic space, no-break space, line separator, medium math space
  const std::string s = "\xE3\x80\x80 a\xC2\xA0" "b\xE2\x80\xA8" "c\t\n \xE2\x81\x9F";
  EXPECT_EQ(trim(s), "a\xC2\xA0" "b\xE2\x80\xA8" "c");
  EXPECT_EQ(trim_start(s), "a\xC2\xA0" "b\xE2\x80\xA8" "c\t\n \xE2\x81\x9F");
  EXPECT_EQ(trim_end(s), "\xE3\x80\x80 a\xC2\xA0" "b\xE2\x80\xA8" "c");
  EXPECT_EQ(split_whitespace(s), (std::vector<std::string_view>{"a", "b", "c"}));
  // Each inner run becomes one plain space, whatever it was made of: here the no-break space after
  // a and the line separator after b. Runs at the ends go altogether.
  EXPECT_EQ(normalize_whitespace(s), "a b c");
  EXPECT_EQ(count_words(s), 3u);
  EXPECT_EQ(normalize_whitespace(" \t\n"), "");
  EXPECT_EQ(trim("\xE2\x80\x80"), "");
  // Zero-width space is not white space.
  EXPECT_EQ(count_words("a\xE2\x80\x8B" "b"), 1u);
}

TEST(WhiteSpace, IllFormedBytesAreWordCharacters) {
  // A stray byte is one non-space character; pieces keep their own bytes and a
  // truncated sequence before a space never swallows the space.
  EXPECT_EQ(split_whitespace("a \xFF b\xE2\x82 c"), (std::vector<std::string_view>{"a", "\xFF", "b\xE2\x82", "c"}));
  // C3 would begin a two-byte character, but a space cannot continue it, so C3 stands alone and
  // the space behind it is still trimmed.
  EXPECT_EQ(trim(" \xC3 "), "\xC3");
  // Going backwards, the trim has to find where the last character really begins. E3 80 is only
  // the first two bytes of the ideographic space E3 80 80, and A0 alone is only the tail of the
  // no-break space C2 A0, so neither may be cut off.
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"a\xC2\xA0 \xE3\x80\x80", "a"},
           {"a\xE3\x80", "a\xE3\x80"},          // truncated ideographic space: not white space
           {"a\xE3\x80 ", "a\xE3\x80"},
           {"a\x80\x80\x80\x80 \xC2\xA0", "a\x80\x80\x80\x80"},
           {"\xA0 ", "\xA0"},                     // a lone continuation byte
           {"\xC2\xA0\xC2\xA0", ""},
           {"\xE2\x80\xA8" "b\xC2\xA0", "\xE2\x80\xA8" "b"},
       })
    EXPECT_EQ(trim_end(c.in), c.want) << c.in;
}

TEST(Words, UnicodeWordBreaks) {
  // An apostrophe between letters does not break a word, and pieces of mere punctuation or space
  // are left out. Text without words is therefore an empty list and not an error.
  EXPECT_EQ(*words("Hello, world! It's 42 \xC3\xA9t\xC3\xA9s."),
            (std::vector<std::string>{"Hello", "world", "It's", "42", "\xC3\xA9t\xC3\xA9s"}));
  EXPECT_TRUE(words("  ...  ")->empty());
}

TEST(Truncate, NeverSplitsACharacter) {
  const std::string s = "a\xF0\x9F\x98\x80" "b";  // a 😀 b: bytes 0, 1-4, 5
  EXPECT_EQ(truncate_chars(s, 0), "");
  EXPECT_EQ(truncate_chars(s, 2), "a\xF0\x9F\x98\x80");
  EXPECT_EQ(truncate_chars(s, 10), s);
  // The emoji fills bytes 1 to 4 and so fits only from a limit of 5 on. Limits 2 to 4 would cut
  // through it and fall back to the single byte before it.
  for (std::size_t max = 1; max <= 4; ++max) EXPECT_EQ(truncate_bytes(s, max), "a") << max;
  EXPECT_EQ(truncate_bytes(s, 5), "a\xF0\x9F\x98\x80");
  EXPECT_EQ(truncate_bytes(s, 6), s);
  EXPECT_EQ(truncate_bytes("\xE2\x82", 1), "") << "an incomplete sequence is not cut either";
}

TEST(JsonEscape, EscapesWhatJsonRequiresAndKeepsTheRest) {
  // The row with the NUL passes its length, since a string built from the pointer alone would stop
  // at the zero byte. 7F is not among the characters JSON requires to be escaped, so it stays.
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"a\\b", "a\\\\b"},
      {"l1\nl2\r\t", "l1\\nl2\\r\\t"},
      {std::string("\x01\x1f", 2), "\\u0001\\u001f"},
      {std::string("nul\0", 4), "nul\\u0000"},
      {"caf\xc3\xa9 \x7f", "caf\xc3\xa9 \x7f"},
  };
  for (const auto& c : cases) {
    // The bracket shows that the function adds to what out already holds instead of replacing it,
    // and that it puts no quotes round the text.
    std::string out = "[";
    append_json_escaped(out, c.in);
    EXPECT_EQ(out, "[" + c.out) << c.in;
  }
}

TEST(MarkupEscape, TheFiveCharactersBecomeEntitiesAndTheApostropheFollowsTheLanguage) {
  // The text already ends in an escaped ampersand, and that one is escaped again. Escaping twice
  // therefore changes the result, so callers must do it exactly once.
  const std::string text = "<b class=\"x\">Tom & Jerry's</b> caf\xc3\xa9 &amp;";
  EXPECT_EQ(markup_escaped(text, Markup::Html),
            "&lt;b class=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/b&gt; caf\xc3\xa9 &amp;amp;");
  EXPECT_EQ(markup_escaped(text, Markup::Xml),
            "&lt;b class=&quot;x&quot;&gt;Tom &amp; Jerry&apos;s&lt;/b&gt; caf\xc3\xa9 &amp;amp;");
}

}  // namespace
}  // namespace quelby::core::text
