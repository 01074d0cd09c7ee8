/*
 * Checks how SingleInstance lets one running program take the launches that follow it, using real
 * Unix sockets and lock files in a temporary folder. launch() plays one program start through
 * acquire(): it ends in an error, in an instance that now runs, or in a hand-over of its arguments
 * to the running one. Received plays the running program's handler, with a mutex around its list
 * so that delivery may happen on another thread. raw_exchange() goes round acquire() and writes to
 * the socket itself, so a test can send messages that launch() would not produce.
 */
#include "host/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/test_support.h"

namespace quelby::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects what the handler receives and lets a test wait for it.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SecondLaunch> launches;

  SingleInstance::Handler handler() {
    return [this](SecondLaunch l) {
      std::lock_guard lock(mu);
      launches.push_back(std::move(l));
      cv.notify_all();
    };
  }
  // True as soon as at least n launches have come, including those from before the call; false at
  // the time-out. It does not show that no more will follow. Tests then read launches without the
  // lock, which works because no further launch is under way at that point.
  bool wait_for_count(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return launches.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return launches.size();
  }
};

class SingleInstanceTest : public ::testing::Test {
protected:
  // Mode 0700, with replace dropping any bits for group and others. acquire() refuses a folder
  // that others can enter, so the result must not depend on how the folder was created.
  void SetUp() override { fs::permissions(dir_.path(), fs::perms::owner_all, fs::perm_options::replace); }

  SingleInstanceOptions options() const {
    SingleInstanceOptions o;
    o.socket_path = dir_.path() / "si.sock";
    o.connect_timeout = 3s;
    return o;
  }

  // Each call stands for a new program start, though all run in this process. The working
  // directory is fixed so that a test can look for it on the receiving side.
  core::Result<SingleInstance::Acquired> launch(std::vector<std::string> args, SingleInstanceOptions o) {
    return SingleInstance::acquire(SecondLaunch{std::move(args), "/some/where"}, std::move(o));
  }

  // A client that speaks raw bytes to the listener; answers what came back.
  std::string raw_exchange(const std::string& bytes, bool shut_write = true) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string p = (dir_.path() / "si.sock").string();
    // The + 1 copies the closing NUL; path and NUL together must fit in sun_path.
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Limits each recv to 10 s. When it expires recv returns -1, the loop ends and the caller gets
    // whatever came until then.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The listener may already have closed its end; MSG_NOSIGNAL turns that into an error return
    // instead of a SIGPIPE that would end the test program.
    if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Closes the sending half alone: the listener sees the end of the input while its answer can
    // still be read. Without it, the listener has to give up by its own time-out.
    if (shut_write) ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[16];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
  }

  test::TempDir dir_;
};

TEST_F(SingleInstanceTest, ASecondLaunchHandsItsArgumentsToTheFirst) {
  auto first = launch({"/usr/bin/quelby"}, options());
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_FALSE(first->handed_over());
  Received got;
  first->instance->set_handler(got.handler());

  // Bytes that are not UTF-8, an empty entry and a NUL inside an entry travel as they are.
  const std::vector<std::string> args = {"/usr/bin/quelby", "quelby://note/abc", "", std::string("a\0b", 3),
                                         "\xff\xfe bad"};
  auto second = launch(args, options());
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_TRUE(second->handed_over());
  ASSERT_TRUE(got.wait_for_count(1));
  // Comparing whole vectors checks the borders between entries too: the empty one must survive,
  // and "a\0b" must keep its length of 3.
  EXPECT_EQ(got.launches[0].args, args);
  EXPECT_EQ(got.launches[0].cwd, "/some/where");
}

TEST_F(SingleInstanceTest, LaunchesBeforeTheHandlerIsSetAreDeliveredInOrder) {
  auto first = launch({"q"}, options());
  ASSERT_TRUE(first && !first->handed_over());
  // Each hand-over is complete before the next launch starts, so the expected order is fixed even
  // though nobody is there to take them yet.
  for (std::string n : {"1", "2", "3"}) {
    auto s = launch({"q", n}, options());
    ASSERT_TRUE(s && s->handed_over());
  }
  Received got;
  first->instance->set_handler(got.handler());
  ASSERT_TRUE(got.wait_for_count(3));
  EXPECT_EQ(got.launches[0].args[1], "1");
  EXPECT_EQ(got.launches[1].args[1], "2");
  EXPECT_EQ(got.launches[2].args[1], "3");
}

