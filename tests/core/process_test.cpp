/*
 * Runs small system programs such as sh, cat and sleep and checks what Process and run_capture
 * report about them. run_capture does a whole run in one call, from the start to the captured
 * output and status, while Process offers the steps one by one: spawn, write, read, wait, kill.
 * Failures come back as an ErrorKind, and line reads add an inner optional that is empty at the
 * end of the output. Grandchildren cannot be waited for from here, so the tests have them print
 * their pids and then follow those through /proc.
 */
#include "core/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "core/thread_group.h"
#include "support/test_support.h"

namespace quelby::core {
namespace {

using namespace std::chrono_literals;

// True once the pid is gone or only a zombie (reparented children are reaped
// by whoever adopted them, on their own schedule).
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The last ')' is the one that closes the name, whatever the name holds. In "7 (a b) Z 1" it is
  // at index 6 and the state letter at 8.
  auto close_paren = line.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < line.size() && line[close_paren + 2] == 'Z';
}

bool wait_gone(pid_t pid, std::chrono::milliseconds limit) {
  return test::eventually([pid] { return process_gone(pid); }, limit);
}

ProcessOptions options_for(std::vector<std::string> argv) {
  ProcessOptions o;
  o.argv = std::move(argv);
  return o;
}

// cat with its standard input a pipe: it answers what it is given.
ProcessOptions cat_with_stdin() {
  ProcessOptions o = options_for({"/bin/cat"});
  o.stdin_mode = Stdio::Pipe;
  return o;
}

// Takes the text before the first line end, so "812\n813\n" gives 812. Without a line end find
// returns npos and the whole text is used; text that is no number makes stol throw, which fails
// the test.
pid_t first_line_pid(const std::string& out) { return static_cast<pid_t>(std::stol(out.substr(0, out.find('\n')))); }

TEST(Process, CapturesBothStreamsAndTheExitCode) {
  auto r = run_capture({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, 10s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->status.code, 3);
  EXPECT_FALSE(r->status.signal);
  EXPECT_FALSE(r->timed_out);
  EXPECT_FALSE(r->truncated);
}

TEST(Process, ArgumentsAreNeverInterpretedByAShell) {
  // echo prints its arguments as given, joined by one space. A shell would have run $(id) and cut
  // the text at the semicolon.
  auto r = run_capture({"/bin/echo", "$(id)", "; rm -rf /", "a b"}, 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "$(id) ; rm -rf / a b\n");
}

TEST(Process, StartFailuresAreDistinctErrors) {
  test::TempDir dir;
  auto not_exec = dir / "not-executable";
  test::write_file(not_exec, "#!/bin/sh\necho hi\n");
  ::chmod(not_exec.c_str(), 0644);
  // Pairs an argv with the kind spawn must report. A bare name and a full path that lead to no
  // program both give NotFound, a file without an execute bit gives Io, and an empty argv gives
  // Invalid.
  struct Case {
    std::vector<std::string> argv;
    ErrorKind kind;
  };
  const Case cases[] = {
      {{"quelby-no-such-program-1f3a"}, ErrorKind::NotFound},
      {{"/nonexistent/folder/program"}, ErrorKind::NotFound},
      {{not_exec.string()}, ErrorKind::Io},
      {{}, ErrorKind::Invalid},
  };
  for (const auto& c : cases) {
    ProcessOptions o;
    o.argv = c.argv;
    auto p = Process::spawn(o);
    ASSERT_FALSE(p) << (c.argv.empty() ? "<empty>" : c.argv[0]);
    EXPECT_EQ(p.error().kind, c.kind) << p.error().message;
  }
  auto missing = run_capture({"quelby-no-such-program-1f3a"}, 1s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "program not found: quelby-no-such-program-1f3a");

  ProcessOptions bad_cwd;
  bad_cwd.argv = {"/bin/true"};
  bad_cwd.cwd = dir / "missing-folder";
  // A missing working folder is Invalid and not NotFound, so a caller can tell it from a missing
  // program.
  EXPECT_EQ(Process::spawn(bad_cwd).error().kind, ErrorKind::Invalid);
}

TEST(Process, EnvironmentAdditionsAndWorkingFolder) {
  test::TempDir dir;
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "echo \"$QUELBY_PROC_TEST|$HOME_OVERRIDE_TEST\"; pwd -P"};
  // HOME_OVERRIDE_TEST is given twice and the later value must win, hence the "y" expected below.
  o.env = {{"QUELBY_PROC_TEST", "added value"}, {"HOME_OVERRIDE_TEST", "x"}, {"HOME_OVERRIDE_TEST", "y"}};
  o.cwd = dir.path();
  auto r = run_capture(o, 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "added value|y\n" + std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(Process, TimeOutKillsTheWholeGroup) {
  // The grandchild would keep running (and keep the pipe open) if only the
  // direct child were killed.
  auto r = run_capture({"/bin/sh", "-c", "sleep 30 & echo $!; wait"}, 300ms);
  ASSERT_TRUE(r) << r.error().message;
  // A time-out is a result and not an error: what was read until then is kept, and the
  // grandchild's pid is taken from it.
  EXPECT_TRUE(r->timed_out);
  EXPECT_TRUE(r->status.signal.has_value());
  pid_t grandchild = first_line_pid(r->out);
  EXPECT_TRUE(wait_gone(grandchild, 10s)) << "grandchild " << grandchild << " survived";
}

// A stop of the thread that runs it (its owner stopping it, as the quit
// does) ends the run at once, the whole group killed, long before the
// time-out.
TEST(Process, TheCallingThreadsStopEndsARunAndItsGroup) {
  test::TempDir dir;
  const auto pids = dir / "pids";
  // Held by both the test and the thread, so the slot stays valid for whichever of them ends last.
  auto ran = std::make_shared<std::optional<Result<CaptureResult>>>();
  ThreadGroup group;
  // The lambda ignores its stop token and passes none on, so run_capture has to notice the stop of
  // the thread it runs on by itself.
  group.start("run-owner", [ran, pids = pids.string()](std::stop_token) {
    *ran = run_capture({"/bin/sh", "-c", "sleep 60 & echo $! > " + pids + "; echo $$ >> " + pids + "; wait"}, 120s);
  });
  // Two line ends mean that both pids are completely written, the grandchild's first and then the
  // shell's own. Stopping earlier could leave nothing to check.
  ASSERT_TRUE(test::eventually(
      [&] {
        const std::string listed = test::read_file(pids);
        return std::count(listed.begin(), listed.end(), '\n') >= 2;
      },
      20s));
  ASSERT_EQ(group.stop_all(10s), 0u) << "the run outlived its thread's stop";
  // The outer optional tells that the thread stored a result at all; the Result inside it then has
  // to hold the error.
  ASSERT_TRUE(*ran);
  ASSERT_FALSE((*ran)->has_value());
  EXPECT_EQ((*ran)->error().kind, ErrorKind::Cancelled);
  const std::string listed = test::read_file(pids);
  EXPECT_TRUE(wait_gone(first_line_pid(listed), 10s)) << "the grandchild survived";
  EXPECT_TRUE(wait_gone(first_line_pid(listed.substr(listed.find('\n') + 1)), 10s)) << "the child survived";
}

TEST(Process, LeftoverBackgroundProcessesEndWithTheChild) {
  // The child exits at once but a background process holds its stdout open;
  // run_capture must not wait for that process or the time-out.
  auto r = run_capture({"/bin/sh", "-c", "sleep 30 & echo $!; exit 0"}, 60s);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->status.code, 0);
  EXPECT_TRUE(wait_gone(first_line_pid(r->out), 10s));
}

TEST(Process, OutputBeyondTheLimitIsDroppedButDrained) {
  // A Linux pipe holds 64 KiB by default, so head would block for good if reading stopped after
  // the 1000 bytes that are kept. The limit counts for each stream alone: standard error still
  // arrives whole after standard output has used up its own.
  auto r = run_capture({"/bin/sh", "-c", "head -c 300000 /dev/zero; echo done >&2"}, 20s, 1000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->err, "done\n");  // the child was not blocked on a full pipe
  EXPECT_EQ(r->status.code, 0);
}

TEST(Process, StdinPipeAndLineReads) {
  auto p = Process::spawn(cat_with_stdin());
  ASSERT_TRUE(p);
  // The write ends in the middle of a line. The reader must hand out "first line" alone and hold
  // "second" back until the next write completes it.
  ASSERT_TRUE(p->write_stdin("first line\nsecond"));
  EXPECT_EQ(*p->read_line(Stream::Stdout, 10s), "first line");
  ASSERT_TRUE(p->write_stdin(" line\nno newline at end"));
  EXPECT_EQ(*p->read_line(Stream::Stdout, 10s), "second line");
  // cat ends only when its input does. The text after the last line end then comes out as a line
  // of its own, and the read after that succeeds with an empty optional, which keeps the end of
  // output apart from a time-out.
  p->close_stdin();
  EXPECT_EQ(*p->read_line(Stream::Stdout, 10s), "no newline at end");
  auto eof = p->read_line(Stream::Stdout, 10s);
  ASSERT_TRUE(eof);
  EXPECT_FALSE(eof->has_value());
  auto st = p->wait_for(10s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());
}

TEST(Process, ReadAndWaitTimeOutsThenKill) {
  auto p = Process::spawn(options_for({"/bin/sleep", "30"}));
  ASSERT_TRUE(p);
  // 30 ms is far below the 30 s of sleep, so each of these calls must time out. None of them may
  // end the child, which try_wait confirms.
  auto line = p->read_line(Stream::Stdout, 30ms);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().kind, ErrorKind::Timeout);
  auto chunk = p->read_some(Stream::Stderr, 30ms);
  ASSERT_FALSE(chunk);
  EXPECT_EQ(chunk.error().kind, ErrorKind::Timeout);
  auto w = p->wait_for(30ms);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, ErrorKind::Timeout);
  auto none = p->try_wait();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto st = p->kill_group(5s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGTERM);
  EXPECT_EQ(p->kill_group()->signal, SIGTERM);  // again: the kept status, no signal sent
}

