#pragma once
// Child processes started from an argument vector (never through a shell),
// each in its own process group so that a time-out ends the whole tree.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace quelby::core {

enum class Stdio { Inherit, Null, Pipe };
enum class Stream { Stdout, Stderr };

struct ProcessOptions {
  // argv[0] is the program: a path, or a bare name looked up in PATH.
  std::vector<std::string> argv;
  // Added to (or replacing entries of) the parent's environment.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::filesystem::path> cwd;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;
  // The capacity of each pipe created (rounded up to a page); 0: the system's.
  std::size_t pipe_buffer_bytes = 0;
  // When set, standard error is appended to this existing file (stderr_mode
  // is then ignored).
  std::optional<std::filesystem::path> stderr_file;
  // The child is killed by the kernel when the thread that started it ends,
  // which covers this process being killed outright. Start such children
  // from a thread that lives as long as they should.
  bool end_with_parent = false;
};

struct ExitStatus {
  std::optional<int> code;    // set when the process exited
  std::optional<int> signal;  // set when a signal ended it
  bool success() const { return code && *code == 0; }
};

struct CaptureResult;
struct CaptureLimits;

// The parent's reading end of a pipe from a child, with its read-ahead. It
// can be taken out of the Process and read on a thread of its own.
class PipeReader {
public:
  static constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

  PipeReader() = default;
  explicit PipeReader(int fd) : fd_(fd) {}
  PipeReader(PipeReader&& other) noexcept;
  PipeReader& operator=(PipeReader&& other) noexcept;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader() { close(); }

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close();

  // Reads what is there, waiting at most `timeout` for the first byte.
  // nullopt at end of stream; ErrorKind::Timeout when nothing came in time,
  // Cancelled when `stop` was requested first.
  Result<std::optional<std::string>> read_some(std::chrono::milliseconds timeout, std::size_t max_bytes = 64 * 1024,
                                               std::stop_token stop = {});
  // One line without its "\n" (a last line without one is answered as is).
  // nullopt at end of stream; ErrorKind::Timeout when no full line came in
  // time (what came stays for the next call), Cancelled when `stop` was
  // requested first, TooLarge when the line with its "\n" would be longer
  // than `max_line` bytes.
  Result<std::optional<std::string>> read_line(std::chrono::milliseconds timeout, std::stop_token stop = {},
                                               std::size_t max_line = kNoLimit);

private:
  int fd_ = -1;
  std::string buffer_;  // read ahead by read_line
  bool eof_ = false;
};

// The parent's writing end of a pipe to a child's standard input.
class PipeWriter {
public:
  PipeWriter() = default;
  explicit PipeWriter(int fd) : fd_(fd) {}
  PipeWriter(PipeWriter&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PipeWriter& operator=(PipeWriter&& other) noexcept;
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;
  ~PipeWriter() { close(); }

  bool valid() const { return fd_ >= 0; }
  void close();

  // Writes all of data. With a stop token that can be requested, a child that
  // does not read holds it only until then: ErrorKind::Cancelled.
  Status write_all(std::string_view data, std::stop_token stop = {});

private:
  int fd_ = -1;
};

// Errors: ErrorKind::NotFound "program not found: <name>" when the program does
// not exist; Invalid for an empty argv or a bad working folder; Io otherwise.
class Process {
public:
  static constexpr std::chrono::milliseconds kDefaultKillGrace{2000};

  static Result<Process> spawn(const ProcessOptions& options);

  Process() = default;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // A process still running is killed with its group (no grace) and reaped.
  ~Process();

  bool valid() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }  // also the process group id

  // Writes all of data to the child's standard input (a pipe).
  Status write_stdin(std::string_view data);
  void close_stdin();

  // Hand a pipe over for a thread of its own (an invalid one when the stream
  // is not a pipe or was taken before). The process keeps its handle.
  PipeWriter take_stdin() { return std::move(in_); }
  PipeReader take_stdout() { return std::move(out_); }

  // Reads what is there, waiting at most `timeout` for the first byte.
  // nullopt at end of stream; ErrorKind::Timeout when nothing came in time.
  Result<std::optional<std::string>> read_some(Stream stream, std::chrono::milliseconds timeout,
                                               std::size_t max_bytes = 64 * 1024);
  // One line without its "\n" (a last line without one is answered as is).
  // nullopt at end of stream; ErrorKind::Timeout when no full line came in time.
  Result<std::optional<std::string>> read_line(Stream stream, std::chrono::milliseconds timeout);

  // The exit status once the process has ended; nullopt while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // ErrorKind::Timeout while it still runs after `timeout`.
  Result<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  Result<ExitStatus> wait();

  // SIGTERM to the whole group, SIGKILL to what is left after `grace`, then
  // reaps the child. Harmless after the child has ended.
  Result<ExitStatus> kill_group(std::chrono::milliseconds grace = kDefaultKillGrace);

  // Gives up the pipe for the caller's own loop (or -1).
  int stdout_fd() const { return out_.fd(); }
  int stderr_fd() const { return err_.fd(); }

private:
  friend Result<CaptureResult> run_capture(ProcessOptions options, std::chrono::milliseconds timeout,
                                           const CaptureLimits& limits);
  PipeReader& pipe_for(Stream s) { return s == Stream::Stdout ? out_ : err_; }
  Result<bool> wait_exit_until(std::chrono::steady_clock::time_point deadline);  // true: ended
  Result<ExitStatus> reap();
  void close_all();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  PipeWriter in_;
  PipeReader out_;
  PipeReader err_;
  std::optional<ExitStatus> status_;
};

struct CaptureResult {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;  // the group was killed at the time-out
  bool truncated = false;  // a stream went past max_output; the rest was read and dropped
};

// Runs to completion and collects both streams (at most max_output bytes each).
// At the time-out the whole group is killed. Processes of the child's group
// still alive when it exits are killed too. A stop of the calling thread
// (core::this_thread_stop_token) kills the group at once and answers
// ErrorKind::Cancelled.
Result<CaptureResult> run_capture(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                  std::size_t max_output = 1 << 20);
Result<CaptureResult> run_capture(ProcessOptions options, std::chrono::milliseconds timeout,
                                  std::size_t max_output = 1 << 20);

struct CaptureLimits {
  std::size_t max_stdout = 1 << 20;
  std::size_t max_stderr = 1 << 20;
  // Keep the last max_stderr bytes of standard error rather than the first
  // (for programs whose last words are the ones that matter).
  bool stderr_keep_tail = false;
};
Result<CaptureResult> run_capture(ProcessOptions options, std::chrono::milliseconds timeout,
                                  const CaptureLimits& limits);

}  // namespace quelby::core
