#include "mcp/mcp_start.h"

#include "core/log.h"

namespace quelby::mcp {

std::shared_ptr<McpServerHandle> mcp_server_start(const McpServerOptions& options) {
  if (options.enabled) core::log::debug("quelby::mcp", "[mcp] no MCP server on this build");
  return nullptr;
}

}  // namespace quelby::mcp
