#pragma once
// One chat turn as the command runs it on a blocking worker: the message
// checked, the editor's draft saved into the open note, the model settings
// and key resolved, the native or text turn run with progress and token
// events, an expired cloud session renewed once, and the open note indexed
// again afterwards.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "host/shell.h"
#include "llm/cloud_session.h"
#include "llm/llm_client.h"
#include "notes/store/notes_store.h"
#include "notes_agent/agent_records.h"
#include "notes_agent/native_turn.h"
#include "notes_agent/notes_agent_state.h"
#include "notes_agent/text_turn.h"

namespace quelby::settings {
struct AppSettings;
}
namespace quelby::host {
class Keyring;
}

namespace quelby::notes_agent {

inline constexpr std::string_view kEmptyMessageError = "Type a message before sending.";

// The arguments of notes_agent_chat.
struct ChatRequest {
  std::string message;
  std::vector<ChatTurn> history;
  AgentScope scope = AgentScope::ThisNote;
  std::optional<std::string> current_note_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> draft_title;
  std::optional<std::string> draft_content;
  std::optional<std::vector<std::string>> draft_tags;
};

// What the turn needs of the settings, resolved when the turn starts.
struct TurnOptions {
  AgentModel model;  // the notes assistant's provider, model, base URL and key
  bool native_tools = false;
  // The signed-in account; blank: an expired session is not renewed.
  std::string cloud_user_email;
};

// The notes model settings and the key; native tools when the setting is
// on and the provider is the cloud's.
TurnOptions notes_agent_turn_options(const settings::AppSettings& settings, host::Keyring& keyring,
                                     llm::CloudSession* session);

struct TurnServices {
  explicit TurnServices(const llm::LlmClient& c) : client(c) {}
  const llm::LlmClient& client;
  llm::CloudSession* session = nullptr;  // null: no renewal
  std::optional<host::AppHandle> app;    // the events; none without it
  std::chrono::milliseconds refresh_wait{2000};
  std::chrono::milliseconds refresh_poll{50};
  std::stop_token cancel;
};

// The reply, or the error text the front end shows (redacted, except the
// empty-message one). `options` runs once the message has been checked.
std::expected<NotesAgentReply, std::string> notes_agent_turn_task(NotesAgentState& state, const notes::NotesFile& file,
                                                                  const ChatRequest& request,
                                                                  const TurnServices& services,
                                                                  const std::function<TurnOptions()>& options);

}  // namespace quelby::notes_agent