TEST(Process, KillEscalatesWhenTermIsIgnored) {
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"};
  auto p = Process::spawn(o);
  ASSERT_TRUE(p);
  // The trap must be in place before the signal is sent; a SIGTERM that came earlier would end the
  // shell and the status would show SIGTERM.
  ASSERT_EQ(*p->read_line(Stream::Stdout, 10s), "ready");
  auto st = p->kill_group(100ms);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
}

TEST(Process, PipesAreNotInheritedByOtherChildren) {
  // If the second child inherited the write end of cat's stdin, cat would
  // never see end of input.
  auto first = Process::spawn(cat_with_stdin());
  ASSERT_TRUE(first);
  // Started while this process still holds the write end of cat's stdin, the only moment at which
  // it could be inherited.
  auto second = Process::spawn(options_for({"/bin/sleep", "30"}));
  ASSERT_TRUE(second);
  first->close_stdin();
  auto st = first->wait_for(10s);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_TRUE(st->success());
}

TEST(Process, TheChildGetsNoDescriptorBeyondItsStreams) {
  // Opened without close-on-exec, as a listening socket of a library may be.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // 0 to 2 are the child's own streams and exist in it anyway, so only a higher number proves
  // something.
  ASSERT_GE(fd, 3);
  const std::string probe = "/proc/self/fd/" + std::to_string(fd);
  auto r = run_capture({"/bin/sh", "-c", "if [ -e " + probe + " ]; then echo open; else echo closed; fi"}, 10s);
  ::close(fd);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "closed\n");
}

