#pragma once
// Internal to the settings writers: the list records written straight into
// JSON text with the one text writer (core/json_text.h).
#include <nlohmann/json_fwd.hpp>

#include <string>

#include "core/json_text.h"
#include "settings/settings_lists.h"

namespace quelby::settings::detail {

using core::JsonText;
using core::utf8_repaired;

// One list record as a JSON object, members in field order.
void write_record(JsonText& w, const DictionaryEntry& e);
void write_record(JsonText& w, const WordSuggestion& e);
void write_record(JsonText& w, const NotesPromptPreset& e);
void write_record(JsonText& w, const AppProfile& e);
void write_record(JsonText& w, const VoiceLaunchEntry& e);
void write_record(JsonText& w, const Snippet& e);

// A string value, repaired first when it is not well-formed UTF-8.
nlohmann::json string_value(const std::string& s);

}  // namespace quelby::settings::detail
