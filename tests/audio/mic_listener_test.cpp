#include "audio/mic_listener.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/audio_state.h"
#include "core/thread.h"
#include "host/mic_use.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace quelby::audio {
namespace {

constexpr std::uint32_t kOwnPid = 4242;

// The changes the listener reported, with the thread each came on.
struct MicChanges {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> values;
  std::vector<std::string> threads;

  MicChangeCallback callback() {
    return [this](bool active) {
      {
        std::lock_guard lock(mu);
        values.push_back(active);
        threads.push_back(core::current_thread_name());
      }
      cv.notify_all();
    };
  }
  bool wait_count(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, test::kWaitLimit, [&] { return values.size() >= n; });
  }
  std::vector<bool> seen() {
    std::lock_guard lock(mu);
    return values;
  }
};

class MicListenerTest : public ::testing::Test {
protected:
  void SetUp() override {
    signal->set_endpoints({"Microphone (USB Audio)", "Speakers (Realtek)"});
    options.signal = signal;
    options.state = state;
    options.pause = std::chrono::milliseconds(5);
    listener.own_pid = kOwnPid;
    listener.on_change = changes.callback();
  }
  bool poll() { return mic_listener_poll_once(listener, options, {}); }

  // Installed for every case, so no case's lines wait for the next capture.
  test::LogCapture logs;
  std::shared_ptr<host::MicUseSignal> signal = std::make_shared<host::MicUseSignal>();
  std::shared_ptr<MicListenerState> state = std::make_shared<MicListenerState>();
  MicListenerOptions options;
  MicListener listener;
  MicChanges changes;
};

TEST_F(MicListenerTest, ActiveOnlyForAWindowedMeetingAppWhileAMicrophoneIsPresent) {
  using P = host::DesktopProcess;
  struct Case {
    const char* what;
    std::vector<std::string> endpoints;
    std::vector<P> processes;
    bool active;
  };
  const std::vector<std::string> mic = {"Microphone (USB Audio)"};
  const Case cases[] = {
      {"teams with a window", mic, {{10, "ms-teams", "Chat | Microsoft Teams"}}, true},
      {"no microphone endpoint", {"Speakers (Realtek)", "HDMI Output"}, {{10, "Zoom", "Zoom Meeting"}}, false},
      {"no endpoint at all", {}, {{10, "zoom", "Zoom"}}, false},
      {"an input endpoint counts", {"Line INPUT (Behringer)"}, {{10, "discord", "Discord"}}, true},
      {"no window title", mic, {{10, "ms-teams", ""}}, false},
      {"any name holding meet", mic, {{11, "meetup", "Meetup"}}, true},
      {"letter case ignored", mic, {{12, "WebEx", "Cisco Webex"}, {13, "notepad", "Untitled"}}, true},
      {"our own process never counts", mic, {{kOwnPid, "zoom-companion", "Quelby"}}, false},
      {"a handle that cannot be read", mic, {{14, "Skype", "Skype", false}}, false},
      {"only other applications", mic, {{15, "firefox", "Mozilla Firefox"}, {16, "code", "main.cpp"}}, false},
  };
  for (const auto& c : cases) {
    signal->set_endpoints(c.endpoints);
    signal->set_processes(c.processes);
    listener.active = false;
    EXPECT_EQ(poll(), c.active) << c.what;
  }
}

TEST_F(MicListenerTest, OnlyChangesReachTheCallback) {
  EXPECT_FALSE(poll());  // idle to start with: no call
  signal->set_processes({{20, "Zoom", "Zoom Meeting"}, {21, "Teams", "Teams"}});
  EXPECT_TRUE(poll());
  EXPECT_TRUE(poll());
  EXPECT_EQ(state->apps_in_use.get(), (std::vector<std::string>{"Zoom", "Teams"}));
  signal->set_processes({{20, "Zoom", ""}});
  EXPECT_FALSE(poll());
  EXPECT_FALSE(poll());
  EXPECT_EQ(changes.seen(), (std::vector<bool>{true, false}));
  EXPECT_TRUE(state->apps_in_use.get().empty());
  EXPECT_EQ(logs.count("[mic-listener] Mic activity changed: STARTED"), 1u);
  EXPECT_EQ(logs.count("[mic-listener] Mic activity changed: STOPPED"), 1u);
}

