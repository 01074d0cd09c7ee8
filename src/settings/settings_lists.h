#pragma once
// The six small records the settings hold in lists, their built-in default
// lists and their JSON writers. The readers of a parsed JSON value are
// declared here too; they live in settings_lists_read.cpp (the settings
// reader side), not in settings_lists.cpp.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "core/result.h"

namespace quelby::settings {

struct DictionaryEntry {
  std::string from;
  std::string to;
  bool operator==(const DictionaryEntry&) const = default;
};

enum class SuggestionSource : std::uint8_t { Mined, Corrected };

// "mined" or "corrected".
std::string_view suggestion_source_name(SuggestionSource source);

struct WordSuggestion {
  std::string word;
  std::uint32_t count = 0;
  SuggestionSource source = SuggestionSource::Mined;
  bool operator==(const WordSuggestion&) const = default;
};

struct NotesPromptPreset {
  std::string id;
  std::string label;
  std::string prompt;
  bool operator==(const NotesPromptPreset&) const = default;
};

struct AppProfile {
  std::string app_class;
  std::string llm_mode;
  std::string custom_prompt;
  bool operator==(const AppProfile&) const = default;
};

struct VoiceLaunchEntry {
  std::string name;
  std::string command;
  bool operator==(const VoiceLaunchEntry&) const = default;
};

struct Snippet {
  std::string trigger;
  std::string expansion;
  bool operator==(const Snippet&) const = default;
};

// Built-in lists of a new record, made fresh on every call.
std::vector<std::string> default_filler_words();
std::vector<NotesPromptPreset> default_notes_prompt_presets();
std::vector<AppProfile> default_app_profiles();

// Appends `s` as a JSON string (core/json_text.h), ill-formed bytes as U+FFFD.
using core::append_json_string;

// Compact JSON text of a list, appended to `out`: an array of objects with
// every member in field order, no white space; [] when empty. Never fails.
void from_to_pairs_to_json(const std::vector<DictionaryEntry>& entries, std::string& out);
void word_suggestions_to_json(const std::vector<WordSuggestion>& list, std::string& out);
void prompt_presets_to_json(const std::vector<NotesPromptPreset>& list, std::string& out);
void app_profiles_to_json(const std::vector<AppProfile>& list, std::string& out);
void name_command_list_to_json(const std::vector<VoiceLaunchEntry>& list, std::string& out);
void snippets_to_json(const std::vector<Snippet>& list, std::string& out);

// Parsed-value form of a list: an array of objects (nlohmann::json keeps an
// object's keys in ascending byte order).
nlohmann::json dictionary_entries_to_value(const std::vector<DictionaryEntry>& list);
nlohmann::json word_suggestions_to_value(const std::vector<WordSuggestion>& list);
nlohmann::json prompt_presets_to_value(const std::vector<NotesPromptPreset>& list);
nlohmann::json app_profiles_to_value(const std::vector<AppProfile>& list);
nlohmann::json voice_launch_entries_to_value(const std::vector<VoiceLaunchEntry>& list);
nlohmann::json snippets_to_value(const std::vector<Snippet>& list);

// Readers of a list inside a parsed JSON value (the front end's settings
// argument, the cloud value). Implemented by the reader side in
// settings_lists_read.cpp. Errors are Parse with the exact reader message and
// no position, e.g. "invalid type: null, expected a sequence".
core::Result<std::vector<DictionaryEntry>> dictionary_entries_from_json(const nlohmann::json& value);
core::Result<std::vector<WordSuggestion>> word_suggestions_from_json(const nlohmann::json& value);
core::Result<std::vector<NotesPromptPreset>> prompt_presets_from_json(const nlohmann::json& value);
core::Result<std::vector<AppProfile>> app_profiles_from_json(const nlohmann::json& value);
core::Result<std::vector<VoiceLaunchEntry>> voice_launch_entries_from_json(const nlohmann::json& value);
core::Result<std::vector<Snippet>> snippets_from_json(const nlohmann::json& value);

}  // namespace quelby::settings
