#include "meeting/session/meeting_ai_runtime.h"

#include "commands/events.h"
#include "host/keyring.h"
#include "host/shell.h"
#include "llm/feature_config.h"
#include "llm/llm_services.h"
#include "llm/providers.h"
#include "meeting/meeting_state.h"
#include "meeting/session/meeting_config.h"
#include "notes/store/notes_store.h"
#include "settings/settings_state.h"

namespace quelby::meeting {

namespace {

settings::AppSettings ai_settings_copy(const host::AppHandle& app) {
  auto state = app.state<settings::SettingsState>();
  if (!state) return settings::app_settings_default();
  std::lock_guard lock(state->mutex);
  return settings::app_settings_clone(state->value);
}

std::optional<std::string> ai_cloud_secret(const std::shared_ptr<llm::LlmServices>& services, std::string_view account) {
  if (!services || !services->cloud_session) return std::nullopt;
  return services->cloud_session->get(account);
}

}  // namespace

MeetingAiRuntime meeting_ai_runtime(const host::AppHandle& app) {
  MeetingAiRuntime rt;
  if (auto meeting = app.state<MeetingState>()) rt.meetings = meeting->store;
  rt.services = app.state<llm::LlmServices>();
  const settings::AppSettings s = ai_settings_copy(app);
  rt.meeting_language_setting = s.meeting_language;
  rt.language_setting = s.language;
  if (auto keyring = app.state<host::Keyring>()) {
    rt.connection = meeting_llm_connection_resolve(
        s, *keyring, [services = rt.services](std::string_view account) -> core::Result<std::optional<std::string>> {
          return ai_cloud_secret(services, account);
        });
  } else {
    rt.connection = core::fail(core::ErrorKind::Unavailable, "The credential store is not available");
  }
  rt.notes = notes::notes_file();
  rt.emit = commands::app_emit(app);
  rt.app = app;
  return rt;
}

TranscriptSummaryModel transcript_summary_model(const host::AppHandle& app) {
  const settings::AppSettings s = ai_settings_copy(app);
  TranscriptSummaryModel model;
  model.services = app.state<llm::LlmServices>();
  model.config = llm::meeting_llm_config_from_settings(s);
  if (auto keyring = app.state<host::Keyring>()) {
    model.config.api_key =
        llm::llm_resolve_api_key(*keyring, model.services ? model.services->cloud_session.get() : nullptr,
                                 s.cloud_user_email, model.config.provider, model.config.api_key);
  }
  model.local_llm_base_url = s.local_llm_base_url;
  model.cloud_user_email = s.cloud_user_email;
  model.app = app;
  return model;
}

}  // namespace quelby::meeting