TEST(Process, WritingToAnEndedChildIsAnErrorNotASignal) {
  ProcessOptions o;
  o.argv = {"/bin/true"};
  o.stdin_mode = Stdio::Pipe;
  auto p = Process::spawn(o);
  ASSERT_TRUE(p);
  // Once the child has ended nobody reads the pipe. A write then raises SIGPIPE, whose default
  // action would end the test program, so write_stdin has to turn it into an Io error.
  ASSERT_TRUE(p->wait_for(10s));
  std::string big(1 << 20, 'x');
  auto w = p->write_stdin(big);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, ErrorKind::Io);
}

TEST(Process, TakenPipesAreWrittenAndReadOnThreadsOfTheirOwn) {
  auto p = Process::spawn(cat_with_stdin());
  ASSERT_TRUE(p);
  // The thread owns the pipe it took. Its close is what lets cat finish, and without it the third
  // read below would time out instead of reporting the end.
  std::thread writer([in = p->take_stdin()]() mutable {
    EXPECT_TRUE(in.write_all("first\nsecond"));
    in.close();
  });
  PipeReader out = p->take_stdout();
  EXPECT_FALSE(p->write_stdin("x"));  // taken: the process holds no pipe any more
  EXPECT_EQ(*out.read_line(10s), "first");
  EXPECT_EQ(*out.read_line(10s), "second");
  EXPECT_EQ(*out.read_line(10s), std::nullopt);
  writer.join();
  EXPECT_TRUE(p->wait_for(10s));
}

