#include "core/json_strict.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace quelby::core;

namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(StrictJson, AcceptsAndKeepsNumberKindsAndOrder) {
  auto r = parse_strict(R"({"z": 1, "neg": -5, "f": 1.0, "big": 18446744073709551615,
                           "min": -9223372036854775808, "e": 1e3, "E": 1E3, "Eneg": 2E-2, "s": "caf\u00e9 \ud83d\ude00"})");
  ASSERT_TRUE(r) << r.error().message;
  const Json& j = *r;
  EXPECT_EQ(j.begin().key(), "z");
  EXPECT_TRUE(j["z"].is_number_unsigned());
  EXPECT_TRUE(j["neg"].is_number_integer() && !j["neg"].is_number_unsigned());
  EXPECT_TRUE(j["f"].is_number_float());
  for (const char* key : {"e", "E", "Eneg"}) EXPECT_TRUE(j[key].is_number_float()) << key;
  EXPECT_EQ(j["E"].get<double>(), 1000.0);
  EXPECT_EQ(j["Eneg"].get<double>(), 0.02);
  EXPECT_EQ(j["big"].get<std::uint64_t>(), UINT64_MAX);
  EXPECT_EQ(j["min"].get<std::int64_t>(), INT64_MIN);
  EXPECT_EQ(j["s"], "caf\xC3\xA9 \xF0\x9F\x98\x80");

  auto plain = parse_strict_plain(R"({"b": [1, -1, 1.5], "a": null})");
  ASSERT_TRUE(plain);
  EXPECT_TRUE((*plain)["b"][0].is_number_unsigned());
  EXPECT_TRUE((*plain)["b"][2].is_number_float());
}

