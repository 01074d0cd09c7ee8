// Every test program's main: Google Test's, with a watchdog. A test that runs
// past QUELBY_TEST_HANG_SECONDS (default 300, 0 turns it off) is named, every
// thread's stack is printed (when gdb is there) and the program ends, so a
// hang reads as which test and where instead of a bare timeout of the whole
// program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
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

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  long limit = 300;
  if (const char* v = std::getenv("QUELBY_TEST_HANG_SECONDS")) limit = std::strtol(v, nullptr, 10);
  if (limit > 0) testing::UnitTest::GetInstance()->listeners().Append(new HangWatch(std::chrono::seconds(limit)));
  return RUN_ALL_TESTS();
}
