#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "settings/app_settings.h"
#include "settings/settings_lists.h"
#include "settings/settings_reader.h"
#include "settings/settings_writer.h"

namespace quelby::settings {
namespace {

template <class T, class Fn>
std::string compact(const std::vector<T>& list, Fn writer) {
  std::string out;
  writer(list, out);
  return out;
}

TEST(SettingsLists, CompactTextHasEveryMemberInFieldOrder) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {compact(std::vector<DictionaryEntry>{{"teh", "the"}, {"", ""}, {"teh", "the"}}, from_to_pairs_to_json),
       R"([{"from":"teh","to":"the"},{"from":"","to":""},{"from":"teh","to":"the"}])"},
      {compact(std::vector<WordSuggestion>{{"kubectl", 4, SuggestionSource::Mined},
                                           {"Quelby", 0, SuggestionSource::Corrected}},
               word_suggestions_to_json),
       R"([{"word":"kubectl","count":4,"source":"mined"},{"word":"Quelby","count":0,"source":"corrected"}])"},
      {compact(std::vector<NotesPromptPreset>{{"x", "", "say \"hi\""}}, prompt_presets_to_json),
       R"([{"id":"x","label":"","prompt":"say \"hi\""}])"},
      {compact(std::vector<AppProfile>{{"code", "technical", ""}}, app_profiles_to_json),
       R"([{"app_class":"code","llm_mode":"technical","custom_prompt":""}])"},
      {compact(std::vector<VoiceLaunchEntry>{{"Files", "/usr/bin/nautilus --new-window"}}, name_command_list_to_json),
       R"([{"name":"Files","command":"/usr/bin/nautilus --new-window"}])"},
      {compact(std::vector<Snippet>{{"addr", "1 Main St\n\tApt 2"}}, snippets_to_json),
       R"([{"trigger":"addr","expansion":"1 Main St\n\tApt 2"}])"},
      {compact(std::vector<DictionaryEntry>{}, from_to_pairs_to_json), "[]"},
      {compact(std::vector<WordSuggestion>{}, word_suggestions_to_json), "[]"},
      {compact(std::vector<NotesPromptPreset>{}, prompt_presets_to_json), "[]"},
      {compact(std::vector<AppProfile>{}, app_profiles_to_json), "[]"},
      {compact(std::vector<VoiceLaunchEntry>{}, name_command_list_to_json), "[]"},
      {compact(std::vector<Snippet>{}, snippets_to_json), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(SettingsLists, WritersAppendToTheBuffer) {
  std::string out = R"({"entries":)";
  name_command_list_to_json({{"a", "b"}}, out);
  out += "}";
  EXPECT_EQ(out, R"({"entries":[{"name":"a","command":"b"}]})");
}

TEST(SettingsLists, ValueFormSortsMembersByKey) {
  EXPECT_EQ(word_suggestions_to_value({{"w", 7, SuggestionSource::Corrected}}).dump(),
            R"([{"count":7,"source":"corrected","word":"w"}])");
  EXPECT_TRUE(word_suggestions_to_value({{"w", 7, SuggestionSource::Mined}})[0]["count"].is_number_unsigned());
  EXPECT_EQ(dictionary_entries_to_value({{"a", "b"}}).dump(), R"([{"from":"a","to":"b"}])");
  EXPECT_EQ(prompt_presets_to_value({{"i", "l", "p"}}).dump(), R"([{"id":"i","label":"l","prompt":"p"}])");
  EXPECT_EQ(app_profiles_to_value({{"c", "m", "p"}}).dump(), R"([{"app_class":"c","custom_prompt":"p","llm_mode":"m"}])");
  EXPECT_EQ(voice_launch_entries_to_value({{"n", "c"}}).dump(), R"([{"command":"c","name":"n"}])");
  EXPECT_EQ(snippets_to_value({{"t", "e"}}).dump(), R"([{"expansion":"e","trigger":"t"}])");
  EXPECT_EQ(snippets_to_value({}).dump(), "[]");
}

TEST(SettingsLists, DefaultLists) {
  EXPECT_EQ(default_filler_words(), (std::vector<std::string>{"um", "uh", "hmm"}));

  const auto presets = default_notes_prompt_presets();
  std::vector<std::string> ids;
  for (const auto& p : presets) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"ask_notes", "meeting_prep", "decisions", "tasks", "related"}));
  EXPECT_EQ(presets[1].label, "Meeting prep");
  EXPECT_EQ(presets[4].prompt,
            "Find notes semantically related to the topic I type next and suggest useful backlinks I should add, "
            "explaining why each link helps.");

  const auto profiles = default_app_profiles();
  ASSERT_EQ(profiles.size(), 10u);
  EXPECT_EQ(profiles.front(), (AppProfile{"thunderbird", "professional", ""}));
  EXPECT_EQ(profiles[3], (AppProfile{"gnome-terminal", "technical", ""}));
  EXPECT_EQ(profiles.back(), (AppProfile{"telegram-desktop", "casual", ""}));
  for (const auto& p : profiles) EXPECT_EQ(p.custom_prompt, "");
}

