#pragma once
// Child processes started from an argument vector (never through a shell),
// each in its own process group so that a time-out ends the whole tree.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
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
};

struct ExitStatus {
  std::optional<int> code;    // set when the process exited
  std::optional<int> signal;  // set when a signal ended it
  bool success() const { return code && *code == 0; }
};

struct CaptureResult;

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
  int stdout_fd() const { return out_.fd; }
  int stderr_fd() const { return err_.fd; }

private:
  friend Result<CaptureResult> run_capture(ProcessOptions options, std::chrono::milliseconds timeout,
                                                  std::size_t max_output);
  struct Pipe {
    int fd = -1;
    std::string buffer;  // read ahead by read_line
    bool eof = false;
  };
  Pipe& pipe_for(Stream s) { return s == Stream::Stdout ? out_ : err_; }
  Result<bool> wait_exit_until(std::chrono::steady_clock::time_point deadline);  // true: ended
  Result<ExitStatus> reap();
  void close_all();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int in_fd_ = -1;
  Pipe out_;
  Pipe err_;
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
// still alive when it exits are killed too.
Result<CaptureResult> run_capture(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                  std::size_t max_output = 1 << 20);
Result<CaptureResult> run_capture(ProcessOptions options, std::chrono::milliseconds timeout,
                                  std::size_t max_output = 1 << 20);

}  // namespace quelby::core
