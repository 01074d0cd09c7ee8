#pragma once
// The front end's settings commands: get_settings, settings_is_degraded,
// save_settings_cmd and open_privacy_settings.
#include <functional>
#include <string>
#include <string_view>

#include "commands/dispatch.h"
#include "core/result.h"
#include "settings/app_settings.h"
#include "settings/settings_reader.h"
#include "settings/settings_store.h"

namespace quelby::settings {

class SettingsRuntime;
class SettingsStore;
struct SettingsState;

inline constexpr std::string_view kPrivacyPanesError = "Privacy settings panes are only available on macOS.";

struct SettingsCommandOptions {
  // A new MCP bearer token (64 lower-case hex digits); unset: 32 bytes from
  // the system's random source.
  std::function<core::Result<std::string>()> generate_mcp_token;
};

// The arms read SettingsState and SettingsStore from the App's managed state.
void register_settings_commands(commands::ArmRegistry& registry, SettingsCommandOptions options = {});

// The checks of a save, in their fixed order, with their exact messages;
// fills in a missing MCP token. Changes nothing else.
core::Status settings_validate(AppSettings& next,
                               const std::function<core::Result<std::string>()>& generate_mcp_token);

// The checks and the apply step of every settings save: `next` checked
// (settings_validate), plain-text language-model keys moved to the keyring,
// the meeting provider fitted to the speech back end, then the fields in
// which `next` differs from `old` (the working copy `next` was made from;
// unset: as it is now) written into the stored record as it stands, its
// runtime fields kept, and applied. Every other field keeps what other
// writers saved meanwhile. Answers `next` as checked. A failed check or
// write changes nothing. The caller holds the runtime's save lock.
core::Result<AppSettings> settings_save_checked(const host::AppHandle& app, SettingsState& state, SettingsStore& store,
                                                SettingsRuntime& runtime, AppSettings next,
                                                const std::optional<AppSettings>& old,
                                                const SettingsCommandOptions& options);

// The checks of settings_validate on values alone (no hotkeys, no MCP
// token), in the same order; what settings sync checks pulled values with.
core::Status settings_validate_values(const AppSettings& next);

// Fields the front end did not send take the current value; a field it sent
// back as it last read it keeps the current value when the program has
// changed it since (a sync stamp, a pulled setting or dictionary list, the
// signed-in e-mail): a stale copy never undoes a newer change. `served` is
// that last read, if any.
void settings_complete_from_current(AppSettings& next, const FieldSet& held, const AppSettings& current,
                                    const std::optional<AppSettings>& served);

// After a dictionary synchronisation: `stamp` saved as
// dictionary_last_sync_at, and the dictionary lists as stored go into the
// working copy with it, under the settings lock.
core::Result<SaveOutcome> dictionary_fields_adopt_from_cache(SettingsState& state, SettingsStore& store,
                                                             std::string_view stamp);

}  // namespace quelby::settings
