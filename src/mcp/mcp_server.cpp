#include "mcp/mcp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

#include "core/http_server.h"
#include "core/log.h"
#include "core/log_own.h"
#include "mcp/mcp_call_pool.h"
#include "mcp/mcp_handlers.h"
#include "mcp/mcp_transport.h"

namespace quelby::mcp {

namespace {

constexpr std::string_view kMcpServerLog = "quelby_lib::mcp";

// True only when something accepts a connection on 127.0.0.1:port in time.
bool port_answers(std::uint16_t port, std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return connected;
}

// Answers at once what needs no tool handler; hands each tool call to its
// lane, and answers when the last of the request's calls has run.
void mcp_serve_request(const McpServerContext& context, McpCallPool& pool, const core::ServerRequest& req,
                       core::Responder responder) {
  McpHttpExchange x = mcp_begin_http(context, req);
  if (x.response) {
    responder.respond(std::move(*x.response));
    return;
  }
  // The common case, one read that may run here: nothing is handed over.
  if (x.calls.size() == 1) {
    auto& [at, call] = x.calls.front();
    if (auto here = pool.in_place(call.lane)) {
      x.answers[at] = mcp_run_call(call);
      responder.respond(x.finish());
      return;
    }
  }
  struct Pending {
    McpHttpExchange exchange;
    std::atomic<std::size_t> left;
    core::Responder responder;
  };
  auto calls = std::move(x.calls);
  auto pending = std::make_shared<Pending>(std::move(x), calls.size(), std::move(responder));
  for (auto& [at, call] : calls) {
    const McpLane lane = call.lane;
    // Handed over in the order the request holds them: a lane keeps it.
    const bool queued = pool.run(lane, [pending, at, call = std::move(call)] {
      pending->exchange.answers[at] = mcp_run_call(call);
      if (pending->left.fetch_sub(1, std::memory_order_acq_rel) == 1)
        pending->responder.respond(pending->exchange.finish());
    });
    // A stopping pool: the server's stop answers the request.
    if (!queued) return;
  }
}

}  // namespace

McpServerHandle::McpServerHandle(std::uint16_t port, std::string token, McpServerStarter starter,
                                 std::function<void()> on_stop)
    : port_(port), token_(std::move(token)), starter_(std::move(starter)), on_stop_(std::move(on_stop)) {}

McpServerHandle::~McpServerHandle() { stop(); }

void McpServerHandle::stop() {
  if (auto fn = std::exchange(on_stop_, nullptr)) fn();
}

McpPortRange mcp_port_range(std::uint16_t first) {
  return {first, std::min<std::uint32_t>(std::uint32_t{first} + kPortRange, 65535)};
}

McpServerContext mcp_build_context(const McpServerOptions& o, const McpToolDeps& deps) {
  McpServerContext c;
  if (!o.token.empty()) c.token = o.token;
  auto add = [&c](McpGroup g, std::map<std::string, McpToolHandler, std::less<>> handlers) {
    c.groups[static_cast<std::size_t>(g)] = true;
    for (auto& [name, h] : handlers) c.handlers.emplace(name, std::move(h));
  };
  auto direct = mcp_direct_handlers(deps);
  if (!c.token) {
    // Without a token any local process, or a page that slipped past the
    // Origin check, could type into the focused window (a terminal runs a
    // line that ends in a newline).
    direct["inject_text"] = [](const McpToolArgs&) -> core::Result<std::string> {
      return core::fail(core::ErrorKind::Invalid,
                        "inject_text needs token authentication: turn on the MCP bearer token in settings");
    };
  }
  add(McpGroup::Direct, std::move(direct));
  if (o.notes_read) {
    add(McpGroup::NotesRead, mcp_notes_read_handlers(deps));
    add(McpGroup::BoardsRead, mcp_boards_read_handlers(deps));
    if (o.notes_write) {
      add(McpGroup::NotesWrite, mcp_notes_write_handlers(deps));
      add(McpGroup::BoardsWrite, mcp_boards_write_handlers(deps));
    }
  }
  if (o.calendar) add(McpGroup::Calendar, mcp_calendar_handlers(deps));
  return c;
}

core::Result<std::shared_ptr<McpServerHandle>> mcp_listen(const McpServerOptions& options,
                                                          std::shared_ptr<const McpServerContext> context,
                                                          McpServerStarter starter) {
  // A server asked to check a token never serves without one.
  if (options.token_required && !context->token)
    return core::fail(core::ErrorKind::Invalid, "the MCP bearer token is missing");
  const McpPortRange range = mcp_port_range(options.port);
  auto pool = std::make_shared<McpCallPool>(options.calls);
  std::optional<std::string> last_error;
  std::unique_ptr<core::HttpServer> server;
  for (std::uint32_t p = range.first; p < range.end && !server; ++p) {
    const auto port = static_cast<std::uint16_t>(p);
    if (port != 0 && port_answers(port, options.probe_timeout)) {
      core::log::debug(kMcpServerLog, "[Quelby] MCP port {} already in use, trying next", port);
      continue;
    }
    core::HttpServerOptions ho;
    ho.address = "127.0.0.1";
    ho.port = port;
    // The checks, the parse, every quick answer (ping, tools/list, a refused
    // call) and the reads run on the I/O thread that read the request, with
    // no hand-over between threads; the other tool calls go to the pool, and
    // their answers come back from there. The two I/O threads take turns, so
    // a call wakes no second thread; a read that holds its thread past the
    // relief time wakes the other, which hands reads to the pool meanwhile
    // (one read in place at a time), so one is always free of tool calls.
    ho.threads = 1;
    ho.io_threads = 2;
    ho.io_relief_after = options.io_relief_after;
    ho.handler_place = [](const core::ServerRequest&) { return core::HandlerPlace::IoThread; };
    ho.name = "mcp-server";
    ho.max_body_bytes = options.max_body_bytes;
    ho.too_large_response = mcp_too_large_response();
    ho.read_timeout = options.read_timeout;
    // The front-end bridge's limits: a client that trickles its head is let
    // go after ten seconds, or sooner when the open connections reach the
    // cap, so it cannot keep complete requests waiting.
    ho.idle_timeout = std::chrono::milliseconds(60'000);
    ho.header_timeout = std::chrono::milliseconds(10'000);
    ho.max_connections = options.max_connections;
    // A restart does not wait for a tool call without bound: the agent gets
    // this, and a call that runs on is left to the reaper.
    ho.stop_response = mcp_stopping_response();
    ho.stop_deadline = options.stop_deadline;
    core::HttpServer::DeferredHandler handler = [context, pool](core::ServerRequest req, core::Responder responder) {
      mcp_serve_request(*context, *pool, req, std::move(responder));
    };
    auto started = core::HttpServer::start(std::move(ho), std::move(handler));
    if (!started) {
      last_error = started.error().message;
      core::log::debug(kMcpServerLog, "[Quelby] MCP bind race on {} ({}), trying next port", port, *last_error);
      continue;
    }
    server = std::move(*started);
  }
  if (!server) {
    const std::string detail = last_error.value_or("(no bind attempts succeeded; all ports in use)");
    core::log::error(kMcpServerLog, "[Quelby] Failed to start MCP server — no free port in range {}..{} (last error: {})",
                     range.first, range.end, detail);
    return core::fail(core::ErrorKind::Network, "no free port in range " + std::to_string(range.first) + ".." +
                                                    std::to_string(range.end));
  }
  const std::uint16_t bound = server->port();
  // The port and whether a token is checked are for the user to read.
  core::log::info_own(kMcpServerLog, "[Quelby] MCP server listening (MCP Streamable HTTP) on http://127.0.0.1:{} (auth={})",
                      bound, context->token ? "enabled" : "disabled");
  std::shared_ptr<core::HttpServer> owned = std::move(server);
  return std::make_shared<McpServerHandle>(
      bound, context->token.value_or(std::string()), std::move(starter),
      [owned, pool, deadline = options.stop_deadline] {
        const auto until = std::chrono::steady_clock::now() + deadline;
        // The server first: every call still owed an answer gets the stop's
        // at once, then the pool gets what is left of the deadline.
        owned->stop();
        pool->stop(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()),
                            std::chrono::milliseconds(0)));
        core::log::info(kMcpServerLog, "[Quelby] MCP server stopped");
      });
}

McpServerStarter mcp_server_starter(std::shared_ptr<const McpToolDeps> deps) {
  return [deps](const McpServerOptions& options) -> core::Result<std::shared_ptr<McpServerHandle>> {
    auto context = std::make_shared<const McpServerContext>(mcp_build_context(options, *deps));
    return mcp_listen(options, std::move(context), mcp_server_starter(deps));
  };
}

std::string mcp_server_status_json(const McpServerHandle* running, bool token_regenerated) {
  std::string out = running ? R"({"port":)" + std::to_string(running->port()) + R"(,"running":true)"
                            : std::string(R"({"port":null,"running":false)");
  if (token_regenerated) out += R"(,"token_regenerated":true)";
  return out + "}";
}

}  // namespace quelby::mcp
