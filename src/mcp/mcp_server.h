#pragma once
// The local MCP server's handle, the options a start reads from the
// settings, and the start on the first free port of its range.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "mcp/mcp_call_pool.h"
#include "mcp/mcp_tools.h"

namespace quelby::mcp {

struct McpToolDeps;

inline constexpr std::uint16_t kPortRange = 10;  // the first free port of mcp_port .. +9

// The MCP options of the settings record, copied once per start.
struct McpServerOptions {
  bool enabled = false;
  std::uint16_t port = 0;  // first port of the range; 0: any free port
  std::string token;       // bearer token the server checks; empty: none
  // The settings ask for a token: without one the server does not start.
  bool token_required = false;
  bool notes_read = true;  // the notes-read and boards-read groups
  bool notes_write = false;  // with notes_read: the two write groups
  bool calendar = false;   // mcp_calendar_enabled and google_calendar_enabled
  // Bounds on one client: the body read, its size, and the port probe.
  std::chrono::milliseconds read_timeout{10'000};
  std::size_t max_body_bytes = std::size_t{4} << 20;
  std::chrono::milliseconds probe_timeout{200};
  // Open connections, as the front-end bridge allows.
  std::size_t max_connections = 1024;
  // How long a stop waits for the calls in hand.
  std::chrono::milliseconds stop_deadline{2'000};
  // How long a read run where it arrived may hold its I/O thread before the
  // other I/O thread is woken to serve the rest (core::HttpServerOptions).
  std::chrono::milliseconds io_relief_after{5};
  // The threads tool calls run on, and each lane's share of them.
  McpCallPoolOptions calls;
};

class McpServerHandle;

using McpServerStarter = std::function<core::Result<std::shared_ptr<McpServerHandle>>(const McpServerOptions&)>;

// A running server: present in the slot while it runs. It keeps the token it
// was started with. Dropping the last reference stops it.
class McpServerHandle {
public:
  McpServerHandle(std::uint16_t port, std::string token, McpServerStarter starter,
                  std::function<void()> on_stop = {});
  ~McpServerHandle();
  McpServerHandle(const McpServerHandle&) = delete;
  McpServerHandle& operator=(const McpServerHandle&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  const McpServerStarter& starter() const { return starter_; }
  void stop();

private:
  std::uint16_t port_;
  std::string token_;
  McpServerStarter starter_;
  std::function<void()> on_stop_;
};

// The port range of a start: [first, end), end = min(first + 10, 65535).
struct McpPortRange {
  std::uint32_t first = 0;
  std::uint32_t end = 0;
};
McpPortRange mcp_port_range(std::uint16_t first);

// The groups and handlers one start offers.
McpServerContext mcp_build_context(const McpServerOptions& options, const McpToolDeps& deps);

// Binds the first free port of the range and serves `context` there; the
// handle carries `starter` so a restart starts the same kind of server.
core::Result<std::shared_ptr<McpServerHandle>> mcp_listen(const McpServerOptions& options,
                                                          std::shared_ptr<const McpServerContext> context,
                                                          McpServerStarter starter);

// A starter that builds the context from `deps` and listens.
McpServerStarter mcp_server_starter(std::shared_ptr<const McpToolDeps> deps);

// {"port":...,"running":...} of the event "mcp-server-status", with
// "token_regenerated":true after the start made a lost token afresh.
std::string mcp_server_status_json(const McpServerHandle* running, bool token_regenerated = false);

}  // namespace quelby::mcp
