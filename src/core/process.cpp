/*
 * Starts child programs on Linux with chosen streams, environment and folder, talks to them over
 * pipes with time-outs and stop tokens, and ends them together with their process group. Waiting
 * is split in two: first the exit is noticed while the child stays a zombie, then the group is
 * signalled and the child reaped, so the pid cannot pass to a stranger in between. The reaped
 * status is kept, and once it is there no further signal is sent. The capture functions at the end
 * build on this: they spawn, collect both outputs until the leader exits, the time is up or the
 * calling thread is stopped, and then clear the group.
 */
#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <cstring>
#include <map>
#include <optional>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "core/environment.h"
#include "core/fs.h"
#include "core/thread.h"

namespace quelby::core {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Answers the time left in the form poll wants. The added 1 rounds up: with 0.4 ms left the cast
// gives 0 and the result is 1, so 0 comes back only once the deadline has been reached and callers
// may read it as time-out. The cap of 1000000 keeps a far deadline, even time_point::max(), within
// int; callers loop, so a capped wait simply starts again.
int remaining_ms(Clock::time_point deadline) {
  auto now = Clock::now();
  if (deadline <= now) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
  return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

// Sets the descriptor to -1 after closing, so a second call on the same variable does nothing. The
// clean-up paths below depend on this when they close a set of pipes of which some are already
// closed or were never opened.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Folders can carry the execute bit too, so the regular-file test is needed besides access(). An
// error from status() counts as not executable, which lets the PATH search move on to the next
// entry.
bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::is_regular_file(st) && ::access(p.c_str(), X_OK) == 0;
}

// PATH lookup with the child's PATH, as exec would do it; a program that is
// missing is told apart from one that cannot be started.
Result<fs::path> resolve_program(const std::string& name, const std::string& path_var,
                                 const std::optional<fs::path>& cwd) {
  // A name with a slash skips PATH. Only existence is tested here; a file that exists but cannot
  // be executed passes and fails later at exec, with a different error than NotFound.
  if (name.find('/') != std::string::npos) {
    fs::path p(name);
    if (p.is_relative() && cwd) p = *cwd / p;
    std::error_code ec;
    if (!fs::exists(p, ec)) return fail(ErrorKind::NotFound, "program not found: " + name);
    // The name goes back without the cwd prefix, because the child changes folder before exec.
    // With cwd "srv" and name "bin/x" the check looks at "srv/bin/x", while exec runs "bin/x" from
    // inside srv; returning the joined path would make it look for "srv/srv/bin/x".
    return fs::path(name);
  }
  std::string_view rest = path_var;
  while (true) {
    // Without a colon, find gives npos and substr takes the whole rest, so the last entry goes
    // through the same code before the loop breaks.
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty PATH entry means the current folder: ":/usr/bin" tries "./name" first and
    // "/usr/bin/name" second. An empty PATH as a whole is one such entry.
    fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / name;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return fail(ErrorKind::NotFound, "program not found: " + name);
}

// A normal exit and death by signal exclude each other, so at most one field is set here: exit(3)
// gives code 3, a SIGKILL gives signal 9.
ExitStatus status_from_wait(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  return s;
}

// Destroys the spawn structures on every return path. The two flags record which init succeeded,
// since destroying one that was never initialised is undefined.
struct SpawnResources {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnResources() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

// Writing to a child that has gone must fail with EPIPE, not kill us.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t len) {
  // SIGPIPE is blocked for this thread only while the write runs. A write to a closed pipe then
  // leaves the signal pending and returns EPIPE, and the pending signal is consumed before the old
  // mask comes back. This leaves the process-wide disposition alone.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was pending before the write is not ours to swallow, so it is noted here and
  // left in place below.
  bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n = ::write(fd, data, len);
  int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    // The zero time-out makes sigtimedwait take the pending signal or return at once; it cannot
    // hang here.
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  // The mask calls in between may change errno, and callers decide by it whether to retry or to
  // fail.
  errno = err;
  return n;
}

// Wakes a poll when a stop is requested: an eventfd written by a stop
// callback. Without a stop token that can be requested it holds nothing.
class StopWake {
public:
  // If a stop was already requested, the callback runs inside emplace, so the eventfd is readable
  // from the start. Nothing reads the eventfd, so once written it stays readable and each later
  // poll on it returns at once.
  explicit StopWake(const std::stop_token& stop) {
    if (!stop.stop_possible()) return;
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) return;
    callback_.emplace(stop, [fd = fd_] {
      std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
  }
  ~StopWake() {
    callback_.reset();  // waits for a running callback before the fd goes
    close_fd(fd_);
  }
  // The callback holds the descriptor's number, and a copy would close the same descriptor twice.
  StopWake(const StopWake&) = delete;
  StopWake& operator=(const StopWake&) = delete;
  int fd() const { return fd_; }

private:
  int fd_ = -1;
  std::optional<std::stop_callback<std::function<void()>>> callback_;
};

// Outcomes of a wait that are not errors; a failing poll is reported through the Result around it.
enum class Ready { Yes, Timeout, Stopped };

// Polls `fd` for `events` until the deadline or the stop token.
Result<Ready> wait_fd(int fd, short events, Clock::time_point deadline, const std::stop_token& stop,
                      const StopWake& wake) {
  // A stop is looked at before each poll, but after the poll readiness of the descriptor wins over
  // a stop that came meanwhile. With a deadline already passed the poll still runs once with a
  // wait of 0, so data that is already there is delivered rather than reported as a time-out.
  while (true) {
    if (stop.stop_requested()) return Ready::Stopped;
    pollfd pfds[2] = {{fd, events, 0}, {wake.fd(), POLLIN, 0}};
    // Without an eventfd a stop is seen within 100 ms.
    int wait_ms = remaining_ms(deadline);
    if (wake.fd() < 0 && stop.stop_possible()) wait_ms = std::min(wait_ms, 100);
    // The second entry is passed only when there is an eventfd; otherwise the count of 1 hides it.
    int r = ::poll(pfds, wake.fd() >= 0 ? 2 : 1, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(ErrorKind::Io, "poll failed: " + errno_text(errno));
    }
    // Tests for any event, not just the requested one: a hang-up or an error also counts as ready,
    // and the read or write that follows then finds out what happened.
    if (pfds[0].revents != 0) return Ready::Yes;
    if (stop.stop_requested()) return Ready::Stopped;
    // A poll that ran out because of the 100 ms step or the cap in remaining_ms is not a time-out;
    // only a passed deadline is.
    if (r == 0 && remaining_ms(deadline) == 0) return Ready::Timeout;
  }
}

}  // namespace

// ---- pipes ------------------------------------------------------------------

PipeReader::PipeReader(PipeReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::exchange(other.buffer_, {})),
      eof_(std::exchange(other.eof_, false)) {}

// Closes the descriptor held so far before taking over the other one, which would otherwise leak.
// The source is left with -1 and an empty buffer.
PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::exchange(other.buffer_, {});
    eof_ = std::exchange(other.eof_, false);
  }
  return *this;
}

