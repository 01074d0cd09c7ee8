#pragma once
// What the MCP server and its tools read of the settings: built by
// mcp_options_from_settings at the arms, the settings listener and the tool
// handlers' entry; the functions below take the options.
#include <string>

#include "llm/feature_config.h"
#include "mcp/mcp_server.h"

namespace quelby::settings {
struct AppSettings;
struct SettingsState;
}  // namespace quelby::settings

namespace quelby::mcp {

struct McpOptions {
  // With token checks off the server takes every local client.
  McpServerOptions server;
  bool focus_aware_paste = true;  // inject_text
  std::string llm_mode = "smart";
  // The enhancement: its model, the account its cloud key belongs to and the
  // dictation language.
  llm::LlmFeatureConfig llm;
  std::string cloud_user_email;
  std::string language = "en";
};

McpOptions mcp_options_from_settings(const settings::AppSettings& settings);
// The same of the working copy, read under its lock.
McpOptions mcp_options_from_settings(const settings::SettingsState& settings);

}  // namespace quelby::mcp