TEST_F(SingleInstanceTest, AStaleSocketFromACrashedInstanceIsTakenOver) {
  // A socket file nobody listens on any more, and its lock file, as a
  // crashed instance leaves them.
  const fs::path path = dir_.path() / "si.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  // bind() creates the file and close() does not remove it. With no listen(), a connect to it is
  // refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  // The file exists but nobody holds a lock on it, so its mere presence must not count as a
  // running instance.
  test::write_file(dir_.path() / "si.sock.lock", "");
  ASSERT_TRUE(fs::exists(path));

  auto o = options();
  o.connect_timeout = 60s;  // a wait on the dead socket would show as a hang
  auto first = launch({"q"}, o);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_FALSE(first->handed_over());
  Received got;
  first->instance->set_handler(got.handler());
  auto second = launch({"q", "x"}, o);
  ASSERT_TRUE(second && second->handed_over());
  ASSERT_TRUE(got.wait_for_count(1));
}

TEST_F(SingleInstanceTest, AfterReleaseTheNextLaunchBecomesTheRunningInstance) {
  auto first = launch({"q"}, options());
  ASSERT_TRUE(first && !first->handed_over());
  first->instance->release();
  // A second release must do nothing.
  first->instance->release();
  EXPECT_FALSE(fs::exists(dir_.path() / "si.sock"));
  auto next = launch({"q"}, options());
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_FALSE(next->handed_over());
}

// A launch while the running instance quits: not handed to it (it would
// end with it), but started as the next running instance once the lock is
// free; a second launch meanwhile goes to that one.
TEST_F(SingleInstanceTest, ALaunchWhileQuittingWaitsForTheEndAndBecomesTheRunningInstance) {
  test::LogCapture log(core::log::LevelFilter::Info);
  auto first = launch({"q"}, options());
  ASSERT_TRUE(first && !first->handed_over());
  Received got;
  first->instance->set_handler(got.handler());
  first->instance->stop_taking_launches();

  std::optional<core::Result<SingleInstance::Acquired>> waiting;
  std::thread launcher([&] { waiting.emplace(launch({"q", "during the quit"}, options())); });
  // It asked and was told, and waits; the lock goes once the quit is done.
  EXPECT_TRUE(log.wait_count("a launch came while quitting", 1));
  // Released only after the log line shows that the launch met the quitting instance. Earlier, it
  // could find the lock free and never take the path under test.
  first->instance->release();
  launcher.join();
  ASSERT_TRUE(waiting && *waiting) << waiting->error().message;
  ASSERT_FALSE((*waiting)->handed_over());
  EXPECT_EQ(got.count(), 0u);

  Received next;
  (*waiting)->instance->set_handler(next.handler());
  auto later = launch({"q", "later"}, options());
  ASSERT_TRUE(later && later->handed_over());
  ASSERT_TRUE(next.wait_for_count(1));
  EXPECT_EQ(next.launches[0].args[1], "later");
}

TEST_F(SingleInstanceTest, AQuitThatDoesNotEndIsWaitedForOnlyUpToItsBound) {
  auto first = launch({"q"}, options());
  ASSERT_TRUE(first && !first->handed_over());
  first->instance->stop_taking_launches();
  auto o = options();
  o.connect_timeout = 100ms;
  // The message counts in whole seconds, so this bound of 300 ms appears there as 1 s and not as 0
  // s.
  o.quit_wait = 300ms;
  auto r = launch({"q"}, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, core::ErrorKind::Timeout);
  EXPECT_NE(r.error().message.find("is quitting and did not end within 1 s"), std::string::npos) << r.error().message;
}

