/*
 * Talks to a listening MCP server over loopback sockets and compares status codes, headers and
 * exact bodies. The McpTransport fixture starts a server with a stub tool, and tables of requests
 * are sent through raw_request. Cases that depend on timing or on half-sent requests use a raw
 * connection instead. BurstClients drives hundreds of connections from one thread and hands
 * control back to the test once the requests are out, so that the test can release the waiting
 * handlers. The origin rules are also checked by calling their function directly, with no server.
 */
#include "mcp/mcp_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/raw_http.h"
#include "mcp/mcp_protocol.h"
#include "mcp/mcp_server.h"
#include "support/test_support.h"

namespace quelby::mcp {
namespace {

using nlohmann::json;

// Ends with its line break, so further header lines can be appended directly.
constexpr std::string_view kJson = "Content-Type: application/json\r\n";
constexpr std::string_view kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
// Its members are in alphabetical order, unlike those of the request, because that is how the
// answers are written out.
constexpr std::string_view kPong = R"({"id":1,"jsonrpc":"2.0","result":{}})";

// Builds the expected body with the program's own response functions. The id is null because these
// refusals are not tied to the id of a request.
std::string refusal(int code, std::string_view message) {
  return mcp_dump(mcp_error_response(nullptr, code, message));
}

class McpTransport : public ::testing::Test {
protected:
  // Options are taken by value, and `enabled` and `port` are overwritten whatever the caller set.
  // A failed ASSERT in here returns from start() alone, so the test body would go on.
  void start(std::optional<std::string> token = std::nullopt, McpServerOptions o = {}) {
    auto c = std::make_shared<McpServerContext>();
    c->token = std::move(token);
    // The context is filled by hand instead of through mcp_build_context, so the tests depend on
    // no real tool: one group is on and one handler exists.
    c->groups[static_cast<std::size_t>(McpGroup::Direct)] = true;
    c->handlers["get_history"] = [](const McpToolArgs&) -> core::Result<std::string> { return std::string("[]"); };
    o.enabled = true;
    // Port 0 lets the system choose a free port, so tests running side by side do not collide;
    // port() then tells which one it was.
    o.port = 0;
    auto handle = mcp_listen(o, c, nullptr);
    ASSERT_TRUE(handle.has_value()) << handle.error().message;
    server_ = std::move(*handle);
  }
  // Valid after start() has succeeded, since server_ is null before that.
  std::uint16_t port() const { return server_->port(); }

