// The WebSocket client's address walk: the resolver seam, IPv4 before
// IPv6, one address at a time, each with its own time limit.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/ws.h"
#include "fakes/ws_peer.h"

namespace quelby::core::ws_walk_test {

using namespace std::chrono_literals;

// A listener on `ip`:`port` whose backlog is full: further connection
// attempts get no answer at all.
struct DeadAddress {
  int fd = -1;
  std::vector<int> fillers;
  DeadAddress(const char* ip, std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 0) != 0) return;
    for (int i = 0; i < 3; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(c);
    }
  }
  ~DeadAddress() {
    for (int c : fillers) ::close(c);
    ::close(fd);
  }
};

WsClientOptions walking(std::vector<std::string> addresses, std::chrono::milliseconds per_address) {
  WsClientOptions o;
  o.ipv4_first = true;
  o.per_address_timeout = per_address;
  o.connect_timeout = 10s;
  o.resolver = [addresses](std::string_view, std::string_view) -> Result<std::vector<std::string>> {
    return addresses;
  };
  return o;
}

TEST(WsAddressWalk, TriesIpv4FirstOneAtATimeAndNamesTheLastFailure) {
  auto failed = WsClient::connect_staged("ws://example.invalid:1/x", walking({"::1", "127.0.0.2", "127.0.0.3"}, 2s));
  ASSERT_FALSE(failed);
  const auto& f = failed.error();
  EXPECT_EQ(f.stage, WsConnectStage::Connect);
  EXPECT_EQ(f.addresses, 3u);
  EXPECT_EQ(f.tried, (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "::1"}));
  EXPECT_NE(f.last_error.find("[::1]:1"), std::string::npos) << f.last_error;
  EXPECT_NE(f.error.message.find("connection failed for all 3 address(es)"), std::string::npos);

  auto empty = WsClient::connect_staged("ws://example.invalid:1/x", walking({}, 2s));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().stage, WsConnectStage::NoAddress);
  auto url = WsClient::connect_staged("http://example.invalid/x");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().stage, WsConnectStage::Url);
}

TEST(WsAddressWalk, AnAddressThatNeverAnswersCostsItsTimeLimitThenTheNextIsTried) {
  test::FakeWsServer live([](test::WsPeer& peer) {
    if (peer.accept()) (void)peer.read();
  }, false);
  DeadAddress dead("127.0.0.2", live.port());
  const auto t0 = std::chrono::steady_clock::now();
  auto c = WsClient::connect_staged("ws://example.invalid:" + std::to_string(live.port()) + "/x",
                                    walking({"127.0.0.2", "127.0.0.1"}, 400ms));
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(c) << c.error().error.message << " / " << c.error().last_error;
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE((*c)->send_ping());
  live.stop();
}

}  // namespace quelby::core::ws_walk_test