TEST_F(SingleInstanceTest, ALockHeldWithoutAListenerEndsInATimeOutNotAHang) {
  // A flock belongs to the open file description, so this separate open() conflicts with a later
  // one even within the same process.
  int lock = ::open((dir_.path() / "si.sock.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  auto o = options();
  o.connect_timeout = 200ms;
  auto r = launch({"q"}, o);
  ::close(lock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, core::ErrorKind::Timeout);
}

TEST_F(SingleInstanceTest, ArgumentsOverTheBoundsAreRefusedBeforeAnythingIsSent) {
  auto first = launch({"q"}, options());
  ASSERT_TRUE(first && !first->handed_over());
  Received got;
  first->instance->set_handler(got.handler());

  auto o = options();
  // Only the sending launches get the tight limits; the running instance keeps the defaults. A
  // TooLarge therefore comes from the sender's own check.
  o.max_message_bytes = 1000;
  o.max_args = 8;
  auto huge = launch({"q", std::string(2000, 'x')}, o);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, core::ErrorKind::TooLarge);
  // 20 entries exceed the 8 allowed, while their 20 letters stay far below 1000 bytes, so it is
  // the count that is refused. The launch above is the reverse: 2 entries, but 2000 bytes in one.
  auto many = launch(std::vector<std::string>(20, "a"), o);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().kind, core::ErrorKind::TooLarge);

  // The running instance still takes a launch that fits.
  auto fits = launch({"q", "ok"}, options());
  ASSERT_TRUE(fits && fits->handed_over());
  ASSERT_TRUE(got.wait_for_count(1));
  EXPECT_EQ(got.count(), 1u);
}

// Four bytes, lowest first: u32(100) is 0x64 followed by three NULs, which std::string keeps.
std::string u32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}

TEST_F(SingleInstanceTest, MalformedHandOversAreRefusedAndTheListenerCarriesOn) {
  auto o = options();
  // Lets the listener drop a stalled peer long before the 10 s receive limit in raw_exchange().
  o.io_timeout = 300ms;
  auto first = launch({"q"}, o);
  ASSERT_TRUE(first && !first->handed_over());
  Received got;
  first->instance->set_handler(got.handler());

  struct Case {
    const char* name;
    std::string bytes;
  };
  // A message is the magic, the body's length, then the body: a count and, for each entry, a
  // length and its bytes. In the last case 10 covers the count (4), one length (4) and "xy" (2),
  // which belongs to no entry.
  const std::vector<Case> cases = {
      {"nothing at all", ""},
      {"wrong magic", "HTTP" + u32(4) + u32(1)},
      {"length over the limit", "QSI1" + u32(0xffffffffu)},
      {"body cut short", "QSI1" + u32(100) + "abc"},
      {"zero entries", "QSI1" + u32(4) + u32(0)},
      {"entry past the end", "QSI1" + u32(8) + u32(1) + u32(50)},
      {"count over the limit", "QSI1" + u32(4) + u32(1'000'000)},
      {"trailing bytes", "QSI1" + u32(10) + u32(1) + u32(0) + "xy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = raw_exchange(c.bytes);
    EXPECT_TRUE(answer.empty() || answer == "R") << answer;
  }
  // A peer that connects and says nothing is dropped after the time-out.
  EXPECT_NE(raw_exchange("", false), "A");
  EXPECT_EQ(got.count(), 0u);

  // The same listener must still serve a proper launch after the eight bad messages and the silent
  // peer.
  auto good = launch({"q", "after"}, o);
  ASSERT_TRUE(good && good->handed_over()) << (good ? "" : good.error().message);
  ASSERT_TRUE(got.wait_for_count(1));
  EXPECT_EQ(got.launches[0].args.at(1), "after");
}

TEST_F(SingleInstanceTest, AFolderOthersCanEnterIsRefused) {
  // Mode 0755, replacing the 0700 from SetUp.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace);
  auto r = launch({"q"}, options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, core::ErrorKind::Invalid);
}

TEST_F(SingleInstanceTest, ASocketPathTooLongIsAnError) {
  auto o = options();
  // 200 characters are more than sun_path can hold; the path must be refused, not cut to fit.
  o.socket_path = dir_.path() / std::string(200, 's');
  auto r = launch({"q"}, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, core::ErrorKind::Invalid);
}

}  // namespace
}  // namespace quelby::host