  std::shared_ptr<McpServerHandle> server_;
};

struct TransportCase {
  std::string label;
  std::string method;
  std::string target;
  std::string headers;
  std::string body;
  int status;
  std::string answer;  // exact body
};

TEST_F(McpTransport, RequestChecksInOrder) {
  start();
  const std::string json_type(kJson);
  const std::string pong(kPong);
  const std::string forbidden = refusal(-32600, "Forbidden: non-local Origin");
  const std::string not_found = refusal(-32601, "Method not found");
  // The order of checks shows where a request breaks two rules: a GET of an unknown path with a
  // foreign origin gets 403, not 404 or 405, so Origin is checked first. Scheme and host are
  // compared with their case and the host as a whole; of two Origin fields the first counts. Paths
  // must match exactly once the query is cut off. A request without an id gets 202 and no body,
  // while an explicit null id is a real id and gets a 200 answer.
  const TransportCase cases[] = {
      {"plain POST", "POST", "/mcp", json_type, std::string(kPing), 200, pong},
      {"root path", "POST", "/", json_type, std::string(kPing), 200, pong},
      {"query ignored", "POST", "/mcp?x=1", json_type, std::string(kPing), 200, pong},
      {"vite origin", "POST", "/mcp", json_type + "Origin: http://localhost:5173\r\n", std::string(kPing), 200, pong},
      {"ip origin", "POST", "/mcp", json_type + "Origin: http://127.0.0.1\r\n", std::string(kPing), 200, pong},
      {"v6 origin", "POST", "/mcp", json_type + "Origin: https://[::1]:7890/x\r\n", std::string(kPing), 200, pong},
      {"null origin", "POST", "/mcp", json_type + "Origin: null\r\n", std::string(kPing), 403, forbidden},
      {"longer host", "POST", "/mcp", json_type + "Origin: http://localhost.evil.com\r\n", std::string(kPing), 403,
       forbidden},
      {"caps scheme", "POST", "/mcp", json_type + "Origin: HTTP://localhost\r\n", std::string(kPing), 403, forbidden},
      {"caps host", "POST", "/mcp", json_type + "Origin: http://LOCALHOST\r\n", std::string(kPing), 403, forbidden},
      {"file origin", "GET", "/other", "Origin: file://\r\n", "", 403, forbidden},
      {"first origin decides", "POST", "/mcp",
       json_type + "Origin: http://evil.com\r\nOrigin: http://localhost\r\n", std::string(kPing), 403, forbidden},
      {"unclosed v6", "POST", "/mcp", json_type + "Origin: http://[::1\r\n", std::string(kPing), 403, forbidden},
      {"GET", "GET", "/mcp", "", "", 405, refusal(-32600, "Method Not Allowed")},
      {"DELETE", "DELETE", "/", "", "", 405, refusal(-32600, "Method Not Allowed")},
      {"OPTIONS", "OPTIONS", "/mcp", "", "", 404, not_found},
      {"trailing slash", "POST", "/mcp/", json_type, std::string(kPing), 404, not_found},
      {"caps path", "POST", "/MCP", json_type, std::string(kPing), 404, not_found},
      {"encoded path", "POST", "/%6dcp", json_type, std::string(kPing), 404, not_found},
      {"version ok", "POST", "/mcp", json_type + "MCP-Protocol-Version:  2025-03-26 \r\n", std::string(kPing), 200, pong},
      {"version old", "POST", "/mcp", json_type + "mcp-protocol-version: 2024-10-07\r\n", std::string(kPing), 400,
       refusal(-32600, "Unsupported MCP-Protocol-Version")},
      {"no type", "POST", "/mcp", "", std::string(kPing), 415,
       refusal(-32600, "Unsupported Content-Type: expected application/json")},
      {"form type", "POST", "/mcp", "Content-Type: application/x-www-form-urlencoded\r\n", std::string(kPing), 415,
       refusal(-32600, "Unsupported Content-Type: expected application/json")},
      {"text type", "POST", "/mcp", "Content-Type: text/plain\r\n", std::string(kPing), 415,
       refusal(-32600, "Unsupported Content-Type: expected application/json")},
      {"type with charset", "POST", "/mcp", "Content-Type: Application/JSON; charset=utf-8\r\n", std::string(kPing), 200,
       pong},
      {"notification", "POST", "/mcp", json_type, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {"list without id", "POST", "/mcp", json_type, R"({"jsonrpc":"2.0","method":"tools/list"})", 202, ""},
      {"null id", "POST", "/mcp", json_type, R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 200,
       R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {"batch of 2025-06-18", "POST", "/mcp", json_type + "MCP-Protocol-Version: 2025-06-18\r\n",
       std::string("[") + std::string(kPing) + "]", 200, refusal(-32600, "Invalid request")},
      {"unknown method", "POST", "/mcp", json_type, R"({"id":2,"method":"resources/list"})", 200,
       R"({"error":{"code":-32601,"message":"Method not found"},"id":2,"jsonrpc":"2.0"})"},
      {"any authorization ignored without a token", "POST", "/mcp", json_type + "Authorization: Basic abc\r\n",
       std::string(kPing), 200, pong},
  };
  for (const auto& c : cases) {
    // The label goes into every message below, because the cases share one loop and a failure
    // could not otherwise be told apart.
    auto r = test::raw_request(port(), c.method, c.target, c.body, c.headers);
    ASSERT_TRUE(r.has_value()) << c.label << ": " << r.error().message;
    EXPECT_EQ(r->status, c.status) << c.label;
    EXPECT_EQ(r->body, c.answer) << c.label;
    // A 202 has no body, so no content type is asked of it.
    if (c.status != 202) {
      EXPECT_EQ(r->header("Content-Type"), "application/json") << c.label;
    }
    // HTTP requires a 405 answer to list the methods that are allowed.
    if (c.status == 405) {
      EXPECT_EQ(r->header("Allow"), "POST") << c.label;
    }
  }
}

// Protocol 2025-03-26 has JSON-RPC batches and sends no version header;
// 2025-06-18 dropped them.
TEST_F(McpTransport, BatchesAreReadWhereTheProtocolVersionHasThem) {
  start();
  // Its id is a string while the ping's is a number; each must come back with its own type.
  const std::string ping_b = R"({"jsonrpc":"2.0","id":"b","method":"ping"})";
  const std::string note = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  const std::string call = R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_history"}})";
  const std::string pongs = R"([{"id":1,"jsonrpc":"2.0","result":{}},{"id":"b","jsonrpc":"2.0","result":{}}])";
  const std::string v0326 = "MCP-Protocol-Version: 2025-03-26\r\n";
  // Answers keep the order of the requests, and notifications leave no gap: ping, note, ping_b
  // gives two answers. An empty batch gets one bare error object, not an array. An element that is
  // no request gets an error in its place while its neighbours are still answered, and initialize
  // is refused inside a batch, under its own id.
  const TransportCase cases[] = {
      {"no version", "POST", "/mcp", "", "[" + std::string(kPing) + "," + note + "," + ping_b + "]", 200, pongs},
      {"2025-03-26", "POST", "/mcp", v0326, "[" + std::string(kPing) + "," + ping_b + "]", 200, pongs},
      {"2025-06-18", "POST", "/mcp", "MCP-Protocol-Version: 2025-06-18\r\n", "[" + std::string(kPing) + "]", 200,
       refusal(-32600, "Invalid request")},
      {"a tool call", "POST", "/mcp", v0326, "[" + call + "," + ping_b + "]", 200,
       R"([{"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"[]","type":"text"}]}},{"id":"b","jsonrpc":"2.0","result":{}}])"},
      {"only notifications", "POST", "/mcp", "", "[" + note + "," + note + "]", 202, ""},
      {"empty", "POST", "/mcp", "", "[]", 200, refusal(-32600, "Invalid request")},
      {"not a request", "POST", "/mcp", "", "[1," + std::string(kPing) + "]", 200,
       "[" + refusal(-32600, "Invalid request") + "," + std::string(kPong) + "]"},
      {"initialize", "POST", "/mcp", "",
       R"([{"jsonrpc":"2.0","id":5,"method":"initialize","params":{"protocolVersion":"2025-03-26"}}])", 200,
       R"([{"error":{"code":-32600,"message":"Invalid request"},"id":5,"jsonrpc":"2.0"}])"},
  };
  for (const auto& c : cases) {
    auto r = test::raw_request(port(), c.method, c.target, c.body, std::string(kJson) + c.headers);
    ASSERT_TRUE(r.has_value()) << c.label << ": " << r.error().message;
    EXPECT_EQ(r->status, c.status) << c.label;
    EXPECT_EQ(r->body, c.answer) << c.label;
  }
}

