/*
 * Pins down the exact text encode_reply returns for scalars, optionals, vectors, records and JSON
 * values built at run time. Records reach it through the to_json overloads for
 * nlohmann::ordered_json below, which argument-dependent lookup finds only while they share a
 * namespace with their structs. Whole strings are compared, so key order and spacing count as much
 * as values. The last test covers the failure side, where the result carries an error message
 * instead of text.
 */
#include "commands/reply.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quelby::commands {
namespace {

struct Status {
  bool enabled = false;
  std::string last_sync_at;
  std::uint64_t pulled = 0;
  double score = 0;
};

// Declared order, unlike the alphabetical one.
void to_json(nlohmann::ordered_json& j, const Status& s) {
  // ordered_json keeps insertion order, so the order of this list is the order of the keys in the
  // reply.
  j = nlohmann::ordered_json{{"enabled", s.enabled}, {"last_sync_at", s.last_sync_at}, {"pulled", s.pulled}, {"score", s.score}};
}

// The keys run against the alphabet on purpose of the order check: a detour through the sorting
// nlohmann::json would give {"alpha":2,"zeta":1}. Status cannot show that, as its keys are already
// alphabetical.
struct Unordered {
  int zeta = 1;
  int alpha = 2;
};
void to_json(nlohmann::ordered_json& j, const Unordered& u) { j = nlohmann::ordered_json{{"zeta", u.zeta}, {"alpha", u.alpha}}; }

TEST(Reply, ScalarsAndAbsentValues) {
  EXPECT_EQ(encode_reply(Unit{}).value(), "null");
  // An empty optional becomes null and an optional holding "" becomes an empty string, so absent
  // and empty stay distinct.
  EXPECT_EQ(encode_reply(std::optional<std::string>()).value(), "null");
  EXPECT_EQ(encode_reply(std::optional<std::string>("")).value(), "\"\"");
  EXPECT_EQ(encode_reply(std::string()).value(), "\"\"");
  EXPECT_EQ(encode_reply(true).value(), "true");
  // 2^64-1 fits neither a signed 64-bit integer nor the 53-bit precision of a double; a detour
  // through either would change the digits.
  EXPECT_EQ(encode_reply(std::numeric_limits<std::uint64_t>::max()).value(), "18446744073709551615");
  EXPECT_EQ(encode_reply(std::int32_t{-42}).value(), "-42");
  EXPECT_EQ(encode_reply(std::vector<std::string>{"a", "b"}).value(), R"(["a","b"])");
  EXPECT_EQ(encode_reply(std::vector<std::optional<int>>{1, std::nullopt}).value(), "[1,null]");
}

TEST(Reply, StringsAreEscapedAsJsonWithNonAsciiKept) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a\nb\tc\"d" + std::string("\x01", 1), R"("a\nb\tc\"d\u0001")"},
      {"\b\f\r\\/", R"("\b\f\r\\/")"},
      {std::string("\x1f\x7f", 2), "\"\\u001f\x7f\""},
      {"Grüße aus Köln", "\"Grüße aus Köln\""},
      {"{\"error\":1}", R"("{\"error\":1}")"},  // text that looks like JSON stays a string
  };
  for (const auto& c : cases) EXPECT_EQ(encode_reply(c.in).value(), c.out) << c.in;
}

TEST(Reply, RecordsKeepDeclaredOrderAndRunTimeObjectsAreSorted) {
  EXPECT_EQ(encode_reply(Status{true, "", 3, 0.5}).value(),
            R"({"enabled":true,"last_sync_at":"","pulled":3,"score":0.5})");
  EXPECT_EQ(encode_reply(Unordered{}).value(), R"({"zeta":1,"alpha":2})");
  // nlohmann::json sorts its object keys, so the assignment order here has no effect on the text.
  nlohmann::json built;
  built["enabled"] = false;
  built["ics_path"] = "/tmp/a.ics";
  built["backend"] = "ics";
  built["available"] = true;
  EXPECT_EQ(encode_reply(built).value(), R"({"available":true,"backend":"ics","enabled":false,"ics_path":"/tmp/a.ics"})");
  EXPECT_EQ(encode_reply(nlohmann::json::object()).value(), "{}");
}

TEST(Reply, NonFiniteNumbersBecomeNull) {
  EXPECT_EQ(encode_reply(std::numeric_limits<double>::quiet_NaN()).value(), "null");
  EXPECT_EQ(encode_reply(-std::numeric_limits<double>::infinity()).value(), "null");
  EXPECT_EQ(encode_reply(Status{false, "", 0, std::numeric_limits<double>::infinity()}).value(),
            R"({"enabled":false,"last_sync_at":"","pulled":0,"score":null})");
  // Parsing the reply back shows that a NaN inside a record still leaves valid JSON, which has no
  // notation for it.
  auto parsed = nlohmann::json::parse(encode_reply(Status{false, "", 0, std::nan("")}).value());
  EXPECT_TRUE(parsed["score"].is_null());
}

TEST(Reply, IllFormedUtf8IsAnErrorWithNothingPartial) {
  // The byte 0xff cannot occur anywhere in UTF-8.
  const std::string bad = "ok\xff";
  auto direct = encode_reply(bad);
  ASSERT_FALSE(direct.has_value());
  EXPECT_NE(direct.error().message.find("UTF-8"), std::string::npos) << direct.error().message;
  // A valid element comes first, so the error has to win even when part of the array could already
  // have been encoded.
  auto nested = encode_reply(std::vector<std::string>{"fine", bad});
  ASSERT_FALSE(nested.has_value());
  auto record = encode_reply(Status{true, bad, 0, 0});
  ASSERT_FALSE(record.has_value());
}

}  // namespace
}  // namespace quelby::commands
