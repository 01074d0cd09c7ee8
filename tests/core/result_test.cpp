/*
 * Builds a failed Result and checks that its kind, message and printed kind name come back.
 */
#include "core/result.h"

#include <gtest/gtest.h>

using namespace quelby::core;

TEST(Result, CarriesKindAndMessage) {
  Result<int> r = fail(ErrorKind::NotFound, "no such note");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(r.error().message, "no such note");
  EXPECT_EQ(error_kind_name(r.error().kind), "not_found");
}