TEST_F(McpTransport, ParseErrorsSayWhatIsWrong) {
  start();
  // Some of these begin with a complete request, so a reader that stopped after the first value
  // would accept them. The 200 nested brackets are well-formed JSON, so their refusal shows a
  // limit on depth. The last body has a zero byte before its junk; it is appended as a char, so
  // the string keeps its full length and the junk is really sent.
  for (const std::string& body : std::vector<std::string>{"", "{", R"({"id":1,"method":"ping"} {"id":2})", R"({"id":1,"id":2,"method":"ping"})",
                                 std::string(200, '[') + std::string(200, ']'),
                                 std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping"})") + '\0' + "junk"}) {
    auto r = test::raw_request(port(), "POST", "/mcp", body, kJson);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 400) << body;
    const json answer = json::parse(r->body);
    // JSON-RPC reserves this code for text that cannot be parsed. The id must be null, even where
    // the body holds a readable one.
    EXPECT_EQ(answer.at("error").at("code"), -32700) << body;
    EXPECT_TRUE(answer.at("error").at("message").get<std::string>().starts_with("Parse error: ")) << r->body;
    EXPECT_TRUE(answer.at("id").is_null());
  }
}

// Clients that all connect and send at once, each one request on its own
// connection, driven from one thread with poll.
class BurstClients {
public:
  // Clients that get a whole 200 answer have their body stored under their own index; the others
  // leave it empty and add a line to the failures.
  struct Outcome {
    // Counts requests fully handed to the socket, which does not mean that the server has read
    // them.
    std::size_t sent = 0;
    std::size_t answered = 0;  // a whole 200 answer
    std::vector<std::string> bodies;  // by client
    std::vector<std::string> failures;
  };

