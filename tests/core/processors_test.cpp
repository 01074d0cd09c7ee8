#include "core/processors.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace quelby::core {
namespace {

// A process pinned to some processors (taskset, a container's CPU set)
// counts only those.
TEST(UsableProcessorCount, CountsOnlyTheProcessorsTheThreadMayRunOn) {
  ASSERT_TRUE(test::run_on_processors(1, [] { EXPECT_EQ(usable_processor_count(), 1u); }));
  if (!test::run_on_processors(2, [] { EXPECT_EQ(usable_processor_count(), 2u); }))
    GTEST_SKIP() << "this process may use one processor only";
}

}  // namespace
}  // namespace quelby::core
