/*
 * Carries out four start-up steps, each acting only on what it is handed. The statistics and
 * retention steps work on a plain settings copy, so the statistics step has to come first if
 * retention is to see the refreshed values. The hotkey step fills a new backend from the same kind
 * of copy. The last step hands four long-running bodies to the thread owner, each holding shared
 * ownership of the application state and each replaceable by the caller.
 */
#include "app/startup_steps.h"

#include <utility>

#include "app/app_setup.h"
#include "app/app_state.h"
#include "app/background_threads.h"
#include "core/log.h"
#include "host/win32.h"
#include "input/hotkey_backend.h"
#include "notes/jobs/auto_sync_loop.h"
#include "notes/notes_startup.h"
#include "settings/app_settings.h"
#include "settings/lifetime_stats.h"
#include "settings/settings_store.h"
#include "settings/settings_state.h"
#include "stt_local/stt_local_state.h"
#include "stt_local/whisper_context_cache.h"
#include "stt_local/whisper_release.h"

namespace quelby::app {
namespace {
constexpr std::string_view kStartupStepsLog = "quelby";
}

LifetimeStatsSteps lifetime_stats_steps(settings::SettingsStore& store) {
  // The three closures hold the store by reference, so the store must outlive the returned steps.
  return {[&store] { return settings::lifetime_stats_backfill(store); },
          [&store] { return settings::lifetime_stats_log_repair(store); },
          [&store] { return store.settings_snapshot(); }};
}

bool run_lifetime_stats(settings::AppSettings& copy, const LifetimeStatsSteps& steps) {
  // Both run whatever the first answered.
  const bool backfilled = steps.backfill && steps.backfill();
  const bool repaired = steps.repair && steps.repair();
  // An unset step counts as "saved nothing". With backfill false and repair true the copy is still
  // replaced; with both false it stays untouched and the caller gets false.
  if (!(backfilled || repaired) || !steps.fresh_copy) return false;
  copy = steps.fresh_copy();
  return true;
}

void run_data_retention(const settings::AppSettings& copy, const TrashPurge& purge) {
  if (!copy.data_retention_enabled) return;
  // An empty `purge` selects the notes store. A failure is only logged, so start-up carries on,
  // and a count of 0 leaves no log line.
  auto removed = purge ? purge(copy.data_retention_days) : notes::notes_purge_old_trash(copy.data_retention_days);
  if (!removed) {
    core::log::warn(kStartupStepsLog, "[Quelby] Data retention cleanup failed: {}", removed.error().message);
  } else if (*removed > 0) {
    core::log::info(kStartupStepsLog, "[Quelby] Purged {} old soft-deleted notes/notebooks", *removed);
  }
}

std::shared_ptr<input::HotkeyBackend> create_hotkey_backend(const settings::AppSettings& s) {
  // The desktop every input back end and the text injector work on.
  auto backend = std::make_shared<input::HotkeyBackend>(std::make_shared<host::win32::Desktop>(),
                                                        std::make_shared<input::HeldTriggerVk>(0));
  (void)backend->hotkey_post_update(0, s.hotkey);
  // Position decides the slot: command is 1, AI instruction 2, agent 3, meeting 4. Reordering the
  // rows would move the bindings. The rows point into `s`, which outlives this table.
  const std::pair<const std::string*, bool> slots[] = {
      {&s.command_hotkey, s.command_hotkey_enabled},
      {&s.ai_instruction_hotkey, s.ai_instruction_hotkey_enabled},
      {&s.agent_hotkey, s.agent_hotkey_enabled},
      {&s.meeting_hotkey, s.meeting_hotkey_enabled},
  };
  std::uint8_t slot = 1;
  for (const auto& [text, enabled] : slots) {
    (void)backend->hotkey_post_update(slot, *text);
    (void)backend->hotkey_set_slot_enabled(slot, enabled);
    ++slot;
  }
  return backend;
}

void start_startup_threads(BackgroundThreads& threads, std::shared_ptr<AppState> state,
                           std::shared_ptr<AppHandleSlot> slot, StartupThreadBodies bodies) {
  // Each body keeps its own reference to the state for as long as it runs.
  auto with_state = [&state](std::function<void(std::stop_token)> body,
                             std::function<void(AppState&, std::stop_token)> fallback) {
    // The inner closure copies the shared pointer, while the outer one only borrows it for the
    // duration of this call. A replacement body gets the stop token but not the state.
    return [state, body = std::move(body), fallback = std::move(fallback)](std::stop_token stop) {
      if (body) {
        body(std::move(stop));
      } else {
        fallback(*state, std::move(stop));
      }
    };
  };
  threads.start(kWhisperPrewarmThread, with_state(std::move(bodies.whisper_prewarm), [](AppState& s, std::stop_token stop) {
                  stt_local::whisper_prewarm(*s.stt_local, *s.settings, std::move(stop));
                }));
  // Built by hand because its fallback needs the handle slot, not the state; `state` is captured
  // purely to keep it alive.
  threads.start(kNotesAutoSyncThread, [state, slot = std::move(slot), body = std::move(bodies.notes_auto_sync_loop)](
                                          std::stop_token stop) {
    if (body) {
      body(std::move(stop));
      return;
    }
    // The getter reads the slot afresh on each call, so a handle stored later is still found. A
    // null slot reads as no handle.
    notes::notes_auto_sync_loop([slot] { return slot ? slot->get() : std::nullopt; }, std::move(stop));
  });
  threads.start(kWhisperIdleUnloadThread,
                with_state(std::move(bodies.whisper_idle_unload_timer), [](AppState& s, std::stop_token stop) {
                  stt_local::whisper_idle_unload_timer(*s.stt_local, *s.settings, std::move(stop));
                }));
  threads.start(kStartupWarmupThread, with_state(std::move(bodies.startup_warmup_thread), [](AppState& s, std::stop_token stop) {
                  notes::startup_warmup_thread(*s.notes, std::move(stop));
                }));
}

}  // namespace quelby::app