  // Calls `all_sent` once every request has gone out, then waits for every
  // answer until `deadline`.
  static Outcome run(std::uint16_t port, const std::vector<std::string>& requests,
                     const std::function<void()>& all_sent, std::chrono::steady_clock::time_point deadline) {
    // A client is sending while `written` is less than the size of `out`, and reading after that.
    // Once `done` is set it is not polled again.
    struct Client {
      int fd = -1;
      std::string out;
      std::size_t written = 0;
      std::string in;
      bool done = false;
    };
    Outcome o;
    o.bodies.resize(requests.size());
    std::vector<Client> clients(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      Client& c = clients[i];
      c.out = requests[i];
      // Non-blocking, so one slow connection cannot hold up the single thread that serves the
      // others.
      c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // EINPROGRESS is the normal result of a non-blocking connect: the connection completes
      // later, and poll reports it as writable.
      if (c.fd < 0 || (::connect(c.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS)) {
        o.failures.push_back("connect " + std::to_string(i) + ": " + std::strerror(errno));
        c.done = true;
      }
    }
    // Runs once for a client, because the closed descriptor number may be given out again. An
    // empty reason means that the client was answered.
    auto finish = [&](std::size_t i, const std::string& why) {
      clients[i].done = true;
      ::close(clients[i].fd);
      if (!why.empty()) o.failures.push_back(std::to_string(i) + ": " + why);
    };
    bool told = false;
    std::vector<pollfd> fds;
    std::vector<std::size_t> who;
    for (;;) {
      // Both lists are rebuilt each round and run in parallel: fds[k] belongs to clients[who[k]].
      // With client 0 done, fds[0] is client 1 and who[0] is 1.
      fds.clear();
      who.clear();
      for (std::size_t i = 0; i < clients.size(); ++i) {
        if (clients[i].done) continue;
        const bool writing = clients[i].written < clients[i].out.size();
        fds.push_back(pollfd{clients[i].fd, static_cast<short>(writing ? POLLOUT : POLLIN), 0});
        who.push_back(i);
      }
      // Failures count as well, since a client that could not connect will never send. Without
      // them one such client would hold back all_sent, and with it the handlers that wait for it.
      if (!told && o.sent + o.failures.size() >= clients.size()) {
        told = true;
        all_sent();
      }
      if (fds.empty() || std::chrono::steady_clock::now() > deadline) break;
      // Waits at most 100 ms, so the deadline is looked at even when no socket has news. An
      // interrupted poll leaves the events at zero, and the loop below skips them.
      if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) break;
      for (std::size_t k = 0; k < fds.size(); ++k) {
        // Error and hang-up flags also pass this test; the send or recv that follows then gives
        // the actual reason.
        if (fds[k].revents == 0) continue;
        const std::size_t i = who[k];
        Client& c = clients[i];
        if (c.written < c.out.size()) {
          // May take part of the request, so `written` advances by what was accepted. MSG_NOSIGNAL
          // turns writing to a closed connection into an error instead of a signal that would end
          // the test program.
          const ssize_t n = ::send(c.fd, c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL);
          if (n < 0 && errno != EAGAIN) {
            finish(i, std::string("send: ") + std::strerror(errno));
            continue;
          }
          if (n > 0) c.written += static_cast<std::size_t>(n);
          if (c.written == c.out.size()) ++o.sent;
          continue;
        }
        char buf[4096];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EAGAIN) continue;
        // A complete answer finishes the client further down, so an end of stream seen here always
        // means that the answer was cut short.
        if (n <= 0) {
          finish(i, n == 0 ? "closed before its answer" : std::string("recv: ") + std::strerror(errno));
          continue;
        }
        c.in.append(buf, static_cast<std::size_t>(n));
        const auto head_end = c.in.find("\r\n\r\n");
        const auto length_at = c.in.find("Content-Length: ");
        // The head may arrive in pieces. A length found after the blank line would belong to the
        // body, so it is not accepted.
        if (head_end == std::string::npos || length_at == std::string::npos || length_at > head_end) continue;
        // 16 is the length of "Content-Length: ", and stoul stops at the line break after the
        // digits.
        const std::size_t length = std::stoul(c.in.substr(length_at + 16));
        // The 4 is the blank line's two line breaks. With head_end at 90 and a length of 40, the
        // answer is whole at 134 bytes.
        if (c.in.size() < head_end + 4 + length) continue;
        if (c.in.starts_with("HTTP/1.1 200 ")) {
          ++o.answered;
          o.bodies[i] = c.in.substr(head_end + 4, length);
          finish(i, "");
        } else {
          finish(i, "answered " + c.in.substr(0, c.in.find("\r\n")));
        }
      }
    }
    // Reached with open clients after the deadline or a failed poll; their sockets are closed and
    // each is reported.
    for (std::size_t i = 0; i < clients.size(); ++i)
      if (!clients[i].done) finish(i, "no answer in time");
    // The callback must run even if the loop ended early, or the handlers would stay blocked until
    // their own time limit.
    if (!told) all_sent();
    return o;
  }
};