void PipeReader::close() { close_fd(fd_); }

Result<std::optional<std::string>> PipeReader::read_some(std::chrono::milliseconds timeout, std::size_t max_bytes,
                                                         std::stop_token stop) {
  // Bytes that read_line fetched beyond its line are handed out first, without touching the pipe,
  // so the two read methods can be mixed without losing or reordering data.
  if (!buffer_.empty()) {
    std::string out = buffer_.substr(0, max_bytes);
    buffer_.erase(0, out.size());
    return out;
  }
  // The end of the stream is remembered and answered as an empty optional on each later call; it
  // is not an error.
  if (eof_) return std::optional<std::string>();
  if (fd_ < 0) return fail(ErrorKind::Invalid, "stream is not a pipe");
  const auto deadline = Clock::now() + timeout;
  StopWake wake(stop);
  // At least one byte of room: a read of length 0 returns 0, which would be taken for the end of
  // the stream below.
  std::string buf(std::max<std::size_t>(max_bytes, 1), '\0');
  while (true) {
    auto ready = wait_fd(fd_, POLLIN, deadline, stop, wake);
    if (!ready) return fail(ready.error());
    if (*ready == Ready::Stopped) return fail(ErrorKind::Cancelled, "stopped while reading");
    if (*ready == Ready::Timeout) return fail(ErrorKind::Timeout, "no output within the time-out");
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(ErrorKind::Io, "cannot read from the process: " + errno_text(errno));
    }
    if (n == 0) {
      eof_ = true;
      return std::optional<std::string>();
    }
    buf.resize(static_cast<std::size_t>(n));
    return std::optional<std::string>(std::move(buf));
  }
}

