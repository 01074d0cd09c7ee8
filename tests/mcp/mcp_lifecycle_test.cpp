/*
 * Starts real MCP servers on loopback and checks which port they take, what they log, when they
 * refuse to start and how they stop. life_options and direct_context supply a minimal start,
 * hold_port occupies a port, and serves_mcp asks a port whether an MCP server answers there. The
 * listen tests work on a handle from mcp_listen, while the restart test goes through
 * restart_mcp_server and a shared McpState.
 */
#include "mcp/mcp_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http_server.h"
#include "fakes/raw_http.h"
#include "mcp/mcp_commands.h"
#include "mcp/mcp_handlers.h"
#include "mcp/mcp_protocol.h"
#include "mcp/mcp_state.h"
#include "settings/settings_state.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace quelby::mcp {
namespace {

constexpr std::string_view kLifePing = R"({"id":1,"method":"ping"})";
constexpr std::string_view kLifeJson = "Content-Type: application/json\r\n";

// Port 0 lets the system choose a free port, which keeps tests from clashing; the bound port must
// then be read from the handle.
McpServerOptions life_options(std::uint16_t port) {
  McpServerOptions o;
  o.enabled = true;
  o.port = port;
  o.probe_timeout = std::chrono::milliseconds(200);
  return o;
}

// Empty dependencies are enough here, because these tests send only a ping, which runs no tool
// handler.
std::shared_ptr<const McpServerContext> direct_context() {
  return std::make_shared<const McpServerContext>(mcp_build_context(life_options(0), McpToolDeps{}));
}

// A loopback listener holding a port: the system's choice, or the one asked.
std::unique_ptr<core::HttpServer> hold_port(std::uint16_t port = 0) {
  core::HttpServerOptions o;
  o.port = port;
  o.threads = 1;
  o.io_threads = 1;
  auto s = core::HttpServer::start(o, [](const core::ServerRequest&) { return core::ServerResponse::text(200, "busy"); });
  // A port that cannot be bound gives null instead of failing the test, so the search for ten free
  // ports can move on.
  return s ? std::move(*s) : nullptr;
}

// Compares the body as well as the status: a listener from hold_port also answers 200, but with
// "busy", and must not pass for an MCP server.
bool serves_mcp(std::uint16_t port) {
  auto r = test::raw_request(port, "POST", "/mcp", kLifePing, kLifeJson);
  return r && r->status == 200 && r->body == R"({"id":1,"jsonrpc":"2.0","result":{}})";
}

// The end is exclusive: 7890 gives 7900, so ports 7890 to 7899 are tried. From 65530 ten more
// would be 65540, which is cut to 65535, and a first port of 65535 leaves an empty range.
TEST(McpPortRange, EndsTenPortsOnButNeverAt65535) {
  struct Case {
    std::uint16_t first;
    std::uint32_t end;
  } cases[] = {{7890, 7900}, {65530, 65535}, {65535, 65535}, {0, 10}};
  for (const auto& c : cases) {
    const McpPortRange r = mcp_port_range(c.first);
    EXPECT_EQ(r.first, c.first);
    EXPECT_EQ(r.end, c.end) << c.first;
  }
}

TEST(McpListen, PortZeroReportsThePortActuallyBound) {
  auto handle = mcp_listen(life_options(0), direct_context(), nullptr);
  ASSERT_TRUE(handle.has_value()) << handle.error().message;
  EXPECT_NE((*handle)->port(), 0);
  EXPECT_TRUE(serves_mcp((*handle)->port()));
  EXPECT_EQ(mcp_server_status_json(handle->get()), R"({"port":)" + std::to_string((*handle)->port()) + R"(,"running":true})");
  EXPECT_EQ(mcp_server_status_json(nullptr), R"({"port":null,"running":false})");
}

// Agents that send their request heads a line at a time hold connections
// open; a complete request from a new connection is still answered, below
// the cap and at it.
TEST(McpListen, HeadsThatTrickleInDoNotKeepACompleteRequestWaiting) {
  // The second case opens 20 unfinished requests against a cap of 8, so the server cannot simply
  // keep them all and turn newcomers away.
  struct Case {
    std::size_t cap;  // 0: the server's own
    int heads;
  } cases[] = {{0, 300}, {8, 20}};
  for (const Case& c : cases) {
    McpServerOptions o = life_options(0);
    if (c.cap) o.max_connections = c.cap;
    auto handle = mcp_listen(o, direct_context(), nullptr);
    ASSERT_TRUE(handle.has_value()) << handle.error().message;
    const std::uint16_t port = (*handle)->port();
    std::vector<test::RawConnection> slow;
    for (int i = 0; i < c.heads; ++i) {
      auto conn = test::RawConnection::connect(port);
      ASSERT_TRUE(conn) << conn.error().message;
      // No blank line ends the head, so the server has to go on waiting for the rest of it.
      ASSERT_TRUE(conn->send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
      slow.push_back(std::move(*conn));
    }
    EXPECT_TRUE(serves_mcp(port)) << "cap " << c.cap;
    // The newest of them, finishing its head, is answered too.
    ASSERT_TRUE(slow.back().send(std::string(kLifeJson) + "Content-Length: " + std::to_string(kLifePing.size()) +
                                 "\r\n\r\n" + std::string(kLifePing)));
    auto late = slow.back().read_response(std::chrono::seconds(10));
    ASSERT_TRUE(late) << "cap " << c.cap << ": " << late.error().message;
    EXPECT_EQ(late->status, 200);
  }
}

TEST(McpListen, TheListeningLineNamesThePortAndTheTokenCheckButNotTheToken) {
  test::LogCapture log;
  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // One log capture spans both starts. The two expected lines differ in their auth word, so each
  // must occur exactly once even if the system hands out the same port twice.
  for (const std::string& t : {std::string(), token}) {
    McpServerOptions o = life_options(0);
    o.token = t;
    auto context = std::make_shared<const McpServerContext>(mcp_build_context(o, McpToolDeps{}));
    auto handle = mcp_listen(o, context, nullptr);
    ASSERT_TRUE(handle.has_value()) << handle.error().message;
    EXPECT_EQ(log.count(fmt::format(
                  "INFO quelby_lib::mcp: [Quelby] MCP server listening (MCP Streamable HTTP) on http://127.0.0.1:{} "
                  "(auth={})\n",
                  (*handle)->port(), t.empty() ? "disabled" : "enabled")),
              1u)
        << log.text();
  }
  EXPECT_EQ(log.count(token), 0u);
}

TEST(McpListen, ATakenPortIsSkippedAfterOneDebugLine) {
  test::LogCapture log;
  auto taken = hold_port();
  ASSERT_NE(taken, nullptr);
  // Near the top the range is cut at 65535, which could leave too few ports after the taken one
  // for the server to move to.
  if (taken->port() > 65520) GTEST_SKIP() << "the system picked a port at the top of the range";
  auto handle = mcp_listen(life_options(taken->port()), direct_context(), nullptr);
  ASSERT_TRUE(handle.has_value()) << handle.error().message;
  EXPECT_GT((*handle)->port(), taken->port());
  // The range holds ten ports counting the first: with 50000 taken, only 50001 to 50009 are
  // acceptable.
  EXPECT_LT((*handle)->port(), taken->port() + 10);
  EXPECT_EQ(log.count(fmt::format("[Quelby] MCP port {} already in use, trying next", taken->port())), 1u);
  EXPECT_TRUE(serves_mcp((*handle)->port()));
}

TEST(McpListen, AFullRangeFailsNamingTheExclusiveEnd) {
  test::LogCapture log;
  // Ten neighbouring ports held by listeners; a few bases are tried in case
  // another process sits in one.
  std::vector<std::unique_ptr<core::HttpServer>> held;
  std::uint16_t base = 0;
  // Steps of 37 keep the blocks of ten apart, so a port held by another process spoils one
  // candidate only. The loop ends at the first full block, and clearing held releases the ports of
  // a block that was given up.
  for (std::uint16_t candidate = 41000; candidate < 41600 && !base; candidate += 37) {
    held.clear();
    for (std::uint16_t p = candidate; p < candidate + 10; ++p) {
      auto s = hold_port(p);
      if (!s) break;
      held.push_back(std::move(s));
    }
    // A bind that failed part way leaves fewer than ten listeners, and such a block would still
    // offer the server a free port.
    if (held.size() == 10) base = candidate;
  }
  if (!base) GTEST_SKIP() << "no ten free neighbouring ports";
  auto handle = mcp_listen(life_options(base), direct_context(), nullptr);
  ASSERT_FALSE(handle.has_value());
  // The message shows base + 10 although the last port tried is base + 9.
  EXPECT_EQ(log.count(fmt::format("[Quelby] Failed to start MCP server — no free port in range {}..{} (last error: "
                                  "(no bind attempts succeeded; all ports in use))",
                                  base, base + 10)),
            1u);
}

// First and end are equal here, so the start fails without one bind attempt and the log shows the
// empty range.
TEST(McpListen, The65535RangeTriesNothing) {
  test::LogCapture log;
  auto handle = mcp_listen(life_options(65535), direct_context(), nullptr);
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(log.count("no free port in range 65535..65535"), 1u);
}

// Space, tab and the ideographic space U+3000 all count as white space, so this token trims to
// nothing. token_required stays true, which tells a token that was asked for but is blank from a
// start without a token check.
TEST(McpOptionsFrom, GroupsAndAWhiteSpaceToken) {
  settings::AppSettings s = settings::app_settings_default();
  s.mcp_enabled = true;
  s.mcp_auth_token_enabled = true;
  s.mcp_auth_token = " \t\u3000";
  McpServerOptions o = mcp_options_from_settings(s).server;
  EXPECT_EQ(o.token, "");
  EXPECT_TRUE(o.token_required);
  // Such a start never serves: it would take every local client.
  auto refused = mcp_listen(o, std::make_shared<const McpServerContext>(mcp_build_context(o, McpToolDeps{})), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the MCP bearer token is missing");
  EXPECT_TRUE(o.notes_read);
  EXPECT_FALSE(o.notes_write);
  // mcp_calendar_enabled is on by default, but Google Calendar is not.
  EXPECT_FALSE(o.calendar);
  s.google_calendar_enabled = true;
  s.mcp_auth_token = "  tok  ";
  o = mcp_options_from_settings(s).server;
  EXPECT_TRUE(o.calendar);
  EXPECT_EQ(o.token, "tok");
  EXPECT_FALSE(mcp_build_context(o, McpToolDeps{}).has_group(McpGroup::NotesWrite));
}

TEST(McpLifecycle, ConcurrentRestartsLeaveExactlyOneServer) {
  auto settings = std::make_shared<settings::SettingsState>();
  {
    std::lock_guard lock(settings->mutex);
    settings->value.mcp_enabled = true;
    settings->value.mcp_port = 0;
  }
  McpState mcp;
  auto inner = mcp_server_starter(std::make_shared<McpToolDeps>());
  std::mutex mu;
  std::vector<std::uint16_t> ports;
  // Wraps the real starter to note the port of each server that started. Restarts call it from
  // four threads, so the mutex guards the list.
  mcp.starter = [&](const McpServerOptions& o) -> core::Result<std::shared_ptr<McpServerHandle>> {
    auto h = inner(o);
    if (h) {
      std::lock_guard lock(mu);
      ports.push_back((*h)->port());
    }
    return h;
  };
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 3; ++k) restart_mcp_server(nullptr, *settings, mcp, false);
    });
  // Destroying a jthread joins it, so past this line no restart is in progress and the server in
  // mcp is the final one.
  threads.clear();
  auto running = mcp.mcp_server.get();
  ASSERT_NE(running, nullptr);
  std::lock_guard lock(mu);
  // Four threads with three restarts each make 12 starts; a smaller count would mean that a
  // restart failed or was skipped.
  ASSERT_EQ(ports.size(), 12u);
  for (auto p : ports) {
    // The system may hand a released port out again, so an earlier server's port can equal the
    // running one's and would rightly answer.
    if (p == running->port()) continue;
    // Every server but the last was stopped: nothing answers there now.
    EXPECT_FALSE(serves_mcp(p)) << p;
  }
  EXPECT_TRUE(serves_mcp(running->port()));
  mcp.mcp_server.take();
}