// What the writers make, the readers take back unchanged: compact text (as
// the front end sends it back) and the value form.
TEST(SettingsLists, WrittenListsReadBack) {
  const std::vector<DictionaryEntry> dict = {{"a\"b", "c\\d"}, {"", ""}, {"a\"b", "c\\d"}};
  const std::vector<WordSuggestion> words = {{"x", 4294967295u, SuggestionSource::Corrected}, {"y", 0, {}}};
  const std::vector<NotesPromptPreset> presets = {{"", "", ""}, {"i", "l", "\x01"}};
  const std::vector<AppProfile> profiles = {{"c", "m", ""}};
  const std::vector<VoiceLaunchEntry> launch = {{"\xC3\xA9", "/bin/x"}};
  const std::vector<Snippet> snippets = {{"", "only expansion"}};

  EXPECT_EQ(dictionary_entries_from_json(nlohmann::json::parse(compact(dict, from_to_pairs_to_json))), dict);
  EXPECT_EQ(word_suggestions_from_json(nlohmann::json::parse(compact(words, word_suggestions_to_json))), words);
  EXPECT_EQ(prompt_presets_from_json(nlohmann::json::parse(compact(presets, prompt_presets_to_json))), presets);
  EXPECT_EQ(app_profiles_from_json(nlohmann::json::parse(compact(profiles, app_profiles_to_json))), profiles);
  EXPECT_EQ(voice_launch_entries_from_json(nlohmann::json::parse(compact(launch, name_command_list_to_json))), launch);
  EXPECT_EQ(snippets_from_json(nlohmann::json::parse(compact(snippets, snippets_to_json))), snippets);

  EXPECT_EQ(dictionary_entries_from_json(dictionary_entries_to_value(dict)), dict);
  EXPECT_EQ(word_suggestions_from_json(word_suggestions_to_value(words)), words);
  EXPECT_EQ(prompt_presets_from_json(prompt_presets_to_value(presets)), presets);
  EXPECT_EQ(app_profiles_from_json(app_profiles_to_value(profiles)), profiles);
  EXPECT_EQ(voice_launch_entries_from_json(voice_launch_entries_to_value(launch)), launch);
  EXPECT_EQ(snippets_from_json(snippets_to_value(snippets)), snippets);
}

// Whole record through every writer and back through the matching reader.
TEST(SettingsLists, RecordWithListsRoundTrips) {
  AppSettings s = app_settings_default();
  s.custom_dictionary = {{"teh", "the"}};
  s.word_suggestions = {{"k8s", 2, SuggestionSource::Corrected}};
  s.voice_launch_allowlist = {{"n", "c"}};
  s.snippets = {{"t", "e"}};
  s.whisper_energy_gate = 0.3f;
  s.overlay_pos_x = -4;
  s.hotkey = "tab\there \xE2\x82\xAC";

  const auto text = app_settings_to_json(s);
  ASSERT_TRUE(text);
  const auto from_text = app_settings_from_text(*text);
  ASSERT_TRUE(from_text) << from_text.error().message;
  EXPECT_EQ(*from_text, s);

  const auto value = app_settings_to_value(s);
  ASSERT_TRUE(value);
  const auto from_value = app_settings_from_value(*value);
  ASSERT_TRUE(from_value) << from_value.error().message;
  EXPECT_EQ(*from_value, s);

  // The file form keeps everything but the credentials.
  s.mcp_auth_token = "secret";
  const auto file = app_settings_to_file_json(s);
  ASSERT_TRUE(file);
  const auto from_file = app_settings_from_text(*file);
  ASSERT_TRUE(from_file) << from_file.error().message;
  EXPECT_EQ(from_file->mcp_auth_token, "");
  AppSettings expected = s;
  expected.mcp_auth_token = "";
  EXPECT_EQ(*from_file, expected);
}

}  // namespace
}  // namespace quelby::settings