// No call can return before the requests have been sent, so the server has to hold 500 open calls
// at the same time.
TEST(McpBurst, FiveHundredSlowCallsAtOnceAreEveryOneAnswered) {
  constexpr std::size_t kCalls = 500;
  // Both ends of each connection live in this process, so 500 calls take about 1000 descriptors;
  // 2000 leaves room for the rest.
  test::raise_descriptor_limit(4 * kCalls);
  // Declared before the context and the server handle, so it is destroyed after them; the handler
  // refers to it.
  test::Gate slow;
  auto c = std::make_shared<McpServerContext>();
  c->groups[static_cast<std::size_t>(McpGroup::Direct)] = true;
  // Every call waits until the last request has been sent.
  c->handlers["get_history"] = [&slow](const McpToolArgs& a) -> core::Result<std::string> {
    // Shorter than the clients' 120 seconds, so a gate that stays shut shows up as a tool error
    // before the clients give up.
    if (!slow.wait(std::chrono::seconds(60))) return core::fail(core::ErrorKind::Timeout, "never released");
    return std::to_string(*a.count("limit"));
  };
  McpServerOptions o;
  o.enabled = true;
  auto handle = mcp_listen(o, c, nullptr);
  ASSERT_TRUE(handle.has_value()) << handle.error().message;

  std::vector<std::string> requests;
  for (std::size_t i = 0; i < kCalls; ++i) {
    // Request i carries i both as its id and as its limit, and the handler echoes the limit, so an
    // answer sent to the wrong client is noticed.
    const std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                             R"(,"method":"tools/call","params":{"name":"get_history","arguments":{"limit":)" +
                             std::to_string(i) + "}}}";
    // Does not ask for the connection to be closed, so the client has to find the end of the
    // answer by its Content-Length.
    requests.push_back("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  const auto outcome = BurstClients::run((*handle)->port(), requests, [&] { slow.open(); },
                                         std::chrono::steady_clock::now() + std::chrono::seconds(120));
  EXPECT_EQ(outcome.sent, kCalls);
  EXPECT_EQ(outcome.answered, kCalls);
  // Prints ten failures at most, as one cause could otherwise fill the log 500 times.
  for (std::size_t i = 0; i < std::min<std::size_t>(outcome.failures.size(), 10); ++i)
    ADD_FAILURE() << outcome.failures[i];
  for (std::size_t i = 0; i < kCalls; ++i) {
    // A missing body already shows in the `answered` count and the failures.
    if (outcome.bodies[i].empty()) continue;
    EXPECT_EQ(outcome.bodies[i], R"({"id":)" + std::to_string(i) + R"(,"jsonrpc":"2.0","result":{"content":[{"text":")" +
                                     std::to_string(i) + R"(","type":"text"}]}})");
  }
}