// Collects chunks in buffer_ until it holds a newline. The line is returned without the newline,
// and what follows it stays for the next call. One deadline covers all chunks, so a slow trickle
// of bytes cannot stretch the time-out.
Result<std::optional<std::string>> PipeReader::read_line(std::chrono::milliseconds timeout, std::stop_token stop,
                                                         std::size_t max_line) {
  const auto deadline = Clock::now() + timeout;
  auto too_long = [&] { return fail(ErrorKind::TooLarge, fmt::format("line longer than {} bytes", max_line)); };
  while (true) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      if (nl >= max_line) return too_long();
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return std::optional<std::string>(std::move(line));
    }
    if (buffer_.size() > max_line) return too_long();
    // A last line without a newline is still delivered; the call after it finds the buffer empty
    // and answers the end of the stream.
    if (eof_) {
      if (buffer_.empty()) return std::optional<std::string>();
      return std::optional<std::string>(std::exchange(buffer_, {}));
    }
    // The partial line is moved aside because read_some would otherwise hand it straight back
    // instead of reading the pipe. It is put back on failure, so after a time-out the caller can
    // call again and loses nothing.
    std::string pending = std::exchange(buffer_, {});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Time already used up becomes 0 rather than a negative wait, which still takes data that is
    // ready in the pipe.
    auto chunk = read_some(std::max(left, std::chrono::milliseconds(0)), 64 * 1024, stop);
    if (!chunk) {
      buffer_ = std::move(pending);
      if (chunk.error().kind == ErrorKind::Timeout) return fail(ErrorKind::Timeout, "no full line within the time-out");
      return fail(chunk.error());
    }
    // At the end of the stream the chunk is empty and eof_ is set, so the next round returns what
    // is pending or the end.
    buffer_ = std::move(pending) + (*chunk ? **chunk : std::string());
  }
}

