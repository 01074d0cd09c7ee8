#include "mcp/mcp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/http_server.h"
#include "core/log.h"
#include "core/log_own.h"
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
    ho.threads = 1;  // requests are answered one after another
    ho.io_threads = 1;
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
    // this, and the stopped server's threads are left to the reaper.
    ho.stop_response = mcp_stopping_response();
    ho.stop_deadline = options.stop_deadline;
    auto started = core::HttpServer::start(
        std::move(ho), [context](const core::ServerRequest& req) { return mcp_answer_http(*context, req); });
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
  return std::make_shared<McpServerHandle>(bound, context->token.value_or(std::string()), std::move(starter),
                                           [owned] {
                                             owned->stop();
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
