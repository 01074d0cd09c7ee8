#include "app/account_wiring.h"

#include "app/account_change.h"

#include "calendar/calendar_services.h"
#include "calendar/google_calendar_tokens.h"
#include "dictation/overlay/capture_pill.h"
#include "host/keyring.h"
#include "llm/cloud_session.h"
#include "llm/feature_config.h"
#include "llm/providers.h"
#include "notes/jobs/initial_sync.h"
#include "telemetry/crash_reports.h"

namespace quelby::app {

std::shared_ptr<account::AccountServices> account_services_wiring(std::shared_ptr<host::Keyring> keyring,
                                                                  std::shared_ptr<llm::CloudSession> session,
                                                                  telemetry::CrashReportGuard* crash,
                                                                  std::string app_version,
                                                                  std::shared_ptr<const calendar::CalendarServices> calendar) {
  auto services = std::make_shared<account::AccountServices>();
  if (!app_version.empty()) services->app_version = std::move(app_version);
  services->initial_cloud_sync = [](const host::AppHandle& app) { notes::initial_cloud_sync(app); };
  services->start_account_afresh = [](const host::AppHandle& app, const std::function<void()>& change) {
    account_start_afresh(app, change);
  };
  if (crash) {
    services->crash_report_set_user = [crash](std::optional<std::string> email) {
      crash->set_user_email(email.value_or(std::string()));
    };
  }
  if (calendar && calendar->tokens) {
    services->google_calendar_revoke_and_forget = [calendar] {
      (void)calendar::google_calendar_revoke_and_forget(*calendar->tokens, calendar::oauth_context(*calendar));
    };
  }
  if (keyring) {
    services->ai_route_usable = [keyring, session](const settings::AppSettings& s) {
      const auto config = llm::llm_config_from_settings(s);
      const std::string key =
          llm::llm_resolve_api_key(*keyring, session.get(), s.cloud_user_email, config.provider, config.api_key);
      return llm::llm_provider_configured(s.local_llm_base_url, config.provider, key, config.base_url);
    };
  }
  services->show_preflight_notice = [](const host::AppHandle& app, int kind) {
    dictation::show_preflight_error(app, "", kind);
  };
  return services;
}

}  // namespace quelby::app
