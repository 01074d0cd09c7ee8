#pragma once
// The start of the local MCP server at set-up. The server is not built yet:
// nothing starts and the answer is empty, so the `mcp_server` slot stays
// empty and a later restart has nothing to restart.
#include <memory>

#include "mcp/mcp_server.h"

namespace quelby::mcp {

// Starts the server on a thread of its own when `options.enabled`; answers
// its handle, or null when none runs.
std::shared_ptr<McpServerHandle> mcp_server_start(const McpServerOptions& options);

}  // namespace quelby::mcp
