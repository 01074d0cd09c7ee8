/*
 * Checks how the GPU whisper server is started, reused, replaced, held off after a failure and
 * removed, using a fake executable. A CudaServerHome installs the fake and gives the state its own
 * block of ports, and a conf file written before the start decides how the fake behaves. The tests
 * then read two slots of the state: cuda_server, the shared pointer to the current server, and
 * cuda_server_last_failure, whose value makes later starts return null until it runs out or is
 * cleared. The last pair of tests runs this program a second time to kill it with a server up.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "core/process.h"
#include "cuda_server_support.h"
#include "stt_local/cuda_server.h"
#include "stt_local/whisper_release.h"
#include "support/log_capture.h"

namespace quelby::stt_local {
namespace {

using test::CudaServerHome;
using namespace std::chrono_literals;

// The first half has a model file but no executable, the second an executable but no file for
// "small". Both return null without recording a failure, so neither starts a hold-off that would
// block a start once the missing part is installed.
TEST(CudaServerStart, NothingHappensWithoutTheExecutableOrTheModel) {
  test::WhisperModelsHome home;
  SttLocalState state;
  test::LogCapture logs;
  logs.clear();  // an earlier test's server lines, held until a logger came
  home.write("base", "x");
  EXPECT_EQ(cuda_server_ensure_running(state, "base"), nullptr);
  EXPECT_FALSE(state.cuda_server_last_failure.get().has_value());

  CudaServerHome installed;
  EXPECT_EQ(cuda_server_ensure_running(installed.state(), "small"), nullptr);  // no file
  EXPECT_FALSE(installed.state().cuda_server_last_failure.get().has_value());
  EXPECT_EQ(logs.count("[cuda-server]"), 0u);
}

// The second call must hand back the very same pointer, not an equal server. The port is the first
// of the range because the whole block was free when the home chose it.
TEST(CudaServerStart, StartsOnceWithTheSevenArgumentsAndIsReused) {
  CudaServerHome home;
  const auto options = home.with_model();
  auto first = cuda_server_ensure_running(home.state(), options.whisper_model);
  ASSERT_NE(first, nullptr);
  auto second = cuda_server_ensure_running(home.state(), options.whisper_model);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->port(), home.state().cuda_options.first_port);
  // The fake writes one argument per line, so this fixes their number and their order: three flags
  // with a value and the lone --suppress-nst.
  EXPECT_EQ(home.last_argv(), "--model\n" + first->model_path().string() + "\n--host\n127.0.0.1\n--port\n" +
                                  std::to_string(first->port()) + "\n--suppress-nst\n");
  EXPECT_TRUE(whisper_server_health_check(*first));
  EXPECT_TRUE(std::filesystem::exists(home.dir() / (".whisper-server-" + std::to_string(first->port()) + ".stderr.log")));
}

// Ownership is shared between the state's slot and whoever is using the server. The change of
// model swaps the slot, but the old process lives on for as long as old_server holds it.
TEST(CudaServerStart, AModelChangeReplacesTheServerOnceItsLastUserLetsGo) {
  CudaServerHome home;
  auto old_server = cuda_server_ensure_running(home.state(), home.with_model("base").whisper_model);
  ASSERT_NE(old_server, nullptr);
  const pid_t old_pid = old_server->pid();
  auto new_server = cuda_server_ensure_running(home.state(), home.with_model("small").whisper_model);
  ASSERT_NE(new_server, nullptr);
  EXPECT_NE(new_server->pid(), old_pid);
  EXPECT_EQ(home.state().cuda_server.get(), new_server);
  // Still held here: a transcription under way finishes against it.
  EXPECT_TRUE(test::pid_alive(old_pid));
  // Drops the last reference, which ends the old process. The check polls because the process may
  // need a moment to go.
  old_server.reset();
  EXPECT_TRUE(test::eventually([&] { return !test::pid_alive(old_pid); }));
}

TEST(CudaServerStart, TakenPortsFailAndHoldOffUntilTheUnload) {
  CudaServerHome home;
  // A clock set by hand, captured by reference below, so that adding to it moves the state's time
  // and the hold-off is crossed without waiting.
  Instant now{std::chrono::hours(1)};
  home.state().cuda_options.now = [&] { return now; };
  std::vector<std::unique_ptr<core::Process>> squatters;
  std::vector<int> sockets;
  // Takes the four ports of the range with sockets of our own. A bound socket blocks a port even
  // if it never listens. The counter is wider than a port number, so it could pass 65535 and still
  // end the loop.
  for (std::uint32_t p = home.state().cuda_options.first_port; p <= home.state().cuda_options.last_port; ++p) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(p));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    sockets.push_back(fd);
  }
  test::LogCapture logs;
  const auto options = home.with_model();
  EXPECT_EQ(cuda_server_ensure_running(home.state(), options.whisper_model), nullptr);
  EXPECT_EQ(logs.count(fmt::format("[cuda-server] Failed to start (No available port in range {}-{}), falling back to",
                                   home.state().cuda_options.first_port, home.state().cuda_options.last_port)),
            1u);
  // From here the ports are free again, so only the recorded failure can keep the next start from
  // working. At 299 s of the 300 s hold-off the log must name the 1 s that is left.
  for (int fd : sockets) ::close(fd);
  // Held off: the ports are free now but nothing is tried.
  now += 299s;
  EXPECT_EQ(cuda_server_ensure_running(home.state(), options.whisper_model), nullptr);
  EXPECT_EQ(logs.count("[cuda-server] Skipping retry for 1s after startup failure"), 1u);
  now += 1s;  // exactly 300 s: tried again
  EXPECT_NE(cuda_server_ensure_running(home.state(), options.whisper_model), nullptr);
  EXPECT_FALSE(home.state().cuda_server_last_failure.get().has_value());
}

// The second start fails although the fake would now serve, which shows the hold-off at work. The
// unload clears it, and the third start succeeds with no time having to pass.
TEST(CudaServerStart, TheUnloadEndsAHoldOffAtOnce) {
  CudaServerHome home;
  home.configure("start=exit\nexit_code=1\n");
  const auto options = home.with_model();
  EXPECT_EQ(cuda_server_ensure_running(home.state(), options.whisper_model), nullptr);
  ASSERT_TRUE(home.state().cuda_server_last_failure.get().has_value());
  home.configure("start=serve\n");
  EXPECT_EQ(cuda_server_ensure_running(home.state(), options.whisper_model), nullptr);
  unload_cuda_server(home.state());
  EXPECT_NE(cuda_server_ensure_running(home.state(), options.whisper_model), nullptr);
}

// One way for the fake to fail. The message is the text expected between the parentheses of the
// log line, still with its line breaks.
struct BadServerCase {
  const char* name;
  std::string conf;
  std::string message;  // the start failure's text, up to the stderr suffix
  bool ready_wait = false;
};

TEST(CudaServerStart, ServersThatCannotServeFailWithTheirReason) {
  std::string fourteen;
  for (int i = 1; i <= 14; ++i) fourteen += "stderr=line " + std::to_string(i) + "\n";
  std::string last_twelve;
  for (int i = 3; i <= 14; ++i) last_twelve += (i > 3 ? "\n" : "") + std::string("line ") + std::to_string(i);
  const BadServerCase cases[] = {
      {"exits at once", "start=exit\nexit_code=7\n" + fourteen,
       "whisper-server exited during startup with exit code: 7; stderr tail: " + last_twelve},
      {"exits without a word", "start=exit\nexit_code=3\n", "whisper-server exited during startup with exit code: 3"},
      {"never listens", "start=hang\nstderr=loading\n",
       "whisper-server failed to become ready within 1 seconds; stderr tail: loading", true},
      {"prints garbage", "start=garbage\n", "whisper-server failed to become ready within 1 seconds", true},
      {"binds the wrong port", "start=wrong_port\n", "whisper-server failed to become ready within 1 seconds", true},
      {"is another program", "start=not_whisper\n", "whisper-server failed to become ready within 1 seconds", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CudaServerHome home;
    // Short, since four of the cases run into this limit, and its number is part of their message.
    home.state().cuda_options.ready_timeout = 1s;
    home.configure(c.conf);
    test::LogCapture logs;
    EXPECT_EQ(cuda_server_ensure_running(home.state(), home.with_model().whisper_model), nullptr);
    // A log line holds no line breaks: the tail's come out as blanks.
    std::string flat = c.message;
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    EXPECT_EQ(logs.count("[cuda-server] Failed to start (" + flat + "), falling back to"), 1u) << logs.text();
    // Whatever the reason, a failed start leaves the slot empty and a failure recorded, so the
    // next call is held off.
    EXPECT_EQ(home.state().cuda_server.get(), nullptr);
    EXPECT_TRUE(home.state().cuda_server_last_failure.get().has_value());
    // The log stays for inspection (on the first port of the block that was
    // free when the start looked: another program may have taken one since).
    bool log_kept = false;
    for (const auto& entry : std::filesystem::directory_iterator(home.dir())) {
      const std::string name = entry.path().filename().string();
      log_kept = log_kept || (name.starts_with(".whisper-server-") && name.ends_with(".stderr.log"));
    }
    EXPECT_TRUE(log_kept);
  }
}

// The pid is checked without polling: the hanging process must be gone by the time the start
// returns null.
TEST(CudaServerStart, AServerThatNeverAnswersIsStopped) {
  CudaServerHome home;
  home.state().cuda_options.ready_timeout = 1s;
  home.configure("start=hang\n");
  EXPECT_EQ(cuda_server_ensure_running(home.state(), home.with_model().whisper_model), nullptr);
  const std::string pid = CudaServerHome::read_text(home.dir() / "fake-whisper-server.pid");
  ASSERT_FALSE(pid.empty());
  EXPECT_FALSE(test::pid_alive(std::stoi(pid)));
}

// Values up to 0x7fffffff print in decimal, while 0xc0000135, which has its top bit set, prints in
// hex.
TEST(CudaServerStart, ExitCodesPrintAsWindowsWouldShowThem) {
  EXPECT_EQ(exit_code_text(0), "0");
  EXPECT_EQ(exit_code_text(3), "3");
  EXPECT_EQ(exit_code_text(0x7fff'ffffu), "2147483647");
  EXPECT_EQ(exit_code_text(0xc000'0135u), "0xc0000135");
}

// Removal compares the server it is given with the one in the slot. The old server is no longer
// there, so nothing is cleared and no failure is recorded even though the last argument is true.
// The same call with the current server does both.
TEST(CudaServerStart, RemovalLeavesANewerServerInPlace) {
  CudaServerHome home;
  auto old_server = cuda_server_ensure_running(home.state(), home.with_model("base").whisper_model);
  auto new_server = cuda_server_ensure_running(home.state(), home.with_model("small").whisper_model);
  ASSERT_NE(old_server, nullptr);
  ASSERT_NE(new_server, nullptr);
  cuda_server_remove(home.state(), old_server, true);
  EXPECT_EQ(home.state().cuda_server.get(), new_server);
  EXPECT_FALSE(home.state().cuda_server_last_failure.get().has_value());
  cuda_server_remove(home.state(), new_server, true);
  EXPECT_EQ(home.state().cuda_server.get(), nullptr);
  EXPECT_TRUE(home.state().cuda_server_last_failure.get().has_value());
}

// Run as a child of the next test: starts a server, says its pid, waits to be killed.
TEST(CudaServerParentDeath, ChildRole) {
  // The variable is both the switch for this role and the path of the file that takes the pid. In
  // a normal run it is unset and the test skips.
  const char* out = std::getenv("QUELBY_TEST_CUDA_PARENT_ROLE");
  if (!out) GTEST_SKIP() << "only run as the child of ServerEndsWhenTheProgramIsKilled";
  CudaServerHome home;
  auto server = cuda_server_ensure_running(home.state(), home.with_model().whisper_model);
  ASSERT_NE(server, nullptr);
  // Written after the start has succeeded, so the parent, which waits for text in this file,
  // learns the pid of a server that is up.
  test::write_file(out, std::to_string(server->pid()));
  std::promise<void>().get_future().wait();  // until killed
}

TEST(CudaServerParentDeath, ServerEndsWhenTheProgramIsKilled) {
  test::TempDir tmp;
  const auto pid_file = tmp / "server.pid";
  core::ProcessOptions options;
  // The link names the running test program, which is started again with a filter that selects the
  // child's role alone.
  options.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=CudaServerParentDeath.ChildRole"};
  // Run whole in the child: a shard of this program would leave the role out.
  options.env = {{"QUELBY_TEST_CUDA_PARENT_ROLE", pid_file.string()}, {"GTEST_TOTAL_SHARDS", "1"}, {"GTEST_SHARD_INDEX", "0"}};
  options.stdout_mode = core::Stdio::Null;
  options.stderr_mode = core::Stdio::Null;
  auto child = core::Process::spawn(options);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  // The child has to start up and bring up its server before the file has any text, hence the long
  // limit.
  ASSERT_TRUE(test::eventually([&] { return !CudaServerHome::read_text(pid_file).empty(); }, 60s));
  const pid_t server = std::stoi(CudaServerHome::read_text(pid_file));
  ASSERT_TRUE(test::pid_alive(server));
  // Killed outright: no destructor, no exit handler runs in it.
  ::kill(child->pid(), SIGKILL);
  (void)child->wait();
  // The server is a child of the killed process, not of this one, so it cannot be waited for and
  // its pid is polled instead.
  EXPECT_TRUE(test::eventually([&] { return !test::pid_alive(server); }));
}

}  // namespace
}  // namespace quelby::stt_local
