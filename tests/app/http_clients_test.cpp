/*
 * Checks the program's shared HTTP clients, partly by sending requests to a fake server and
 * looking at what arrived. Each accessor hands out a reference to a client, and the tests check
 * its connection reuse, its time limits and that it adds no identifying headers.
 */
#include "app/http_clients.h"

#include <gtest/gtest.h>


#include "fakes/http_fake.h"

namespace quelby::app {
namespace {

using namespace std::chrono_literals;
using Accessor = const core::HttpClient& (*)();

// One client per kind means one pool per kind: later requests, also from a
// copy, reuse the kept-alive connection instead of opening a new one.
TEST(HttpClients, RequestsAndCopiesShareTheKindsConnection) {
  // A new server for each kind, so the count of three below starts from zero.
  for (Accessor get : {&http_client_llm, &http_client_cloud_api, &http_client_streaming_token}) {
    test::FakeHttpServer server;
    server.respond("GET", "/x", 200, "ok");
    core::HttpRequest req;
    req.url = server.url("/x");
    // Copied before the first request, so the copy must share even a connection opened after it
    // was made.
    const core::HttpClient copy = get();
    for (const core::HttpClient* client : {&get(), &get(), &copy}) {
      auto res = client->send(req);
      ASSERT_TRUE(res.has_value()) << res.error().message;
    }
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    // The peer port identifies the client's end of the connection, so equal ports mean one
    // connection. A port of 0 would make the comparisons below pass without proving that.
    EXPECT_NE(seen[0].peer_port, 0);
    EXPECT_EQ(seen[1].peer_port, seen[0].peer_port);
    EXPECT_EQ(seen[2].peer_port, seen[0].peer_port);
  }
}

TEST(HttpClients, EachKindHasItsTimeOutAndIdleTime) {
  struct Case {
    Accessor get;
    std::chrono::milliseconds total;
  };
  // The total limit differs by kind, while the idle time is 90 seconds for all three.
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
