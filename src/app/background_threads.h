#pragma once
// The shell's long-lived background threads. Every thread is owned by one
// BackgroundThreads (kept by the set-up step's owner), gets a stop token and
// is stopped with a bounded join at exit; a thread that misses the deadline
// is handed to the reaper instead of blocking the exit.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "app/app_state.h"
#include "core/result.h"
#include "core/thread.h"
#include "core/thread_group.h"
#include "core/wake_channel.h"
#include "host/shell.h"

namespace quelby::app {

// Names of the threads whose creation failure is ignored.
inline constexpr const char* kCloudSessionBootCheckThread = "cloud-session-boot-check";
inline constexpr const char* kShowWindowFallbackThread = "show-window-fallback";
inline constexpr const char* kShowOverlayFallbackThread = "show-overlay-fallback";
inline constexpr const char* kOverlayLivenessWatchdogThread = "overlay-liveness-watchdog";

// Our own names for the threads the shell leaves unnamed (at most 15 bytes).
inline constexpr const char* kReminderThread = "reminders";
inline constexpr const char* kAnnouncementsThread = "announcements";
inline constexpr const char* kNotificationSeedThread = "notif-seed";
inline constexpr const char* kNotesSyncThread = "notes-sync";
inline constexpr const char* kBoardsSyncThread = "boards-sync";
inline constexpr const char* kSettingsSyncThread = "settings-sync";
inline constexpr const char* kOverlayTimerThread = "overlay-timer";
inline constexpr const char* kVoiceProfileThread = "voice-profile";
inline constexpr const char* kInitialCloudSyncThread = "initial-sync";

// The shell's long-lived threads: 8 MiB stacks, a 3 s bound on the stop at
// exit.
class BackgroundThreads : public core::ThreadGroup {
public:
  static constexpr std::size_t kStackBytes = 8u << 20;
  // `spawner` unset: core::try_spawn_with_stack; tests inject one that refuses.
  explicit BackgroundThreads(core::ThreadSpawner spawner = {});
};

// The bodies of the sync threads, replaceable for tests; unset: the owning
// subsystem's worker (the notes and boards sync workers, the settings push
// on the same worker loop with its 3 s window).
using SyncWorkerBody = std::function<void(core::WakeChannel& receiver, std::stop_token stop)>;
struct SyncThreadOptions {
  SyncWorkerBody worker;
};

// Spawners of the unnamed threads; each moves its arguments into the thread
// and returns at once.
void spawn_reminder_thread(BackgroundThreads& threads, std::shared_ptr<AppState> state, host::AppHandle app);
void spawn_announcements_thread(BackgroundThreads& threads, host::AppHandle app);
// `sleep` replaces the seed's 8 s wait in tests.
void spawn_notification_seed_thread(BackgroundThreads& threads, host::AppHandle app,
                                    core::SleepOrStop sleep = core::sleep_or_stop);
void spawn_notes_sync_thread(BackgroundThreads& threads, std::shared_ptr<AppState> state, host::AppHandle app,
                             std::shared_ptr<core::WakeChannel> receiver, SyncThreadOptions options = {});
void spawn_boards_sync_thread(BackgroundThreads& threads, std::shared_ptr<AppState> state, host::AppHandle app,
                              std::shared_ptr<core::WakeChannel> receiver, SyncThreadOptions options = {});
void spawn_settings_sync_thread(BackgroundThreads& threads, std::shared_ptr<AppState> state, host::AppHandle app,
                                std::shared_ptr<core::WakeChannel> receiver, SyncThreadOptions options = {});

// Makes the three wake channels, stores their senders in the AppState slots
// and starts the notes, boards and settings sync threads.
void start_sync_threads(BackgroundThreads& threads, const std::shared_ptr<AppState>& state,
                        const host::AppHandle& app);

// The overlay timer: started at most once per AppState (overlay_timer_started).
// `loop` replaces the overlay's timer loop in tests. True when this call
// started it.
using OverlayTimerLoop = std::function<void(host::AppHandle, std::stop_token)>;
bool spawn_overlay_timer_thread(BackgroundThreads& threads, host::AppHandle app, OverlayTimerLoop loop = {});

// "cloud-session-boot-check", only while `cloud_stt_enabled` is on; true when
// started. `check` replaces the account's boot check in tests.
using AppTask = std::function<void(const host::AppHandle&, std::stop_token)>;
bool start_cloud_session_boot_check(BackgroundThreads& threads, const std::shared_ptr<AppState>& state,
                                    host::AppHandle app, AppTask check = {});

// "overlay-liveness-watchdog"; true when started.
bool start_overlay_liveness_watchdog(BackgroundThreads& threads, host::AppHandle app, AppTask watchdog = {});

// The first cloud sync after sign-in, on an unnamed thread that ends after it.
void start_initial_cloud_sync(BackgroundThreads& threads, std::shared_ptr<AppState> state, host::AppHandle app,
                              AppTask sync = {});

// The body of the thread the dictation pipeline starts after a dictation.
// `task` replaces the voice-profile task in tests.
using VoiceProfileTask = std::function<core::Status(const host::AppHandle&, AppState&, std::uint8_t level)>;
void voice_profile_thread(const host::AppHandle& app, AppState& state, std::uint8_t level,
                          const VoiceProfileTask& task = {});

}  // namespace quelby::app