PipeWriter& PipeWriter::operator=(PipeWriter&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void PipeWriter::close() { close_fd(fd_); }

// Returns once all bytes are in the pipe, not once the child has read them. On an error or a stop
// some of the data may already have been written, and the caller is not told how much.
Status PipeWriter::write_all(std::string_view data, std::stop_token stop) {
  if (fd_ < 0) return fail(ErrorKind::Invalid, "standard input is not a pipe");
  StopWake wake(stop);
  if (stop.stop_possible()) {
    // Our end only (the child has its own): a full pipe answers EAGAIN, so
    // the wait for room is the poll below, which a stop ends.
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  }
  while (!data.empty()) {
    if (stop.stop_possible()) {
      // There is no time limit here: a child that does not read holds the call until it makes
      // room, goes away or a stop is requested.
      auto ready = wait_fd(fd_, POLLOUT, Clock::time_point::max(), stop, wake);
      if (!ready) return fail(ready.error());
      if (*ready == Ready::Stopped) return fail(ErrorKind::Cancelled, "stopped while writing to the process");
    }
    ssize_t n = write_no_sigpipe(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(ErrorKind::Io, "cannot write to the process: " + errno_text(errno));
    }
    // A pipe may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

// ---- processes --------------------------------------------------------------

Result<Process> Process::spawn(const ProcessOptions& options) {
  // Starts the child by one of two ways: fork and exec when it must die with its parent,
  // posix_spawn otherwise. Both give it its own process group, default signal dispositions and no
  // descriptors beyond the three streams, so changes to one way usually need the same change in
  // the other.
  if (options.argv.empty() || options.argv[0].empty()) return fail(ErrorKind::Invalid, "empty argument vector");
  if (options.cwd) {
    std::error_code ec;
    if (!fs::is_directory(*options.cwd, ec)) {
      return fail(ErrorKind::Invalid, "working folder not found: " + options.cwd->string());
    }
  }

  // The child's environment: ours, with the additions replacing same-named entries.
  std::map<std::string, std::string> added;
  // A name given twice in options.env ends up with its last value.
  for (const auto& [k, v] : options.env) added[k] = v;
  std::vector<std::string> env_strings;
  for (std::string& entry : env_entries()) {
    auto eq = entry.find('=');
    // An inherited entry is dropped when an addition has its name: "A=1" goes and "A=2" is
    // appended below. Leaving both would make it depend on the program which one it sees.
    if (eq != std::string::npos && added.contains(entry.substr(0, eq))) continue;
    env_strings.push_back(std::move(entry));
  }
  for (const auto& [k, v] : added) env_strings.push_back(k + "=" + v);
  // Used when the child's environment has no PATH. The lookup takes the PATH the child will have,
  // so an addition in options.env also decides where the program is found.
  std::string path_var = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& e : env_strings) {
    if (e.starts_with("PATH=")) path_var = e.substr(5);
  }

  auto program = resolve_program(options.argv[0], path_var, options.cwd);
  if (!program) return fail(program.error());

  // Index 0 is the read end, 1 the write end. All start at -1, so close_pipes may run at any
  // point, whichever pipes exist by then.
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto close_pipes = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  // O_CLOEXEC: no other child started meanwhile inherits our ends.
  if ((options.stdin_mode == Stdio::Pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) ||
      (options.stdout_mode == Stdio::Pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (options.stderr_mode == Stdio::Pipe && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
    // Saved first, because closing the pipes may overwrite errno.
    int err = errno;
    close_pipes();
    return fail(ErrorKind::Io, "cannot create pipe: " + errno_text(err));
  }
  if (options.pipe_buffer_bytes > 0) {
    // Best effort: the kernel may refuse a size, which only changes timing.
    for (int fd : {in_pipe[1], out_pipe[0], err_pipe[0]}) {
      // The bound of 1u << 30 keeps the size within int, which fcntl expects.
      if (fd >= 0) (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(std::min<std::size_t>(options.pipe_buffer_bytes, 1u << 30)));
    }
  }

  int err_file = -1;
  if (options.stderr_file) {
    // Opened without O_CREAT, so the file must exist. O_APPEND puts each write at the end, which
    // keeps existing content and lets several writers share the file.
    err_file = ::open(options.stderr_file->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (err_file < 0) {
      int err = errno;
      close_pipes();
      return fail(ErrorKind::Io, fmt::format("cannot open {}: {}", options.stderr_file->string(), errno_text(err)));
    }
  }
  struct FdGuard {
    int& fd;
    // Holds a reference, so every return below closes our copy of the file; the child has its own
    // by then.
    ~FdGuard() { close_fd(fd); }
  } err_file_guard{err_file};

  // These arrays point into options.argv and env_strings, so neither may change until the child
  // has started. They are built before the fork because allocating in the forked child is not
  // allowed when other threads may hold the heap's lock.
  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Hands our pipe ends over to the Process, which closes them from then on. close_pipes must not
  // run after this.
  auto finish = [&](pid_t pid) {
    Process p;
    p.pid_ = pid;
    p.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // -1 on old kernels: polled instead
    p.in_ = PipeWriter(in_pipe[1]);
    p.out_ = PipeReader(out_pipe[0]);
    p.err_ = PipeReader(err_pipe[0]);
    return p;
  };

  if (options.end_with_parent) {
    // posix_spawn cannot set a parent-death signal: fork, and do only system
    // calls in the child. A pipe that closes on exec tells the parent
    // whether the exec happened.
    int report[2] = {-1, -1};
    if (::pipe2(report, O_CLOEXEC) != 0) {
      int err = errno;
      close_pipes();
      return fail(ErrorKind::Io, "cannot create pipe: " + errno_text(err));
    }
    const pid_t parent = ::getpid();
    const int in_child = in_pipe[0], out_child = out_pipe[1], err_child = err_pipe[1];
    const int err_target = err_file >= 0 ? err_file : err_child;
    const char* cwd = options.cwd ? options.cwd->c_str() : nullptr;
    const char* prog = program->c_str();
    const Stdio in_mode = options.stdin_mode, out_mode = options.stdout_mode;
    // An open error file takes the place of stderr_mode; calling it a pipe makes the child dup2
    // err_target like any pipe end.
    const Stdio err_mode = err_file >= 0 ? Stdio::Pipe : options.stderr_mode;
    pid_t pid = ::fork();
    if (pid == 0) {
      auto die = [&](int err) {
        (void)!::write(report[1], &err, sizeof err);
        ::_exit(127);
      };
      // The order with the next check matters: a parent that died before this call sends no
      // signal, but then getppid() already answers another pid.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) die(errno);
      if (::getppid() != parent) ::_exit(127);  // the parent is already gone
      // The child leads a group whose id is its pid, which is what kill(-pid_) relies on.
      if (::setpgid(0, 0) != 0) die(errno);
      for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) ::signal(sig, SIG_DFL);
      sigset_t empty_set;
      sigemptyset(&empty_set);
      ::sigprocmask(SIG_SETMASK, &empty_set, nullptr);
      auto stream = [&](Stdio mode, int target, int child_end, int flags) {
        if (mode == Stdio::Pipe && ::dup2(child_end, target) < 0) die(errno);
        if (mode == Stdio::Null) {
          int fd = ::open("/dev/null", flags);
          if (fd < 0 || ::dup2(fd, target) < 0) die(errno);
          if (fd != target) ::close(fd);
        }
      };
      stream(in_mode, STDIN_FILENO, in_child, O_RDONLY);
      stream(out_mode, STDOUT_FILENO, out_child, O_WRONLY);
      stream(err_mode, STDERR_FILENO, err_target, O_WRONLY);
      if (cwd && ::chdir(cwd) != 0) die(errno);
      // Everything beyond the three streams and the report pipe closes.
      for (int fd = 3; fd < report[1]; ++fd) ::close(fd);
      ::syscall(SYS_close_range, static_cast<unsigned>(report[1]) + 1, ~0U, 0U);
      ::execve(prog, argv.data(), envp.data());
      // Reached only when execve has failed, since a successful one does not return.
      die(errno);
    }
    // Saved before the closes below can change errno.
    int fork_err = errno;
    // The parent's copy of the write end has to go before the read below, or that read would never
    // see the end of the pipe. The child's stream ends are closed for the same reason: our readers
    // would otherwise wait for an end that never comes.
    close_fd(report[1]);
    close_fd(in_pipe[0]);
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    if (pid < 0) {
      close_fd(report[0]);
      close_pipes();
      return fail(ErrorKind::Io, fmt::format("cannot start {}: {}", options.argv[0], errno_text(fork_err)));
    }
    int child_err = 0;
    ssize_t n;
    do {
      n = ::read(report[0], &child_err, sizeof child_err);
    } while (n < 0 && errno == EINTR);
    close_fd(report[0]);
    // Bytes in the report pipe are the errno of a failed step in the child; none means the exec
    // closed the pipe. The failed child is reaped here, as no Process will exist to do it.
    if (n > 0) {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      close_pipes();
      if (child_err == ENOENT) return fail(ErrorKind::NotFound, "program not found: " + options.argv[0]);
      return fail(ErrorKind::Io, fmt::format("cannot start {}: {}", options.argv[0], errno_text(child_err)));
    }
    return finish(pid);
  }

  SpawnResources res;
  res.actions_ok = posix_spawn_file_actions_init(&res.actions) == 0;
  res.attr_ok = posix_spawnattr_init(&res.attr) == 0;
  if (!res.actions_ok || !res.attr_ok) {
    close_pipes();
    return fail(ErrorKind::Io, "cannot prepare process start");
  }
  auto setup_stream = [&](Stdio mode, int target, int child_end, int flags) {
    if (mode == Stdio::Pipe) posix_spawn_file_actions_adddup2(&res.actions, child_end, target);
    if (mode == Stdio::Null) posix_spawn_file_actions_addopen(&res.actions, target, "/dev/null", flags, 0);
  };
  setup_stream(options.stdin_mode, STDIN_FILENO, in_pipe[0], O_RDONLY);
  setup_stream(options.stdout_mode, STDOUT_FILENO, out_pipe[1], O_WRONLY);
  // The error file wins over stderr_mode, as in the fork path.
  if (err_file >= 0) {
    posix_spawn_file_actions_adddup2(&res.actions, err_file, STDERR_FILENO);
  } else {
    setup_stream(options.stderr_mode, STDERR_FILENO, err_pipe[1], O_WRONLY);
  }
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&res.actions, options.cwd->c_str());
  // Nothing beyond the three streams: sockets opened without close-on-exec
  // (Asio's are) would otherwise keep our ports and connections alive in the
  // child after this process is gone.
  posix_spawn_file_actions_addclosefrom_np(&res.actions, 3);

  // Own process group, so the whole tree can be signalled; default signal
  // dispositions and an empty mask whatever this process has set.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  posix_spawnattr_setpgroup(&res.attr, 0);
  posix_spawnattr_setsigmask(&res.attr, &empty);
  posix_spawnattr_setsigdefault(&res.attr, &defaults);
  posix_spawnattr_setflags(&res.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // posix_spawn returns its error as a value and does not report it through errno.
  int rc = ::posix_spawn(&pid, program->c_str(), &res.actions, &res.attr, argv.data(), envp.data());
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    close_pipes();
    if (rc == ENOENT) return fail(ErrorKind::NotFound, "program not found: " + options.argv[0]);
    return fail(ErrorKind::Io, fmt::format("cannot start {}: {}", options.argv[0], errno_text(rc)));
  }

  return finish(pid);
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // Destroying first ends and reaps a child this object still runs. Rebuilding in place is sound
    // because the move constructor is noexcept, and the self-assignment test above keeps the
    // object from destroying its own source.
    this->~Process();
    new (this) Process(std::move(other));
  }
  return *this;
}

Process::~Process() {
  // A child still running is killed with its group and reaped, so dropping a Process leaves no
  // zombie. With a status already stored the pid may belong to someone else, so no signal is sent;
  // a moved-from object has pid -1 and is skipped as well.
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    (void)reap();
  }
  close_all();
}

void Process::close_all() {
  in_.close();
  out_.close();
  err_.close();
  close_fd(pidfd_);
}

Status Process::write_stdin(std::string_view data) { return in_.write_all(data); }

void Process::close_stdin() { in_.close(); }

Result<std::optional<std::string>> Process::read_some(Stream stream, std::chrono::milliseconds timeout,
                                                      std::size_t max_bytes) {
  return pipe_for(stream).read_some(timeout, max_bytes);
}

Result<std::optional<std::string>> Process::read_line(Stream stream, std::chrono::milliseconds timeout) {
  return pipe_for(stream).read_line(timeout);
}

// Answers true when the child has ended, without reaping it; the caller must still call reap. The
// state is checked before the deadline, so a deadline of now is a plain non-blocking check.
Result<bool> Process::wait_exit_until(Clock::time_point deadline) {
  if (pid_ <= 0) return fail(ErrorKind::Invalid, "no process");
  if (status_) return true;
  while (true) {
    // Zeroed on each round: with WNOHANG and no ended child the call succeeds and leaves si_pid at
    // 0, which is how the two cases are told apart.
    siginfo_t info{};
    // WNOWAIT leaves the child a zombie, so its pid (and group id) cannot be
    // reused before we signal the group and reap it.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return fail(ErrorKind::Io, "wait failed: " + errno_text(errno));
    }
    if (info.si_pid == pid_) return true;
    int left = remaining_ms(deadline);
    if (left == 0) return false;
    if (pidfd_ >= 0) {
      pollfd pfd{pidfd_, POLLIN, 0};
      if (::poll(&pfd, 1, left) < 0 && errno != EINTR) return fail(ErrorKind::Io, "poll failed: " + errno_text(errno));
    } else {
      // Without a pidfd nothing signals the exit, so it is looked for every 10 ms at most.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 10)));
    }
  }
}

