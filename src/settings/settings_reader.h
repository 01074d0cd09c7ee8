#pragma once
// Readers of the settings record: settings.json text (object or array form),
// the front end's newSettings argument (object or array) and the cloud's
// settings value. Every reader fails whole at the first fault with the exact
// reader message; a field absent from the input takes its missing-key value.
#include <nlohmann/json_fwd.hpp>

#include <bitset>
#include <cstddef>
#include <string_view>

#include "core/result.h"
#include "settings/app_settings.h"

namespace quelby::settings {

namespace detail {
class TextReader;
}

// Larger settings text is refused before reading (TooLarge).
inline constexpr std::size_t kMaxSettingsTextBytes = std::size_t{64} << 20;

// Field numbers the input held. A partial argument completes with
// missing-key values, so a save keeps the current value of every other field.
using FieldSet = std::bitset<kSettingsFieldCount>;

struct SettingsRead {
  AppSettings settings;
  FieldSet held;
};

// The whole of settings.json: whitespace, then `{...}` or `[...]`, then only
// whitespace. Errors are Parse and end in " at line L column C".
core::Result<AppSettings> app_settings_from_text(std::string_view text);

// Members of the object whose `{` the reader just consumed, up to (not
// including) its `}`.
core::Result<AppSettings> app_settings_visit_map(detail::TextReader& reader);
// Elements of the array whose `[` the reader just consumed: at most 216,
// leaving the `]` (or what follows the 216th element) to the caller.
core::Result<AppSettings> app_settings_visit_seq(detail::TextReader& reader);

// newSettings of save_settings_cmd: an object or an array; anything else is
// "invalid type: <found>, expected struct AppSettings". Non-finite floats are
// refused. The message carries no position and no command prefix.
core::Result<SettingsRead> app_settings_from_ui(const nlohmann::json& new_settings);
core::Result<SettingsRead> app_settings_from_ui_json(const nlohmann::json& object);
// More than 216 elements: "invalid length <n>, expected fewer elements in array".
core::Result<SettingsRead> app_settings_from_ui_array(const nlohmann::json& array);

// The merged settings object of settings synchronisation.
core::Result<AppSettings> app_settings_from_value(nlohmann::json object);

}  // namespace quelby::settings
