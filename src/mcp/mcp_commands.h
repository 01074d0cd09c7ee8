#pragma once
// The MCP server's status and token commands, the server options the settings
// give, and the restart that follows a change of them.
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"
#include "host/shell.h"
#include "mcp/mcp_options.h"
#include "mcp/mcp_server.h"
#include "settings/settings_apply.h"

namespace quelby::commands {
class ArmRegistry;
}
namespace quelby::settings {
struct AppSettings;
struct SettingsState;
class SettingsStore;
}  // namespace quelby::settings

namespace quelby::mcp {

struct McpState;

inline constexpr std::string_view kMcpServerStatusEvent = "mcp-server-status";

struct McpStatus {
  bool enabled = false;
  std::optional<std::uint16_t> port;  // the bound port while running
  bool running = false;
};

// {"enabled", "port", "running"} in that order.
std::string mcp_status_to_json(const McpStatus& status);

// The options' switch and the server slot.
McpStatus get_mcp_status(const McpOptions& options, McpState& mcp);

// The options of a start. When the settings ask for a token but hold none
// (the credential store lost it), a fresh one is generated and saved as
// save_settings_cmd does, a warning is logged (without it) and
// "settings-changed" emitted; `regenerated` tells so. Should that fail,
// the options still require a token, so the start refuses.
McpServerOptions mcp_start_options(const host::AppHandle* app, settings::SettingsState& settings, bool& regenerated);

// Stops the running MCP server, if any, and starts one with the options now
// in the settings (with `only_if_running`, nothing happens when none runs).
// Serialised with every other start; emits "mcp-server-status" when `app`
// is given. The settings lock and the slot's lock are never held together.
void restart_mcp_server(const host::AppHandle* app, settings::SettingsState& settings, McpState& mcp,
                        bool only_if_running);

// New token into the settings, saved; on success "settings-changed" is
// emitted and a running MCP server restarted so it checks the new token. A
// failed save answers its text; the token stays in the working copy.
core::Result<std::string> regenerate_mcp_token(const host::AppHandle& app, settings::SettingsState& settings,
                                               McpState& mcp, settings::SettingsStore& store);

// The settings listener: a change of the MCP options stops the running
// server and starts it again from the saved settings (started when it was
// off and is now enabled).
settings::McpApplier mcp_settings_applier(std::shared_ptr<settings::SettingsState> settings,
                                          std::shared_ptr<McpState> mcp);

// get_mcp_status and regenerate_mcp_token. settings::SettingsState,
// McpState and settings::SettingsStore come from the App's managed state.
void register_mcp_commands(commands::ArmRegistry& registry);

}  // namespace quelby::mcp
