#pragma once
// The local MCP server's handle and its start, stop and restart. The server
// itself is not built yet: whatever starts one puts a handle into the
// `mcp_server` slot of AppState with the starter that made it, so a restart
// can start the same kind of server again with the options now in the
// settings. Until a server exists, starting leaves the slot empty.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"

namespace quelby::mcp {

inline constexpr std::uint16_t kPortRange = 10;  // the first free port of mcp_port .. +9

// The MCP options of the settings record.
struct McpServerOptions {
  bool enabled = false;
  std::uint16_t port = 0;  // first port of the range
  std::string token;       // bearer token the server checks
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

// Stops `running` (when there is one) and starts a server again with its
// starter when `options.enabled`. Answers the new handle, or null when
// nothing runs afterwards (disabled, nothing was running, or the start
// failed, which is logged). Never reports an error to the caller.
std::shared_ptr<McpServerHandle> mcp_server_restart(std::shared_ptr<McpServerHandle> running,
                                                    const McpServerOptions& options);

}  // namespace quelby::mcp