TEST(Process, AStopEndsAWriteTheChildNeverReads) {
  ProcessOptions o;
  o.argv = {"/bin/sleep", "30"};
  o.stdin_mode = Stdio::Pipe;
  auto p = Process::spawn(o);
  ASSERT_TRUE(p);
  std::promise<Status> result;
  auto done = result.get_future();
  // Declared after the promise it refers to, so the jthread is joined before the promise is
  // destroyed.
  std::jthread writer([in = p->take_stdin(), &result](std::stop_token stop) mutable {
    result.set_value(in.write_all(std::string(1 << 20, 'x'), stop));  // more than any pipe holds
  });
  // The stop may arrive before the write begins or while it is blocked on the full pipe; either
  // way the answer must be Cancelled.
  writer.request_stop();
  const Status st = done.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::Cancelled);
}

TEST(Process, AStopEndsALineRead) {
  auto p = Process::spawn(options_for({"/bin/sleep", "30"}));
  ASSERT_TRUE(p);
  std::promise<Result<std::optional<std::string>>> result;
  auto done = result.get_future();
  std::jthread reader([out = p->take_stdout(), &result](std::stop_token stop) mutable {
    result.set_value(out.read_line(std::chrono::hours(1), stop));
  });
  reader.request_stop();
  auto line = done.get();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().kind, ErrorKind::Cancelled);
}

TEST(Process, ALineLongerThanTheLimitIsRefused) {
  auto p = Process::spawn(options_for({"/usr/bin/printf", "abcd\\nabcde\\ntail"}));
  ASSERT_TRUE(p);
  PipeReader out = p->take_stdout();
  EXPECT_EQ(*out.read_line(10s, {}, 5), "abcd");  // 5 bytes with its line end
  // "abcde" takes 6 bytes with its line end, one more than the limit of 5.
  auto too_long = out.read_line(10s, {}, 5);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, ErrorKind::TooLarge);
}

TEST(Process, PipeCapacityAsAsked) {
  ProcessOptions o = options_for({"/bin/sleep", "30"});
  o.pipe_buffer_bytes = 4096;
  auto p = Process::spawn(o);
  ASSERT_TRUE(p);
  EXPECT_EQ(::fcntl(p->stdout_fd(), F_GETPIPE_SZ), 4096);
}

TEST(Process, DestructorEndsARunningChild) {
  pid_t pid;
  {
    auto p = Process::spawn(options_for({"/bin/sleep", "30"}));
    ASSERT_TRUE(p);
    pid = p->pid();
  }
  // Asked once and without polling: the child must be dead by the time the destructor returns.
  EXPECT_TRUE(process_gone(pid));
}

}  // namespace
}  // namespace quelby::core
