/*
 * Checks the three forms in which a settings record is written: compact text, the indented file
 * text and a JSON value. The first tests take the float and string appenders alone, since the text
 * forms depend on such output reading back exactly. The later ones write whole records, parse them
 * again with nlohmann::json or the settings reader, and compare members, key order and layout. The
 * forms differ on purpose in three ways: just the file form blanks secrets, the value form sorts
 * its keys, and it holds floats widened to double.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "settings/app_settings.h"
#include "settings/settings_reader.h"
#include "settings/settings_writer.h"

namespace quelby::settings {
namespace {

std::string f32_text(float v) {
  std::string out;
  append_f32(out, v);
  return out;
}

// A failed write is recorded by EXPECT, as ASSERT cannot be used in a function that returns a
// value; the empty string then makes a caller that parses it throw.
std::string text_of(const AppSettings& s) {
  auto r = app_settings_to_json(s);
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::string();
}

// Gives the member as nlohmann dumps it after parsing, not the raw bytes. A missing key makes at()
// throw, which fails the test.
std::string member_text(const std::string& json, const std::string& key) {
  const auto parsed = nlohmann::ordered_json::parse(json);
  return parsed.at(key).dump();
}

TEST(SettingsWriter, FloatTextIsShortestRoundTrip) {
  struct Case {
    float value;
    const char* text;
  };
  // Whole numbers keep a ".0" so that they stay floats, and exponents carry neither a plus sign
  // nor padding. The sum 0.1f + 0.2f rounds to the same float as 0.3f, hence "0.3". The list also
  // holds the smallest denormal, the smallest normal and the largest finite float.
  const Case cases[] = {
      {0.3f, "0.3"},
      {1.0f, "1.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {150.0f, "150.0"},
      {0.008f, "0.008"},
      {-2.5f, "-2.5"},
      {0.1f + 0.2f, "0.3"},
      {16777216.0f, "16777216.0"},
      {1e-45f, "1e-45"},
      {3.4028235e38f, "3.4028235e38"},
      {std::numeric_limits<float>::min(), "1.1754944e-38"},
      {1e10f, "1e10"},
      {1e-7f, "1e-7"},
  };
  for (const auto& c : cases) {
    const std::string t = f32_text(c.value);
    EXPECT_EQ(t, c.text);
    const float back = std::strtof(t.c_str(), nullptr);
    // Compares bits because -0.0f == 0.0f is true, so a plain comparison would miss a lost sign.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(c.value)) << t;
  }
}

TEST(SettingsWriter, EveryFiniteFloatReadsBackAndIsAJsonFloat) {
  std::mt19937 rng(12345);
  std::uniform_int_distribution<std::uint32_t> bits;
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns reach denormals and extreme exponents that random values in a range
    // would hardly hit. About 1 in 256 patterns is a NaN or an infinity and is skipped, as neither
    // has a JSON number.
    const float v = std::bit_cast<float>(bits(rng));
    if (!std::isfinite(v)) continue;
    const std::string t = f32_text(v);
    ASSERT_EQ(std::bit_cast<std::uint32_t>(std::strtof(t.c_str(), nullptr)), std::bit_cast<std::uint32_t>(v)) << t;
    // Always a JSON float, never an integer: the readers keep the kinds apart.
    ASSERT_TRUE(nlohmann::json::parse(t).is_number_float()) << t;
  }
}

TEST(SettingsWriter, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"\t\"\\\x01/\xC3\xA9", R"("\t\"\\\u0001/)" "\xC3\xA9\""},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x1b\x1f", R"("\u001b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\"\xE2\x82\xAC \xF0\x9F\x98\x80\""},
      // Ill-formed UTF-8 becomes U+FFFD so the file still reads back.
      {"a\xFFz", "\"a\xEF\xBF\xBDz\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_TRUE(nlohmann::json::accept(out)) << out;
  }
}

TEST(SettingsWriter, NewRecordTextIsCompactInFieldOrder) {
  const std::string text = text_of(app_settings_default());
  EXPECT_TRUE(text.starts_with(R"({"hotkey":"Right Ctrl",)"));
  EXPECT_TRUE(text.ends_with(R"(,"settings_schema_version":7})"));

  const auto parsed = nlohmann::ordered_json::parse(text);
  // Must hold before the loop, which indexes kSettingsFields by position. The parse uses
  // ordered_json because plain json would sort the keys and hide a wrong order.
  ASSERT_EQ(parsed.size(), 216u);
  std::size_t i = 0;
  for (const auto& [key, value] : parsed.items()) EXPECT_EQ(key, kSettingsFields[i++].key);
  // Compact with the same escaping and number forms as a plain dump.
  EXPECT_EQ(parsed.dump(), text);

  // An unset optional is written as null; the key itself stays in the record.
  EXPECT_EQ(parsed["overlay_pos_x"], nullptr);
  EXPECT_EQ(parsed["overlay_pos_y"], nullptr);
  EXPECT_EQ(member_text(text, "whisper_energy_gate"), "0.008");
  EXPECT_EQ(member_text(text, "parakeet_gpu_device"), "-1");
  EXPECT_EQ(member_text(text, "onboarding_wpm"), "0.0");
  EXPECT_EQ(member_text(text, "custom_dictionary"), "[]");
  EXPECT_EQ(member_text(text, "meeting_language"), R"("")");
  EXPECT_EQ(member_text(text, "filler_words"), R"(["um","uh","hmm"])");
}

TEST(SettingsWriter, ValuesOfEveryKind) {
  AppSettings s = app_settings_default();
  s.overlay_pos_x = -20;
  s.overlay_pos_y = 0;
  // The largest 64-bit value shows that integers do not pass through a double, which would turn it
  // into 18446744073709551616.
  s.history_limit = std::numeric_limits<std::uint64_t>::max();
  s.parakeet_gpu_device = std::numeric_limits<std::int32_t>::min();
  s.flame_tier_reached = 255;
  s.deadline_lead_times = {0, 4294967295u};
  s.gamification_unlocked_at = {1, 18446744073709551615ull};
  // Two equal entries on purpose: the writer keeps duplicates and their order.
  s.custom_dictionary = {{"a", "b"}, {"a", "b"}};
  s.word_suggestions = {{"w", 3, SuggestionSource::Corrected}};
  s.voice_launch_allowlist = {{"Spotify", "spotify"}};
  s.snippets = {{"sig", "Best,\nMe"}};
  const std::string text = text_of(s);
  struct Case {
    const char* key;
    const char* text;
  };
  const Case cases[] = {
      {"overlay_pos_x", "-20"},
      {"overlay_pos_y", "0"},
      {"history_limit", "18446744073709551615"},
      {"parakeet_gpu_device", "-2147483648"},
      {"flame_tier_reached", "255"},
      {"deadline_lead_times", "[0,4294967295]"},
      {"gamification_unlocked_at", "[1,18446744073709551615]"},
      {"custom_dictionary", R"([{"from":"a","to":"b"},{"from":"a","to":"b"}])"},
      {"word_suggestions", R"([{"word":"w","count":3,"source":"corrected"}])"},
      {"voice_launch_allowlist", R"([{"name":"Spotify","command":"spotify"}])"},
      {"snippets", R"([{"trigger":"sig","expansion":"Best,\nMe"}])"},
  };
  for (const auto& c : cases) {
    // Builds the exact compact form, for example "overlay_pos_x":-20, with no space after the
    // colon.
    const std::string needle = std::string("\"") + c.key + "\":" + c.text;
    EXPECT_NE(text.find(needle), std::string::npos) << needle;
  }
}

TEST(SettingsWriter, SecretsAreBlankOnlyInTheFileForm) {
  AppSettings s = app_settings_default();
  s.llm_api_key = "sk-1";
  s.notes_llm_api_key = "sk-2";
  s.mcp_auth_token = "tok";
  s.google_calendar_client_secret = "gsec";
  s.spotify_client_secret = "ssec";
  s.google_calendar_client_id = "gid";
  s.spotify_client_id = "sid";
  s.cloud_user_email = "a@b.c";

  const auto compact = nlohmann::json::parse(text_of(s));
  const auto file_text = app_settings_to_file_json(s);
  ASSERT_TRUE(file_text);
  const auto file = nlohmann::json::parse(*file_text);
  const auto value = app_settings_to_value(s);
  ASSERT_TRUE(value);

  struct Case {
    const char* key;
    const char* value;
    bool secret;
  };
  const Case cases[] = {
      {"llm_api_key", "sk-1", true},
      {"notes_llm_api_key", "sk-2", true},
      {"mcp_auth_token", "tok", true},
      {"google_calendar_client_secret", "gsec", true},
      {"spotify_client_secret", "ssec", true},
      {"google_calendar_client_id", "gid", false},
      {"spotify_client_id", "sid", false},
      {"cloud_user_email", "a@b.c", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact.at(c.key), c.value) << c.key;
    EXPECT_EQ(value->at(c.key), c.value) << c.key;
    // A secret's key stays in the file with an empty string as its value; at() would throw if the
    // key were dropped. Client ids and the email are written as they are.
    EXPECT_EQ(file.at(c.key), c.secret ? "" : c.value) << c.key;
  }
  // Searches the whole text, so the key would also be found under some other member.
  EXPECT_EQ(file_text->find("sk-1"), std::string::npos);
}

TEST(SettingsWriter, FileFormIsPrettyWithTwoSpaces) {
  AppSettings s = app_settings_default();
  s.word_suggestions = {{"w", 1, SuggestionSource::Mined}};
  const auto text = app_settings_to_file_json(s);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\n  \"hotkey\": \"Right Ctrl\",\n  \"whisper_model\": \"base\",\n"));
  EXPECT_NE(text->find("\n  \"custom_dictionary\": [],\n"), std::string::npos);
  EXPECT_NE(text->find("\n  \"filler_words\": [\n    \"um\",\n    \"uh\",\n    \"hmm\"\n  ],\n"), std::string::npos);
  // The text ends at the closing brace, without a final newline.
  EXPECT_TRUE(text->ends_with("\n  \"settings_schema_version\": 7\n}"));
  // Same layout as a 2-space pretty dump of the same document, key order kept.
  EXPECT_EQ(nlohmann::ordered_json::parse(*text).dump(2), *text);
}

// No reader takes null for a float field, so a non-finite value is written
// as the field's missing-key value instead.
TEST(SettingsWriter, NonFiniteFloatsAreWrittenAsTheMissingKeyValue) {
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity()};
  for (const float v : bad) {
    AppSettings s = app_settings_default();
    s.whisper_energy_gate = v;
    s.onboarding_wpm = v;
    s.best_wpm = v;
    const std::string text = text_of(s);
    EXPECT_EQ(member_text(text, "whisper_energy_gate"), "0.008");
    EXPECT_EQ(member_text(text, "onboarding_wpm"), "0.0");
    EXPECT_EQ(member_text(text, "best_wpm"), "0.0");
    // The missing-key values of these three fields are also their defaults, so the whole text must
    // equal that of a default record. This shows that no neighbouring member was disturbed.
    EXPECT_EQ(text, text_of(app_settings_default()));

    const auto file = app_settings_to_file_json(s);
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, *app_settings_to_file_json(app_settings_default()));

    const auto value = app_settings_to_value(s);
    ASSERT_TRUE(value);
    // The value form holds the float widened to double, so the expected number is 0.008f widened,
    // not the double 0.008.
    EXPECT_EQ(value->at("whisper_energy_gate").get<double>(), static_cast<double>(0.008f));
    EXPECT_TRUE(value->at("best_wpm").is_number_float());
    EXPECT_EQ(value->at("best_wpm").get<double>(), 0.0);
  }
}

TEST(SettingsWriter, ValueFormKeyOrderAndNumberKinds) {
  AppSettings s = app_settings_default();
  s.whisper_energy_gate = 0.3f;
  s.onboarding_wpm = 0.01f;
  s.overlay_pos_x = 5;
  s.overlay_pos_y = -5;
  s.word_suggestions = {{"w", 2, SuggestionSource::Mined}};
  const auto value = app_settings_to_value(s);
  ASSERT_TRUE(value);
  ASSERT_TRUE(value->is_object());
  ASSERT_EQ(value->size(), 216u);
  EXPECT_EQ(value->begin().key(), "advanced_command_actions");
  std::string previous;
  for (const auto& [key, v] : value->items()) {
    // nlohmann::json keeps object keys sorted, unlike the text forms, which follow field order.
    // The empty start value sorts before any real key.
    EXPECT_LT(previous, key);
    previous = key;
  }

  // Widening shows the float's true value: 0.3f gives 0.30000001192092896 here, while the text
  // forms write the shortest digits, "0.3".
  EXPECT_EQ(value->at("whisper_energy_gate").get<double>(), 0.30000001192092896);
  EXPECT_EQ(value->at("whisper_energy_gate").dump(), "0.30000001192092896");
  EXPECT_EQ(value->at("onboarding_wpm").dump(), "0.009999999776482582");
  EXPECT_TRUE(value->at("mcp_port").is_number_unsigned());
  EXPECT_TRUE(value->at("history_limit").is_number_unsigned());
  EXPECT_TRUE(value->at("parakeet_gpu_device").is_number_integer());
  // is_number_integer() is true for signed and unsigned numbers alike, so this second check is
  // what proves that -1 is held as signed.
  EXPECT_FALSE(value->at("parakeet_gpu_device").is_number_unsigned());
  EXPECT_EQ(value->at("parakeet_gpu_device").get<std::int64_t>(), -1);
  // The kind follows the sign of the value, not the type of the field: 5 is held as unsigned and
  // -5 as signed, just as nlohmann's parser would store them.
  EXPECT_TRUE(value->at("overlay_pos_x").is_number_unsigned());
  EXPECT_FALSE(value->at("overlay_pos_y").is_number_unsigned());
  EXPECT_TRUE(value->at("deadline_lead_times").is_array());
  EXPECT_EQ(value->at("word_suggestions").dump(), R"([{"count":2,"source":"mined","word":"w"}])");
  EXPECT_EQ(value->at("app_profiles")[0].dump(),
            R"({"app_class":"thunderbird","custom_prompt":"","llm_mode":"professional"})");

  s.overlay_pos_x.reset();
  EXPECT_TRUE(app_settings_to_value(s)->at("overlay_pos_x").is_null());
}

// Text and value forms carry the same members: the value parsed from the text
// equals the value form except for float widening.
TEST(SettingsWriter, TextAndValueFormsAgree) {
  AppSettings s = app_settings_default();
  s.custom_dictionary = {{"teh", "the"}};
  s.snippets = {{"", ""}};
  s.hotkey = "Ctrl+\"Q\"";
  const auto from_text = nlohmann::json::parse(text_of(s));
  const auto value = app_settings_to_value(s);
  ASSERT_TRUE(value);
  for (const auto& [key, v] : value->items()) {
    if (v.is_number_float()) {
      // Text "0.008" parses to the double 0.008, while the value form holds 0.008f widened. The
      // doubles differ, but both narrow to the same float.
      EXPECT_EQ(static_cast<float>(from_text.at(key).get<double>()), static_cast<float>(v.get<double>())) << key;
    } else {
      EXPECT_EQ(from_text.at(key), v) << key;
    }
  }
}

// A string that is not well-formed UTF-8 must not make settings.json
// unreadable: every form writes U+FFFD in its place.
TEST(SettingsWriter, IllFormedUtf8StillReadsBack) {
  AppSettings s = app_settings_default();
  // The literal is split because a hex escape takes every hex digit that follows, so "\xFFb" would
  // be read as one oversized character.
  s.hotkey = "a\xFF" "b";
  s.custom_dictionary = {{"\xC3", "ok"}};
  const std::string repaired = "a\xEF\xBF\xBD" "b";
  for (const auto& text : {app_settings_to_json(s), app_settings_to_file_json(s)}) {
    ASSERT_TRUE(text);
    const auto back = app_settings_from_text(*text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->hotkey, repaired);
    EXPECT_EQ(back->custom_dictionary[0].from, "\xEF\xBF\xBD");
  }
  const auto value = app_settings_to_value(s);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->at("hotkey"), repaired);
  // dump() throws on ill-formed UTF-8 by default, so this covers the strings not compared above,
  // such as the dictionary entry.
  EXPECT_NO_THROW(static_cast<void>(value->dump()));
}

}  // namespace
}  // namespace quelby::settings
