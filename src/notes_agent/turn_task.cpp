#include "notes_agent/turn_task.h"

#include "core/log_safety.h"
#include "core/text.h"
#include "host/keyring.h"
#include "llm/chat.h"
#include "llm/feature_config.h"
#include "llm/providers.h"
#include "llm/tasks.h"
#include "notes/search/live_queries.h"
#include "notes/store/note_ops.h"
#include "notes_agent/apply_action.h"
#include "settings/llm_keys.h"
#include "settings/app_settings.h"

namespace quelby::notes_agent {
namespace {

// The turn's key: renewed at most once per turn. A refusal after the
// renewal (of the repeated call or of any later one) forgets the stored
// session.
class SessionKeeper {
public:
  SessionKeeper(std::string key, llm::SessionRefresh refresh) : key_(std::move(key)), refresh_(std::move(refresh)) {}

  core::Status run(const KeyedCall& call) {
    auto first = call(key_);
    if (first || !first.error().has_in_chain(llm::kSessionExpired)) return first;
    if (renewed_) {
      llm::cloud_session_forget(refresh_);
      return first;
    }
    renewed_ = true;
    auto fresh = llm::cloud_session_wait_for_new_token(refresh_, key_);
    if (!fresh) return first;
    key_ = std::move(*fresh);
    auto second = call(key_);
    if (!second && second.error().has_in_chain(llm::kSessionExpired)) llm::cloud_session_forget(refresh_);
    return second;
  }

private:
  std::string key_;
  llm::SessionRefresh refresh_;
  bool renewed_ = false;
};

bool has_draft(const ChatRequest& r) { return r.draft_title || r.draft_content || r.draft_tags; }

}  // namespace

TurnOptions notes_agent_turn_options(const settings::AppSettings& s, host::Keyring& keyring,
                                     llm::CloudSession* session) {
  const auto config = llm::notes_llm_config_from_settings(s);
  TurnOptions out;
  out.model.provider = config.provider;
  out.model.model = config.model;
  out.model.base_url = config.base_url;
  out.model.api_key = llm::llm_resolve_api_key(keyring, session, s.cloud_user_email, config.provider, config.api_key);
  out.native_tools = s.notes_llm_native_tools && settings::llm_canonical_provider(config.provider) == "cloud";
  out.cloud_user_email = s.cloud_user_email;
  return out;
}

std::expected<NotesAgentReply, std::string> notes_agent_turn_task(NotesAgentState& state, const notes::NotesFile& file,
                                                                  const ChatRequest& request,
                                                                  const TurnServices& services,
                                                                  const std::function<TurnOptions()>& options) {
  const std::string message(core::text::trim(request.message));
  if (message.empty()) return std::unexpected(std::string(kEmptyMessageError));
  TurnOptions opts = options();

  NotesAgentEmitter emitter;
  emitter.app = services.app;
  if (request.turn_id) emitter.turn_id = *request.turn_id;

  if (request.current_note_id && has_draft(request)) {
    auto saved = notes::notes_update_note(file, *request.current_note_id, request.draft_title, request.draft_content,
                                          request.draft_tags, notes::RevisionSource::user_edit());
    if (!saved) return std::unexpected(core::redact_for_log(saved.error().message));
    notes_agent_index_changed(state, *saved);
  }

  std::optional<SessionKeeper> keeper;
  if (settings::llm_canonical_provider(opts.model.provider) == "cloud" && !core::text::is_blank(opts.cloud_user_email) &&
      services.session != nullptr) {
    llm::SessionRefresh refresh;
    refresh.session = services.session;
    refresh.account = opts.cloud_user_email;
    refresh.app = services.app ? &*services.app : nullptr;
    refresh.wait = services.refresh_wait;
    refresh.poll = services.refresh_poll;
    refresh.cancel = services.cancel;
    keeper.emplace(opts.model.api_key, std::move(refresh));
    opts.model.run_with_key = [&keeper](const KeyedCall& call) { return keeper->run(call); };
  }

  TurnRequest turn;
  turn.native_tools = opts.native_tools;
  turn.user_message = message;
  turn.history = request.history;
  turn.scope = request.scope;
  turn.current_note_id = request.current_note_id;
  turn.on_token = [&emitter](std::string_view delta) { notes_agent_emit_token(emitter, delta); };
  turn.cancel = services.cancel;
  auto reply = notes_agent_run_turn_graph(services.client, state, file, turn, emitter, opts.model);
  if (!reply) return std::unexpected(core::redact_for_log(reply.error().message));

  if (request.current_note_id)
    if (auto note = notes::notes_get_live_note(file, *request.current_note_id)) notes_agent_index_changed(state, *note);
  return std::move(*reply);
}

}  // namespace quelby::notes_agent
