#include "mcp/mcp_start.h"

#include <mutex>

#include "boards/boards_state.h"
#include "calendar/calendar_sync_state.h"
#include "core/log.h"
#include "dictation/dictation_services.h"
#include "dictation/dictation_state.h"
#include "host/keyring.h"
#include "input/app_classifier.h"
#include "input/input_state.h"
#include "input/text_injector.h"
#include "llm/enhance.h"
#include "llm/feature_config.h"
#include "llm/llm_services.h"
#include "llm/providers.h"
#include "mcp/mcp_commands.h"
#include "mcp/mcp_state.h"
#include "notes/notes_state.h"
#include "notes/store/notes_store.h"
#include "notes/search/embeddings.h"
#include "notes/search/index_catch_up.h"
#include "notes/search/search_db.h"
#include "notes/search/vector_index.h"
#include "settings/settings_state.h"

namespace quelby::mcp {

namespace {

constexpr std::string_view kMcpStartLog = "quelby_lib::mcp";

// The options of the working settings now; the defaults without any.
McpOptions current_options(const host::AppHandle& app) {
  if (auto working = app.state<settings::SettingsState>()) return mcp_options_from_settings(*working);
  return mcp_options_from_settings(settings::app_settings_default());
}

// The guarded enhancement: a reply the guards refuse gives the agent its own
// text back.
core::Result<std::string> enhance_with_llm(const host::AppHandle& app, const McpEnhanceRequest& req) {
  const McpOptions s = current_options(app);
  const llm::LlmFeatureConfig& cfg = s.llm;
  auto services = app.state<llm::LlmServices>();
  auto keyring = app.state<host::Keyring>();
  if (!services || !keyring) return core::fail(core::ErrorKind::Unavailable, "AI enhancement is not available");
  const std::string key =
      llm::llm_resolve_api_key(*keyring, services->cloud_session.get(), s.cloud_user_email, cfg.provider, cfg.api_key);
  llm::EnhanceRequest request;
  request.text = req.text;
  request.mode = req.style;
  request.app_name = req.app_name;
  request.app_category = req.app_category;
  request.language_code = s.language;
  request.prediction = req.prediction;
  auto out = llm::llm_enhance_text(services->client, {cfg.provider, key, cfg.model, cfg.base_url}, request);
  if (!out) return core::fail(std::move(out.error()));
  return std::move(out->text);
}

}  // namespace

std::shared_ptr<const McpToolDeps> mcp_tool_deps(const host::AppHandle& app) {
  auto deps = std::make_shared<McpToolDeps>();
  deps->app = app;
  deps->config_dir = [app] { return dictation::dictation_config_dir(app); };
  deps->notes_file = [] { return notes::notes_file(); };
  auto input = app.state<input::InputState>();
  if (input && input->app_context) {
    auto context = input->app_context;
    deps->focused_app = [context]() -> std::optional<McpFocusedApp> {
      auto id = context->focused_app_identity();
      if (!id) return std::nullopt;
      return McpFocusedApp{id->name, context->is_self(*id)};
    };
    deps->app_category = [context](std::string_view name) { return context->app_category(name); };
  }
  if (input && input->text_injector) {
    auto injector = input->text_injector;
    deps->paste = [injector, app](std::string_view text) {
      return injector->clipboard_paste_inject(text, std::nullopt, current_options(app).focus_aware_paste, true);
    };
  }
  if (auto dictation = app.state<dictation::DictationState>()) {
    deps->record_injection = [dictation](std::optional<std::string> target, std::string text) {
      // Filled in place: GCC 12 at -O2 misreads moves of the nested optionals.
      dictation::EditTarget edit;
      if (target) edit.app.emplace().app_name = std::move(target);
      edit.text = std::move(text);
      edit.source = dictation::EditTargetSource::Injected;
      dictation->last_injection.set(std::move(edit));
    };
  }
  deps->llm_mode = [app] { return current_options(app).llm_mode; };
  deps->enhance = [app](const McpEnhanceRequest& req) { return enhance_with_llm(app, req); };
  if (auto notes_state = app.state<notes::NotesState>()) {
    deps->vector_search = [notes_state](const std::vector<std::string>& ranked, std::string_view query,
                                        std::size_t limit) -> std::optional<std::vector<std::string>> {
      // The search index's lock first, then the embedder's, as every user of the two takes them.
      std::lock_guard db_lock(notes_state->search_db.mutex);
      std::lock_guard embedder_lock(notes_state->embedder.mutex);
      if (!notes_state->search_db.value || !notes_state->embedder.value) return std::nullopt;
      notes::search_index_catch_up_locked(*notes_state, notes::notes_file());
      std::vector<std::string> ids;
      for (auto& [id, score] :
           notes::vector_search_notes(ranked, *notes_state->search_db.value, *notes_state->embedder.value, query, limit))
        ids.push_back(std::move(id));
      return ids;
    };
  }
  if (auto boards = app.state<boards::BoardsState>()) deps->boards = boards->file;
  if (auto calendar = app.state<calendar::CalendarSyncState>()) {
    deps->calendar_events = [calendar] { return calendar::google_calendar_get_events(calendar->event_cache()); };
  }
  return deps;
}

void mcp_server_start(const host::AppHandle& app, McpState& mcp, settings::SettingsState& settings) {
  std::lock_guard lock(mcp.lifecycle);
  if (!mcp.starter) mcp.starter = mcp_server_starter(mcp_tool_deps(app));
  bool regenerated = false;
  const McpServerOptions options = mcp_start_options(&app, settings, regenerated);
  std::shared_ptr<McpServerHandle> handle;
  if (options.enabled) {
    auto started = mcp.starter(options);
    if (started) handle = std::move(*started);
    else core::log::debug(kMcpStartLog, "[mcp] start failed: {}", started.error().message);
    mcp.mcp_server.put(handle);
  }
  (void)app.emit(kMcpServerStatusEvent, mcp_server_status_json(handle.get(), regenerated));
}

}  // namespace quelby::mcp
