#include "dictation/delivery/dictation_statistics.h"

#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "core/log.h"
#include "core/text.h"
#include "core/thread.h"
#include "dictation/dictation_state.h"
#include "dictation/overlay/capture_pill.h"
#include "dictation/overlay/overlay.h"
#include "host/shell.h"
#include "notifications/notification_delivery.h"
#include "notifications/notifications_state.h"
#include "settings/lifetime_stats.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_update.h"
#include "telemetry/insights_store.h"
#include "telemetry/lifetime_stats_reply.h"
#include "telemetry/voice_profile.h"

namespace quelby::dictation {
namespace {

constexpr std::string_view kDictationStatisticsLog = "quelby";
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax64 - b ? kMax64 : a + b; }

std::uint64_t now_secs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::uint32_t word_count(std::string_view text) {
  const std::size_t n = core::text::count_words(text);
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

// The statistics fields from the cache into the working settings.
void copy_statistics(settings::AppSettings& to, const settings::AppSettings& from) {
  to.lifetime_words = from.lifetime_words;
  to.lifetime_dictations = from.lifetime_dictations;
  to.lifetime_speaking_ms = from.lifetime_speaking_ms;
  to.best_session_words = from.best_session_words;
  to.best_wpm = from.best_wpm;
  to.stats_backfilled = from.stats_backfilled;
  to.flame_tier_reached = from.flame_tier_reached;
  to.gamification_unlocked_at = from.gamification_unlocked_at;
  to.pending_celebration_tier = from.pending_celebration_tier;
  to.settings_schema_version = from.settings_schema_version;
}

bool main_window_is_focused(const host::AppHandle& app) {
  auto main = app.window("main");
  if (!main) return false;
  auto focused = main->is_focused();
  return focused && *focused;
}

std::string first_chars(std::string_view text, std::size_t n) { return std::string(core::text::truncate_chars(text, n)); }

}  // namespace

void add_dictation_to_totals(settings::AppSettings& s, std::uint32_t words, std::uint64_t speaking_ms) {
  s.lifetime_words = sat_add(s.lifetime_words, words);
  s.lifetime_speaking_ms = sat_add(s.lifetime_speaking_ms, speaking_ms);
  s.lifetime_dictations = sat_add(s.lifetime_dictations, 1);
  s.best_session_words = std::max(s.best_session_words, words);
  if (words >= 8 && speaking_ms >= 3000) {
    const float wpm = static_cast<float>(words) / (static_cast<float>(speaking_ms) / 60000.0f);
    if (wpm > s.best_wpm) s.best_wpm = wpm;
  }
}

bool raise_flame_tier(settings::AppSettings& s, std::uint8_t tier, std::uint64_t now) {
  if (s.flame_tier_reached >= tier) return false;
  s.flame_tier_reached = tier;
  const std::size_t missing = tier > s.gamification_unlocked_at.size() ? tier - s.gamification_unlocked_at.size() : 0;
  for (std::size_t i = 0; i < missing; ++i) s.gamification_unlocked_at.push_back(missing == 1 ? now : 0);
  s.pending_celebration_tier = tier;
  return true;
}

void dictation_statistics(const host::AppHandle& app, const StatisticsOptions& options,
                          const DictationFigures& figures) {
  const auto store = app.state<settings::SettingsStore>();
  const auto working = app.state<settings::SettingsState>();
  const auto dictation = app.state<DictationState>();
  const auto insights = app.state<telemetry::Insights>();
  const std::uint32_t words = word_count(figures.final_text);

  std::uint64_t lifetime_words = 0;
  std::optional<std::uint8_t> crossed;
  if (store && dictation) {
    std::lock_guard stats(dictation->statistics_lock);
    // 1. Totals.
    auto saved = settings::update(*store, [&](settings::AppSettings& s) {
      add_dictation_to_totals(s, words, figures.speaking_ms);
      lifetime_words = s.lifetime_words;
    });
    if (!saved) core::log::warn(kDictationStatisticsLog, "[Quelby] Failed to persist lifetime stats: {}", saved.error().message);
    // 5. Flame tier.
    if (options.gamification) {
      const std::uint8_t tier = settings::flame_tier_for_words(lifetime_words);
      bool raised = false;
      auto tier_saved = settings::update(*store, [&](settings::AppSettings& s) {
        // A failed save above leaves the cache behind: the tier follows the
        // totals just computed.
        s.lifetime_words = std::max(s.lifetime_words, lifetime_words);
        raised = raise_flame_tier(s, tier, now_secs());
        return raised;
      });
      if (raised) {
        if (!tier_saved) {
          core::log::warn(kDictationStatisticsLog, "[Quelby] Failed to persist flame-tier crossing: {}", tier_saved.error().message);
        }
        crossed = tier;
      }
    }
    // 6. The working copy sees the new figures at once.
    if (working) {
      const auto cached = store->settings_snapshot();
      std::lock_guard lock(working->mutex);
      copy_statistics(working->value, cached);
    }
  }
  // 2.
  (void)app.emit("dictation-stats",
                 nlohmann::json{{"words", words}, {"speaking_ms", figures.speaking_ms}}.dump());
  // 3. Insights.
  if (words > 0 && insights) {
    const auto secs = static_cast<std::int64_t>(now_secs());
    if (auto recorded = insights->record_dictation(words, figures.app_category, secs); !recorded) {
      core::log::warn(kDictationStatisticsLog, "[Quelby] Failed to record dictation insights: {}", recorded.error().message);
    }
  }
  // 4. Voice profile.
  if (options.voice_profile && insights) {
    const std::uint8_t level = settings::voice_profile_version_for_words(lifetime_words);
    if (level > 0 && level > insights->synced_version()) {
      // Nobody waits for it: the reaper joins it when it ends.
      auto started = core::try_spawn_with_stack("voice-profile", 0, [app, level](std::stop_token) {
        if (auto r = telemetry::voice_profile_generate_task(app, level, false, true); !r) {
          core::log::warn(kDictationStatisticsLog, "[Quelby] Voice profile generation skipped: {}", r.error().message);
        }
      });
      if (started) core::reap_when_done(std::move(*started));
    }
  }
  // 5, continued: the events of a new tier.
  if (crossed) {
    const auto& row = settings::kFlameTiers[*crossed - 1];
    (void)app.emit("milestone-crossed", nlohmann::json{{"tier", *crossed},
                                                       {"flames", *crossed},
                                                       {"threshold", row.threshold},
                                                       {"label", row.name},
                                                       {"totalWords", lifetime_words}}
                                            .dump());
    if (auto notes = app.state<notifications::NotificationsState>()) {
      const auto item = notes->inbox.notification_inbox_push(notifications::NewNotification{
          .category = "product",
          .title = fmt::format("New flame unlocked: {} 🔥", row.name),
          .body = fmt::format("You've dictated {} words and earned flame {} of {}.", lifetime_words, *crossed, 7),
          .action_kind = "open-insights",
          .action_url = std::nullopt,
          .action_label = "See your flames",
          .dedup_key = std::nullopt,
          .i18n = std::nullopt});
      notifications::notification_emit_received(app, item, true);
    }
  }
  // 7.
  if (store && insights) {
    const std::string stats = settings::lifetime_stats_to_json(telemetry::compute_lifetime_stats(*store, *insights));
    (void)app.emit("lifetime-stats-updated", stats);
    (void)app.emit("dictation-stats-updated", fmt::format(R"({{"dictationWords":{},"lifetime":{}}})", words, stats));
  }
  // 8.
  if (options.notify_done && !main_window_is_focused(app)) {
    const std::string preview = first_chars(figures.final_text, 120);
    if (core::text::trim(preview).empty()) {
      notifications::os_notification_show(app, "notification.transcription.title",
                                          "notification.transcription.bodyInserted", core::Json::object());
    } else {
      notifications::os_notification_show(app, "notification.transcription.title", "notification.transcription.body",
                                          core::Json{{"detail", preview}});
    }
  }
  // 9.
  if (!figures.delivered) return;
  OverlayState pill;
  pill.kind = OverlayKind::Success;
  pill.mode = OverlayMode::Speech;
  pill.mode_label = capture_mode_label(OverlayMode::Speech, app);
  pill.label = options.auto_paste ? "Inserted" : "Copied";
  if (!core::text::trim(figures.final_text).empty()) pill.transcript = figures.final_text;
  pill_set(app, pill);
  pill_schedule_reset(app, 1500);
}

void ack_celebration(const host::AppHandle& app, std::uint8_t tier) {
  const auto store = app.state<settings::SettingsStore>();
  const auto dictation = app.state<DictationState>();
  if (!store || !dictation) return;
  std::lock_guard stats(dictation->statistics_lock);
  bool cleared = false;
  auto saved = settings::update(*store, [&](settings::AppSettings& s) {
    if (s.pending_celebration_tier != tier) return false;
    s.pending_celebration_tier = 0;
    cleared = true;
    return true;
  });
  if (!cleared) return;
  if (!saved) {
    core::log::warn(kDictationStatisticsLog, "[Quelby] Failed to clear pending celebration: {}", saved.error().message);
    return;
  }
  if (auto working = app.state<settings::SettingsState>()) {
    std::lock_guard lock(working->mutex);
    working->value.pending_celebration_tier = 0;
  }
}

void register_statistics_commands(commands::ArmRegistry& registry) {
  (void)registry.add("ack_celebration", [](commands::CommandCall call) {
    auto tier = call.arg<std::uint8_t>("tier");
    if (!tier) return call.reject(tier.error());
    ack_celebration(call.app(), *tier);
    call.resolve_null();
  });
}

}  // namespace quelby::dictation