// Blocks until the child ends if it is still running. A child can be waited for only once, so the
// status is stored, and later calls answer from it.
Result<ExitStatus> Process::reap() {
  if (status_) return *status_;
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0) {
    if (errno == EINTR) continue;
    return fail(ErrorKind::Io, "wait failed: " + errno_text(errno));
  }
  status_ = status_from_wait(st);
  close_fd(pidfd_);
  return *status_;
}

Result<std::optional<ExitStatus>> Process::try_wait() {
  auto ended = wait_exit_until(Clock::now());
  if (!ended) return fail(ended.error());
  if (!*ended) return std::optional<ExitStatus>();
  auto st = reap();
  if (!st) return fail(st.error());
  return std::optional<ExitStatus>(*st);
}

Result<ExitStatus> Process::wait_for(std::chrono::milliseconds timeout) {
  auto ended = wait_exit_until(Clock::now() + timeout);
  if (!ended) return fail(ended.error());
  if (!*ended) return fail(ErrorKind::Timeout, "process still running after the time-out");
  return reap();
}

// Has no time limit and does not read the pipes: a child that blocks on a full output pipe nobody
// drains would keep this waiting.
Result<ExitStatus> Process::wait() {
  if (pid_ <= 0) return fail(ErrorKind::Invalid, "no process");
  return reap();
}

