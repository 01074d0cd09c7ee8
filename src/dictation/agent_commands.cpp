#include "dictation/agent_commands.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "core/log.h"
#include "dictation/capture_session.h"
#include "dictation/dictation_state.h"
#include "dictation/hotkeys/hotkey_actions.h"
#include "notes/store/agent_conversations.h"
#include "notes/store/notes_json.h"
#include "notes/store/text_notes.h"
#include "settings/settings_state.h"

namespace quelby::dictation {
namespace {

constexpr std::string_view kAgentCommandsLog = "quelby_lib::dictation";

std::vector<AgentTurn> agent_messages_copy(const DictationState& d) {
  std::vector<AgentTurn> out;
  std::lock_guard lock(d.agent_history.mutex);
  for (const auto& t : d.agent_history.value)
    if (t) out.push_back(*t);
  return out;
}

void get_agent_history(commands::CommandCall call) {
  auto d = call.state<DictationState>();
  if (!d) return call.reject(d.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& m : agent_messages_copy(**d)) out.push_back({{"role", m.role}, {"content", m.content}});
  call.resolve_json(out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void select_agent_conversation(commands::CommandCall call) {
  auto id = call.arg<std::string>("id");
  if (!id) return call.reject(id.error());
  auto d = call.state<DictationState>();
  if (!d) return call.reject(d.error());
  const auto stored = notes::agent_conversations_read();
  auto it = std::find_if(stored.begin(), stored.end(),
                         [&](const notes::AgentConversation& c) { return c.id == *id && c.live(); });
  if (it == stored.end()) return call.reject(fmt::format("Conversation not found: {}", *id));
  std::vector<std::shared_ptr<AgentTurn>> turns;
  for (const auto& m : it->messages) turns.push_back(std::make_shared<AgentTurn>(AgentTurn{m.role, m.content}));
  (*d)->agent_history.set(std::move(turns));
  (*d)->agent_conversation_id.set(*id);
  (void)call.app().emit("agent-history-updated", "null");
  call.resolve_null();
}

void clear_agent_history(commands::CommandCall call) {
  auto d = call.state<DictationState>();
  if (!d) return call.reject(d.error());
  agent_history_clear(call.app(), **d);
  core::log::debug(kAgentCommandsLog, "[Quelby] Agent conversation history cleared");
  call.resolve_null();
}

void save_agent_conversation_note_arm(commands::CommandCall call) {
  auto title = call.opt_arg<std::string>("title");
  if (!title) return call.reject(title.error());
  auto notebook = call.opt_arg<std::string>("notebookId");
  if (!notebook) return call.reject(notebook.error());
  auto d = call.state<DictationState>();
  if (!d) return call.reject(d.error());
  auto settings = call.state<settings::SettingsState>();
  if (!settings) return call.reject(settings.error());
  std::string agent_name;
  std::string default_notebook;
  {
    std::lock_guard lock((*settings)->mutex);
    agent_name = (*settings)->value.agent_name;
    default_notebook = (*settings)->value.notes_default_notebook;
  }
  auto note = save_agent_conversation_note(notes::notes_file(), **d, agent_name, default_notebook, std::move(*title),
                                           std::move(*notebook));
  if (!note) return call.reject(note.error());
  call.resolve_json(notes::note_to_json(*note));
}

void start_agent_session(commands::CommandCall call) {
  if (!start_agent_capture(call.app())) return call.reject("Another recording is already active.");
  call.resolve_null();
}

void stop_agent_session(commands::CommandCall call) {
  const host::AppHandle& app = call.app();
  if (!capture_running(app)) return call.resolve_null();
  if (current_capture_mode(app) != CaptureMode::Agent)
    return call.reject("Agent mode is not the active recording session.");
  stop_agent_recording(app);
  call.resolve_null();
}

void command_confirm_decision_arm(commands::CommandCall call) {
  auto confirm = call.arg<bool>("confirm");
  if (!confirm) return call.reject(confirm.error());
  auto d = call.state<DictationState>();
  if (!d) return call.reject(d.error());
  (void)command_confirm_decision(**d, *confirm);
  call.resolve_null();
}

}  // namespace

bool command_confirm_decision(DictationState& state, bool confirm) {
  std::shared_ptr<CommandConfirmation> pending = state.command_confirmation.take();
  if (!pending || !pending->decision) return false;
  (void)pending->decision->try_send(confirm);
  return true;
}

std::string agent_conversation_note_text(const std::vector<AgentTurn>& messages, std::string_view agent_name) {
  std::string out;
  for (const auto& m : messages) {
    if (!out.empty()) out += "\n\n";
    out += m.role == "assistant" ? std::string(agent_name) : std::string("You");
    out += ": ";
    out += m.content;
  }
  return out;
}

core::Result<notes::Note> save_agent_conversation_note(const notes::NotesFile& file, const DictationState& state,
                                                       std::string_view agent_name, std::string_view default_notebook,
                                                       std::optional<std::string> title,
                                                       std::optional<std::string> notebook_id) {
  const auto messages = agent_messages_copy(state);
  if (messages.empty()) return core::fail(core::ErrorKind::NotFound, "No agent conversation is available yet.");
  return notes::notes_save_text_as_note(file, default_notebook, std::move(notebook_id), std::move(title),
                                        agent_conversation_note_text(messages, agent_name), notes::NoteSource::Agent,
                                        {"agent"}, std::nullopt);
}

void agent_history_clear(const host::AppHandle& app, DictationState& state) {
  state.agent_history.set({});
  state.agent_conversation_id.set(std::nullopt);
  (void)app.emit("agent-history-updated", "null");
}

void register_agent_commands(commands::ArmRegistry& registry) {
  (void)registry.add("get_agent_history", get_agent_history, commands::ArmCost::Quick);
  (void)registry.add("select_agent_conversation", select_agent_conversation);
  (void)registry.add("clear_agent_history", clear_agent_history, commands::ArmCost::Quick);
  (void)registry.add("save_agent_conversation_note", save_agent_conversation_note_arm);
  (void)registry.add("start_agent_session", start_agent_session);
  (void)registry.add("stop_agent_session", stop_agent_session);
  (void)registry.add("command_confirm_decision", command_confirm_decision_arm, commands::ArmCost::Quick);
}

}  // namespace quelby::dictation
