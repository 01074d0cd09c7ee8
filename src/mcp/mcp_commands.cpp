#include "mcp/mcp_commands.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "commands/command_call.h"
#include "core/log.h"
#include "core/text.h"
#include "commands/dispatch.h"
#include "commands/reply.h"
#include "mcp/mcp_state.h"
#include "settings/mcp_token.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_update.h"

namespace quelby::mcp {

namespace {
constexpr std::string_view kMcpCommandsLog = "quelby_lib::mcp";
}  // namespace

std::string mcp_status_to_json(const McpStatus& status) {
  nlohmann::ordered_json j;
  j["enabled"] = status.enabled;
  j["port"] = status.port ? nlohmann::ordered_json(*status.port) : nlohmann::ordered_json(nullptr);
  j["running"] = status.running;
  return commands::encode_json(j).value_or("null");
}

McpStatus get_mcp_status(const McpOptions& options, McpState& mcp) {
  McpStatus status;
  status.enabled = options.server.enabled;
  if (auto handle = mcp.mcp_server.get()) {
    status.running = true;
    status.port = handle->port();
  }
  return status;
}

McpServerOptions mcp_start_options(const host::AppHandle* app, settings::SettingsState& settings, bool& regenerated) {
  regenerated = false;
  McpServerOptions options = mcp_options_from_settings(settings).server;
  if (!options.enabled || !options.token_required || !options.token.empty()) return options;
  auto store = app ? app->state<settings::SettingsStore>() : core::Result<std::shared_ptr<settings::SettingsStore>>();
  auto token = settings::mcp_generate_token();
  if (!store || !*store || !token) {
    core::log::warn(kMcpCommandsLog, "[Quelby] MCP bearer token is missing and no new one could be made; the MCP "
                                     "server is not started");
    return options;
  }
  bool filled = false;
  auto saved = settings::update(settings, **store, [&](settings::AppSettings& s) {
    if (!s.mcp_auth_token_enabled || !core::text::trim(s.mcp_auth_token).empty()) return false;
    s.mcp_auth_token = *token;
    filled = true;
    return true;
  });
  if (filled) {
    regenerated = true;
    if (saved)
      core::log::warn(kMcpCommandsLog, "[Quelby] MCP bearer token was missing; a new one was generated and stored");
    else
      core::log::warn(kMcpCommandsLog, "[Quelby] MCP bearer token was missing; a new one was generated, but storing "
                                       "it failed: {}", saved.error().message);
    (void)app->emit(settings::kSettingsChangedEvent, "null");
  }
  return mcp_options_from_settings(settings).server;
}

void restart_mcp_server(const host::AppHandle* app, settings::SettingsState& settings, McpState& mcp,
                        bool only_if_running) {
  std::lock_guard lock(mcp.lifecycle);
  // Taken out first so nobody reports the old server as running meanwhile.
  auto running = mcp.mcp_server.take();
  if (!running && only_if_running) return;
  McpServerStarter starter = mcp.starter ? mcp.starter : running ? running->starter() : nullptr;
  if (running) {
    running->stop();
    running.reset();
  }
  bool regenerated = false;
  const McpServerOptions options = mcp_start_options(app, settings, regenerated);
  std::shared_ptr<McpServerHandle> fresh;
  if (options.enabled && starter) {
    auto started = starter(options);
    if (started) fresh = std::move(*started);
    else core::log::warn("quelby_lib::mcp", "[mcp] restart failed: {}", started.error().message);
  }
  mcp.mcp_server.put(fresh);
  if (app) (void)app->emit(kMcpServerStatusEvent, mcp_server_status_json(fresh.get(), regenerated));
}

core::Result<std::string> regenerate_mcp_token(const host::AppHandle& app, settings::SettingsState& settings,
                                               McpState& mcp, settings::SettingsStore& store) {
  auto token = settings::mcp_generate_token();
  if (!token) return core::fail(std::move(token.error()));
  auto saved = settings::update(settings, store, [&](settings::AppSettings& s) { s.mcp_auth_token = *token; });
  if (!saved) return core::fail(std::move(saved.error()));
  (void)app.emit(settings::kSettingsChangedEvent, "null");
  // A server left on the old token would refuse every client given the new
  // one and still let in whoever holds the token being replaced.
  restart_mcp_server(&app, settings, mcp, true);
  return std::move(*token);
}

settings::McpApplier mcp_settings_applier(std::shared_ptr<settings::SettingsState> settings,
                                          std::shared_ptr<McpState> mcp) {
  return {.restart = [settings = std::move(settings), mcp = std::move(mcp)](const host::AppHandle& app) {
    restart_mcp_server(&app, *settings, *mcp, false);
  }};
}

void register_mcp_commands(commands::ArmRegistry& registry) {
  using commands::CommandCall;

  (void)registry.add("get_mcp_status", [](CommandCall call) {
    auto settings = call.state<settings::SettingsState>();
    if (!settings) return call.reject(settings.error());
    auto mcp = call.state<McpState>();
    if (!mcp) return call.reject(mcp.error());
    call.resolve_json(mcp_status_to_json(get_mcp_status(mcp_options_from_settings(**settings), **mcp)));
  });

  (void)registry.add("regenerate_mcp_token", [](CommandCall call) {
    auto settings = call.state<settings::SettingsState>();
    if (!settings) return call.reject(settings.error());
    auto mcp = call.state<McpState>();
    if (!mcp) return call.reject(mcp.error());
    auto store = call.state<settings::SettingsStore>();
    if (!store) return call.reject(store.error());
    call.answer(regenerate_mcp_token(call.app(), **settings, **mcp, **store));
  });
}

}  // namespace quelby::mcp