Result<ExitStatus> Process::kill_group(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return fail(ErrorKind::Invalid, "no process");
  if (status_) return *status_;
  // Falls back to the leader alone when the group cannot be signalled.
  if (::kill(-pid_, SIGTERM) != 0) ::kill(pid_, SIGTERM);
  if (grace.count() > 0) {
    auto ended = wait_exit_until(Clock::now() + grace);
    // Whether the leader ended within the grace time makes no difference: the SIGKILL below also
    // has to reach group members that outlived it.
    if (!ended) return fail(ended.error());
  }
  // The leader is at most a zombie here, so the group id is still ours.
  if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
  return reap();
}

Result<CaptureResult> run_capture(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                  std::size_t max_output) {
  ProcessOptions o;
  o.argv = argv;
  return run_capture(std::move(o), timeout, max_output);
}

Result<CaptureResult> run_capture(ProcessOptions options, std::chrono::milliseconds timeout, std::size_t max_output) {
  CaptureLimits limits;
  limits.max_stdout = max_output;
  limits.max_stderr = max_output;
  return run_capture(std::move(options), timeout, limits);
}

Result<CaptureResult> run_capture(ProcessOptions options, std::chrono::milliseconds timeout,
                                  const CaptureLimits& limits) {
  options.stdout_mode = Stdio::Pipe;
  options.stderr_mode = Stdio::Pipe;
  // Nothing here writes to the child, so an open input pipe would leave a program that reads its
  // input waiting for an end that does not come.
  if (options.stdin_mode == Stdio::Pipe) options.stdin_mode = Stdio::Null;
  auto proc = Process::spawn(options);
  if (!proc) return fail(proc.error());

  CaptureResult result;
  auto deadline = Clock::now() + timeout;
  // The calling thread's stop ends the run: its eventfd wakes the wait.
  const std::stop_token owner = this_thread_stop_token();
  // Declared before on_stop, so it is destroyed after it: the callback is gone before its
  // descriptor closes.
  struct StopWake {
    int fd = -1;
    ~StopWake() { close_fd(fd); }
  } stop_wake;
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (owner.stop_possible()) {
    stop_wake.fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_wake.fd >= 0) {
      on_stop.emplace(owner, std::function<void()>([fd = stop_wake.fd] {
        const std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
      }));
    }
  }
  int fds[2] = {proc->stdout_fd(), proc->stderr_fd()};
  std::string* sinks[2] = {&result.out, &result.err};
  bool open[2] = {true, true};
  char buf[16 * 1024];

  // Stores output within its limit. By default the head is kept: with a limit of 100, 90 bytes
  // held and 30 arriving, 10 are stored and the rest dropped. Reading goes on after the limit so
  // that the child does not block on a full pipe.
  auto take = [&](int i, const char* data, std::size_t n) {
    std::string& s = *sinks[i];
    const std::size_t max_output = i == 0 ? limits.max_stdout : limits.max_stderr;
    if (i == 1 && limits.stderr_keep_tail) {
      s.append(data, n);
      // Trimmed in halves so that a flood costs linear time.
      if (s.size() > 2 * max_output + 1) {
        result.truncated = true;
        s.erase(0, s.size() - max_output);
      }
      return;
    }
    std::size_t room = s.size() < max_output ? max_output - s.size() : 0;
    if (n > room) result.truncated = true;
    s.append(data, std::min(n, room));
  };
  // Reads what is there without waiting; closes the stream at its end.
  auto drain = [&](int i) {
    while (open[i]) {
      pollfd pfd{fds[i], POLLIN, 0};
      // A wait of 0 matters here: a process the leader left behind may hold the pipe open, and a
      // plain read would block on it.
      if (::poll(&pfd, 1, 0) <= 0) return;
      ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        open[i] = false;
        return;
      }
      take(i, buf, static_cast<std::size_t>(n));
    }
  };

  bool exited = false;
  // Collects output while the leader runs. The exit is checked first in each round and ends the
  // loop even if the streams are still open, since a background process can keep them open long
  // after the leader.
  while ((open[0] || open[1]) && !owner.stop_requested()) {
    auto ended = proc->wait_exit_until(Clock::now());
    if (!ended) return fail(ended.error());
    if (*ended) {
      exited = true;
      break;
    }
    int left = remaining_ms(deadline);
    if (left == 0) break;
    std::vector<pollfd> pfds;
    for (int i = 0; i < 2; ++i) {
      if (open[i]) pfds.push_back({fds[i], POLLIN, 0});
    }
    int pidfd = proc->pidfd_;
    if (pidfd >= 0) pfds.push_back({pidfd, POLLIN, 0});
    if (stop_wake.fd >= 0) pfds.push_back({stop_wake.fd, POLLIN, 0});
    // The full time left is used only when both the exit and a possible stop can wake the poll;
    // otherwise rounds of at most 20 ms notice them.
    int wait_ms = pidfd >= 0 && (stop_wake.fd >= 0 || !owner.stop_possible()) ? left : std::min(left, 20);
    int r = ::poll(pfds.data(), pfds.size(), wait_ms);
    if (r < 0 && errno != EINTR) return fail(ErrorKind::Io, "poll failed: " + errno_text(errno));
    for (const auto& pfd : pfds) {
      // The pidfd and the eventfd only wake the poll; the exit and the stop themselves are tested
      // at the top of the loop.
      if (pfd.revents == 0 || pfd.fd == pidfd || pfd.fd == stop_wake.fd) continue;
      int i = pfd.fd == fds[0] ? 0 : 1;
      ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        open[i] = false;
        continue;
      }
      take(i, buf, static_cast<std::size_t>(n));
    }
  }

  // Both streams closed: the leader's end, within the time left.
  while (!exited && !owner.stop_requested() && Clock::now() < deadline) {
    // Steps of 50 ms let a stop be noticed, as this wait does not watch the eventfd.
    auto ended = proc->wait_exit_until(std::min(deadline, Clock::now() + std::chrono::milliseconds(50)));
    if (!ended) return fail(ended.error());
    exited = *ended;
  }
  if (!exited && owner.stop_requested()) {
    (void)proc->kill_group(std::chrono::milliseconds(200));
    return fail(ErrorKind::Cancelled, "cancelled: the program was stopped before it ended");
  }
  if (!exited) {
    // A time-out is a result, not an error: the caller gets the output so far and the status the
    // child ended with after the signals.
    result.timed_out = true;
    auto st = proc->kill_group(std::chrono::milliseconds(500));
    if (!st) return fail(st.error());
    result.status = *st;
  } else {
    // Everything the leader wrote is in the pipes by now; take it, then end
    // whatever it left running in its group.
    drain(0);
    drain(1);
    auto st = proc->kill_group(std::chrono::milliseconds(0));
    if (!st) return fail(st.error());
    result.status = *st;
  }
  // Takes what was written between the last read and the end of the group, such as messages
  // printed on SIGTERM.
  drain(0);
  drain(1);
  if (limits.stderr_keep_tail && result.err.size() > limits.max_stderr) {
    result.truncated = true;
    result.err.erase(0, result.err.size() - limits.max_stderr);
  }
  return result;
}

}  // namespace quelby::core
