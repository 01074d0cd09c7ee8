/*
 * Checks a JSON well-formedness test that takes a text and a nesting limit. A table fixes the
 * grammar, number range, escapes and UTF-8 rules, a second test fixes how depth is counted, and a
 * third compares verdicts with nlohmann::json on 20000 randomly damaged documents.
 */
#include "core/json_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quelby::core {
namespace {

struct WellFormedCase {
  std::string text;
  bool well_formed;
};

TEST(JsonWellFormed, TakesOneValueAndRefusesEverythingElse) {
  // A number too small for a double, such as 1e-400, is accepted, while one too large, such as
  // 1e400, is refused. The byte cases cover a cut sequence, an overlong form, an encoded surrogate
  // and a code point past U+10FFFF.
  const WellFormedCase cases[] = {
      {"{}", true}, {"[]", true}, {" \t\r\n[1, 2.5, -0, 1e5, 1E+2, 0.5e-3]\n", true},
      {R"({"a":{"b":[true,false,null,"x"]},"c":""})", true}, {"\"\"", true}, {"0", true}, {"-12", true},
      {R"("\" \\ \/ \b \f \n \r \t \u00e9 \uD83D\uDE00")", true}, {"\"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"", true},
      {"1e-400", true}, {"[1e308]", true},
      {"", false}, {"   ", false}, {"{", false}, {"}", false}, {"[1,]", false}, {"[,1]", false}, {"{\"a\"}", false},
      {"{\"a\":}", false}, {"{\"a\":1,}", false}, {"{1:2}", false}, {"{\"a\" 1}", false}, {"[1 2]", false},
      {"{}{}", false}, {"{} x", false}, {"01", false}, {"1.", false}, {".5", false}, {"-", false}, {"+1", false},
      {"1e", false}, {"1e+", false}, {"0x10", false}, {"NaN", false}, {"Infinity", false}, {"tru", false},
      {"nul", false}, {"True", false}, {"[1e400]", false}, {"-1e999", false},
      {"\"abc", false}, {"\"a\x01\"", false}, {"\"\\x\"", false}, {"\"\\u12\"", false}, {"\"\\uZZZZ\"", false},
      {R"("\uD83D")", false}, {R"("\uDE00")", false}, {R"("\uD83D\u0041")", false},
      {"\"\xc3\"", false}, {"\"\xc0\xaf\"", false}, {"\"\xed\xa0\x80\"", false}, {"\"\xf4\x90\x80\x80\"", false},
      {"\"\xff\"", false}, {"\"\x80\"", false}, {"\xef\xbb\xbf{}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(json_well_formed(c.text, 64), c.well_formed) << c.text;
}

TEST(JsonWellFormed, RefusesNestingDeeperThanItsLimit) {
  EXPECT_TRUE(json_well_formed("[[[1]]]", 3));
  EXPECT_FALSE(json_well_formed("[[[1]]]", 2));
  // Objects and arrays both count: object, array, object, array makes 4 levels. Scalars add none,
  // as the 1 in the lines above shows.
  EXPECT_TRUE(json_well_formed(R"({"a":[{"b":[]}]})", 4));
  EXPECT_FALSE(json_well_formed(R"({"a":[{"b":[]}]})", 3));
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_TRUE(json_well_formed(deep, 100000));
  EXPECT_FALSE(json_well_formed(deep, 99999));
  // The limit is far above the depth here, so the missing closing brackets alone must cause the
  // refusal.
  EXPECT_FALSE(json_well_formed(std::string(100000, '['), 1000000));
}

// Random edits of valid documents, judged as a common reader judges them
// (its one difference, that it skips a byte-order mark, cannot arise here:
// the edits never start a text with one).
TEST(JsonWellFormed, AgreesWithACommonReaderOnMangledDocuments) {
  const std::string seeds[] = {
      R"({"id":"01HX","title":"Caf\u00e9 \ud83d\ude00","tags":["a","b"],"n":-12.5e-3,"ok":true,"x":null})",
      "[1,[2,[3,{\"k\":[\"v\",0,{}]}]],\"\xc3\xa9\xe2\x82\xac\"]",
      R"({"ok":{"cards":[{"due":"2025-01-01","order":1.5,"labels":[]}],"empty":{}}})",
  };
  const std::string alphabet = "{}[],:\"\\u0123456789abcdefEe+-.tnrul \n\xc3\xa9\xed\xa0\x80\xff";
  std::uint32_t seed = 20240607u;
  auto next = [&seed] {
    // The arithmetic wraps at 32 bits and the start is fixed, so each run makes the same texts.
    // The low 8 bits are dropped because they repeat soonest in such a generator.
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  int disagreements = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[next() % std::size(seeds)];
    for (std::uint32_t edits = 1 + next() % 3; edits > 0; --edits) {
      // The position may equal the size, which lets an insert append. Erase and replace need an
      // existing byte, so they do nothing there.
      const std::size_t at = next() % (text.size() + 1);
      switch (next() % 3) {
        case 0: text.insert(at, 1, alphabet[next() % alphabet.size()]); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        default: if (at < text.size()) text[at] = alphabet[next() % alphabet.size()]; break;
      }
    }
    if (text.starts_with("\xef\xbb\xbf")) continue;
    const bool theirs = nlohmann::json::accept(text);
    // A limit of 1000 is out of reach for these short seeds with at most three edits, so depth
    // cannot cause a difference. Only the first five mismatches are printed, but all are counted.
    if (json_well_formed(text, 1000) != theirs && ++disagreements <= 5) ADD_FAILURE() << theirs << ": " << text;
  }
  EXPECT_EQ(disagreements, 0);
}

}  // namespace
}  // namespace quelby::core
