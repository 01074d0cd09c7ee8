/*
 * Rewrites a note's content with a language model on the user's instruction. ask_notes_assistant
 * saves any draft, gathers related notes, asks the model, and writes the reply only if the note is
 * still as it was read. The arm supplies the connection through a callback that is called after
 * the draft is saved, so a rejected query or a missing note never reaches the keyring. Each
 * successful write is followed by notes_index_note to keep search in step.
 */
#include "notes/jobs/quick_edit.h"

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "host/keyring.h"
#include "llm/chat.h"
#include "llm/feature_config.h"
#include "llm/llm_services.h"
#include "llm/providers.h"
#include "notes/jobs/note_hook.h"
#include "notes/notes_state.h"
#include "notes/search/keyword_search.h"
#include "notes/search/live_queries.h"
#include "notes/store/note_ops.h"
#include "notes/store/notes_json.h"
#include "settings/llm_keys.h"
#include "settings/settings_state.h"

namespace quelby::notes {
namespace {

llm::QuickEditNote quick_edit_view(const Note& n) {
  return {n.title, std::string(note_source_name(n.source)), n.tags, n.content, n.raw_transcription};
}

// The refresh part is filled only for the cloud provider with an account, because
// quick_edit_call_with_refresh takes a null session to mean one plain call. It stores the address
// of `app` and the session pointer, so both must outlive the options.
QuickEditOptions quick_edit_options_of(const settings::AppSettings& s, host::Keyring& keyring,
                                       llm::CloudSession* session, const host::AppHandle& app) {
  const auto config = llm::notes_llm_config_from_settings(s);
  QuickEditOptions o;
  o.connection = {config.provider,
                  llm::llm_resolve_api_key(keyring, session, s.cloud_user_email, config.provider, config.api_key),
                  config.model, config.base_url};
  if (settings::llm_canonical_provider(config.provider) == "cloud" && !core::text::is_blank(s.cloud_user_email)) {
    o.refresh.session = session;
    o.refresh.account = s.cloud_user_email;
    o.refresh.app = &app;
  }
  return o;
}

void ask_notes_assistant_arm(commands::CommandCall call) {
  QuickEditRequest r;
  auto note = call.arg<std::string>("noteId");
  if (!note) return call.reject(note.error());
  r.note_id = std::move(*note);
  auto query = call.arg<std::string>("query");
  if (!query) return call.reject(query.error());
  r.query = std::move(*query);
  auto notebook = call.opt_arg<std::string>("notebookId");
  if (!notebook) return call.reject(notebook.error());
  r.notebook_id = std::move(*notebook);
  auto title = call.opt_arg<std::string>("draftTitle");
  if (!title) return call.reject(title.error());
  r.draft_title = std::move(*title);
  auto content = call.opt_arg<std::string>("draftContent");
  if (!content) return call.reject(content.error());
  r.draft_content = std::move(*content);
  auto tags = call.opt_arg<std::vector<std::string>>("draftTags");
  if (!tags) return call.reject(tags.error());
  r.draft_tags = std::move(*tags);
  auto notes = call.state<NotesState>();
  if (!notes) return call.reject(notes.error());
  auto services = call.state<llm::LlmServices>();
  if (!services) return call.reject(services.error());
  auto keyring = call.state<host::Keyring>();
  if (!keyring) return call.reject(keyring.error());
  auto settings = call.state<settings::SettingsState>();
  if (!settings) return call.reject(settings.error());
  auto edited = ask_notes_assistant(**notes, notes_file(), (*services)->client, r, [&] {
    // The settings are copied under the lock, so resolving the key from the keyring or the session
    // runs without it.
    settings::AppSettings s;
    {
      std::lock_guard lock((*settings)->mutex);
      s = (*settings)->value;
    }
    return quick_edit_options_of(s, **keyring, (*services)->cloud_session.get(), call.app());
  });
  if (!edited) return call.reject(edited.error());
  call.resolve_json(note_to_json(*edited));
}

}  // namespace

std::string quick_edit_strip_fences(std::string_view reply) {
  std::string_view text = core::text::trim(reply);
  std::size_t fence = 0;
  // The bare fence must stay last: it also begins the other two, and tried first it would leave
  // "md" or "markdown" at the head of the note.
  for (std::string_view opening : {"```markdown", "```md", "```"}) {
    if (text.starts_with(opening)) {
      fence = opening.size();
      break;
    }
  }
  // Without an opening fence the text is returned as trimmed, so a note that merely ends in a code
  // block keeps its closing fence.
  if (fence == 0) return std::string(text);
  text.remove_prefix(fence);
  while (!text.empty() && (text.front() == '\n' || text.front() == '\r')) text.remove_prefix(1);
  text = core::text::trim_end(text);
  // "```md", a line "# A" and a closing fence come out as "# A". A reply without the closing fence
  // keeps all its text.
  if (text.ends_with("```")) text.remove_suffix(3);
  return std::string(core::text::trim(text));
}

// `call` takes the key as an argument because it may be run again with a fresh one; it must not
// rely on the key in the options.
core::Result<std::string> quick_edit_call_with_refresh(
    const QuickEditOptions& options, const std::function<core::Result<std::string>(const std::string& key)>& call) {
  if (options.refresh.session == nullptr) return call(options.connection.api_key);
  return llm::cloud_llm_retry_after_refresh<std::string>(options.refresh, options.connection.api_key, call);
}

core::Result<Note> ask_notes_assistant(NotesState& state, const NotesFile& file, const llm::LlmClient& client,
                                       const QuickEditRequest& request,
                                       const std::function<QuickEditOptions()>& options) {
  const std::string query(core::text::trim(request.query));
  if (query.empty()) return core::fail(core::ErrorKind::Invalid, "Describe how to change the current note first.");
  auto note = notes_get_live_note(file, request.note_id);
  if (!note) return core::fail(core::ErrorKind::NotFound, "Note not found");
  // The draft is stored as the user's own edit before the model is asked, so it survives a failed
  // call and has a revision apart from the model's. `note` then becomes the saved version, which
  // is what the model sees and what the later comparison starts from.
  if (request.draft_title || request.draft_content || request.draft_tags) {
    auto saved = notes_update_note(file, request.note_id, request.draft_title, request.draft_content,
                                   request.draft_tags, RevisionSource::user_edit());
    if (!saved) return core::fail(saved.error().kind, core::redact_for_log(saved.error().message));
    notes_index_note(state, *saved);
    note = std::move(*saved);
  }
  const QuickEditOptions opts = options();

  std::optional<std::string_view> notebook;
  if (request.notebook_id) notebook = *request.notebook_id;
  std::vector<llm::QuickEditNote> related;
  // The search can return the edited note itself, which is passed over and does not count towards
  // the limit on related notes.
  for (const auto& r : notes_keyword_search(file, query, notebook, kQuickEditRelatedAsked)) {
    if (r.id == note->id) continue;
    if (related.size() == kQuickEditRelatedUsed) break;
    related.push_back(quick_edit_view(r));
  }
  auto message = llm::notes_quick_edit_user_message(quick_edit_view(*note), related, query);
  if (!message) return core::fail(std::move(message.error()));
  // The reply replaces the whole content, so the token limit is worked out from the content's
  // present length.
  const std::uint32_t max_tokens = llm::quick_edit_max_tokens(note->content);
  auto reply = quick_edit_call_with_refresh(opts, [&](const std::string& key) {
    // Works on a copy of the connection, so each run gets the key it was handed and `opts` stays
    // unchanged.
    llm::LlmConnection c = opts.connection;
    c.api_key = key;
    return llm::notes_quick_edit_llm_call(client, c, {{"user", *message}}, max_tokens);
  });
  // The error kind is passed on so that callers can still tell failures apart; only the message is
  // redacted.
  if (!reply) return core::fail(reply.error().kind, core::redact_for_log(reply.error().message));

  std::string content = quick_edit_strip_fences(*reply);
  // An empty reply, or one that was nothing but fences, falls back to the present content, so the
  // note is never blanked.
  if (content.empty()) content = note->content;
  // The model worked on the note as read here; an edit made meanwhile
  // (another window, a sync) must not be written over.
  const std::optional<std::string> read_revision = note->current_revision;
  const std::string read_content = note->content;
  // Both revision and content must match: two notes without a revision compare equal on that half,
  // and then the content decides. Title and tags are passed as nullopt because the model supplies
  // content only.
  auto updated = notes_update_note_if(
      file, request.note_id,
      [&](const Note& now) { return now.current_revision == read_revision && now.content == read_content; },
      std::nullopt, std::move(content), std::nullopt, RevisionSource::ai_action("quick_edit"));
  // A refused or failed write returns before the indexing below, so the search rows keep matching
  // the stored note.
  if (!updated) return core::fail(std::move(updated.error()));
  notes_index_note(state, *updated);
  return updated;
}

void register_quick_edit_commands(commands::ArmRegistry& registry) {
  (void)registry.add("ask_notes_assistant", ask_notes_assistant_arm, commands::ArmCost::Waits);
}

}  // namespace quelby::notes
