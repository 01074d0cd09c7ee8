/*
 * Checks the settings record against a plain-text list of its keys and against literal values. The
 * order of that list is the reference: a key's position there, its index in kSettingsFields and
 * the result of app_settings_field_for_key must agree, and the visitors are then checked by that
 * same index. Two ways of building a record are compared, one for a new installation and one for
 * values absent from a file. The tests build their own records and share nothing but the key
 * reader.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "settings/app_settings.h"
#include "settings/settings_writer.h"
#include "support/test_support.h"
#include "test_paths.h"

namespace quelby::settings {
namespace {

// Splits the list into one key per line and skips empty lines, so "a\n\nb" gives a and b. A last
// line without a newline still counts: end becomes the text size, and start then moves past it and
// ends the loop.
std::vector<std::string> fixture_keys() {
  const std::string text = test::read_file(std::string(QUELBY_SOURCE_DIR) + "/tests/fixtures/settings_keys.txt");
  std::vector<std::string> keys;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) keys.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return keys;
}

TEST(SettingsRecord, FieldTableHoldsTheKeysInOrder) {
  const auto keys = fixture_keys();
  ASSERT_EQ(keys.size(), 216u);
  // A fatal check, because the loop below indexes kSettingsFields by the length of the list and
  // would run past a shorter table.
  ASSERT_EQ(kSettingsFields.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(kSettingsFields[i].key, keys[i]) << "field " << i;
}

TEST(SettingsRecord, KeyMatcherFindsEveryKeyAndNothingElse) {
  const auto keys = fixture_keys();
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(app_settings_field_for_key(keys[i]), i) << keys[i];

  // The near misses differ from real keys by case, outer spaces, separators, one character or
  // length. The entry built with length 24 is the 23-character key plus its NUL byte; a matcher
  // that stopped at the NUL would wrongly accept it.
  const std::vector<std::string> near_misses = {
      "",
      "Hotkey",
      "HOTKEY",
      "hotkey ",
      " hotkey",
      "hot-key",
      "whisper-model",
      "settings_schema_versio",
      "settings_schema_version_",
      std::string("settings_schema_version\0", 24),
      "overlay_pos_z",
      "llmApiKey",
      "theme\n",
      std::string(300, 'a'),
  };
  for (const auto& k : near_misses) EXPECT_EQ(app_settings_field_for_key(k), kUnknownField) << "[" << k << "]";
}

TEST(SettingsRecord, FieldKindsFlagsAndExpectedNames) {
  struct Case {
    const char* key;
    const char* expected;
    // Holds "" for a field that is not a sequence; otherwise the text expected for one element.
    const char* element;
  };
  const Case cases[] = {
      {"hotkey", "a string", ""},
      {"auto_paste", "a boolean", ""},
      {"whisper_energy_gate", "f32", ""},
      {"parakeet_gpu_device", "i32", ""},
      {"overlay_pos_x", "i32", ""},
      {"meeting_expected_speakers", "u8", ""},
      {"mcp_port", "u16", ""},
      {"surrounding_field_max_chars", "u32", ""},
      {"history_limit", "u64", ""},
      {"filler_words", "a sequence", "a string"},
      {"deadline_lead_times", "a sequence", "u32"},
      {"gamification_unlocked_at", "a sequence", "u64"},
      {"custom_dictionary", "a sequence", "struct DictionaryEntry"},
      {"word_suggestions", "a sequence", "struct WordSuggestion"},
      {"notes_prompt_presets", "a sequence", "struct NotesPromptPreset"},
      {"app_profiles", "a sequence", "struct AppProfile"},
      {"voice_launch_allowlist", "a sequence", "struct VoiceLaunchEntry"},
      {"snippets", "a sequence", "struct Snippet"},
  };
  for (const auto& c : cases) {
    // The lookup result is used as an index at once, so a key listed above must be a real field.
    const auto& f = kSettingsFields[app_settings_field_for_key(c.key)];
    EXPECT_EQ(f.expected(), c.expected) << c.key;
    EXPECT_EQ(f.element_expected(), c.element) << c.key;
  }

  std::vector<std::string> secrets, nullable, differs;
  for (const auto& f : kSettingsFields) {
    if (f.secret()) secrets.emplace_back(f.key);
    if (f.nullable()) nullable.emplace_back(f.key);
    if (f.missing_differs) differs.emplace_back(f.key);
  }
  // The three lists are gathered by walking the table, so they also pin the order in which these
  // fields stand in it.
  EXPECT_EQ(secrets, (std::vector<std::string>{"llm_api_key", "notes_llm_api_key", "mcp_auth_token",
                                               "google_calendar_client_secret", "spotify_client_secret"}));
  EXPECT_EQ(nullable, (std::vector<std::string>{"overlay_pos_x", "overlay_pos_y"}));
  EXPECT_EQ(differs, (std::vector<std::string>{"keyboard_layout", "inject_delay_ms", "settings_schema_version"}));
}

// Compared through the value form so every field is covered by name.
TEST(SettingsRecord, MissingValuesDifferFromNewOnlyInThreeFields) {
  const auto fresh = app_settings_to_value(app_settings_default());
  const auto missing = app_settings_to_value(app_settings_missing());
  ASSERT_TRUE(fresh && missing);
  ASSERT_EQ(fresh->size(), 216u);
  std::vector<std::string> differing;
  // at() throws if the second record lacks the key, so a field left out of one form cannot pass as
  // equal.
  for (const auto& [key, value] : fresh->items())
    if (value != missing->at(key)) differing.push_back(key);
  // The value form is walked alphabetically, which puts inject_delay_ms first; in table order
  // keyboard_layout comes before it.
  EXPECT_EQ(differing, (std::vector<std::string>{"inject_delay_ms", "keyboard_layout", "settings_schema_version"}));

  const AppSettings m = app_settings_missing();
  // These three read as empty or zero when absent, where a new record has "auto", 150 and 7. The
  // lists below keep their stock entries either way.
  EXPECT_EQ(m.keyboard_layout, "");
  EXPECT_EQ(m.inject_delay_ms, 0u);
  EXPECT_EQ(m.settings_schema_version, 0u);
  EXPECT_EQ(m.notes_prompt_presets.size(), 5u);
  EXPECT_EQ(m.app_profiles.size(), 10u);
  EXPECT_EQ(m.filler_words.size(), 3u);
}

TEST(SettingsRecord, NewRecordValues) {
  const AppSettings s = app_settings_default();
  EXPECT_EQ(s, AppSettings{});
  EXPECT_EQ(s.settings_schema_version, kSettingsSchemaVersion);
  EXPECT_EQ(kSettingsSchemaVersion, 7u);
  EXPECT_EQ(s.keyboard_layout, "auto");
  EXPECT_EQ(s.inject_delay_ms, 150u);
  EXPECT_EQ(s.parakeet_gpu_device, -1);
  EXPECT_FALSE(s.overlay_pos_x.has_value());
  EXPECT_FALSE(s.overlay_pos_y.has_value());
  // The f suffix matters: 0.008 has no exact binary form, so the double would not equal the stored
  // float.
  EXPECT_EQ(s.whisper_energy_gate, 0.008f);
  EXPECT_EQ(s.mcp_port, 7890);
  EXPECT_EQ(s.local_llm_base_url, "http://127.0.0.1:8080/v1");
  EXPECT_EQ(s.google_calendar_sync_interval, 120u);
  EXPECT_EQ(s.theme, "dark");
  EXPECT_EQ(s.filler_words, (std::vector<std::string>{"um", "uh", "hmm"}));
  for (const auto* credential : {&s.llm_api_key, &s.notes_llm_api_key, &s.mcp_auth_token,
                                 &s.google_calendar_client_id, &s.google_calendar_client_secret,
                                 &s.spotify_client_id, &s.spotify_client_secret, &s.cloud_user_email})
    EXPECT_EQ(*credential, "");
}

TEST(SettingsRecord, CloneIsDeepAndEqualityCoversEveryField) {
  AppSettings a = app_settings_default();
  AppSettings b = app_settings_clone(a);
  EXPECT_EQ(a, b);
  // Written through a nested element, because a clone that shared its lists would show the change
  // in a as well.
  b.app_profiles[0].custom_prompt = "changed";
  EXPECT_EQ(a.app_profiles[0].custom_prompt, "");
  EXPECT_NE(a, b);

  // Every field takes part in equality: change each one through the
  // generated visitor and the records must differ.
  for (std::size_t i = 0; i < kSettingsFieldCount; ++i) {
    // A fresh record for each index leaves exactly one field changed. If changes piled up, a field
    // that equality ignores would be hidden by an earlier one.
    AppSettings c = app_settings_default();
    ASSERT_TRUE(app_settings_visit_field(c, i, [](const FieldInfo&, auto& member) {
      using T = std::decay_t<decltype(member)>;
      // This branch must come before the arithmetic one, since bool is an arithmetic type too and
      // true + 1 cast back to bool is still true.
      if constexpr (std::is_same_v<T, bool>) {
        member = !member;
      } else if constexpr (std::is_same_v<T, std::optional<std::int32_t>>) {
        // The default is unset, so holding a value is enough to make the records differ.
        member = 3;
      } else if constexpr (std::is_arithmetic_v<T>) {
        // Small integers are promoted to int by the addition, hence the cast back to the member's
        // own type.
        member = static_cast<T>(member + 1);
      } else if constexpr (std::is_same_v<T, std::string>) {
        member += "x";
      } else {
        // What is left are the sequences; one more default-made element changes their length.
        member.emplace_back();
      }
    }));
    EXPECT_NE(c, a) << kSettingsFields[i].key;
  }
  // The count is one past the last index, so the visitor must report false for it.
  EXPECT_FALSE(app_settings_visit_field(a, kSettingsFieldCount, [](const FieldInfo&, auto&) {}));
}

TEST(SettingsRecord, ForEachVisitsFieldsInOrder) {
  const AppSettings s = app_settings_default();
  std::vector<std::string_view> seen;
  app_settings_for_each(s, [&](const FieldInfo& f, const auto&) { seen.push_back(f.key); });
  ASSERT_EQ(seen.size(), kSettingsFieldCount);
  EXPECT_EQ(seen.front(), "hotkey");
  EXPECT_EQ(seen[27], "keyboard_layout");
  EXPECT_EQ(seen.back(), "settings_schema_version");
}

}  // namespace
}  // namespace quelby::settings
