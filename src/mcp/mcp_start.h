#pragma once
// The start of the local MCP server at set-up, with the tool handlers wired
// to the application's state.
#include <memory>

#include "host/shell.h"
#include "mcp/mcp_handlers.h"
#include "mcp/mcp_server.h"

namespace quelby::settings {
struct SettingsState;
}

namespace quelby::mcp {

struct McpState;

// What the handlers need, from the App's managed state.
std::shared_ptr<const McpToolDeps> mcp_tool_deps(const host::AppHandle& app);

// Starts the server when the settings switch it on, puts its handle in the
// slot and emits "mcp-server-status" whatever the outcome.
void mcp_server_start(const host::AppHandle& app, McpState& mcp, settings::SettingsState& settings);

}  // namespace quelby::mcp
