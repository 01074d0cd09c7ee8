/*
 * Serves the notes assistant's commands: the handlers turn a CommandCall into typed arguments,
 * fetch the shared state they need, and settle the call with JSON or with the first error met.
 * Arguments holding records go through strict_record_arg, while plain strings are read straight
 * from the call. The chat turn runs on a blocking runtime task and settles its call in a
 * continuation; the other handlers do their work inline. The stored conversations are changed
 * through one file update, so the choice between marking and removing is made on the list that
 * update hands over.
 */
#include "notes_agent/agent_commands.h"

#include <fmt/format.h>

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "core/json_strict.h"
#include "core/time.h"
#include "host/async_runtime.h"
#include "host/keyring.h"
#include "llm/llm_services.h"
#include "notes/commands/note_calendar.h"
#include "notes/store/agent_conversations.h"
#include "notes/store/notes_json.h"
#include "notes_agent/apply_action.h"
#include "notes_agent/history_store.h"
#include "notes_agent/turn_task.h"
#include "settings/settings_state.h"

namespace quelby::notes_agent {
namespace {

using commands::CommandCall;

// Reads one record argument in two stages, the strict parse and then the field table of T. The
// first stage's error is passed on as it is; the second's message is wrapped by arg_error so that
// it refers to the argument key.
template <class T>
core::Result<T> record_arg(const CommandCall& call, std::string_view key) {
  auto value = strict_record_arg(call, key);
  if (!value) return core::fail(std::move(value.error()));
  auto rec = core::read_record<T>(*value);
  if (!rec) return core::fail(call.arg_error(key, rec.error().message));
  return rec;
}

// List counterpart of record_arg. A vector has no field table of its own, so the codec for
// std::vector<T> is called directly and fills out in place; out is returned only if the whole read
// succeeded, so a partly read list never reaches the caller.
template <class T>
core::Result<std::vector<T>> record_list_arg(const CommandCall& call, std::string_view key) {
  auto value = strict_record_arg(call, key);
  if (!value) return core::fail(std::move(value.error()));
  std::vector<T> out;
  // Calling the codec directly means the field context has to be built by hand here.
  const core::FieldContext element{{}, &core::kSerdeMessages, false};
  if (auto st = core::Codec<std::vector<T>>::read(*value, out, element); !st)
    return core::fail(call.arg_error(key, st.error().message));
  return out;
}

// Copies the settings while holding the mutex. The return value is built before the lock is
// released, so callers work on a consistent copy and hold no lock during slow work such as a chat
// turn.
settings::AppSettings settings_snapshot(settings::SettingsState& state) {
  std::lock_guard lock(state.mutex);
  return state.value;
}

// Builds the request argument by argument and stops at the first bad one, so the order of the
// reads decides which error a caller sees. The message, history and scope are mandatory; the note
// id, turn id and draft fields are read with opt_arg and may be absent. An absent draft field
// stays unset, which differs from an empty one.
core::Result<ChatRequest> chat_request_of(const CommandCall& call) {
  ChatRequest r;
  auto message = call.arg<std::string>("message");
  if (!message) return core::fail(std::move(message.error()));
  r.message = std::move(*message);
  auto history = record_list_arg<ChatTurn>(call, "history");
  if (!history) return core::fail(std::move(history.error()));
  r.history = std::move(*history);
  auto scope_value = strict_record_arg(call, "scope");
  if (!scope_value) return core::fail(std::move(scope_value.error()));
  auto scope = agent_scope_from_json(*scope_value);
  if (!scope) return core::fail(call.arg_error("scope", scope.error().message));
  r.scope = *scope;
  auto note = call.opt_arg<std::string>("currentNoteId");
  if (!note) return core::fail(std::move(note.error()));
  r.current_note_id = std::move(*note);
  auto turn = call.opt_arg<std::string>("turnId");
  if (!turn) return core::fail(std::move(turn.error()));
  r.turn_id = std::move(*turn);
  auto title = call.opt_arg<std::string>("draftTitle");
  if (!title) return core::fail(std::move(title.error()));
  r.draft_title = std::move(*title);
  auto content = call.opt_arg<std::string>("draftContent");
  if (!content) return core::fail(std::move(content.error()));
  r.draft_content = std::move(*content);
  auto tags = call.opt_arg<std::vector<std::string>>("draftTags");
  if (!tags) return core::fail(std::move(tags.error()));
  r.draft_tags = std::move(*tags);
  return r;
}

// Everything that can be refused early, the arguments and the four states, is checked before the
// task is spawned, so such a call is rejected without using a worker.
void notes_agent_chat(CommandCall call) {
  auto request = chat_request_of(call);
  if (!request) return call.reject(request.error());
  auto state = call.state<NotesAgentState>();
  if (!state) return call.reject(state.error());
  auto services = call.state<llm::LlmServices>();
  if (!services) return call.reject(services.error());
  auto keyring = call.state<host::Keyring>();
  if (!keyring) return call.reject(keyring.error());
  auto settings = call.state<settings::SettingsState>();
  if (!settings) return call.reject(settings.error());
  // The closure takes its own copies of the state handles and the request, because this function
  // returns before the turn has run. The raw cloud session pointer placed in ts belongs to
  // services, so the captured services must stay in the closure.
  auto handle = call.app().runtime().spawn_blocking(
      [state = *state, services = *services, keyring = *keyring, settings = *settings, app = call.app(),
       request = std::move(*request)] {
        TurnServices ts(services->client);
        ts.session = services->cloud_session.get();
        ts.app = app;
        // The options come from a callback, so settings and keyring are read when the turn asks
        // for them and not when the command arrived. The callback captures by reference and must
        // not be kept beyond this call.
        return notes_agent_turn_task(*state, notes::notes_file(), request, ts, [&] {
          return notes_agent_turn_options(settings_snapshot(*settings), *keyring, services->cloud_session.get());
        });
      });
  // The call moves into the continuation, which becomes the only place that can settle it. The
  // result has two layers: the outer error means the task itself failed and gets a prefix, while
  // the inner one is the turn's own error text and is passed on unchanged.
  std::move(handle).then([call = std::move(call)](core::Result<std::expected<NotesAgentReply, std::string>> r) mutable {
    if (!r) return call.reject(fmt::format("Notes agent task failed: {}", r.error().message));
    if (!*r) return call.reject(r->error());
    call.resolve_json(notes_agent_reply_json(**r));
  });
}

// Applies a proposal that the caller sends back as the action argument; the focused note is
// optional.
void apply_action_arm(CommandCall call) {
  auto proposal = record_arg<AgentActionProposal>(call, "action");
  if (!proposal) return call.reject(proposal.error());
  auto focused = call.opt_arg<std::string>("currentNoteId");
  if (!focused) return call.reject(focused.error());
  auto state = call.state<NotesAgentState>();
  if (!state) return call.reject(state.error());
  // The view points into focused, which lives until the end of this function. Without a current
  // note it stays empty instead of becoming a view of an empty string.
  std::optional<std::string_view> focus;
  if (*focused) focus = **focused;
  auto result = notes_agent_apply_action(**state, notes::notes_file(), *proposal, focus);
  if (!result) return call.reject(result.error());
  // A renamed note or one given a due brings its calendar entry in step.
  for (const auto* note : {&result->updated_note, &result->created_note})
    if (*note) notes::note_calendar_refresh(call.app(), **note);
  call.resolve_json(agent_action_result_json(*result));
}

void apply_backlink_arm(CommandCall call) {
  auto source = call.arg<std::string>("sourceNoteId");
  if (!source) return call.reject(source.error());
  auto target = call.arg<std::string>("targetNoteId");
  if (!target) return call.reject(target.error());
  auto state = call.state<NotesAgentState>();
  if (!state) return call.reject(state.error());
  auto note = notes_agent_apply_backlink(notes::notes_file(), *source, *target);
  if (!note) return call.reject(note.error());
  // The index is told only after the backlink was applied, and with the note as returned, so a
  // failed apply leaves the index alone.
  notes_agent_index_changed(**state, *note);
  call.resolve_json(notes::note_to_json(*note));
}

std::string history_turns_json(const std::vector<AgentHistoryTurn>& turns) {
  return compact_json(core::Codec<std::vector<AgentHistoryTurn>>::write(turns));
}

void save_history_arm(CommandCall call) {
  auto note = call.arg<std::string>("noteId");
  if (!note) return call.reject(note.error());
  auto turns = record_list_arg<AgentHistoryTurn>(call, "turns");
  if (!turns) return call.reject(turns.error());
  // The store's outcome goes to answer directly, so there is no separate error branch here.
  call.answer(agent_history_put(*note, std::move(*turns)));
}

void load_history_arm(CommandCall call) {
  auto note = call.arg<std::string>("noteId");
  if (!note) return call.reject(note.error());
  call.resolve_json(history_turns_json(agent_history_turns_of(*note)));
}

void clear_history_arm(CommandCall call) {
  auto note = call.arg<std::string>("noteId");
  if (!note) return call.reject(note.error());
  call.answer(agent_history_clear(*note));
}

// Lists only conversations that pass live(), the same test agent_conversation_delete uses to skip
// entries.
void get_conversations_arm(CommandCall call) {
  std::vector<notes::AgentConversation> live;
  for (auto& c : notes::agent_conversations_read())
    if (c.live()) live.push_back(std::move(c));
  call.resolve_json(compact_json(core::Codec<std::vector<notes::AgentConversation>>::write(live)));
}

void upsert_conversation_arm(CommandCall call) {
  auto conversation = record_arg<notes::AgentConversation>(call, "conv");
  if (!conversation) return call.reject(conversation.error());
  call.answer(notes::agent_conversation_upsert(*conversation));
}

void delete_conversation_arm(CommandCall call) {
  auto id = call.arg<std::string>("id");
  if (!id) return call.reject(id.error());
  auto settings = call.state<settings::SettingsState>();
  if (!settings) return call.reject(settings.error());
  const bool sync_enabled = settings_snapshot(**settings).agent_conversations_sync_enabled;
  // The time is taken once and passed in, so both stamps of a marked conversation are equal.
  auto deleted = agent_conversation_delete(*id, sync_enabled,
                                           core::format_rfc3339_seconds(std::chrono::system_clock::now()));
  if (!deleted) return call.reject(deleted.error());
  // Finding nothing to delete is a normal answer, false, and not a rejection.
  call.resolve_json(*deleted ? "true" : "false");
}

}  // namespace

core::Result<core::Json> strict_record_arg(const CommandCall& call, std::string_view key) {
  // The plain lookup first: its texts for a missing key and a byte payload.
  if (auto present = call.arg<nlohmann::json>(key); !present) return core::fail(std::move(present.error()));
  auto parsed = core::parse_strict(call.payload().data);
  if (!parsed) return core::fail(call.arg_error(key, parsed.error().message));
  // On a mutable JSON object operator[] would insert null for a missing key; the plain lookup
  // above has already refused that case.
  return (*parsed)[std::string(key)];
}

core::Result<bool> agent_conversation_delete(std::string_view id, bool sync_enabled, const std::string& now) {
  // These flags let the code after the update tell its outcomes apart: ran says the callback was
  // reached, changed says it altered the list.
  bool ran = false;
  bool changed = false;
  auto st = notes::agent_conversations_file().update([&](std::vector<notes::AgentConversation>& list) -> core::Status {
    ran = true;
    // Take a list with ids a, a (already deleted) and b, and a request for a. With sync on, the
    // first entry is stamped and the second keeps its earlier stamps; with sync off both are
    // erased, erase_if returns 2 and changed becomes true.
    if (sync_enabled) {
      for (auto& c : list) {
        if (c.id != id || !c.live()) continue;
        c.deleted_at = now;
        c.updated_at = now;
        changed = true;
      }
    } else {
      changed = std::erase_if(list, [&](const notes::AgentConversation& c) { return c.id == id; }) > 0;
    }
    // Nothing to change: nothing is written.
    if (!changed) return core::fail(core::ErrorKind::NotFound, "unchanged");
    return {};
  });
  // The callback's own refusal becomes a plain false. An error with ran unset (the list was never
  // handed over) or with changed set (the change was made but the update failed) is a real failure
  // and is returned as such.
  if (!st && ran && !changed) return false;
  if (!st) return core::fail(std::move(st.error()));
  return true;
}

// The strings are the names callers use, so renaming a handler is harmless but changing a string
// breaks its callers.
void register_notes_agent_commands(commands::ArmRegistry& registry) {
  (void)registry.add("notes_agent_chat", notes_agent_chat);
  (void)registry.add("notes_agent_apply_action", apply_action_arm);
  (void)registry.add("notes_agent_apply_backlink", apply_backlink_arm);
  (void)registry.add("notes_agent_save_history", save_history_arm);
  (void)registry.add("notes_agent_load_history", load_history_arm);
  (void)registry.add("notes_agent_clear_history", clear_history_arm);
  (void)registry.add("get_agent_conversations", get_conversations_arm);
  (void)registry.add("upsert_agent_conversation", upsert_conversation_arm);
  (void)registry.add("delete_agent_conversation", delete_conversation_arm);
}

}  // namespace quelby::notes_agent
