/*
 * Checks how panics and escaping exceptions reach the process-wide hook, how thread names are cut,
 * and how a process ends after a fatal failure. The hook is shared state, so each test that
 * replaces it puts the earlier one back before its captured locals go away. Failures that can be
 * contained run under run_guarded in this process, and those that may end it run in a child
 * program whose output and exit status are compared.
 */
#include "core/panic.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/process.h"
#include "core/thread.h"
#include "test_paths.h"

namespace quelby::core {
namespace {

using namespace std::chrono_literals;

// Restores the hook a test replaced.
class HookCapture {
public:
  HookCapture() {
    // The hook captures this, so the object must stay where it is while the hook is installed.
    previous_ = set_panic_hook([this](const PanicInfo& info) {
      // Needed because the hook runs on whichever thread panicked.
      std::lock_guard lock(m_);
      seen_.push_back(info);
    });
  }
  // Runs before the members are destroyed, so the installed hook never refers to a dead mutex or
  // vector.
  ~HookCapture() { set_panic_hook(previous_); }
  std::vector<PanicInfo> seen() {
    std::lock_guard lock(m_);
    return seen_;
  }

private:
  std::mutex m_;
  std::vector<PanicInfo> seen_;
  PanicHook previous_;
};

TEST(Panic, GuardTurnsEveryEscapingExceptionIntoOneHookCall) {
  struct Case {
    const char* name;
    std::function<void()> body;
    // Empty when the thrown value carries no text, as with the int row.
    std::optional<std::string> payload;
  };
  const Case cases[] = {
      {"panic", [] { panic("explicit panic"); }, "explicit panic"},
      {"std::exception", [] { throw std::runtime_error("runtime failure"); }, "runtime failure"},
      {"owned string", [] { throw std::string("owned text"); }, "owned text"},
      {"static string", [] { throw "static text"; }, "static text"},
      {"int", [] { throw 42; }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case and undone at the end of the iteration, so the count of one belongs
    // to this case alone.
    HookCapture capture;
    EXPECT_FALSE(run_guarded(c.body));
    auto seen = capture.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].payload, c.payload);
  }
  HookCapture capture;
  // A body that returns normally gives true and leaves the hook alone.
  EXPECT_TRUE(run_guarded([] {}));
  EXPECT_TRUE(capture.seen().empty());
}

TEST(Panic, PanicIsNotSwallowedByStdExceptionHandlers) {
  HookCapture capture;
  // The inner catch must not match, so that the panic passes through it and reaches the guard,
  // which makes the single hook call counted below.
  run_guarded([] {
    try {
      panic("through the catch");
    } catch (const std::exception&) {
      ADD_FAILURE() << "a panic must not look like a std::exception";
    }
  });
  ASSERT_EQ(capture.seen().size(), 1u);
}

TEST(Panic, SetHookAnswersThePreviousOne) {
  int first_calls = 0;
  auto original = set_panic_hook([&](const PanicInfo&) { ++first_calls; });
  auto first = set_panic_hook([](const PanicInfo&) {});
  // Calls the returned hook directly, which proves it is the counting one although another hook is
  // installed by now.
  first(PanicInfo{});
  EXPECT_EQ(first_calls, 1);
  set_panic_hook(original);
}

TEST(Panic, WrappedHookRunsBeforeThePreviousOne) {
  std::vector<std::string> order;
  auto original = set_panic_hook([&](const PanicInfo&) { order.push_back("inner"); });
  wrap_panic_hook([&](PanicHook prev) {
    // prev is copied because it is a parameter of the outer lambda and is gone once that returns.
    // order is taken by reference and lives until the original hook is restored.
    return [&, prev](const PanicInfo& info) {
      order.push_back("outer");
      prev(info);
    };
  });
  run_panic_hook(PanicInfo{"x"});
  set_panic_hook(original);
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner"}));
}

TEST(Panic, ThrowingHookIsContained) {
  auto original = set_panic_hook([](const PanicInfo&) { throw std::runtime_error("hook broke"); });
  // The hook itself throws while handling the panic. The guard must still return false instead of
  // letting the second exception out.
  EXPECT_FALSE(run_guarded([] { panic("first"); }));
  set_panic_hook(original);
}

// Commands and jobs answer this text when their body throws.
TEST(Panic, DescribeCurrentExceptionGivesEachPayloadsText) {
  struct NotAString {};
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[] { throw std::runtime_error("disk full"); }, "disk full"},
      {[] { panic("invariant broken"); }, "invariant broken"},
      {[] { throw std::string("plain string"); }, "plain string"},
      {[] { throw "c string"; }, "c string"},
      {[] { throw NotAString{}; }, "fallback text"},
      {[] { throw 42; }, "fallback text"},
  };
  for (const auto& [thrower, expected] : cases) {
    std::string got;
    try {
      thrower();
    } catch (...) {
      // Has to be called inside the handler, because it takes no exception argument and reads the
      // one being handled.
      got = describe_current_exception("fallback text");
    }
    EXPECT_EQ(got, expected);
  }
}

