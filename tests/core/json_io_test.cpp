#include "core/json_io.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/store_reports.h"
#include "support/test_support.h"

using namespace quelby::core;
using quelby::test::TempDir;

TEST(JsonIo, PrettyKeepsOrderAndTwoSpaceIndent) {
  Json j;
  j["zeta"] = 1;
  j["alpha"] = {{"b", true}, {"a", nullptr}};
  j["list"] = Json::array({1, "x"});
  auto text = dump_pretty(j);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n  \"zeta\": 1,\n  \"alpha\": {\n    \"b\": true,\n    \"a\": null\n  },\n"
            "  \"list\": [\n    1,\n    \"x\"\n  ]\n}");
  auto back = parse(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->begin().key(), "zeta");
  EXPECT_EQ(*back, j);
}

TEST(JsonIo, NonFiniteNumbersAreErrorsNotNull) {
  const double values[] = {std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  for (double v : values) {
    Json j = {{"ok", 1}, {"deep", {{"list", Json::array({0.5, v})}}}};
    auto text = dump_pretty(j);
    ASSERT_FALSE(text) << *text;
    EXPECT_EQ(text.error().kind, ErrorKind::Invalid);
    EXPECT_NE(text.error().message.find("/deep/list/1"), std::string::npos) << text.error().message;
    EXPECT_FALSE(dump_compact(j));
  }
  EXPECT_FALSE(dump_pretty(Json(std::nan(""))));
}

TEST(JsonIo, InvalidUtf8StringIsAnErrorNotAThrow) {
  Json j = {{"name", std::string("bad \xC3\x28 bytes")}};
  auto text = dump_pretty(j);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, ErrorKind::Invalid);
}

TEST(JsonIo, ParseErrorsCarryBytePosition) {
  struct Case {
    std::string text;
    std::string position;
  } cases[] = {
      {"{\"a\": tru}", "byte 10"},
      {"{\"a\": 1", "byte 8"},
      {"", "byte 1"},
      {"[1,2] x", "byte 7"},
      {"{\"s\": \"\xFF\"}", "byte 8"},
      // A NUL is a byte like any other there, not the end of the text.
      {std::string("[1,2]\0x", 7), "byte 6"},
      {std::string("[1,2]\0", 6), "byte 6"},
      {std::string("{\"a\": \0 1}", 10), "byte 7: unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, ErrorKind::Parse);
    EXPECT_NE(r.error().message.find(c.position), std::string::npos) << r.error().message;
    // The message quotes the input; it must stay printable text.
    for (unsigned char ch : r.error().message) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << r.error().message;
  }
}

TEST(JsonIo, TolerantParseKeepsLastDuplicate) {
  auto r = parse(R"({"a": 1, "a": 2})");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["a"], 2);
}

TEST(JsonIo, TolerantParseKeepsTheLastOfARepeatInThePlaceOfTheFirstInALargeObject) {
  // Past the short scan of small objects: the index of members takes over.
  std::string text = "{";
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ",";
  text += "\"k3\": \"last\", \"k99\": [1]}";
  auto r = parse(text);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 100u);
  auto third = std::next(r->begin(), 3);
  EXPECT_EQ(third.key(), "k3");
  EXPECT_EQ(*third, "last");
  EXPECT_EQ(r->back(), Json::array({1}));
  EXPECT_EQ(std::prev(r->end()).key(), "k99");
}

TEST(JsonIo, TolerantParseRefusesNestingPastTheLimit) {
  using quelby::test::nested_arrays;
  const struct {
    std::string text;
    bool readable;
  } cases[] = {
      {nested_arrays(kMaxJsonDepth), true},
      {nested_arrays(kMaxJsonDepth + 1), false},
      {"{\"settings\": " + nested_arrays(kMaxJsonDepth - 1, "{}") + "}", false},
      {nested_arrays(quelby::test::kCrashDepth), false},
      // Cut short after the limit: refused for its depth, not read to the end.
      {std::string(quelby::test::kCrashDepth, '['), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    auto ordered = parse(c.text);
    auto plain = parse_plain(c.text);
    ASSERT_EQ(ordered.has_value(), c.readable);
    ASSERT_EQ(plain.has_value(), c.readable);
    EXPECT_EQ(parse_or_discarded(c.text).is_discarded(), !c.readable);
    EXPECT_EQ(parse_plain_or_discarded(c.text).is_discarded(), !c.readable);
    if (!c.readable && c.text.size() > 2 * kMaxJsonDepth + 2) {
      EXPECT_EQ(ordered.error().kind, ErrorKind::TooLarge);
      EXPECT_NE(ordered.error().message.find("nested deeper than 128"), std::string::npos) << ordered.error().message;
    }
  }
}

TEST(JsonIo, WriteAtomicKeepsOldFileOnBadValue) {
  TempDir dir;
  auto path = dir / "meeting.json";
  ASSERT_TRUE(write_json_atomic(path, Json{{"v", 1}}));
  EXPECT_EQ(quelby::test::read_file(path), "{\n  \"v\": 1\n}");
  auto st = write_json_atomic(path, Json{{"v", std::numeric_limits<double>::infinity()}});
  ASSERT_FALSE(st);
  EXPECT_EQ(quelby::test::read_file(path), "{\n  \"v\": 1\n}");
}
