/*
 * Brings the lifetime figures and the cloud account into step in one run: check the switch and the
 * day limit, pull and merge, push, then stamp the time. A failed request does not end the run, so
 * the stamp moves even then and the next unforced run waits a full day. Settings exist twice, as a
 * working copy under its mutex and in the settings store, and the stamp goes to both. The push
 * reads the store after the pull, so it carries the merged figures.
 */
#include "telemetry/insights_sync.h"

#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "core/http.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/record_f32.h"
#include "core/text.h"
#include "host/shell.h"
#include "settings/lifetime_stats.h"
#include "settings/runtime_fields.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_update.h"
#include "telemetry/insights_store.h"
#include "telemetry/insights_usage.h"
#include "telemetry/telemetry_options.h"

namespace quelby::telemetry {
namespace {

constexpr std::string_view kInsightsSyncLog = "quelby_lib::telemetry::insights_sync";
constexpr std::chrono::seconds kRequestTimeout{10};
constexpr std::uint64_t kDaySeconds = 86400;

std::uint64_t system_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A negative count would turn into a huge unsigned number, and every stamp would look long past.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

void session_expired(const host::AppHandle& app, account::CloudSecretStore& secrets) {
  // Cleared before the event goes out, so a listener that reacts to it finds the cache already
  // empty.
  secrets.cache_clear();
  (void)app.emit(account::kCloudSessionExpiredEvent, "null");
}

core::Result<core::HttpResponse> send(const account::CloudApi& api, std::string method, const std::string& token,
                                      std::string body) {
  core::HttpRequest req;
  req.method = std::move(method);
  req.url = api.url("/api/me/insights");
  req.headers.set("Authorization", "Bearer " + token);
  // An empty body marks the pull, which then goes out without a content type.
  if (!body.empty()) {
    req.headers.set("Content-Type", "application/json");
    req.body = std::move(body);
  }
  // Set on each request by itself, so a run that makes both can use it twice.
  req.timeout = kRequestTimeout;
  return api.client.send(req);
}

}  // namespace

std::string insights_push_body(const settings::AppSettings& s, std::uint32_t current_streak,
                               std::uint32_t longest_streak) {
  // Widened to double and written shortest; null when not finite.
  nlohmann::json wpm = nullptr;
  if (std::isfinite(s.best_wpm)) wpm = static_cast<double>(s.best_wpm);
  // The JSON library's default object sorts its keys, so the output order does not depend on this
  // list. The streaks come in as arguments because they are worked out from the day buckets, not
  // read from the settings.
  const nlohmann::json body = {{"best_session_words", s.best_session_words},
                               {"best_wpm", wpm},
                               {"current_streak", current_streak},
                               {"flame_tier_reached", s.flame_tier_reached},
                               {"lifetime_dictations", s.lifetime_dictations},
                               {"lifetime_speaking_ms", s.lifetime_speaking_ms},
                               {"lifetime_words", s.lifetime_words},
                               {"longest_streak", longest_streak}};
  return body.dump();
}

void insights_sync(const host::AppHandle& app, bool force, const InsightsSyncOptions& options) {
  auto working = app.state<settings::SettingsState>();
  auto store = app.state<settings::SettingsStore>();
  if (!working || !store) return;
  const TelemetryOptions start = telemetry_options_from_settings(*working);
  if (!start.settings_sync_enabled) return;
  const std::uint64_t stamp = start.insights_last_sync_at;
  const std::uint64_t now = options.now_unix ? options.now_unix() : system_now();
  if (!force) {
    // A stamp ahead of the clock counts as no time elapsed, since the unsigned subtraction would
    // wrap. With a stamp of 1000, a run at 87399 stops after 86399 seconds and one at 87400 goes
    // on. Forcing skips this test but not the sync switch above.
    const std::uint64_t elapsed = stamp > now ? 0 : now - stamp;
    if (elapsed < kDaySeconds) return;
  }
  // Either may be absent; both requests are then skipped and the run goes straight to the stamp.
  auto secrets = app.state<account::CloudSecretStore>();
  auto api = app.state<account::CloudApi>();

  // Pull. The switch and the account are read anew before each request.
  if (const TelemetryOptions sw = telemetry_options_from_settings(*working);
      sw.settings_sync_enabled && !sw.cloud_user_email.empty() && secrets && api) {
    if (const auto token = secrets->get(sw.cloud_user_email)) {
      auto reply = send(*api, "GET", *token, {});
      if (!reply) {
        core::log::warn(kInsightsSyncLog, "[insights-sync] pull failed: {}", core::redact_for_log(reply.error().message));
      } else if (reply->status == 401) {
        session_expired(app, *secrets);
      } else if (reply->success()) {
        // Any other status, or a body that yields no figures, is passed over without a log line.
        if (auto cloud = settings::cloud_insights_from_response(reply->body)) {
          if (settings::insights_sync_merge(*store, *cloud)) {
            // Taken before the working mutex is locked, so the store is not entered while that
            // mutex is held. The events below follow after its release, so a listener may lock it
            // again.
            const settings::AppSettings merged = store->settings_snapshot();
            {
              std::lock_guard lock(working->mutex);
              settings::settings_keep_runtime_fields(working->value, merged);
            }
            (void)app.emit(kInsightsUpdatedEvent, "null");
            (void)app.emit(settings::kSettingsChangedEvent, "null");
          }
        }
      }
    }
  }

  // Push, whatever the pull did.
  if (const TelemetryOptions sw = telemetry_options_from_settings(*working);
      sw.settings_sync_enabled && !sw.cloud_user_email.empty() && secrets && api) {
    if (const auto token = secrets->get(sw.cloud_user_email)) {
      const settings::AppSettings cached = store->settings_snapshot();
      // Without an Insights state both streaks are sent with their default values. The lock covers
      // only the load and the calculation and is released before the request.
      HeatmapAndStreaks streaks;
      if (auto insights = app.state<Insights>()) {
        auto held = insights->lock();
        streaks = insights_heatmap_and_streaks(insights->load_locked().daily, static_cast<std::int64_t>(now));
      }
      auto reply = send(*api, "PUT", *token, insights_push_body(cached, streaks.current_streak, streaks.longest_streak));
      if (!reply) {
        core::log::warn(kInsightsSyncLog, "[insights-sync] push failed: {}", core::redact_for_log(reply.error().message));
      } else if (reply->status == 401) {
        session_expired(app, *secrets);
      }
    }
  }

  // The stamp, on every run past the conditions: only this field changes.
  {
    // The time is the one read at the start of the run, not after the requests. The working copy
    // is what the day limit reads, so the limit holds in this process even if the saved update
    // below fails.
    std::lock_guard lock(working->mutex);
    working->value.insights_last_sync_at = now;
  }
  (void)settings::update(*store, [&](settings::AppSettings& s) { s.insights_last_sync_at = now; });
}

}  // namespace quelby::telemetry
