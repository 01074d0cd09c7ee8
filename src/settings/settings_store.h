#pragma once
// The settings store: settings.json read once (with retries, repair and
// upgrade), kept in a cache that readers copy from, and saved atomically.
// Secret fields live in the OS credential store, never in the file.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/result.h"
#include "host/keyring.h"
#include "settings/app_settings.h"

namespace quelby::settings {

struct SettingsState;

inline constexpr std::string_view kSecretService = "quelby-settings";

// The file operations the store needs, so tests can make a file fail.
class SettingsFiles {
public:
  virtual ~SettingsFiles() = default;
  // true when there is an entry; false only for "no such file"; any other
  // failure to examine it is an error.
  virtual core::Result<bool> exists(const std::filesystem::path& path);
  virtual core::Result<std::string> read(const std::filesystem::path& path);
  virtual core::Status write_atomic(const std::filesystem::path& target, std::string_view bytes);
};

// Temporary sibling of `target`: its last extension replaced by
// "tmp.<pid>.<counter>" (settings.json -> settings.tmp.4312.0), the counter
// shared by every such write in the process.
std::filesystem::path settings_temp_path(const std::filesystem::path& target);

// Writes bytes to settings_temp_path(target), flushes them to disk and
// renames over the target. On failure the target is unchanged and no
// temporary file remains; the mode of the file replaced is kept (a 0600
// settings.json stays 0600). Errors read "<description> (os error N)".
core::Status settings_write_atomic(const std::filesystem::path& target, std::string_view bytes);

// Nobody signed in, the four hotkey switches, stt_backend and llm_provider at
// their defaults.
bool settings_are_bare_defaults(const AppSettings& settings);

// Sanitising and schema upgrade of a record as read; logs each change.
void repair_settings(AppSettings& settings);

enum class SaveOutcome {
  Saved,
  Unchanged,            // settings::update: the change changed nothing, nothing was written
  SkippedDegraded,      // settings.json was unreadable at launch: left alone
  SkippedBareDefaults,  // placeholder record over populated stored settings
};

// Who made a save: the user (their own change, or one made for them such
// as a pulled value), or the program by itself (the AI route and switches
// a sign-in sets), which is no change of the user's.
enum class SaveBy { User, Program };

// Told of each save that reached settings.json: the record it replaced, the
// record written and who made it. Runs under the save lock, so saves reach
// it in their order; it must not save the settings.
using SettingsSavedHook = std::function<void(const AppSettings& before, const AppSettings& after, SaveBy by)>;

struct SettingsStoreOptions {
  std::shared_ptr<host::Keyring> keyring;  // required
  std::shared_ptr<SettingsFiles> files;    // default: the real file system
  // Pause between read attempts; default: std::this_thread::sleep_for.
  std::function<void(std::chrono::milliseconds)> sleep;
  SettingsSavedHook saved;  // optional
};

// The process-wide settings cache and its file. Built once at start-up and
// shared by reference; every operation may be called from any thread.
class SettingsStore {
public:
  explicit SettingsStore(SettingsStoreOptions options);
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // Reads, repairs and upgrades settings.json (never fails). Runs once, as
  // the filling step of the cache; exposed for start-up and tests.
  AppSettings load_settings();

  // A private copy of the cached record (loads on first use).
  AppSettings settings_snapshot();
  // Calls fn(const AppSettings&) under the read lock, for reading a field or two.
  template <class Fn>
  decltype(auto) read(Fn&& fn) {
    ensure_loaded();
    std::shared_lock lock(cache_mu_);
    return fn(static_cast<const AppSettings&>(cache_));
  }

  // Writes secrets to the credential store, then settings.json, then the
  // cache. The guards answer a Skipped outcome (and log a warning).
  core::Result<SaveOutcome> save_settings(const AppSettings& settings);
  // Under the save lock: `make` answers the record to save (none: nothing
  // to save, Unchanged), which is then saved as save_settings does. The one
  // place settings::update takes the lock; `make` must not save.
  core::Result<SaveOutcome> save_under_lock(const std::function<std::optional<AppSettings>()>& make,
                                            SaveBy by = SaveBy::User);

  bool settings_needs_onboarding();

  // The working copy (AppState's settings) that each save's changed fields
  // reach under the save lock, so it never lags behind a writer that saved
  // the stored record alone (a dictionary cycle, the statistics). Set once
  // at start-up; none: saves reach only the cache.
  void mirror_saves_into(std::weak_ptr<SettingsState> working);

  bool is_degraded() const { return degraded_.load(); }

  // The lifetime-statistics repair runs once per process (the store lives as
  // long); a second caller waits for the first.
  std::once_flag lifetime_repair_once;
  std::atomic<bool> lifetime_repair_saved{false};
  std::uint64_t disk_reads() const { return disk_reads_.load(); }

private:
  void ensure_loaded();
  void fill_secrets(AppSettings& settings);
  bool skip_degraded_save();
  core::Result<SaveOutcome> save_locked(const AppSettings& settings, SaveBy by = SaveBy::User);

  SettingsStoreOptions options_;
  std::atomic<bool> degraded_{false};
  std::atomic<std::uint64_t> disk_reads_{0};

  std::once_flag loaded_;
  std::shared_mutex cache_mu_;
  AppSettings cache_;

  std::mutex save_mu_;  // saves run one at a time so the cache matches the file
  std::weak_ptr<SettingsState> working_;  // under save_mu_
  std::mutex secrets_mu_;
  // Secret fields whose credential-store read failed: an empty value there
  // means "unknown", so a save must not delete the stored entry.
  std::set<std::string, std::less<>> unread_secrets_;
  // Under secrets_mu_: the legacy keys as settings.json holds them.
  std::map<std::string, std::string, std::less<>> legacy_in_file_;
};

}  // namespace quelby::settings
