#include "core/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace quelby::core {
namespace {

std::string counting_bytes(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// The example of the SipHash paper (key 00..0f, message 00..0e).
TEST(SipHash, TwoFourMatchesThePaper) {
  EXPECT_EQ(siphash24(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, counting_bytes(15)), 0xa129ca6149be45e5ULL);
  EXPECT_EQ(siphash24(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, ""), 0x726fdb47dd0e0e31ULL);
}

// SipHash-1-3 under the zero key, as CPython's hash of bytes computes it
// with PYTHONHASHSEED=0: lengths below, at and past one 8-byte word.
TEST(SipHash, OneThreeMatchesAnIndependentImplementation) {
  struct Case {
    std::string bytes;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"\xff", 0x30406ea523c53defULL},
      {"a", 0x407448d2b89b1813ULL},
      {"abcdefgh", 0x3f7b849c0b8e35eaULL},
      {std::string("{\"a\":1}\xff"), 0xce95b977d32344d8ULL},
      {counting_bytes(15), 0xf30eb725bb91c9eaULL},
      {counting_bytes(64), 0x75e05fd5bbc870c6ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(siphash13(0, 0, c.bytes), c.want) << c.bytes.size();
}

}  // namespace
}  // namespace quelby::core
