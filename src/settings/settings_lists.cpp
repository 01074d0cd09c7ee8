/*
 * Holds the built-in default lists and turns the six kinds of record list into JSON in two
 * separate ways. The text path runs from a public function through compact_list to the
 * write_record overload for the record, appending straight to the caller's string. The value path
 * runs through value_list, which hands each record to a lambda that fills an nlohmann object. The
 * keys are spelled out in both paths, so a renamed or added field has to be changed in both.
 */
#include "settings/settings_lists.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>
#include <cstring>

#include "core/text.h"
#include "settings/json_text.h"
#include "settings/settings_writer.h"

namespace quelby::settings {


// Any value other than Corrected reads as "mined". The view refers to a string literal, so it
// stays valid for the whole run.
std::string_view suggestion_source_name(SuggestionSource source) {
  return source == SuggestionSource::Corrected ? "corrected" : "mined";
}

std::vector<std::string> default_filler_words() { return {"um", "uh", "hmm"}; }

// Rows are filled by position as id, label, prompt. All three are strings, so reordering the
// struct's fields would still compile and silently swap the texts.
std::vector<NotesPromptPreset> default_notes_prompt_presets() {
  return {
      {"ask_notes", "Ask notes",
       "Answer from my notes about the topic I type next. Cite note titles and include short supporting "
       "passages."},
      {"meeting_prep", "Meeting prep",
       "Prepare me for a conversation about the topic I type next. Find prior meetings, decisions, open "
       "questions, and follow-ups. Cite note titles."},
      {"decisions", "Decisions",
       "Find decisions related to the topic I type next. Separate confirmed decisions from open questions "
       "and cite the notes they came from."},
      {"tasks", "Tasks",
       "Find unresolved action items and follow-ups related to the topic I type next. Group them by source "
       "note and cite where each came from."},
      {"related", "Related",
       "Find notes semantically related to the topic I type next and suggest useful backlinks I should add, "
       "explaining why each link helps."},
  };
}

// Rows are app_class, llm_mode and custom_prompt by position, so their order must match the
// struct.
std::vector<AppProfile> default_app_profiles() {
  return {
      {"thunderbird", "professional", ""}, {"evolution", "professional", ""},
      {"geary", "professional", ""},       {"gnome-terminal", "technical", ""},
      {"kitty", "technical", ""},          {"alacritty", "technical", ""},
      {"code", "technical", ""},           {"slack", "casual", ""},
      {"discord", "casual", ""},           {"telegram-desktop", "casual", ""},
  };
}

namespace detail {

void write_record(JsonText& w, const DictionaryEntry& e) {
  w.begin_object();
  w.key("from");
  w.string(e.from);
  w.key("to");
  w.string(e.to);
  w.end_object();
}

void write_record(JsonText& w, const WordSuggestion& e) {
  w.begin_object();
  w.key("word");
  w.string(e.word);
  w.key("count");
  w.u64(e.count);
  w.key("source");
  w.string(suggestion_source_name(e.source));
  w.end_object();
}

void write_record(JsonText& w, const NotesPromptPreset& e) {
  w.begin_object();
  w.key("id");
  w.string(e.id);
  w.key("label");
  w.string(e.label);
  w.key("prompt");
  w.string(e.prompt);
  w.end_object();
}

// Members go out in the order of the calls: app_class, llm_mode, custom_prompt. The value form
// sorts its keys, so there custom_prompt comes before llm_mode.
void write_record(JsonText& w, const AppProfile& e) {
  w.begin_object();
  w.key("app_class");
  w.string(e.app_class);
  w.key("llm_mode");
  w.string(e.llm_mode);
  w.key("custom_prompt");
  w.string(e.custom_prompt);
  w.end_object();
}

void write_record(JsonText& w, const VoiceLaunchEntry& e) {
  w.begin_object();
  w.key("name");
  w.string(e.name);
  w.key("command");
  w.string(e.command);
  w.end_object();
}

void write_record(JsonText& w, const Snippet& e) {
  w.begin_object();
  w.key("trigger");
  w.string(e.trigger);
  w.key("expansion");
  w.string(e.expansion);
  w.end_object();
}

namespace {

// The unqualified write_record call picks its overload by record type; the overloads stand above
// this template so that it can see them.
template <class T>
void compact_list(const std::vector<T>& list, std::string& out) {
  JsonText w(out, false);
  w.begin_array();
  for (const T& e : list) write_record(w, e);
  w.end_array();
}

// nlohmann::json stores string bytes unchecked and by default throws from dump() on ill-formed
// UTF-8, so bad bytes are repaired before they enter a value. Well-formed strings skip the repair.
nlohmann::json str_value(const std::string& s) {
  return core::text::is_valid_utf8(s) ? nlohmann::json(s) : nlohmann::json(utf8_repaired(s));
}

template <class T, class Fn>
nlohmann::json value_list(const std::vector<T>& list, Fn&& fill) {
  // Starting from array() makes an empty list come out as [], where a default-constructed json
  // would be null.
  nlohmann::json arr = nlohmann::json::array();
  // The json class has no reserve of its own, so the underlying vector is reached through get_ref.
  // This only saves reallocations.
  arr.get_ref<nlohmann::json::array_t&>().reserve(list.size());
  for (const T& e : list) {
    nlohmann::json obj = nlohmann::json::object();
    fill(obj, e);
    arr.push_back(std::move(obj));
  }
  return arr;
}

}  // namespace

// Gives code outside this file the same UTF-8 repair, since str_value itself has internal linkage.
nlohmann::json string_value(const std::string& s) { return str_value(s); }

}  // namespace detail

void from_to_pairs_to_json(const std::vector<DictionaryEntry>& l, std::string& out) { detail::compact_list(l, out); }
void word_suggestions_to_json(const std::vector<WordSuggestion>& l, std::string& out) { detail::compact_list(l, out); }
void prompt_presets_to_json(const std::vector<NotesPromptPreset>& l, std::string& out) { detail::compact_list(l, out); }
void app_profiles_to_json(const std::vector<AppProfile>& l, std::string& out) { detail::compact_list(l, out); }
void name_command_list_to_json(const std::vector<VoiceLaunchEntry>& l, std::string& out) { detail::compact_list(l, out); }
void snippets_to_json(const std::vector<Snippet>& l, std::string& out) { detail::compact_list(l, out); }

nlohmann::json dictionary_entries_to_value(const std::vector<DictionaryEntry>& list) {
  return detail::value_list(list, [](nlohmann::json& o, const DictionaryEntry& e) {
    o["from"] = detail::str_value(e.from);
    o["to"] = detail::str_value(e.to);
  });
}

nlohmann::json word_suggestions_to_value(const std::vector<WordSuggestion>& list) {
  return detail::value_list(list, [](nlohmann::json& o, const WordSuggestion& e) {
    o["word"] = detail::str_value(e.word);
    // Stored as number_unsigned, the kind ValueReader::next passes on as Kind::Unsigned without
    // looking at a sign.
    o["count"] = static_cast<std::uint64_t>(e.count);
    o["source"] = std::string(suggestion_source_name(e.source));
  });
}

nlohmann::json prompt_presets_to_value(const std::vector<NotesPromptPreset>& list) {
  return detail::value_list(list, [](nlohmann::json& o, const NotesPromptPreset& e) {
    o["id"] = detail::str_value(e.id);
    o["label"] = detail::str_value(e.label);
    o["prompt"] = detail::str_value(e.prompt);
  });
}

nlohmann::json app_profiles_to_value(const std::vector<AppProfile>& list) {
  return detail::value_list(list, [](nlohmann::json& o, const AppProfile& e) {
    o["app_class"] = detail::str_value(e.app_class);
    o["llm_mode"] = detail::str_value(e.llm_mode);
    o["custom_prompt"] = detail::str_value(e.custom_prompt);
  });
}

nlohmann::json voice_launch_entries_to_value(const std::vector<VoiceLaunchEntry>& list) {
  return detail::value_list(list, [](nlohmann::json& o, const VoiceLaunchEntry& e) {
    o["name"] = detail::str_value(e.name);
    o["command"] = detail::str_value(e.command);
  });
}

// Key order differs from the text form here too: expansion sorts before trigger, while
// snippets_to_json writes trigger first.
nlohmann::json snippets_to_value(const std::vector<Snippet>& list) {
  return detail::value_list(list, [](nlohmann::json& o, const Snippet& e) {
    o["trigger"] = detail::str_value(e.trigger);
    o["expansion"] = detail::str_value(e.expansion);
  });
}

}  // namespace quelby::settings
