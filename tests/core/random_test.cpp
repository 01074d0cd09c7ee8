/*
 * Checks base64url and hex_lower against fixed pairs of input and output, then draws random tokens
 * many times and checks their length, alphabet and uniqueness.
 */
#include "core/random.h"

#include "core/base64.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace quelby::core {
namespace {

TEST(Base64Url, MatchesTheStandardVectorsWithoutPadding) {
  struct Case {
    std::string in, out;
  };
  // The last row reaches the two characters in which the URL alphabet differs: its three bytes
  // split into the 6-bit values 62, 63, 62, 63, written as "-_-_".
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {"f", "Zg"},
                                         {"fo", "Zm8"},
                                         {"foo", "Zm9v"},
                                         {"foob", "Zm9vYg"},
                                         {"\xfb\xff\xbf", "-_-_"}}) {
    EXPECT_EQ(base64url(c.in), c.out) << c.in;
  }
}

TEST(HexLower, TwoDigitsPerByte) {
  // The length is passed because the first byte is zero and would otherwise end the string.
  EXPECT_EQ(hex_lower(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_EQ(hex_lower(""), "");
}

TEST(RandomText, TokensHaveTheirLengthAlphabetAndDoNotRepeat) {
  std::set<std::string> hex;
  std::set<std::string> b64;
  for (int i = 0; i < 200; ++i) {
    auto h = random_hex(32);
    auto b = random_base64url(16);
    ASSERT_TRUE(h && b);
    EXPECT_EQ(h->size(), 64u);
    EXPECT_EQ(h->find_first_not_of("0123456789abcdef"), std::string::npos) << *h;
    // 16 bytes are 128 bits; at 6 bits a character that takes 22, with no padding added.
    EXPECT_EQ(b->size(), 22u);
    EXPECT_EQ(b->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << *b;
    hex.insert(*h);
    b64.insert(*b);
  }
  EXPECT_EQ(hex.size(), 200u);
  EXPECT_EQ(b64.size(), 200u);
}

}  // namespace
}  // namespace quelby::core
