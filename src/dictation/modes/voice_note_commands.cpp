#include "dictation/modes/voice_note_commands.h"

#include <nlohmann/json.hpp>

#include "commands/events.h"
#include "core/channel.h"
#include "core/json_io.h"
#include "core/text.h"
#include "dictation/agent_records.h"
#include "dictation/dictation_state.h"
#include "host/shell.h"
#include "notes/commands/note_commands.h"
#include "notes/notes_state.h"
#include "notes/search/live_queries.h"
#include "notes/store/note_ops.h"
#include "notes/store/notes_store.h"

namespace quelby::dictation {
namespace {

std::string note_in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

CommandOutcome no_note_matches(std::string_view spoken) { return command_failed("No note matches " + note_in_quotes(spoken)); }

DictationState* dictation_of(const host::AppHandle& app) { return app.state<DictationState>().get(); }

bool ask_user(const host::AppHandle& app, std::string_view action, std::string_view description,
              const nlohmann::json& detail) {
  auto* d = dictation_of(app);
  return d && request_command_confirmation(app, *d, action, description, detail);
}

CommandOutcome open_note(const host::AppHandle& app, const llm::VoiceCommand& command) {
  auto found = find_note_by_query(command.value);
  if (!found) return no_note_matches(command.value);
  commands::emit_json(app, "command-note-open", {{"id", found->id}, {"title", found->title}});
  return command_done_or(command, "Opening note: " + found->title);
}

CommandOutcome create_note(const host::AppHandle& app, const llm::VoiceCommand& command,
                           std::string_view default_notebook) {
  const std::string title(core::text::trim(command.value));
  if (title.empty()) return command_failed("a note title is required");
  const std::string notebook = core::text::is_blank(default_notebook) ? "default" : std::string(default_notebook);
  auto note = notes::notes_create_note(notes::notes_file(), notebook, title, "", notes::NoteSource::Manual, {});
  if (!note) return command_failed(note.error().message);
  commands::emit_json(app, "command-note-open", {{"id", note->id}, {"title", note->title}});
  return command_done_or(command, "Created note: " + note->title);
}

CommandOutcome delete_note(const host::AppHandle& app, const llm::VoiceCommand& command) {
  auto found = find_note_by_query(command.value);
  if (!found) return no_note_matches(command.value);
  if (!ask_user(app, "delete_note", "Delete note: " + found->title + "?",
                {{"id", found->id}, {"title", found->title}})) {
    return command_done("Cancelled \xE2\x80\x94 " + note_in_quotes(found->title) + " left intact");
  }
  auto notes_state = app.state<notes::NotesState>();
  auto deleted = notes::notes_trash_note(&app, notes_state.get(), notes::notes_file(), found->id);
  if (!deleted) return command_failed(deleted.error().message);
  commands::emit_json(app, "command-note-deleted", found->id);
  return command_done("Deleted note: " + found->title);
}

CommandOutcome rename_note(const host::AppHandle& app, const llm::VoiceCommand& command) {
  const auto value = core::parse_plain_or_discarded(command.value);
  if (value.is_discarded()) return command_failed("rename_note value must be JSON {from, to}");
  auto member = [&](const char* key) -> std::string {
    if (!value.is_object()) return {};
    auto it = value.find(key);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string from = member("from");
  const std::string to = member("to");
  if (from.empty() || to.empty()) return command_failed("rename_note needs both from and to");
  auto found = find_note_by_query(from);
  if (!found) return no_note_matches(from);
  if (!ask_user(app, "rename_note", "Rename note " + note_in_quotes(found->title) + " \xE2\x86\x92 " + note_in_quotes(to) + "?",
                {{"id", found->id}, {"from", found->title}, {"to", to}})) {
    return command_done("Cancelled \xE2\x80\x94 " + note_in_quotes(found->title) + " unchanged");
  }
  auto renamed = notes::notes_update_note(notes::notes_file(), found->id, to, std::nullopt, std::nullopt,
                                          notes::RevisionSource::of(notes::RevisionSource::Kind::VoiceInstruction));
  if (!renamed) return command_failed(renamed.error().message);
  return command_done("Renamed to: " + to);
}

}  // namespace

bool request_command_confirmation(const host::AppHandle& app, DictationState& state, std::string_view action,
                                  std::string_view description, const nlohmann::json& detail,
                                  std::chrono::milliseconds timeout) {
  auto mine = std::make_shared<CommandConfirmation>();
  // A request still waiting on the one replaced here sees its channel closed.
  if (auto replaced = [&] {
        std::lock_guard lock(state.command_confirmation.mutex);
        return std::exchange(state.command_confirmation.value, mine);
      }()) {
    replaced->decision->close();
  }
  nlohmann::ordered_json payload;
  payload["action"] = action;
  payload["description"] = description;
  payload["detail"] = detail;
  payload["timeout_ms"] = timeout.count();
  (void)app.emit("command-confirm-required", payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  auto decision = mine->decision->recv(std::stop_token{}, std::chrono::steady_clock::now() + timeout);
  (void)app.emit("command-confirm-hide", "null");
  {
    std::lock_guard lock(state.command_confirmation.mutex);
    if (state.command_confirmation.value == mine) state.command_confirmation.value.reset();
  }
  return decision && *decision;
}

std::optional<FoundNote> find_note_by_query(std::string_view query) {
  const std::string trimmed(core::text::trim(query));
  if (trimmed.empty()) return std::nullopt;
  const auto file = notes::notes_file();
  auto hits = notes::notes_search_live_notes(file, trimmed);
  if (!hits.empty()) return FoundNote{hits.front().id, hits.front().title};
  const std::string wanted = core::text::to_lower_or_same(trimmed);
  for (const auto& note : notes::notes_list_live_notes(file)) {
    if (core::text::to_lower_or_same(note.title).find(wanted) != std::string::npos) return FoundNote{note.id, note.title};
  }
  return std::nullopt;
}

CommandOutcome execute_note_command(const host::AppHandle& app, const llm::VoiceCommand& command,
                                    std::string_view default_notebook) {
  if (command.action == "open_note") return open_note(app, command);
  if (command.action == "create_note") return create_note(app, command, default_notebook);
  if (command.action == "delete_note") return delete_note(app, command);
  return rename_note(app, command);
}

}  // namespace quelby::dictation
