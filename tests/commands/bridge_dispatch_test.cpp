// The front-end bridge in front of the real dispatcher, under load: many
// asynchronous invocations whose answers come late, quick commands beside
// them, and a stop in the middle of a flood.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/command_table.h"
#include "commands/dispatch.h"
#include "fakes/raw_http.h"
#include "host/bridge.h"
#include "host/shell.h"
#include "support/running_app.h"
#include "support/test_support.h"

namespace quelby::commands {
namespace {

using namespace std::chrono_literals;
using test::kWaitLimit;
using test::RawConnection;

// An asynchronous command of the table, given a test arm here.
constexpr std::string_view kSlowCommand = "transform_text_preview";

// The calls of the slow command, held until the test answers them.
struct HeldCalls {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<CommandCall> calls;

  void hold(CommandCall call) {
    {
      std::lock_guard lk(mu);
      calls.push_back(std::move(call));
    }
    cv.notify_all();
  }
  bool wait_for(std::size_t n, std::stop_token st = {}) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, st, 60s, [&] { return calls.size() >= n; });
  }
  std::deque<CommandCall> take() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
};

class BridgeDispatchTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(command_rows()[*command_index(kSlowCommand)].mode, Mode::Async);
    ArmRegistry arms;
    register_shell_arms(arms);
    ASSERT_TRUE(arms.add(kSlowCommand, [held = held_](CommandCall call) { held->hold(std::move(call)); }));
    dispatcher_ = Dispatcher::create(std::move(arms));
    host::ShellBuilder builder;
    builder.invoke_handler(dispatcher_->handler());
    auto app = test::RunningApp::start(builder);
    ASSERT_TRUE(app) << app.error().message;
    app_.emplace(std::move(*app));
    host::BridgeOptions options;
    options.quick_command = [d = dispatcher_](std::string_view c) { return d->answers_at_once(c); };
    auto bridge = host::Bridge::start(app_->handle(), std::move(options));
    ASSERT_TRUE(bridge) << bridge.error().message;
    bridge_ = std::move(*bridge);
  }

  void TearDown() override {
    if (bridge_) bridge_->stop();
    held_->take();
    bridge_.reset();
    app_.reset();
  }

  std::string request(std::string_view command) const {
    return "POST /invoke/" + std::string(command) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
           bridge_->token() + "\r\nOrigin: " + bridge_->origin() +
           "\r\nX-Quelby-Window: main\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  }

  // One call on a fresh connection; its answer's body, or "" when none came.
  std::string call(std::string_view command) const {
    auto c = RawConnection::connect(bridge_->port());
    if (!c || !c->send(request(command))) return {};
    auto res = c->read_response(kWaitLimit);
    return res ? res->body : std::string{};
  }

  std::shared_ptr<HeldCalls> held_ = std::make_shared<HeldCalls>();
  std::shared_ptr<Dispatcher> dispatcher_;
  std::optional<test::RunningApp> app_;
  std::unique_ptr<host::Bridge> bridge_;
};

TEST_F(BridgeDispatchTest, AThousandLateAnswersAreInFlightAtOnceWhileQuickCallsGoOn) {
  const std::size_t limit = test::raise_descriptor_limit(4'096);
  const std::size_t in_flight = std::min<std::size_t>(1'000, limit > 600 ? (limit - 400) / 2 : 100);
  const std::size_t threads_before = test::thread_count();
  std::vector<RawConnection> slow;
  for (std::size_t i = 0; i < in_flight; ++i) {
    auto c = RawConnection::connect(bridge_->port());
    ASSERT_TRUE(c) << i;
    ASSERT_TRUE(c->send(request(kSlowCommand)));
    slow.push_back(std::move(*c));
  }
  // Every invocation has reached its arm, and none holds a thread of its own.
  ASSERT_TRUE(held_->wait_for(in_flight));
  EXPECT_LT(test::thread_count(), threads_before + 32);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(call("is_dev_channel"), R"({"ok":false})");

  auto calls = held_->take();
  std::jthread answerer([calls = std::move(calls)]() mutable {
    for (auto& c : calls) c.resolve(true);
  });
  for (std::size_t i = 0; i < in_flight; ++i) {
    auto res = slow[i].read_response(kWaitLimit);
    ASSERT_TRUE(res) << i << ": " << res.error().message;
    EXPECT_EQ(res->body, R"({"ok":true})") << i;
  }
}

TEST_F(BridgeDispatchTest, CallsStillRunningAtTheStopAreAnswered503) {
  std::vector<RawConnection> slow;
  for (int i = 0; i < 3; ++i) {
    auto c = RawConnection::connect(bridge_->port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(request(kSlowCommand)));
    slow.push_back(std::move(*c));
  }
  ASSERT_TRUE(held_->wait_for(3));
  bridge_->stop();
  for (auto& c : slow) {
    auto res = c.read_response(kWaitLimit);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(nlohmann::json::parse(res->body), nlohmann::json::parse(R"({"error":"the bridge is stopping"})"));
  }
  // Their late answers go nowhere.
  for (auto& c : held_->take()) c.resolve(true);
}

TEST_F(BridgeDispatchTest, AStopDuringAFloodIsBoundedAndLeavesNoMemoryBehind) {
  auto flood = [&](bool stop_in_the_middle) {
    std::atomic<bool> go{true};
    std::atomic<std::size_t> answered{0};
    std::atomic<std::size_t> unexpected{0};
    std::vector<std::jthread> clients;
    for (int t = 0; t < 6; ++t) {
      clients.emplace_back([&, t] {
        while (go.load()) {
          auto c = RawConnection::connect(bridge_->port());
          if (!c) continue;  // refused once the bridge stopped
          // Quick calls, and slow ones answered by the answering thread.
          const std::string_view command = t % 3 == 0 ? kSlowCommand : std::string_view("is_dev_channel");
          for (int i = 0; i < 20 && go.load(); ++i) {
            if (!c->send(request(command))) break;
            auto res = c->read_response(kWaitLimit);
            if (!res) break;
            if (res->status == 200 || res->status == 503) {
              ++answered;
            } else {
              ++unexpected;
            }
          }
        }
      });
    }
    std::jthread answerer([&](std::stop_token st) {
      while (held_->wait_for(1, st)) {
        for (auto& c : held_->take()) c.resolve(true);
      }
    });
    EXPECT_TRUE(test::eventually([&] { return answered.load() > 300; }, 60s));
    if (stop_in_the_middle) bridge_->stop();
    go = false;
    clients.clear();
    answerer.request_stop();
    answerer.join();
    EXPECT_EQ(unexpected.load(), 0u);
  };
  flood(false);  // the allocator's pools grow once
  const std::size_t before = test::resident_bytes();
  flood(true);
  EXPECT_FALSE(RawConnection::connect(bridge_->port())) << "the stopped bridge must refuse connections";
  EXPECT_LT(test::resident_bytes(), before + (32u << 20));
}

}  // namespace
}  // namespace quelby::commands
