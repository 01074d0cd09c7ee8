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

// Serializations as the URL Standard gives them.
TEST(ParseWebUrl, SerializesAsTheUrlStandard) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://Example.COM", "https://example.com/"},
      {"  http://a.b/c d?e f#g h  ", "http://a.b/c%20d?e%20f#g%20h"},
      {"https://a.b/x/./y/../z", "https://a.b/x/z"},
      {"https:\\\\a.b\\p\\q", "https://a.b/p/q"},
      {"https:a.b/p", "https://a.b/p"},
      {"http://a.b:80/", "http://a.b/"},
      {"https://a.b:8443", "https://a.b:8443/"},
      {"https://a.b:/", "https://a.b/"},
      {"https://user:p@ss@a.b/", "https://user:p%40ss@a.b/"},
      {"https://a.b/?q='x'", "https://a.b/?q=%27x%27"},
      {"https://a.b/?q=\"<>\"", "https://a.b/?q=%22%3C%3E%22"},
      {"https://a.b/p?q=1&r=2#f", "https://a.b/p?q=1&r=2#f"},
      {"https://bücher.de/", "https://xn--bcher-kva.de/"},
      {"https://EXAMPLE%2Ecom/", "https://example.com/"},
      {"http://192.168.0.1/", "http://192.168.0.1/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://3232235521/", "http://192.168.0.1/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[::ffff:1.2.3.4]:8080/", "http://[::ffff:102:304]:8080/"},
      {"http://localhost/a/%7Efoo", "http://localhost/a/%7Efoo"},
      {"wss://x.y/socket", "wss://x.y/socket"},
  };
  for (const auto& [input, expected] : cases) {
    auto url = parse_web_url(input);
    ASSERT_TRUE(url.has_value()) << input << ": " << url.error().message;
    EXPECT_EQ(url->serialize(), expected) << input;
  }
}

TEST(ParseWebUrl, RefusesWhatTheStandardRefuses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"example.com", "relative URL without a base"},
      {"mailto:a@b.c", "not a web URL"},
      {"https://", "empty host"},
      {"https://a b.com/", "invalid domain character"},
      {"https://a<b.com/", "invalid domain character"},
      {"https://a.b:99999/", "port out of range"},
      {"https://a.b:8o/", "invalid port number"},
      {"https://user@/", "invalid credentials"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://[1:2::3::4]/", "invalid IPv6 address"},
      {"https://a.b\xff/", "invalid UTF-8"},
  };
  for (const auto& [input, message] : cases) {
    auto url = parse_web_url(input);
    ASSERT_FALSE(url.has_value()) << input << " gave " << url->serialize();
    EXPECT_EQ(url.error().message, message) << input;
  }
}

TEST(ParseWebUrl, AppendedQueryPairsAreFormEncoded) {
  auto url = parse_web_url("https://www.example.com/search");
  ASSERT_TRUE(url.has_value());
  url->append_query_pair("q", "rock & roll");
  EXPECT_EQ(url->serialize(), "https://www.example.com/search?q=rock+%26+roll");
  url->append_query_pair("x", "\"#é*-._~/");
  EXPECT_EQ(url->serialize(), "https://www.example.com/search?q=rock+%26+roll&x=%22%23%C3%A9*-._%7E%2F");
  EXPECT_EQ(form_encode("a b+c%"), "a+b%2Bc%25");
}

}  // namespace
}  // namespace quelby::core
