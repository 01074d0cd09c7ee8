/*
 * Pins down the conversion from floating point to integers: NaN gives zero, values beyond the
 * range give the nearest limit, and the rest lose their fraction towards zero. A plain cast is
 * undefined behaviour for NaN and for values out of range, so these cases have to be decided
 * before the cast.
 */
#include "core/numeric.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using quelby::core::saturating_cast;

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

TEST(SaturatingCast, SignedTable) {
  struct Case {
    double in;
    std::int64_t out;
  } cases[] = {
      {kNaN, 0},
      {-kNaN, 0},
      {kInf, INT64_MAX},
      {-kInf, INT64_MIN},
      {9.3e18, INT64_MAX},                // just past the range
      {9223372036854775807.0, INT64_MAX},  // rounds to 2^63, out of range
      {-9223372036854775808.0, INT64_MIN},
      {-1e300, INT64_MIN},
      {2.9, 2},
      {-2.9, -2},
      {-0.5, 0},
      {4611686018427387904.0, 4611686018427387904LL},  // 2^62 is exact
  };
  for (const auto& c : cases) EXPECT_EQ(saturating_cast<std::int64_t>(c.in), c.out) << c.in;
}

TEST(SaturatingCast, NarrowAndUnsignedTable) {
  EXPECT_EQ(saturating_cast<std::int32_t>(3e9), INT32_MAX);
  EXPECT_EQ(saturating_cast<std::int32_t>(-3e9), INT32_MIN);
  EXPECT_EQ(saturating_cast<std::int32_t>(2147483647.9), INT32_MAX);
  // Dropping the fraction gives -2147483648, which is exactly the minimum.
  EXPECT_EQ(saturating_cast<std::int32_t>(-2147483648.9), INT32_MIN);
  // The fraction goes first: 255.9 becomes 255 and fits, while 256.0 on the next line is held at
  // the limit.
  EXPECT_EQ(saturating_cast<std::uint8_t>(255.9), 255);
  EXPECT_EQ(saturating_cast<std::uint8_t>(256.0), 255);
  EXPECT_EQ(saturating_cast<std::uint8_t>(-0.9), 0);
  EXPECT_EQ(saturating_cast<std::uint8_t>(-300.0), 0);
  // This double is 2^64, one more than the largest value of the type.
  EXPECT_EQ(saturating_cast<std::uint64_t>(1.8446744073709552e19), UINT64_MAX);
  EXPECT_EQ(saturating_cast<std::uint64_t>(kNaN), 0u);
  EXPECT_EQ(saturating_cast<std::int16_t>(std::numeric_limits<float>::infinity()), INT16_MAX);
  EXPECT_EQ(saturating_cast<std::int64_t>(-3.99f), -3);
  // Also requires the conversion to work at compile time.
  static_assert(saturating_cast<int>(1e20) == std::numeric_limits<int>::max());
}
