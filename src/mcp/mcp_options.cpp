#include "mcp/mcp_options.h"

#include <mutex>

#include "core/text.h"
#include "settings/settings_state.h"

namespace quelby::mcp {

McpOptions mcp_options_from_settings(const settings::AppSettings& s) {
  McpOptions o;
  o.server.enabled = s.mcp_enabled;
  o.server.port = s.mcp_port;
  // A token of only white space means no token checks at all.
  if (s.mcp_auth_token_enabled) o.server.token = std::string(core::text::trim(s.mcp_auth_token));
  o.server.token_required = s.mcp_auth_token_enabled;
  o.server.notes_read = s.mcp_notes_read_enabled;
  o.server.notes_write = s.mcp_notes_write_enabled;
  o.server.calendar = s.mcp_calendar_enabled && s.google_calendar_enabled;
  o.focus_aware_paste = s.focus_aware_paste;
  o.llm_mode = s.llm_mode;
  o.llm = llm::llm_config_from_settings(s);
  o.cloud_user_email = s.cloud_user_email;
  o.language = s.language;
  return o;
}

McpOptions mcp_options_from_settings(const settings::SettingsState& settings) {
  std::lock_guard lock(settings.mutex);
  return mcp_options_from_settings(settings.value);
}

}  // namespace quelby::mcp
