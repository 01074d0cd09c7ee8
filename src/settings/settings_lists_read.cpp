// Readers of the settings lists inside a parsed JSON value.
#include <nlohmann/json.hpp>

#include "settings/settings_lists.h"
#include "settings/settings_read_kinds.h"

namespace quelby::settings {

namespace {

// Walks the value with a ValueReader that lives only for this call, Rec choosing the record type.
// On failure the partly filled list is dropped and only the error goes back, so a caller gets a
// complete list or none.
template <class Rec>
core::Result<std::vector<Rec>> list_from_value(const nlohmann::json& value) {
  detail::ValueReader r(value);
  std::vector<Rec> out;
  if (auto s = detail::read_record_list(r, out); !s) return std::unexpected(s.error());
  return out;
}

}  // namespace

// This reader and the five below differ only in the record type they name, so a change to
// list_from_value reaches all of them.
core::Result<std::vector<DictionaryEntry>> dictionary_entries_from_json(const nlohmann::json& value) {
  return list_from_value<DictionaryEntry>(value);
}
core::Result<std::vector<WordSuggestion>> word_suggestions_from_json(const nlohmann::json& value) {
  return list_from_value<WordSuggestion>(value);
}
core::Result<std::vector<NotesPromptPreset>> prompt_presets_from_json(const nlohmann::json& value) {
  return list_from_value<NotesPromptPreset>(value);
}
core::Result<std::vector<AppProfile>> app_profiles_from_json(const nlohmann::json& value) {
  return list_from_value<AppProfile>(value);
}
core::Result<std::vector<VoiceLaunchEntry>> voice_launch_entries_from_json(const nlohmann::json& value) {
  return list_from_value<VoiceLaunchEntry>(value);
}
core::Result<std::vector<Snippet>> snippets_from_json(const nlohmann::json& value) {
  return list_from_value<Snippet>(value);
}

}  // namespace quelby::settings