TEST(McpLifecycle, ARestartDoesNotWaitWithoutBoundForAToolCall) {
  auto gate = std::make_shared<test::Gate>();
  // The flag and the gate are held by shared_ptr because the handler may still be using them after
  // the stop has returned.
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto c = std::make_shared<McpServerContext>();
  c->groups[static_cast<std::size_t>(McpGroup::Direct)] = true;
  c->handlers["get_history"] = [gate, entered](const McpToolArgs&) -> core::Result<std::string> {
    entered->store(true);
    gate->wait();
    return std::string("late");
  };
  McpServerOptions o = life_options(0);
  o.stop_deadline = std::chrono::milliseconds(200);
  auto handle = mcp_listen(o, c, nullptr);
  ASSERT_TRUE(handle.has_value());
  const std::uint16_t port = (*handle)->port();
  std::optional<core::Result<test::RawResponse>> answer;
  std::jthread agent([&] {
    answer = test::raw_request(port, "POST", "/mcp", R"({"id":1,"method":"tools/call","params":{"name":"get_history"}})",
                               kLifeJson);
  });
  // Without this wait the stop could come before the call reached its handler, and the deadline
  // would not be exercised.
  ASSERT_TRUE(test::eventually([&] { return entered->load(); }));
  (*handle)->stop();
  // The agent is joined while the gate is still closed, so its answer cannot have come from the
  // handler. The join also makes reading answer from this thread sound.
  agent.join();
  gate->open();
  ASSERT_TRUE(answer && answer->has_value());
  EXPECT_EQ((*answer)->status, 503);
  EXPECT_EQ((*answer)->body, R"({"error":{"code":-32000,"message":"MCP server is restarting"},"id":null,"jsonrpc":"2.0"})");
}

}  // namespace
}  // namespace quelby::mcp
