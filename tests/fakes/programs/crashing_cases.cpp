// A test program of its own, with every test program's main: its second
// case dies as QUELBY_CRASH_HOW says ("segv": a bad memory access, "abort",
// "thread": a bad access on another thread; anything else: it passes), so
// that a test can see what a run shows of a program that died mid-case.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>
#include <thread>

namespace {

void bad_access() {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}

TEST(CrashingCases, PassesFirst) { SUCCEED(); }

TEST(CrashingCases, DiesHere) {
  const char* how_env = std::getenv("QUELBY_CRASH_HOW");
  const std::string_view how = how_env ? how_env : "";
  if (how == "segv") bad_access();
  if (how == "abort") std::abort();
  if (how == "thread") std::thread(bad_access).join();
}

TEST(CrashingCases, ComesAfter) { SUCCEED(); }

}  // namespace
