#pragma once
// The start-up steps between the key migration and the shell: the lifetime
// statistics, the data-retention purge, the hotkey backend and the four
// long-lived threads. Each takes what it acts on, so the order and the log
// lines can be checked without running the whole process.
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

#include "core/result.h"

namespace quelby::input {
class HotkeyBackend;
}
namespace quelby::settings {
struct AppSettings;
class SettingsStore;
}  // namespace quelby::settings

namespace quelby::app {

struct AppState;
struct AppHandleSlot;
class BackgroundThreads;

// Our names for the four threads start-up leaves unnamed.
inline constexpr const char* kWhisperPrewarmThread = "whisper-prewarm";
inline constexpr const char* kNotesAutoSyncThread = "notes-autosync";
inline constexpr const char* kWhisperIdleUnloadThread = "whisper-unload";
inline constexpr const char* kStartupWarmupThread = "search-warmup";

// The back-fill, then the repair; each answers whether it saved. When either
// saved, `copy` is replaced by a fresh copy of the cached settings. Answers
// whether it was replaced.
struct LifetimeStatsSteps {
  std::function<bool()> backfill;
  std::function<bool()> repair;
  std::function<settings::AppSettings()> fresh_copy;
};
LifetimeStatsSteps lifetime_stats_steps(settings::SettingsStore& store);
bool run_lifetime_stats(settings::AppSettings& copy, const LifetimeStatsSteps& steps);

// Purges old trash when `data_retention_enabled`, logging a count above 0
// and a failure; `purge` defaults to the notes store's.
using TrashPurge = std::function<core::Result<std::uint64_t>(std::uint32_t days)>;
void run_data_retention(const settings::AppSettings& copy, const TrashPurge& purge = {});

// The backend with its initial table, then slot 0's binding and, for slots 1
// to 4, each binding followed by its enabled flag.
std::shared_ptr<input::HotkeyBackend> create_hotkey_backend(const settings::AppSettings& copy);

// The four thread bodies, replaceable in tests; empty ones run the owning
// subsystem's.
struct StartupThreadBodies {
  std::function<void(std::stop_token)> whisper_prewarm;
  std::function<void(std::stop_token)> notes_auto_sync_loop;
  std::function<void(std::stop_token)> whisper_idle_unload_timer;
  std::function<void(std::stop_token)> startup_warmup_thread;
};

// Starts, in order, the pre-warm, the notes auto-sync loop (which waits for
// the handle in `slot`), the idle-unload timer and the search warm-up. A
// thread that cannot be created is the panic "failed to spawn thread".
void start_startup_threads(BackgroundThreads& threads, std::shared_ptr<AppState> state,
                           std::shared_ptr<AppHandleSlot> slot, StartupThreadBodies bodies = {});

}  // namespace quelby::app
