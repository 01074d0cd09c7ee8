// The one-shot sign-in listener: answers in turn until one ends the attempt,
// closed before serve() returns, and each way its wait can end.
#include "core/loopback_listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "fakes/raw_http.h"
#include "support/test_support.h"

namespace quelby::core {
namespace {

using namespace std::chrono_literals;

// Returns null after recording a failure, because a fatal assertion cannot be used in a function
// that returns a value. A caller that wants to stop cleanly has to check the pointer.
std::unique_ptr<LoopbackListener> started_loopback_listener() {
  auto started = LoopbackListener::start({"loopback-test", 1024});
  EXPECT_TRUE(started) << (started ? "" : started.error().message);
  return started ? std::move(*started) : nullptr;
}

// The minute is only an upper bound, so that a listener that never ends fails the test instead of
// hanging it.
LoopbackWait loopback_wait_a_minute(std::stop_token stop = {}) {
  return {.until = std::chrono::steady_clock::now() + 60s, .stop = stop};
}

TEST(LoopbackListener, AnswersInTurnUntilOneEndsItThenTakesNothingMore) {
  auto l = started_loopback_listener();
  ASSERT_TRUE(l);
  const auto port = l->port();
  std::vector<std::string> seen;
  // serve() blocks until the attempt ends, so it runs on its own thread while this one sends the
  // requests.
  auto served = std::async(std::launch::async, [&] {
    return l->serve(
        [&](const ServerRequest& r) {
          // Written without a lock on the serving side. The test reads seen only after
          // served.get(), which orders the two threads.
          seen.push_back(r.method + " " + r.target + " " + r.body);
          return LoopbackReply{ServerResponse::text(200, "reply to " + r.target), r.target == "/end"};
        },
        loopback_wait_a_minute());
  });
  auto first = test::raw_request(port, "POST", "/first", "one");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->body, "reply to /first");
  auto last = test::raw_request(port, "GET", "/end");
  ASSERT_TRUE(last) << last.error().message;
  EXPECT_EQ(last->body, "reply to /end");
  EXPECT_EQ(served.get(), LoopbackEnd::Answered);
  EXPECT_EQ(seen, (std::vector<std::string>{"POST /first one", "GET /end "}));
  // Closed when serve() returned: no request reaches the finished attempt.
  auto late = test::raw_request(port, "GET", "/end", {}, {}, 2s);
  // A failed connection and any status other than 200 both pass. The unchanged count below shows
  // that the handler was not called again.
  EXPECT_TRUE(!late || late->status != 200);
  EXPECT_EQ(seen.size(), 2u);
}

TEST(LoopbackListener, TheWaitEndsAtItsTimeAtAStopAndWhenCancelled) {
  // No request is sent in this test, so the handler stays unused and each result comes from the
  // wait alone. Had it run, serve() would report Answered.
  auto never = [](const ServerRequest&) { return LoopbackReply{ServerResponse::text(200, ""), true}; };
  EXPECT_EQ(started_loopback_listener()->serve(never, {.until = std::chrono::steady_clock::now() + 50ms}),
            LoopbackEnd::TimedOut);

  std::stop_source stop;
  auto l = started_loopback_listener();
  auto stopped =
      std::async(std::launch::async, [&] { return l->serve(never, loopback_wait_a_minute(stop.get_token())); });
  // May come before or after serve() starts waiting, and both orders must give Cancelled.
  stop.request_stop();
  EXPECT_EQ(stopped.get(), LoopbackEnd::Cancelled);

  std::atomic<bool> cancelled{false};
  l = started_loopback_listener();
  auto wait = loopback_wait_a_minute();
  wait.cancelled = [&] { return cancelled.load(); };
  // The cancelled callback has nothing to wake the wait, so it is asked again at this interval.
  wait.poll = 10ms;
  auto asked = std::async(std::launch::async, [&] { return l->serve(never, wait); });
  cancelled = true;
  EXPECT_EQ(asked.get(), LoopbackEnd::Cancelled);
}

}  // namespace
}  // namespace quelby::core
