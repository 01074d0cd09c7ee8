#pragma once
// Small helpers shared by every test binary.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quelby::test {

// The bound on a test's wait for something that should happen promptly.
inline constexpr std::chrono::seconds kWaitLimit{10};

// Sets an environment variable for the object's life, then restores it.
class ScopedEnvVar {
public:
  ScopedEnvVar(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnvVar() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnvVar(const ScopedEnvVar&) = delete;
  ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh folder under the system temp folder, removed when the object dies.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};

// Polls `pred` every 2 ms until it holds or `timeout` passes; answers its
// last value. For conditions no condition variable signals.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Shut until opened once; a thread that waits on it holds still (also past
// its stop token) until the test says so, or the time-out passes.
class Gate {
public:
  void open() {
    {
      std::lock_guard lock(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return open_; });
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The calling thread's stack size (0 when the system does not say).
std::size_t own_stack_size();

// The process's resident size in bytes, after handing freed memory back to
// the system (the sanitizer's quarantine included), so growth between two
// readings is memory still held.
std::size_t resident_bytes();

// Threads of this process now.
std::size_t thread_count();

// Runs fn on a thread of its own whose CPU affinity is the first `cpus` of
// the processors this process may use; false (fn not run) when it has fewer.
bool run_on_processors(std::size_t cpus, const std::function<void()>& fn);

// Raises the soft limit on open descriptors towards `wanted` (up to the hard
// limit); the limit now in force.
std::size_t raise_descriptor_limit(std::size_t wanted);

// Runs `body` in a forked child that may not read `file` (its open fails
// with EACCES) but may still change the folders from `root` down to it, and
// answers the body's result (its exit status; -1 when the child could not be
// made or did not exit normally). Run as root, the child becomes the user
// "nobody" and the file is made the parent's own with mode 0600; otherwise
// the file's mode is 0. The file gets mode 0644 back afterwards. The body
// must not use gtest assertions: it answers 0 for success, another small
// number to say which check failed.
int run_where_unreadable(const std::filesystem::path& root, const std::filesystem::path& file,
                         const std::function<int()>& body);

// The pid of a process that has exited and been reaped.
int dead_pid();

// How many processes run `program`, found by their executable.
std::size_t running_copies_of(const std::filesystem::path& program);

// The local and remote TCP ports of each of this process's TCP sockets, by
// descriptor, and whether the descriptor is close-on-exec.
struct TcpDescriptor {
  int fd = -1;
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  bool listening = false;
  bool close_on_exec = false;
};
std::vector<TcpDescriptor> tcp_descriptors(int pid = 0);  // 0: this process

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);

}  // namespace quelby::test
