// Two real quelby processes: a second launch hands its arguments to the
// running one and ends; the running one turns the links into front-end
// events, seen here on the bridge's event stream.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/process.h"
#include "core/ws.h"
#include "fakes/raw_http.h"
#include "quelby_instance.h"
#include "support/test_support.h"
#include "test_paths.h"

namespace {

using namespace std::chrono_literals;
namespace core = quelby::core;
namespace fs = std::filesystem;
using Json = nlohmann::json;

class SingleInstanceProcessTest : public ::testing::Test {
protected:
  void SetUp() override {
    first_ = quelby::test::start_quelby(tmp_.path());
    ASSERT_TRUE(first_.process);
    ASSERT_NE(first_.bridge.port, 0);
    core::WsClientOptions o;
    o.headers = {{"Origin", first_.bridge.origin()}};
    auto ws = core::WsClient::connect("ws://127.0.0.1:" + std::to_string(first_.bridge.port) +
                                          "/events?token=" + first_.bridge.token + "&window=main",
                                      o);
    ASSERT_TRUE(ws) << ws.error().message;
    events_ = std::move(*ws);
    // An event of our own proves the stream is subscribed before any launch.
    auto probe = quelby::test::raw_request(first_.bridge.port, "POST", "/invoke/event:emit",
                                           R"({"event":"probe","payload":1})",
                                           "Authorization: Bearer " + first_.bridge.token + "\r\nOrigin: " +
                                               first_.bridge.origin() +
                                               "\r\nX-Quelby-Window: main\r\nContent-Type: application/json\r\n");
    ASSERT_TRUE(probe) << probe.error().message;
    ASSERT_EQ(probe->status, 200) << probe->body;
    ASSERT_EQ(next_event()["event"], "probe");
  }

  void TearDown() override {
    if (first_.process) first_.stop();
  }

  // A second quelby in the same folders; waits for it to end.
  core::CaptureResult launch_second(std::vector<std::string> extra_args) {
    core::ProcessOptions opts;
    opts.argv = {QUELBY_EXE};
    for (auto& a : extra_args) opts.argv.push_back(std::move(a));
    opts.env = quelby::test::private_program_env(tmp_.path());
    auto r = core::run_capture(std::move(opts), 60s);
    if (!r) {
      ADD_FAILURE() << "cannot run the second quelby: " << r.error().message;
      return {};
    }
    EXPECT_FALSE(r->timed_out) << "the second launch did not end";
    return std::move(*r);
  }

  // The next event of those these tests watch; what the program announces
  // about itself meanwhile (an unavailable hotkey, ...) may come at any time.
  Json next_event() {
    for (;;) {
      auto msg = events_->receive(30s);
      if (!msg) {
        ADD_FAILURE() << "no event: " << msg.error().message;
        return Json();
      }
      Json event = Json::parse(msg->data);
      const std::string name = event.value("event", "");
      if (name == "probe" || name == "deep-link://new-url" || name == "notification-action") return event;
    }
  }

  quelby::test::TempDir tmp_;
  quelby::test::QuelbyInstance first_;
  std::unique_ptr<core::WsClient> events_;
};

TEST_F(SingleInstanceProcessTest, ASecondLaunchHandsItsLinkToTheRunningInstanceAndEnds) {
  auto second = launch_second({"quelby://note/abc"});
  EXPECT_TRUE(second.status.success()) << second.err;
  EXPECT_EQ(second.out.find("bridge:"), std::string::npos) << "the second launch started a bridge";

  Json announced = next_event();
  EXPECT_EQ(announced["event"], "deep-link://new-url");
  EXPECT_EQ(announced["payload"], Json::array({"quelby://note/abc"}));
  EXPECT_EQ(next_event(), (Json{{"event", "notification-action"}, {"payload", {{"kind", "open-note"}, {"url", "abc"}}}}));

  auto status = first_.stop();
  ASSERT_TRUE(status && status->success());
  const std::string err = first_.drain_stderr();
  EXPECT_NE(err.find("[single-instance] second-instance launch detected; forwarding to running instance argc=2"),
            std::string::npos)
      << err;
}

TEST_F(SingleInstanceProcessTest, AnUnaskedSignInCallbackAndHostileArgumentsReachNothing) {
  // No sign-in was begun: the callback must not sign the program in.
  auto second = launch_second({"quelby://auth/callback?token=foreign&email=m%40x.example", "quelby://card/b1/c2"});
  EXPECT_TRUE(second.status.success()) << second.err;
  EXPECT_EQ(next_event(),
            (Json{{"event", "notification-action"}, {"payload", {{"kind", "open-card"}, {"url", "b1/c2"}}}}));

  auto hostile = launch_second({"quelby://note/\xff\xfe", "https://evil.example/x", "QUELBY://note/upper",
                                std::string(100'000, 'z'), "quelby://note/after"});
  EXPECT_TRUE(hostile.status.success()) << hostile.err;
  EXPECT_EQ(next_event(),
            (Json{{"event", "notification-action"}, {"payload", {{"kind", "open-note"}, {"url", "after"}}}}));

  // More than the hand-over carries: the launch says so and fails, and the
  // running instance is untouched.
  std::vector<std::string> huge(12, std::string(120'000, 'h'));
  auto too_big = launch_second(huge);
  EXPECT_EQ(too_big.status.code, 1);
  EXPECT_NE(too_big.err.find("too large to hand to the running instance"), std::string::npos) << too_big.err;

  auto after = launch_second({"quelby://note/still-here"});
  EXPECT_TRUE(after.status.success()) << after.err;
  EXPECT_EQ(next_event()["event"], "deep-link://new-url");
  EXPECT_EQ(next_event()["payload"]["url"], "still-here");

  auto status = first_.stop();
  ASSERT_TRUE(status && status->success());
  const std::string err = first_.drain_stderr();
  EXPECT_NE(err.find("does not match a pending sign-in"), std::string::npos) << err;
  EXPECT_EQ(err.find("foreign"), std::string::npos);
}

TEST_F(SingleInstanceProcessTest, AfterACrashTheNextLaunchTakesTheStaleSocketOver) {
  const fs::path socket = first_.runtime / "single-instance.sock";
  ASSERT_TRUE(fs::exists(socket));
  ::kill(first_.process->pid(), SIGKILL);
  ASSERT_TRUE(first_.process->wait_for(30s));
  first_.process.reset();
  events_.reset();
  ASSERT_TRUE(fs::exists(socket)) << "a killed instance leaves its socket behind";

  // The new launch becomes the running instance instead of waiting on the
  // dead socket, and takes later launches.
  first_ = quelby::test::start_quelby(tmp_.path());
  ASSERT_TRUE(first_.process);
  ASSERT_NE(first_.bridge.port, 0);
  auto second = launch_second({});
  EXPECT_TRUE(second.status.success()) << second.err;
  EXPECT_EQ(second.out.find("bridge:"), std::string::npos);
}

}  // namespace
