#include "core/base64.h"

#include <gtest/gtest.h>

namespace quelby::core {
namespace {

struct Base64Case {
  std::string_view text;
  std::optional<std::string_view> bytes;  // nullopt: refused
};

TEST(Base64, DecodesStrictlyByTheStandardAlphabet) {
  using namespace std::string_view_literals;
  const Base64Case cases[] = {
      {"", ""},
      {"aGk=", "hi"},
      {"aGk", std::nullopt},       // padding missing
      {"aGk==", std::nullopt},     // length 5
      {"aGl=", std::nullopt},      // leftover bits of "l" are not zero
      {"aA==", "h"},
      {"aB==", std::nullopt},      // leftover bits of "B" are not zero
      {"aA=", std::nullopt},
      {"aA=A", std::nullopt},      // data after padding
      {"a===", std::nullopt},      // padding too long
      {"====", std::nullopt},
      {"aGk=aGk=", std::nullopt},  // padding inside the text
      {"aGVs", "hel"},
      {"+/+/", "\xfb\xff\xbf"sv},
      {"-_-_", std::nullopt},      // the URL alphabet is another one
      {"aG k", std::nullopt},
      {" aGk=", std::nullopt},
      {"aGk=\n", std::nullopt},
      {"AAAA", "\0\0\0"sv},
      {"w6k=", "\xc3\xa9"},        // é
      {"/w==", "\xff"},            // any bytes: UTF-8 is the caller's concern
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    if (c.bytes) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_EQ(*r, *c.bytes) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().kind, ErrorKind::Parse) << c.text;
    }
  }
}

TEST(Base64, EncodesPaddedAndEveryEncodingDecodesBack) {
  using namespace std::string_view_literals;
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {"h", "aA=="}, {"hi", "aGk="}, {"hel", "aGVs"}, {"\xfb\xff\xbf"sv, "+/+/"},
      {"client:secret", "Y2xpZW50OnNlY3JldA=="}, {"\0\0\0\0"sv, "AAAAAA=="}};
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text).value(), bytes);
  }
  EXPECT_EQ(base64url("\xfb\xff\xbf\xfb"sv), "-_-_-w");
}

}  // namespace
}  // namespace quelby::core