// 18446744073709551615 is the largest 64-bit unsigned value and passes unchanged; one more gives
// the default, as does one below the smallest signed value. The default belongs to the tool: 10
// for get_history, 5 for search_notes_semantic.
TEST(McpTransportCounts, AnIntegerTooWideForACountGivesTheDefault) {
  auto c = std::make_shared<McpServerContext>();
  c->groups[static_cast<std::size_t>(McpGroup::Direct)] = true;
  c->groups[static_cast<std::size_t>(McpGroup::NotesRead)] = true;
  // Returns the count as the handler receives it, without the capping that the real tools do, so
  // the parsed value itself is visible.
  auto echo = [](const McpToolArgs& a) -> core::Result<std::string> { return std::to_string(*a.count("limit")); };
  c->handlers["get_history"] = echo;
  c->handlers["search_notes_semantic"] = echo;
  McpServerOptions o;
  o.enabled = true;
  auto handle = mcp_listen(o, c, nullptr);
  ASSERT_TRUE(handle.has_value()) << handle.error().message;
  struct Case {
    std::string tool;
    std::string limit;
    std::string expected;
  } cases[] = {
      {"get_history", "18446744073709551616", "10"},
      {"get_history", "100000000000000000000000000000", "10"},
      {"get_history", "-9223372036854775809", "10"},
      {"get_history", "18446744073709551615", "18446744073709551615"},
      {"search_notes_semantic", "18446744073709551616", "5"},
  };
  for (const auto& k : cases) {
    // The limit is pasted in as text because no built-in 64-bit type could hold the larger ones.
    const std::string body = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" + k.tool +
                             R"(","arguments":{"query":"q","limit":)" + k.limit + "}}}";
    auto r = test::raw_request((*handle)->port(), "POST", "/mcp", body, kJson);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 200) << k.limit << ": " << r->body;
    EXPECT_EQ(r->body, R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":")" + k.expected + R"(","type":"text"}]}})")
        << k.tool << " " << k.limit;
  }
}

// The token itself is compared exactly; the scheme's name is not case-
// sensitive (RFC 7235, RFC 6750), so a client that writes "bearer" gets in.
TEST_F(McpTransport, TheTokenIsCheckedExactlyWhenOneIsSet) {
  start("s3cret");
  const std::string type(kJson);
  // Extra blanks between scheme and token and after the token are accepted, but at least one is
  // needed: "Bearers3cret" is refused. The field name may have any case. Two Authorization fields
  // are refused even when both hold the right token.
  struct Case {
    std::string headers;
    int status;
  } cases[] = {
      {"", 401},
      {"Authorization: bearer s3cret\r\n", 200},
      {"Authorization: BEARER s3cret\r\n", 200},
      {"Authorization: bEaReR   s3cret\r\n", 200},
      {"Authorization: Bearer s3crets\r\n", 401},
      {"Authorization: Bearer S3CRET\r\n", 401},
      {"Authorization: Bearer\r\n", 401},
      {"Authorization: Bearers3cret\r\n", 401},
      {"Authorization: Basic s3cret\r\n", 401},
      {"Authorization: Bearer s3cret   \r\n", 200},
      {"authorization: Bearer s3cret\r\n", 200},
      // Two fields are refused whichever comes first, as the bridge does.
      {"Authorization: Bearer wrong\r\nAuthorization: Bearer s3cret\r\n", 401},
      {"Authorization: Bearer s3cret\r\nAuthorization: Bearer wrong\r\n", 401},
      {"Authorization: Bearer s3cret\r\nauthorization: Bearer s3cret\r\n", 401},
  };
  for (const auto& c : cases) {
    auto r = test::raw_request(port(), "POST", "/mcp", kPing, type + c.headers);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, c.status) << c.headers;
    // HTTP requires a 401 to name the scheme that would be accepted.
    if (c.status == 401) {
      EXPECT_EQ(r->body, refusal(-32001, "Unauthorized"));
      EXPECT_EQ(r->header("WWW-Authenticate"), "Bearer") << c.headers;
    }
  }
  // The Origin check comes first: a foreign page learns nothing about the token.
  auto r = test::raw_request(port(), "POST", "/mcp", kPing, type + "Origin: http://evil.com\r\n");
  ASSERT_TRUE(r.has_value());
  // The request has no Authorization field either, so a 401 here would mean that the token was
  // checked before the origin.
  EXPECT_EQ(r->status, 403);
}

