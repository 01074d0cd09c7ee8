#include "core/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quelby::core {
namespace {

struct UrlCase {
  std::string input;
  std::string scheme;
  std::optional<std::string> host;
  std::string path;
  std::optional<std::string> query;
};

TEST(ParseUrl, ReadsQuelbyUrlsAsANonSpecialScheme) {
  const std::vector<UrlCase> cases = {
      {"quelby://auth/callback?token=t", "quelby", "auth", "/callback", "token=t"},
      {"quelby:/auth/callback?x", "quelby", std::nullopt, "/auth/callback", "x"},
      {"quelby:///auth/callback/?x", "quelby", "", "/auth/callback/", "x"},
      {"quelby:auth/callback", "quelby", std::nullopt, "auth/callback", std::nullopt},
      {"QUELBY://Auth/callback", "quelby", "Auth", "/callback", std::nullopt},
      {"quelby://settings", "quelby", "settings", "", std::nullopt},
      {"quelby://note/", "quelby", "note", "/", std::nullopt},
      {"quelby://note///", "quelby", "note", "///", std::nullopt},
      {"quelby://note/a/../b", "quelby", "note", "/b", std::nullopt},
      {"quelby://note/a/./b/.", "quelby", "note", "/a/b/", std::nullopt},
      {"quelby://note/%2E%2e/x", "quelby", "note", "/x", std::nullopt},
      {"quelby://note/a b\"<>", "quelby", "note", "/a%20b%22%3C%3E", std::nullopt},
      {"quelby://note/caf\xc3\xa9", "quelby", "note", "/caf%C3%A9", std::nullopt},
      {"  quelby://no\tte/abc\n ", "quelby", "note", "/abc", std::nullopt},
      {"quelby://user:pw@note/abc", "quelby", "note", "/abc", std::nullopt},
      {"quelby://note:8080/abc", "quelby", "note", "/abc", std::nullopt},
      {"quelby://[::1]/x", "quelby", "[::1]", "/x", std::nullopt},
      {"quelby://auth/callback?a=b c#frag", "quelby", "auth", "/callback", "a=b%20c"},
      {"other:thing", "other", std::nullopt, "thing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query, c.query);
  }
}

TEST(ParseUrl, RefusesTextThatIsNotAUrl) {
  for (std::string bad : {"", "quelby", "note/abc", "1quelby://x", "quelby://:80/x", "quelby://@/x",
                          "quelby://no te/x", "quelby://h:99999/x", "quelby://h:8a/x", "quelby://[zz]/x",
                          "quelby://[::1/x", "quelby://a|b/x", "quelby://note/\xff\xfe", "\xc3quelby://note/a"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_url(bad));
  }
}

TEST(FormDecode, SplitsDecodesAndKeepsOrder) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(form_decode("email=ann%2Bx&token=x+y&token=z"),
            (Pairs{{"email", "ann+x"}, {"token", "x y"}, {"token", "z"}}));
  EXPECT_EQ(form_decode("a&&b=1=2&=v&c=%zz&d=%41&"),
            (Pairs{{"a", ""}, {"b", "1=2"}, {"", "v"}, {"c", "%zz"}, {"d", "A"}}));
  EXPECT_EQ(form_decode("n=%FF%C3"), (Pairs{{"n", "\xef\xbf\xbd\xef\xbf\xbd"}}));
  EXPECT_TRUE(form_decode("").empty());
}

}  // namespace
}  // namespace quelby::core
