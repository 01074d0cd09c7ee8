#pragma once
// The MCP server's share of the shared application state.
#include <mutex>

#include "core/guarded.h"
#include "mcp/mcp_server.h"

namespace quelby::mcp {

struct McpState {
  core::SharedSlot<McpServerHandle> mcp_server;  // the running server and its port
  // Held by every start and restart, so two of them never run together and
  // orphan a server.
  std::mutex lifecycle;
  // How this process starts a server (set at set-up); a restart of a server
  // that was off uses it.
  McpServerStarter starter;
};

}  // namespace quelby::mcp
