#include "app/http_clients.h"

#include <gtest/gtest.h>

#include <array>
#include <latch>
#include <thread>
#include <vector>

#include "fakes/http_fake.h"

namespace quelby::app {
namespace {

using namespace std::chrono_literals;
using Accessor = const core::HttpClient& (*)();

TEST(HttpClients, ThreadsAskingAtOnceGetTheSameClient) {
  for (Accessor get : {&http_client_llm, &http_client_cloud_api, &http_client_streaming_token}) {
    constexpr int kThreads = 8;
    std::array<const core::HttpClient*, kThreads> seen{};
    std::latch go(kThreads);
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
          go.arrive_and_wait();
          seen[static_cast<std::size_t>(i)] = &get();
        });
      }
    }
    for (auto* c : seen) EXPECT_EQ(c, seen[0]);
    EXPECT_EQ(&get(), seen[0]);
  }
}

TEST(HttpClients, EachKindHasItsTimeOutAndIdleTime) {
  struct Case {
    Accessor get;
    std::chrono::milliseconds total;
  };
  for (const auto& c : {Case{&http_client_llm, 120s}, Case{&http_client_cloud_api, 30s},
                        Case{&http_client_streaming_token, 10s}}) {
    EXPECT_EQ(c.get().options().total_timeout, c.total);
    EXPECT_EQ(c.get().options().idle_connection_timeout, 90s);
  }
}

TEST(HttpClients, SendNothingOfTheirOwn) {
  test::FakeHttpServer server;
  server.respond("GET", "/x", 200, "ok");
  core::HttpRequest req;
  req.url = server.url("/x");
  auto res = http_client_cloud_api().send(req);
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->body, "ok");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("User-Agent"), "");
  EXPECT_EQ(seen[0].header("Authorization"), "");
}

}  // namespace
}  // namespace quelby::app