TEST_F(McpTransport, HugeBodiesAreRefusedAndTheServerGoesOn) {
  McpServerOptions o;
  // 64 KiB is 65536 bytes. The padding below is 102400, well past it, and the body is valid JSON,
  // so its size is the one reason to refuse it.
  o.max_body_bytes = 64 * 1024;
  start(std::nullopt, o);
  const std::string huge = R"({"id":1,"method":"ping","pad":")" + std::string(100 * 1024, 'x') + "\"}";
  auto r = test::raw_request(port(), "POST", "/mcp", huge, kJson);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, refusal(-32600, "Request body too large"));
  // A second request shows that the refusal affected that one exchange and not the server.
  auto next = test::raw_request(port(), "POST", "/mcp", kPing, kJson);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->body, kPong);
}

TEST_F(McpTransport, ASlowClientIsDroppedWhileOthersAreServed) {
  McpServerOptions o;
  // Short, so that the server gives up on the slow client well within the time the test waits.
  o.read_timeout = std::chrono::milliseconds(200);
  start(std::nullopt, o);
  auto slow = test::RawConnection::connect(port());
  ASSERT_TRUE(slow.has_value());
  // Promises a body it never finishes.
  ASSERT_TRUE(slow->send("POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{")
                  .has_value());
  // Sent while the slow request is still one byte into its promised 100, so a server that read one
  // connection at a time could not answer it until the timeout.
  auto other = test::raw_request(port(), "POST", "/mcp", kPing, kJson);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->body, kPong);
  EXPECT_TRUE(slow->wait_closed(test::kWaitLimit));
}

TEST_F(McpTransport, ExpectContinueGetsTheInterimAnswerBeforeTheBody) {
  start();
  auto conn = test::RawConnection::connect(port());
  ASSERT_TRUE(conn.has_value());
  // Asks for the connection to be closed after the answer, because read_until_close below relies
  // on that to return.
  ASSERT_TRUE(conn->send("POST /mcp HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n"
                         "Expect: 100-continue\r\n"
                         "Content-Length: " +
                         std::to_string(kPing.size()) + "\r\n\r\n")
                  .has_value());
  // The body is held back until this arrives. A server that waited for the body first would never
  // send it, and the wait would fail.
  ASSERT_TRUE(conn->wait_for_text("HTTP/1.1 100 Continue\r\n\r\n", test::kWaitLimit));
  ASSERT_TRUE(conn->send(kPing).has_value());
  const std::string all = conn->read_until_close(test::kWaitLimit);
  // The text read includes the interim answer, so the real one must follow it directly, with
  // nothing in between.
  ASSERT_TRUE(all.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200")) << all;
  EXPECT_TRUE(all.ends_with(std::string(kPong))) << all;
}

// Blanks around the value are ignored, and http and https are accepted with any port. In
// "localhost@evil" the part before the @ is user information and the host is "evil", so it is
// refused. Another address of the loopback range is refused too, since the host must match a
// listed name exactly.
TEST(McpOrigin, Rules) {
  struct Case {
    std::string_view origin;
    bool allowed;
  } cases[] = {{"http://localhost", true},   {" http://localhost:5173 ", true}, {"https://127.0.0.1:1/", true},
               {"http://[::1]", true},       {"null", false},                   {"NULL", false},
               {"http://localhost@evil", false}, {"ws://localhost", false},     {"http://127.0.0.2", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(mcp_origin_allowed(c.origin), c.allowed) << c.origin;
}

}  // namespace
}  // namespace quelby::mcp