TEST(ThreadName, CutAtFifteenBytesWithoutSplittingACharacter) {
  struct Case {
    std::string name, expected;
  };
  // In the last row the name has 14 bytes before a two-byte character, 16 in all. Cutting at 15
  // would leave half of that character, so the result stops at 14.
  const Case cases[] = {
      {"short", "short"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"much-longer-than-fifteen", "much-longer-tha"},
      {"fourteen-bytes\xC3\xA9", "fourteen-bytes"},  // é would straddle the limit
  };
  for (const auto& c : cases) {
    std::string got;
    // Uses a thread of its own so the test runner's name is left alone. The join makes got ready
    // to read.
    std::jthread([&] {
      set_thread_name(c.name);
      got = current_thread_name();
    }).join();
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// Scenarios that end the process run in a child.
struct ChildCase {
  const char* mode;
  std::string hook_line;  // expected stderr, exactly
  // Each scenario sets either the exit code or the signal, and the other must be empty, so a
  // normal exit cannot pass for a death by signal.
  std::optional<int> code;
  std::optional<int> signal;
  std::string out;
};

class PanicChild : public ::testing::TestWithParam<ChildCase> {};

TEST_P(PanicChild, RunsTheHookOnceAndEndsAsExpected) {
  const auto& c = GetParam();
  ProcessOptions o;
  o.argv = {QUELBY_PANIC_CHILD, c.mode};
  // Sanitizer reports would add to stderr; the scenarios are deliberate.
  o.env = {{"ASAN_OPTIONS", "handle_abort=0:handle_segv=0:detect_leaks=0"}};
  auto r = run_capture(o, 30s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->timed_out);
  // An exact match, so a hook that ran twice or any other text on standard error fails the test.
  EXPECT_EQ(r->err, c.hook_line);
  EXPECT_EQ(r->out, c.out);
  EXPECT_EQ(r->status.code, c.code);
  EXPECT_EQ(r->status.signal, c.signal);
}

// Panics and exceptions on the main thread end the child with kPanicExitCode. Fatal signals run
// the hook and still end the child by that signal, and a failure on a worker thread leaves it
// alive to print its line and exit with 0.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, PanicChild,
    ::testing::Values(
        ChildCase{"panic-main", "HOOK thread=child-main payload=boom on main\n", kPanicExitCode, std::nullopt, ""},
        ChildCase{"throw-main", "HOOK thread=child-main payload=runtime error on main\n", kPanicExitCode,
                  std::nullopt, ""},
        ChildCase{"terminate", "HOOK thread=child-main payload=<none>\n", kPanicExitCode, std::nullopt, ""},
        ChildCase{"abort", "HOOK thread=child-main payload=fatal signal SIGABRT\n", std::nullopt, SIGABRT, ""},
        ChildCase{"segv", "HOOK thread=child-main payload=fatal signal SIGSEGV\n", std::nullopt, SIGSEGV, ""},
        ChildCase{"panic-thread", "HOOK thread=child-worker payload=boom on thread\n", 0, std::nullopt,
                  "alive after thread panic\n"},
        ChildCase{"throw-int-thread", "HOOK thread=child-worker payload=<none>\n", 0, std::nullopt,
                  "alive after thread panic\n"}),
    [](const auto& info) {
      std::string n = info.param.mode;
      // Test names may hold only letters, digits and underscores, so "panic-main" becomes
      // "panic_main".
      for (auto& ch : n) if (ch == '-') ch = '_';
      return n;
    });

}  // namespace
}  // namespace quelby::core
