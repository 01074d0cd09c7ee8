#pragma once
// Settings cloud synchronisation: the synced subset of the settings record
// in step with the account's one settings document under /api/me/settings.
// The document is merged by key against the document as last synchronised
// (kept in settings_sync_base.json with this computer's values then): a key
// changed there and not here is taken, a key changed here stays and goes
// out with the next push. A push first reads the document and merges it, so
// it never puts back a key another computer changed. The settings-sync
// thread pushes (3 s after the first wake); the notes auto-sync loop and the
// initial cloud sync push too, which pulls first. Before any base is kept,
// a pull takes a document newer than the stamp whole and a push sends this
// computer's values whole.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/http.h"
#include "core/result.h"

namespace quelby::host {
class AppHandle;
class Keyring;
}

namespace quelby::settings {

class SettingsStore;
struct SettingsState;

// The settings-sync thread's window: fixed from the first wake.
inline constexpr std::chrono::milliseconds kSettingsSyncWindow{3000};

// What settings sync needs of the signed-in cloud account (a higher layer);
// the application connects it as managed state.
struct SettingsSyncLink {
  struct Cloud {
    core::HttpClient client;
    std::string base_url;  // no trailing slash
  };
  // The shared cloud client and base; nullopt when there is none.
  std::function<std::optional<Cloud>()> cloud;
  // The session secret of the account; nullopt when none is stored.
  std::function<std::optional<std::string>(const std::string& email)> secret;
  // Drops the cached secret after a 401 (the stored one stays).
  std::function<void()> clear_cached_secret;
  // One pull or push at a time: each reads and writes the base.
  std::mutex exchange;
};

inline constexpr std::string_view kSettingsSyncBaseFileName = "settings_sync_base.json";

// The account's settings document as last synchronised (its synced keys)
// and this computer's synced values at that time.
struct SettingsSyncBase {
  std::string account;
  nlohmann::json document = nlohmann::json::object();
  nlohmann::json local = nlohmann::json::object();
};

struct SettingsSyncOptions {
  // Unset: the system clock, in milliseconds since 1970 (0 before).
  std::function<std::uint64_t()> now_ms;
  std::chrono::milliseconds timeout{10000};
};

// The pull answer's text read: nullopt for `null`, for text that is not
// JSON, a repeated key, a missing `settings`, or an `updated_at` that is
// not an unsigned integer. `updated_at` absent reads as 0.
struct CloudSettings {
  nlohmann::json settings;  // any value; only an object is merged
  std::uint64_t updated_at = 0;
};
std::optional<CloudSettings> cloud_settings_from_response(std::string_view body);

// Copies the incoming synced values changed there and not here (against
// `base`) into the settings record, under the settings lock and through the
// store's one write path. Values that save_settings_cmd's checks would
// refuse are left out, and so is the base URL of a language-model feature
// whose provider's key is stored on this computer (`keyring`, or the
// record's own key fields), and the provider and addresses of a feature the
// document would send to a host this computer's settings do not name: they
// stay as this computer set them, and one warning names what was not
// applied. `base` then holds the document and this computer's values of the
// keys it took or left (a key left so is not pushed back over the
// document). True when something changed and was saved.
bool settings_sync_apply_incoming(SettingsState& state, SettingsStore& store, const nlohmann::json& settings,
                                  host::Keyring* keyring, SettingsSyncBase& base);

// The pull: the document, merged. The push: the pull's merge, then the
// synced values, each key not changed here since the last sync as the
// document holds it (its wire form kept); after a 2xx answer that is the
// base. A push whose read of the document fails (no answer, 401, a status
// outside 2xx) sends nothing.
void settings_sync_pull(const host::AppHandle& app, const SettingsSyncOptions& options = {});
void settings_sync_push(const host::AppHandle& app, const SettingsSyncOptions& options = {});

// The settings-sync thread's pass: the push. Never fails (failures are
// handled inside), so the loop never backs off and retries.
core::Status settings_sync_pass(const host::AppHandle& app);

}  // namespace quelby::settings
