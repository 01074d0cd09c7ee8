// Every test program's main: Google Test's, with a watchdog. A test that runs
// past QUELBY_TEST_HANG_SECONDS (default 300, 0 turns it off) is named, every
// thread's stack is printed (when gdb is there) and the program ends, so a
// hang reads as which test and where instead of a bare timeout of the whole
// program. And a program that dies of a signal (a crash, an abort) names the
// test it was in before the signal takes its usual course, so a run of many
// cases in one process still says which one died.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace {

class HangWatch : public testing::EmptyTestEventListener {
public:
  explicit HangWatch(std::chrono::seconds limit) : limit_(limit), watcher_([this](std::stop_token st) { watch(st); }) {}

  ~HangWatch() override {
    watcher_.request_stop();
    cv_.notify_all();
  }

  void OnTestStart(const testing::TestInfo& info) override {
    std::lock_guard lock(mutex_);
    current_ = std::string(info.test_suite_name()) + "." + info.name();
    started_ = std::chrono::steady_clock::now();
  }

  void OnTestEnd(const testing::TestInfo&) override {
    std::lock_guard lock(mutex_);
    current_.clear();
  }

private:
  void watch(const std::stop_token& st) {
    std::unique_lock lock(mutex_);
    while (!st.stop_requested()) {
      cv_.wait_for(lock, std::chrono::seconds(1));
      if (current_.empty() || std::chrono::steady_clock::now() - started_ < limit_) continue;
      std::fprintf(stderr, "\n[  HUNG    ] %s has run for %lld s; the threads:\n", current_.c_str(),
                   static_cast<long long>(limit_.count()));
      std::fflush(stderr);
      if (::access("/usr/bin/gdb", X_OK) == 0) {
        const std::string cmd = "/usr/bin/gdb -p " + std::to_string(::getpid()) +
                                " -batch -ex 'thread apply all bt 40' 1>&2 2>/dev/null </dev/null";
        (void)std::system(cmd.c_str());
      }
      std::fflush(stderr);
      std::_Exit(1);
    }
  }

  const std::chrono::seconds limit_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string current_;
  std::chrono::steady_clock::time_point started_;
  std::jthread watcher_;  // last: it reads the members above
};

// The running test's name where a signal handler may read it: written
// before its length is published, and the length cleared before the next
// name is written.
struct CrashName {
  std::array<char, 512> text{};
  std::atomic<std::size_t> length{0};
};
CrashName crash_name;

constexpr std::array kFatalSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
std::array<struct sigaction, kFatalSignals.size()> previous_actions{};

class CrashNamer : public testing::EmptyTestEventListener {
public:
  void OnTestStart(const testing::TestInfo& info) override {
    crash_name.length.store(0, std::memory_order_release);
    const std::string name = std::string(info.test_suite_name()) + "." + info.name();
    const std::size_t n = std::min(name.size(), crash_name.text.size());
    std::copy_n(name.data(), n, crash_name.text.data());
    crash_name.length.store(n, std::memory_order_release);
  }
  void OnTestEnd(const testing::TestInfo&) override { crash_name.length.store(0, std::memory_order_release); }
};

void write_all(const char* text, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(STDERR_FILENO, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<std::size_t>(w);
  }
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "a fatal signal";
  }
}

// Async-signal-safe: write(2) of what is there, then the handler that was
// in place before (the sanitizer's report, or the default death).
void name_the_crash(int sig, siginfo_t* info, void* context) {
  constexpr std::string_view kHead = "\n[  CRASHED ] ";
  write_all(kHead.data(), kHead.size());
  const std::size_t n = crash_name.length.load(std::memory_order_acquire);
  if (n > 0) {
    write_all(crash_name.text.data(), n);
  } else {
    constexpr std::string_view kOutside = "(outside any test)";
    write_all(kOutside.data(), kOutside.size());
  }
  constexpr std::string_view kOf = " died of ";
  write_all(kOf.data(), kOf.size());
  const char* what = signal_name(sig);
  write_all(what, std::char_traits<char>::length(what));
  write_all("\n", 1);
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (kFatalSignals[i] != sig) continue;
    const struct sigaction& before = previous_actions[i];
    if ((before.sa_flags & SA_SIGINFO) && before.sa_sigaction) {
      before.sa_sigaction(sig, info, context);
      return;
    }
    if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
      before.sa_handler(sig);
      return;
    }
  }
  // The default action, with the signal delivered again as it came.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(sig, &fallback, nullptr);
  ::raise(sig);
}

void install_crash_namer() {
  // Its own stack: a stack that overflowed has no room for the handler.
  static std::array<char, 64 * 1024> alternate{};
  stack_t st{};
  st.ss_sp = alternate.data();
  st.ss_size = alternate.size();
  ::sigaltstack(&st, nullptr);
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    struct sigaction action {};
    action.sa_sigaction = name_the_crash;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    ::sigaction(kFatalSignals[i], &action, &previous_actions[i]);
  }
  testing::UnitTest::GetInstance()->listeners().Append(new CrashNamer);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  install_crash_namer();
  long limit = 300;
  if (const char* v = std::getenv("QUELBY_TEST_HANG_SECONDS")) limit = std::strtol(v, nullptr, 10);
  if (limit > 0) testing::UnitTest::GetInstance()->listeners().Append(new HangWatch(std::chrono::seconds(limit)));
  return RUN_ALL_TESTS();
}
