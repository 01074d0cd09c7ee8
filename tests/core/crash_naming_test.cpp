// A test program that dies mid-case names the case it was in, whatever
// kills it and on whichever thread, before the signal takes its course
// (here with the sanitizers' own handlers in place, as in every test run).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/process.h"
#include "test_paths.h"

namespace quelby::core {
namespace {

TEST(CrashNaming, ADyingTestProgramNamesTheCaseItWasIn) {
  const struct {
    const char* how;
    const char* line;
  } cases[] = {
      {"segv", "[  CRASHED ] CrashingCases.DiesHere died of SIGSEGV"},
      {"abort", "[  CRASHED ] CrashingCases.DiesHere died of SIGABRT"},
      {"thread", "[  CRASHED ] CrashingCases.DiesHere died of SIGSEGV"},
  };
  for (const auto& c : cases) {
    ProcessOptions o;
    // As ctest runs every program: brief, so only failures are printed.
    o.argv = {QUELBY_CRASHING_CASES, "--gtest_brief=1"};
    o.env = {{"QUELBY_CRASH_HOW", c.how}, {"ASAN_OPTIONS", "detect_leaks=0"}};
    auto r = run_capture(o, std::chrono::seconds(60));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->status.success()) << c.how;
    EXPECT_NE(r->err.find(c.line), std::string::npos) << c.how << ":\n" << r->err;
    // The cases before it passed, the ones after never ran.
    EXPECT_EQ(r->out.find("ComesAfter"), std::string::npos) << c.how;
  }
  // A run that does not die prints none of it.
  ProcessOptions o;
  o.argv = {QUELBY_CRASHING_CASES, "--gtest_brief=1"};
  o.env = {{"QUELBY_CRASH_HOW", "none"}};
  auto r = run_capture(o, std::chrono::seconds(60));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->err.find("CRASHED"), std::string::npos) << r->err;
}

}  // namespace
}  // namespace quelby::core
