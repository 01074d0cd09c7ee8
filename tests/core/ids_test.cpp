/*
 * Checks time-ordered ids, random UUIDs and the rule for ids that may name things on disk.
 * Generators and validators are tested against each other: what a generator returns must pass its
 * validator, and tables of near misses must fail it. Uniqueness is shown by collecting results in
 * a set, where a repeat would lower the count.
 */
#include "core/ids.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace quelby::core;
using namespace std::chrono;

TEST(TimeId, EncodesMillisAndSortsByTime) {
  system_clock::time_point t{milliseconds(1'740'816'902'123)};
  std::string id = new_time_id(t);
  ASSERT_EQ(id.size(), 26u);
  EXPECT_TRUE(is_time_id(id));
  EXPECT_EQ(time_id_millis(id), 1'740'816'902'123);
  // Fixed prefix for a known time, so other programs can read it back.
  EXPECT_EQ(new_time_id(system_clock::time_point{milliseconds(0)}).substr(0, 10), "0000000000");
  // The prefix is the time in base 32, so 32 ms carries into the second digit from the right.
  EXPECT_EQ(new_time_id(system_clock::time_point{milliseconds(32)}).substr(0, 10), "0000000010");

  std::string later = new_time_id(t + milliseconds(1));
  EXPECT_LT(id, later);
  // Ten base-32 digits could hold 50 bits, but a 48-bit time keeps the first digit at 7 or below,
  // even a century on.
  EXPECT_LT(new_time_id(t + hours(24 * 365 * 100)).substr(0, 10), "8");
  for (char c : id) EXPECT_NE(kCrockfordAlphabet.find(c), std::string_view::npos) << c;
}

TEST(TimeId, RandomPartDiffers) {
  std::set<std::string> seen;
  auto t = system_clock::now();
  // One time point for every id, so only the characters after the tenth can differ.
  for (int i = 0; i < 200; ++i) seen.insert(new_time_id(t));
  EXPECT_EQ(seen.size(), 200u);
}

TEST(TimeId, Validator) {
  EXPECT_TRUE(is_time_id("01JN3Z8Q2K7XG5V0M4C9D6E1FA"));
  // The path at the end is 26 characters long, so its characters must be what refuses it, not its
  // length.
  for (std::string bad : {"", "01JN3Z8Q2K7XG5V0M4C9D6E1F", "01JN3Z8Q2K7XG5V0M4C9D6E1FAB",
                          "01jn3z8q2k7xg5v0m4c9d6e1fa", "01JN3Z8Q2K7XG5V0M4C9D6E1FI",
                          "01JN3Z8Q2K7XG5V0M4C9D6E1FL", "01JN3Z8Q2K7XG5V0M4C9D6E1FO",
                          "01JN3Z8Q2K7XG5V0M4C9D6E1FU", "../../../../../../etc/pass"})
    EXPECT_FALSE(is_time_id(bad)) << bad;
  EXPECT_FALSE(time_id_millis("nope"));
}

TEST(Uuid, V4FormatAndBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string u = new_uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_TRUE(is_uuid_v4(u)) << u;
    EXPECT_EQ(u[14], '4');
    // Index 19 holds the variant: top bits 10 leave only 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    for (char c : u) EXPECT_NE(std::string_view("-0123456789abcdef").find(c), std::string_view::npos) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, Validators) {
  struct Case {
    const char* text;
    bool uuid, v4;
  } cases[] = {
      {"123e4567-e89b-42d3-a456-426614174000", true, true},
      {"123E4567-E89B-42D3-B456-426614174000", true, true},
      {"123e4567-e89b-12d3-a456-426614174000", true, false},  // version 1
      {"123e4567-e89b-42d3-c456-426614174000", true, false},  // wrong variant
      {"123e4567e89b42d3a456426614174000", false, false},
      {"123e4567-e89b-42d3-a456-42661417400g", false, false},
      {"123e4567-e89b-42d3-a456-4266141740000", false, false},
      {"{123e4567-e89b-42d3-a456-426614174000", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_uuid(c.text), c.uuid) << c.text;
    EXPECT_EQ(is_uuid_v4(c.text), c.v4) << c.text;
  }
}

TEST(SafeId, Table) {
  // The text is a std::string so that the case with an embedded zero byte keeps all three bytes.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"ggml-base.en", true},
      {"parakeet_v3-int8", true},
      {"a", true},
      {std::string(128, 'x'), true},
      {std::string(129, 'x'), false},
      {"", false},
      {".hidden", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"a b", false},
      {"caf\xC3\xA9", false},
      {std::string("a\0b", 3), false},
      {"a:b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_id(c.text), c.ok) << c.text;
}