// A query that fails, or never answers, ends an active state, and the next
// poll goes on as usual.
TEST_F(MicListenerTest, AFailedOrStuckQueryCountsAsIdle) {
  options.query_timeout = std::chrono::milliseconds(30);
  signal->set_processes({{20, "zoom", "Zoom"}});
  for (auto mode : {host::MicUseQueryMode::Fail, host::MicUseQueryMode::Hang}) {
    signal->set_mode(host::MicUseQueryMode::Answer);
    EXPECT_TRUE(poll());
    signal->set_mode(mode);
    EXPECT_FALSE(poll());
  }
  EXPECT_EQ(changes.seen(), (std::vector<bool>{true, false, true, false}));

  // The stuck answer arriving late changes nothing.
  signal->set_mode(host::MicUseQueryMode::Answer);
  signal->release_stuck();
  EXPECT_EQ(changes.seen().size(), 4u);
  EXPECT_TRUE(poll());
  EXPECT_EQ(changes.seen().size(), 5u);
}

TEST_F(MicListenerTest, StartsItsWorkerAndReportsOnItsThread) {
  signal->set_processes({{30, "Zoom", "Zoom Meeting"}});
  std::jthread starter([&](std::stop_token stop) { win_mic_listener_start(changes.callback(), options, stop); });
  ASSERT_TRUE(changes.wait_count(1));
  // The worker may report before the starter logs its start.
  ASSERT_TRUE(logs.wait_count("[meeting-detection] Windows mic listener started", 1));
  EXPECT_EQ(logs.count("[mic-listener] Windows mic monitor started"), 1u);
  EXPECT_EQ(logs.count("[meeting-detection] Windows mic listener started"), 1u);

  signal->set_processes({});
  ASSERT_TRUE(changes.wait_count(2));
  {
    std::lock_guard lock(changes.mu);
    EXPECT_EQ(changes.values, (std::vector<bool>{true, false}));
    const std::string named = std::string(kMicListenerThreadName).substr(0, 15);  // the kernel keeps 15 bytes
    EXPECT_EQ(changes.threads, (std::vector<std::string>{named, named}));
  }
  const auto queries = signal->queries();
  EXPECT_TRUE(test::eventually([&] { return signal->queries() >= queries + 3; })) << "the polls went on";
}

// Shutdown does not wait for a query that hangs, and reports no change.
TEST_F(MicListenerTest, StopsWhileAQueryHangs) {
  options.query_timeout = std::chrono::minutes(10);
  signal->set_processes({{30, "Zoom", "Zoom Meeting"}});
  std::atomic<bool> returned{false};
  {
    std::jthread starter([&](std::stop_token stop) {
      win_mic_listener_start(changes.callback(), options, stop);
      returned = true;
    });
    ASSERT_TRUE(changes.wait_count(1));
    signal->set_mode(host::MicUseQueryMode::Hang);
    const auto queries = signal->queries();
    ASSERT_TRUE(test::eventually([&] { return signal->queries() > queries; }));
  }
  EXPECT_TRUE(returned);
  EXPECT_EQ(changes.seen(), (std::vector<bool>{true}));
}

TEST_F(MicListenerTest, AWorkerThatCannotStartIsLogged) {
  options.spawner = [](std::string, std::size_t, core::ThreadBody) -> core::Result<core::StackThread> {
    return core::fail(core::ErrorKind::Unavailable, "Resource temporarily unavailable");
  };
  std::jthread starter([&](std::stop_token stop) { win_mic_listener_start(changes.callback(), options, stop); });
  EXPECT_TRUE(logs.wait_count("[meeting-detection] Windows mic listener failed: Failed to spawn mic listener "
                              "thread: Resource temporarily unavailable",
                              1));
  EXPECT_EQ(logs.count("Windows mic monitor started"), 0u);
  EXPECT_EQ(signal->queries(), 0u);
}

}  // namespace
}  // namespace quelby::audio
