#pragma once
// Settings cloud synchronisation: the synced subset of the settings record
// in step with the account's one settings document under /api/me/settings.
// Each key carries its own change time (milliseconds since 1970, in the
// document's "key_updated_at" member, which versions without it ignore):
// of two values of a key the later change wins, wherever it was made, so
// two computers that change different keys at once both keep their change
// and a push made from an older read never undoes a newer value. A key the
// document carries without a time is merged against the document as last
// synchronised (settings_sync_base.json, with this computer's values and
// their times then): changed there and not here, it is taken. The store
// tells settings_sync_edits_recorder of each save, which notes every synced
// key changed with its time in settings_sync_edits.json until a sync has
// carried it. A push first reads the document and merges it. The
// settings-sync thread pushes (3 s after the first wake); the notes
// auto-sync loop and the initial cloud sync push too. Before any base is
// kept, a pull takes a document newer than the stamp whole and a push sends
// this computer's values, each key not changed here going as the document
// holds it when the document gives it a time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http.h"
#include "core/result.h"
#include "settings/settings_store.h"

namespace quelby::host {
class AppHandle;
class Keyring;
}

namespace quelby::settings {

class SettingsStore;
struct AppSettings;
struct SettingsState;

// The settings-sync thread's window: fixed from the first wake.
inline constexpr std::chrono::milliseconds kSettingsSyncWindow{3000};

// What a pull left as this computer set it, for the user to be told.
struct SettingsNotTaken {
  std::vector<std::string> keys;   // the synced keys kept as they are here
  bool key_stored_here = false;    // a base URL that would take a stored key elsewhere
  std::vector<std::string> hosts;  // hosts this computer has not used
  bool models = false;             // a model of another provider than this computer's
};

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
  // Told when a pull left keys as this computer set them (optional).
  std::function<void(const host::AppHandle&, const SettingsNotTaken&)> not_taken;
  // The clock of the exchanges, when a call gives none (unset: the
  // system clock, in milliseconds since 1970).
  std::function<std::uint64_t()> now_ms;
  // One pull or push at a time: each reads and writes the base.
  std::mutex exchange;
};

inline constexpr std::string_view kSettingsSyncBaseFileName = "settings_sync_base.json";
inline constexpr std::string_view kSettingsSyncEditsFileName = "settings_sync_edits.json";
// The document's member with each key's change time.
inline constexpr std::string_view kSettingsKeyTimesMember = "key_updated_at";

// The account's settings document as last synchronised (its synced keys),
// this computer's synced values at that time and when each of those values
// was set (where known), and the document's key times then.
struct SettingsSyncBase {
  std::string account;
  nlohmann::json document = nlohmann::json::object();
  nlohmann::json local = nlohmann::json::object();
  std::map<std::string, std::uint64_t, std::less<>> times;
  std::map<std::string, std::uint64_t, std::less<>> document_times = {};
};

// The last change of a synced key saved on this computer, until a sync has
// carried it.
struct SettingsSyncEdit {
  std::uint64_t at = 0;  // milliseconds since 1970; 0 for a value the program set
  nlohmann::json value;  // the key's value then
  // Set by the program itself (a sign-in's route, SaveBy::Program): no
  // change of the user's, so any value of the document wins over it.
  bool by_program = false;
};
using SettingsSyncEdits = std::map<std::string, SettingsSyncEdit, std::less<>>;

struct SettingsSyncOptions {
  // Unset: the system clock, in milliseconds since 1970 (0 before).
  std::function<std::uint64_t()> now_ms;
  std::chrono::milliseconds timeout{10000};
};

// The store's hook (SettingsStoreOptions::saved): each synced key a save
// changed is noted in settings_sync_edits.json (a failure to write is
// logged) with its change time, later than every time this computer has
// seen of the key (a hybrid logical clock: a change wins over every change
// it has seen, whatever this computer's clock says); a save by the program
// is noted without a time.
SettingsSavedHook settings_sync_edits_recorder(SettingsSyncOptions options = {});
// settings_sync_edits.json; missing or unusable: none.
SettingsSyncEdits settings_sync_edits_load();

// The pull answer's text read: nullopt for `null`, for text that is not
// JSON, a repeated key, a missing `settings`, or an `updated_at` that is
// not an unsigned integer. `updated_at` absent reads as 0.
struct CloudSettings {
  nlohmann::json settings;  // any value; only an object is merged
  std::uint64_t updated_at = 0;
};
std::optional<CloudSettings> cloud_settings_from_response(std::string_view body);

// A pulled document, with what decides each key.
struct SettingsSyncIncoming {
  nlohmann::json settings;  // only an object is merged
  std::uint64_t updated_at = 0;
  SettingsSyncEdits edits;  // this computer's changes not yet carried
  std::uint64_t now_ms = 0;
  // The change time of each key the document carries: its key_updated_at,
  // or one read against the base for a key without one (0: none known).
  std::map<std::string, std::uint64_t, std::less<>> times = {};
};

// Copies each incoming synced value whose change is later than this
// computer's value of the key (by the key's times; a key without a time in
// the document: changed there and not here, against `base`) into the
// settings record, under the settings lock and through the store's one
// write path. Values that save_settings_cmd's checks would refuse are left
// out, and so is the base URL of a language-model feature whose provider's
// key is stored on this computer (`keyring`, or the record's own key
// fields), the provider and addresses of a feature the document would send
// to a host this computer's settings do not name, and a feature's model
// when its provider stays another than the document's: they stay as this
// computer set them, one warning names what was not applied, and
// `not_taken` says so. `base` then holds the document and this computer's
// values and times of the keys it took or left (a key left so is not pushed
// back over the document). True when something changed and was saved.
bool settings_sync_apply_incoming(SettingsState& state, SettingsStore& store, const SettingsSyncIncoming& incoming,
                                  host::Keyring* keyring, SettingsSyncBase& base,
                                  SettingsNotTaken* not_taken = nullptr);

// The pull: the document, merged. The push: the pull's merge, then the
// synced values with their times, each key whose later change the document
// holds as the document holds it (its wire form kept); after a 2xx answer
// that is the base. A push whose read of the document fails (no answer,
// 401, a status outside 2xx) sends nothing.
void settings_sync_pull(const host::AppHandle& app, const SettingsSyncOptions& options = {});
void settings_sync_push(const host::AppHandle& app, const SettingsSyncOptions& options = {});

// Everything the settings record keeps of one account's cloud: the cursor
// of every synchronised kind and the settings and insights stamps.
void settings_forget_account_cursors(AppSettings& settings);

// When this computer moves to another account: the record's cursors and
// stamps (settings_forget_account_cursors, saved as the program's own
// change) and the settings sync's base (the document as last synchronised,
// with its key times) are forgotten. This computer's changes not yet
// carried stay, with their times. The caller keeps exchanges out meanwhile
// (SettingsSyncLink::exchange).
core::Status settings_sync_start_afresh(SettingsState& state, SettingsStore& store);

// The settings-sync thread's pass: the push. Never fails (failures are
// handled inside), so the loop never backs off and retries.
core::Status settings_sync_pass(const host::AppHandle& app);

}  // namespace quelby::settings