TEST(StrictJson, RefusesWithClearMessages) {
  struct Case {
    std::string name;
    std::string text;
    ErrorKind kind;
    std::vector<std::string> in_message;
  } cases[] = {
      {"duplicate at top", R"({"a": 1, "b": 2, "a": 3})", ErrorKind::Parse, {"duplicate key \"a\"", "\"/a\"", "byte"}},
      {"duplicate nested", R"({"x": [{"k": 1}, {"k": 2, "k": 3}]})", ErrorKind::Parse, {"\"k\"", "/x/1/k"}},
      {"duplicate with slash", R"({"o": {"a/b": 1, "a/b": 2}})", ErrorKind::Parse, {"/o/a~1b"}},
      {"trailing data", R"({"a": 1} {"b": 2})", ErrorKind::Parse, {"after the JSON value", "byte 10"}},
      {"trailing garbage", "[1] x", ErrorKind::Parse, {"after the JSON value"}},
      {"truncated", R"({"a": [1, 2)", ErrorKind::Parse, {"byte"}},
      {"empty", "", ErrorKind::Parse, {"byte"}},
      {"invalid utf8 in string", "[\"a\xC3\x28\"]", ErrorKind::Parse, {"UTF-8"}},
      {"overlong utf8", "[\"\xC0\xAF\"]", ErrorKind::Parse, {"UTF-8"}},
      {"encoded surrogate", "[\"\xED\xA0\x80\"]", ErrorKind::Parse, {"UTF-8"}},
      {"lone escaped surrogate", R"(["\ud800"])", ErrorKind::Parse, {"surrogate"}},
      {"raw byte outside string", "[\xFF]", ErrorKind::Parse, {"byte 2"}},
      // A NUL is a byte like any other there, not the end of the text.
      {"NUL then data", std::string("{\"a\": 1}\0{\"b\"", 13), ErrorKind::Parse, {"after the JSON value", "byte 9"}},
      {"NUL at the end", std::string("[1]\0", 4), ErrorKind::Parse, {"after the JSON value", "byte 4"}},
      {"NUL inside a value", std::string("{\"a\": \0 1}", 10), ErrorKind::Parse, {"unexpected NUL byte", "byte 7"}},
      {"NUL in a string", std::string("[\"a\0b\"]", 7), ErrorKind::Parse, {"U+0000"}},
      {"integer past 64 bits", R"({"n": 18446744073709551616})", ErrorKind::Parse, {"18446744073709551616", "out of range"}},
      {"negative past 64 bits", R"([-9223372036854775809])", ErrorKind::Parse, {"out of range"}},
      {"float overflow", R"([1e400])", ErrorKind::Parse, {"1e400"}},
      {"too deep", nested(129), ErrorKind::TooLarge, {"deeper than 128"}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse_strict_plain(c.text)) << c.name;
    auto r = parse_strict(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message;
    for (const auto& part : c.in_message)
      EXPECT_NE(r.error().message.find(part), std::string::npos)
          << c.name << ": \"" << r.error().message << "\" lacks " << part;
    for (unsigned char ch : r.error().message) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << c.name;
  }
}

TEST(StrictJson, DepthLimitIsExactAndDeepInputDoesNotRecurse) {
  EXPECT_TRUE(parse_strict(nested(128)));
  EXPECT_FALSE(parse_strict(nested(129)));
  // Far beyond any stack a recursive reader would survive under sanitizers.
  auto deep = parse_strict(nested(10'000));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, ErrorKind::TooLarge);
  std::string objects;
  for (int i = 0; i < 10'000; ++i) objects += "{\"a\":";
  objects += "1" + std::string(10'000, '}');
  EXPECT_FALSE(parse_strict(objects));
  StrictJsonLimits wide{.max_depth = 20'000};
  EXPECT_TRUE(parse_strict(nested(10'000), wide));
}

TEST(StrictJson, WideIntegersCanBeReadAsFloats) {
  const StrictJsonLimits wide{.wide_integers_as_floats = true};
  auto r = parse_strict(R"({"a": 18446744073709551616, "b": -9223372036854775809, "c": 18446744073709551615})", wide);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE((*r)["a"].is_number_float());
  EXPECT_DOUBLE_EQ((*r)["a"].get<double>(), 18446744073709551616.0);
  EXPECT_TRUE((*r)["b"].is_number_float());
  EXPECT_TRUE((*r)["c"].is_number_unsigned());
  EXPECT_FALSE(parse_strict("[1e400]", wide));
  EXPECT_FALSE(parse_strict(R"({"a":1,"a":2})", wide));
}

TEST(StrictJson, SizeLimit) {
  StrictJsonLimits small{.max_bytes = 10};
  EXPECT_TRUE(parse_strict("[1,2,3,4]", small));
  auto r = parse_strict("[1,2,3,4,5]", small);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::TooLarge);
}

TEST(StrictJson, ManyKeysStillChecked) {
  // Large objects switch to a hashed key set; duplicates must still be seen.
  std::string text = "{";
  for (int i = 0; i < 500; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  std::string ok_text = text + "\"last\":0}";
  auto good = parse_strict(ok_text);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->size(), 501u);
  auto dup = parse_strict(text + "\"k7\":0}");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message.find("\"k7\""), std::string::npos);
  // The same key in sibling objects is no duplicate.
  EXPECT_TRUE(parse_strict(R"([{"a":1},{"a":2}])"));
}

TEST(JsonNesting, CountsOnlyStructureOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool within;
  };
  const std::vector<Case> cases = {
      {"{}", 1, true},
      {"[[]]", 1, false},
      {"[[]]", 2, true},
      {R"({"a":"[[[[[[","b":[1]})", 2, true},      // brackets inside a string do not count
      {R"(["\"[[[[",[2]])", 2, true},                // an escaped quote does not end the string
      {R"(["\\",[[3]]])", 2, false},                 // an escaped backslash does end it
      {"]]]]][", 1, true},                           // stray closers never go below zero
      {std::string(100000, '[') + std::string(100000, ']'), 128, false},
      {"", 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_nesting_within(c.text, c.limit), c.within) << c.text.substr(0, 40);
  }
}

namespace {

// Same shape, same values and the same number kinds, key order included.
bool same_tree(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
      if (x.key() != y.key() || !same_tree(x.value(), y.value())) return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_tree(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

}  // namespace

TEST(StrictJson, AnswersTheTreeOfThePlainParser) {
  std::string many = "{";
  for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i) + "\":{\"k" + std::to_string(i) + "\":" + std::to_string(i) + "},";
  many += "\"end\":[]}";
  const std::string cases[] = {
      R"([0, -0, -0.0, 0.0, -1, 1, 9223372036854775807, 9223372036854775808, -9223372036854775808])",
      R"({"dates": ["2024-01-05", "x-0", "-0"], "n": 0})",
      R"({"n": -0})",
      R"([-0])",
      // A "-0" between strings ending in escapes is still seen.
      R"(["\\", -0, "x"])",
      R"(["\"", -0, "\""])",
      R"(["a\\\\", 0, -0, "b"])",
      R"({"id": "5f0e-0a1b", "n": 0})",
      // Wherever a number may stand: after whitespace of every kind, at the
      // start of the text (after a byte-order mark too), alone.
      "[1,\t-0]",
      "{\"n\":\r\n  -0, \"m\": 0}",
      "[\n-0e0, 0, -0]",
      "-0",
      " \n-0",
      "\xEF\xBB\xBF-0",
      // A "-0" inside a string after ':' or ',' reads the same.
      R"({"t": "x:-0", "u": "a, -0", "n": 0})",
      R"({"a": {"b": {"c": []}}, "e": {}, "s": "tab\tnl\n\u0000 \"q\" \\ \/ \u00e9"})",
      R"({"k\u0041": 1, "kA2": 2})",
      "\xEF\xBB\xBF{\"bom\": true}",
      " \n\t[true, false, null] \n",
      R"(5e-324)",
      R"(1.7976931348623157e308)",
      R"("plain")",
      many,
  };
  for (const auto& text : cases) {
    auto strict = parse_strict(text);
    ASSERT_TRUE(strict) << text << ": " << strict.error().message;
    EXPECT_TRUE(same_tree(*strict, Json::parse(text))) << text << "\n" << strict->dump();
    auto plain = parse_strict_plain(text);
    ASSERT_TRUE(plain) << text;
    EXPECT_EQ(plain->dump(), nlohmann::json::parse(text).dump()) << text;
  }
  // "-0" is a signed integer, "0" an unsigned one.
  auto zeros = parse_strict(R"([0, -0, "a-0"])");
  ASSERT_TRUE(zeros);
  EXPECT_TRUE((*zeros)[0].is_number_unsigned());
  EXPECT_TRUE((*zeros)[1].is_number_integer() && !(*zeros)[1].is_number_unsigned());
}

TEST(StrictJson, RepeatsAreFoundAtEveryDepthAndSize) {
  std::string big = "{";
  for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i) + "\":{\"inner\":" + std::to_string(i) + "},";
  const struct {
    std::string text;
    const char* pointer;
  } cases[] = {
      {big + "\"k0\":1}", "\"/k0\""},
      {big + "\"k99\":1}", "\"/k99\""},
      {big + "\"x\":{\"inner\":1,\"inner\":2}}", "\"/x/inner\""},
      {R"([[[{"a":[{"b":1,"b":1}]}]]])", "\"/0/0/0/a/0/b\""},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    ASSERT_FALSE(r) << c.pointer;
    EXPECT_NE(r.error().message.find(c.pointer), std::string::npos) << r.error().message;
    EXPECT_FALSE(parse_strict_plain(c.text)) << c.pointer;
  }
  // A repeat the reader lets stand keeps the later value, in the first place.
  const StrictJsonLimits lenient{.allow_duplicate = [](std::string_view, std::string_view) { return true; }};
  auto kept = parse_strict(R"({"a":1,"b":2,"a":3})", lenient);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->dump(), R"({"a":3,"b":2})");
}

// The pointer a repeat is asked about is its own object's, after siblings
// before it opened and closed, with "~" and "/" escaped.
TEST(StrictJson, ARepeatIsAskedAboutWithItsObjectsPointer) {
  std::vector<std::pair<std::string, std::string>> asked;
  const StrictJsonLimits record{.allow_duplicate = [&](std::string_view pointer, std::string_view key) {
    asked.emplace_back(pointer, key);
    return true;
  }};
  const std::string text =
      R"({"x":[{"k":1,"k":2},[[]],{"y/z~":{"q":[],"k":1,"k":2}}],"long":{"deep":{}},"k":0,"k":1})";
  for (const bool ordered : {true, false}) {
    asked.clear();
    const bool read = ordered ? parse_strict(text, record).has_value() : parse_strict_plain(text, record).has_value();
    ASSERT_TRUE(read);
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"/x/0", "k"}, {"/x/2/y~1z~0", "k"}, {"", "k"}}));
  }
}

TEST(StrictJson, SmallDepthLimitsHoldForObjectsToo) {
  const StrictJsonLimits three{.max_depth = 3};
  EXPECT_TRUE(parse_strict(R"({"a":{"b":[1]}})", three));
  auto deep = parse_strict(R"({"a":{"b":[[1]]}})", three);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, ErrorKind::TooLarge);
  EXPECT_TRUE(parse_strict("1", StrictJsonLimits{.max_depth = 0}));
  EXPECT_FALSE(parse_strict("[]", StrictJsonLimits{.max_depth = 0}));
}

