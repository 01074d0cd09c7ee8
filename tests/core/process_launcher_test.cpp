/*
 * Starts real programs through ProcessLauncher and checks how long they live: a child must survive
 * the thread that asked for it, yet end with the launcher object or with the process that holds
 * it. Pids are also checked through the kernel, because a sleeper started by the helper program
 * cannot be waited for from here. Start failures and stderr_file are covered too, the latter also
 * through Process::spawn.
 */
#include "core/process_launcher.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "support/test_support.h"
#include "test_paths.h"

namespace quelby::core {
namespace {

using namespace std::chrono_literals;

// Signal 0 delivers nothing and only tests the pid. A killed process that is not yet reaped still
// passes that test, so the state letter in /proc decides, with Z for a zombie.
bool launcher_pid_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may hold a ')' itself, hence the search from the
  // end. In "42 (sleep) Z" it lands on index 9, and the state is at 11.
  const auto close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

TEST(ProcessLauncher, ChildrenOutliveTheCallingThreadButNotTheLauncher) {
  std::optional<Process> child;
  auto launcher = std::make_unique<ProcessLauncher>();
  std::thread caller([&] {
    ProcessOptions o;
    o.argv = {"sleep", "600"};
    auto p = launcher->spawn(o);
    ASSERT_TRUE(p.has_value()) << p.error().message;
    // Moved out of the thread, because a Process that is destroyed ends its running child.
    child.emplace(std::move(*p));
  });
  caller.join();
  // A failed ASSERT in the lambda leaves only the lambda, so the test itself has to check again.
  ASSERT_TRUE(child.has_value());
  const pid_t pid = child->pid();
  // The thread that asked is gone; the child still runs.
  auto status = child->try_wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->has_value());
  launcher.reset();
  auto ended = child->wait_for(10s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_TRUE(launcher_pid_gone(pid));
}

// The process's own launcher, in a real program killed outright: what it
// started from a thread that has ended since goes with it.
TEST(ProcessLauncher, ChildrenOfTheProcessLauncherEndWithTheProcess) {
  ProcessOptions o;
  o.argv = {QUELBY_LAUNCHER_CHILD};
  auto program = Process::spawn(o);
  ASSERT_TRUE(program.has_value()) << program.error().message;
  auto line = program->read_line(Stream::Stdout, 30s);
  ASSERT_TRUE(line && *line) << "the program printed no process id";
  const pid_t sleeper = std::stoi(**line);
  // kill with 0 or a negative pid addresses process groups, so such a value must not reach the
  // calls below.
  ASSERT_GT(sleeper, 0);
  EXPECT_FALSE(launcher_pid_gone(sleeper)) << "the child did not outlive the thread that started it";
  ::kill(program->pid(), SIGKILL);
  ASSERT_TRUE(program->wait_for(10s).has_value());
  const bool gone = test::eventually([&] { return launcher_pid_gone(sleeper); }, 2s);
  if (!gone) ::kill(sleeper, SIGKILL);
  EXPECT_TRUE(gone) << "the child outlived the process that started it";
}

TEST(ProcessLauncher, StartFailuresAreReported) {
  ProcessLauncher launcher;
  ProcessOptions o;
  o.argv = {"/no/such/program"};
  auto p = launcher.spawn(o);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().kind, ErrorKind::NotFound);
  test::TempDir tmp;
  test::write_file(tmp / "not-executable", "#!/bin/sh\n");
  o.argv = {(tmp / "not-executable").string()};
  EXPECT_FALSE(launcher.spawn(o).has_value());
}

TEST(ProcessLauncher, StandardErrorGoesToTheFileAndTheWorkingFolderHolds) {
  test::TempDir tmp;
  // The file starts with a line of its own to show that the launcher appends instead of
  // truncating.
  test::write_file(tmp / "err.log", "kept\n");
  ProcessLauncher launcher;
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "echo out; echo err >&2; pwd >&2; echo $QUELBY_X >&2"};
  o.cwd = tmp.path();
  o.env = {{"QUELBY_X", "y"}};
  o.stdout_mode = Stdio::Null;
  o.stderr_file = tmp / "err.log";
  auto p = launcher.spawn(o);
  ASSERT_TRUE(p.has_value()) << p.error().message;
  auto status = p->wait_for(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
  EXPECT_EQ(test::read_file(tmp / "err.log"), "kept\nerr\n" + std::filesystem::canonical(tmp.path()).string() + "\ny\n");
}

TEST(ProcessLauncher, StderrFileWorksWithoutTheLauncherToo) {
  test::TempDir tmp;
  test::write_file(tmp / "err.log", "");
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "echo err >&2"};
  o.stderr_file = tmp / "err.log";
  auto p = Process::spawn(o);
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(p->wait_for(10s).has_value());
  EXPECT_EQ(test::read_file(tmp / "err.log"), "err\n");
  // The parent folder does not exist, so the file cannot be created and the spawn must fail.
  o.stderr_file = tmp / "missing" / "err.log";
  EXPECT_FALSE(Process::spawn(o).has_value());
}

}  // namespace
}  // namespace quelby::core
