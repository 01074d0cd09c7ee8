#pragma once
// The MCP server's share of the shared application state.
#include "core/guarded.h"

namespace quelby::mcp {

class McpServerHandle;

struct McpState {
  core::SharedSlot<McpServerHandle> mcp_server;  // the running server and its port
};

}  // namespace quelby::mcp