// Each thread keeps its parser between parses: a tree answered must not
// change with the parses after it, a parse made while another runs (here
// from the repeat hook) reads its own text, and threads parsing at once
// each read theirs.
TEST(StrictJson, ParsesAfterInsideAndBesideAnotherReadTheirOwnText) {
  const auto doc = [](int n, std::size_t pad) {
    const std::string s = std::to_string(n) + std::string(pad, 'x');
    return "{\"n\":" + std::to_string(n) + ",\"s\":\"" + s + "\",\"a\":[" + std::to_string(n) + ",\"t-" + s + "\"]}";
  };
  // Small, growing, past the size a thread keeps a parser for, and back.
  std::vector<std::string> texts;
  int n = 0;
  for (std::size_t pad : {10, 1000, 300'000, 100'000, 20, 5000}) texts.push_back(doc(++n, pad));
  std::vector<nlohmann::json> trees;
  for (const auto& t : texts) {
    auto r = parse_strict_plain(t);
    ASSERT_TRUE(r) << r.error().message;
    trees.push_back(std::move(*r));
  }
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(trees[i], nlohmann::json::parse(texts[i])) << i;

  const std::string inner_text = doc(77, 2000);
  std::optional<nlohmann::json> inner;
  const StrictJsonLimits hook{.allow_duplicate = [&](std::string_view, std::string_view) {
    if (auto r = parse_strict_plain(inner_text)) inner = std::move(*r);
    return true;
  }};
  const std::string outer_text = R"({"a":1,"s":")" + std::string(3000, 'o') + R"(","a":2})";
  auto outer = parse_strict_plain(outer_text, hook);
  ASSERT_TRUE(outer) << outer.error().message;
  EXPECT_EQ((*outer)["a"], 2);
  EXPECT_EQ((*outer)["s"], std::string(3000, 'o'));
  ASSERT_TRUE(inner);
  EXPECT_EQ(*inner, nlohmann::json::parse(inner_text));

  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          const int id = t * 1000 + i;
          const std::string text = doc(id, static_cast<std::size_t>(i % 7) * 300);
          auto r = parse_strict_plain(text);
          if (!r || *r != nlohmann::json::parse(text)) ++wrong;
        }
      });
  }
  EXPECT_EQ(wrong.load(), 0);
}
