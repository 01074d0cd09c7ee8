// Streaming sessions end on threads nobody waits for (termination jobs,
// released sessions' writers and readers); the binary does not exit while
// one still runs and logs.
#include <gtest/gtest.h>

#include "core/thread.h"
#include "support/test_support.h"

namespace {

class SessionThreadsEnvironment final : public ::testing::Environment {
public:
  void TearDown() override { EXPECT_TRUE(quelby::core::reaper_wait_idle(quelby::test::kWaitLimit)); }
};

[[maybe_unused]] const auto* const kSessionThreads =
    ::testing::AddGlobalTestEnvironment(new SessionThreadsEnvironment);

}  // namespace
