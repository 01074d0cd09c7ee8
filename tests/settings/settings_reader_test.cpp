#include "settings/settings_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "settings/settings_read_core.h"
#include "settings/settings_writer.h"

namespace quelby::settings {
namespace {

using nlohmann::json;

enum class Road { Text, Ui, Cloud };

const char* road_name(Road r) {
  switch (r) {
    case Road::Text: return "text";
    case Road::Ui: return "ui";
    case Road::Cloud: return "cloud";
  }
  return "?";
}

core::Result<AppSettings> read(Road road, const std::string& text) {
  if (road == Road::Text) return app_settings_from_text(text);
  json v = json::parse(text);
  if (road == Road::Cloud) return app_settings_from_value(std::move(v));
  auto r = app_settings_from_ui(v);
  if (!r) return std::unexpected(r.error());
  return std::move(r->settings);
}

// The 216 values of a new record as a JSON array, in field order.
json full_array() {
  auto value = app_settings_to_value(app_settings_default());
  EXPECT_TRUE(value.has_value());
  json arr = json::array();
  for (const auto& f : kSettingsFields) arr.push_back((*value)[std::string(f.key)]);
  return arr;
}

// Text-road messages end in a position; the others carry none.
void expect_message(Road road, const core::Result<AppSettings>& r, const std::string& expected) {
  ASSERT_FALSE(r.has_value()) << "expected failure: " << expected;
  const std::string& msg = r.error().message;
  if (road == Road::Text) {
    const auto at = msg.rfind(" at line ");
    ASSERT_NE(at, std::string::npos) << msg;
    const std::string pos = msg.substr(at + 9);
    const auto col = pos.find(" column ");
    ASSERT_NE(col, std::string::npos) << msg;
    EXPECT_GT(pos.size(), col + 8) << msg;
    EXPECT_EQ(pos.find_first_not_of("0123456789 column"), std::string::npos) << msg;
    EXPECT_EQ(msg.substr(0, at), expected);
  } else {
    EXPECT_EQ(msg, expected);
  }
}

struct BadCase {
  std::vector<Road> roads;
  std::string input;
  std::string message;
};

const std::vector<Road> kAll{Road::Text, Road::Ui, Road::Cloud};
const std::vector<Road> kValues{Road::Ui, Road::Cloud};
const std::vector<Road> kText{Road::Text};

TEST(SettingsReader, BadInputsGiveTheirExactMessage) {
  const std::vector<BadCase> cases = {
      // type errors
      {kAll, R"({"auto_paste":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {kAll, R"({"auto_paste":null})", "invalid type: null, expected a boolean"},
      {kAll, R"({"hotkey":null})", "invalid type: null, expected a string"},
      {kAll, R"({"hotkey":["a"]})", "invalid type: sequence, expected a string"},
      {kAll, R"({"hotkey":{"a":1}})", "invalid type: map, expected a string"},
      {kAll, R"({"auto_paste":"a\"b\n\u0001\u00e9"})", "invalid type: string \"a\\\"b\\n\\u0001\u00e9\", expected a boolean"},
      {kAll, R"({"inject_delay_ms":250.0})", "invalid type: floating point `250.0`, expected u64"},
      {kAll, R"({"inject_delay_ms":5e0})", "invalid type: floating point `5.0`, expected u64"},
      {kAll, R"({"lifetime_words":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {kAll, R"({"parakeet_gpu_device":1.5})", "invalid type: floating point `1.5`, expected i32"},
      {kAll, R"({"onboarding_wpm":"3"})", R"(invalid type: string "3", expected f32)"},
      {kAll, R"({"filler_words":null})", "invalid type: null, expected a sequence"},
      {kAll, R"({"profile_use_cases":["a",5]})", "invalid type: integer `5`, expected a string"},
      {kAll, R"({"gamification_unlocked_at":[1.5]})", "invalid type: floating point `1.5`, expected u64"},
      {kAll, R"({"snippets":[5]})", "invalid type: integer `5`, expected struct Snippet"},
      {kAll, R"({"voice_launch_allowlist":["vlc"]})", R"(invalid type: string "vlc", expected struct VoiceLaunchEntry)"},
      {kAll, R"({"voice_launch_allowlist":[["a",5,"b"]]})", "invalid type: integer `5`, expected a string"},
      {kAll, R"({"word_suggestions":[{"word":"w","count":1.0}]})", "invalid type: floating point `1.0`, expected u32"},
      {kAll, R"({"word_suggestions":[{"word":"w","count":1,"source":{"mined":1}}]})",
       "invalid type: integer `1`, expected unit"},
      {kValues, R"({"word_suggestions":[{"word":"w","count":1,"source":null}]})",
       "invalid type: null, expected string or map"},
      {kAll, R"("x")", R"(invalid type: string "x", expected struct AppSettings)"},
      {kAll, "null", "invalid type: null, expected struct AppSettings"},
      {kAll, "7", "invalid type: integer `7`, expected struct AppSettings"},
      // value errors
      {kAll, R"({"mcp_port":70000})", "invalid value: integer `70000`, expected u16"},
      {kAll, R"({"mcp_port":65536})", "invalid value: integer `65536`, expected u16"},
      {kAll, R"({"meeting_expected_speakers":256})", "invalid value: integer `256`, expected u8"},
      {kAll, R"({"history_limit":-1})", "invalid value: integer `-1`, expected usize"},
      {kAll, R"({"lifetime_words":-1})", "invalid value: integer `-1`, expected u64"},
      {kAll, R"({"overlay_pos_x":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {kAll, R"({"parakeet_gpu_device":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {kAll, R"({"deadline_lead_times":[1440,-5]})", "invalid value: integer `-5`, expected u32"},
      {kAll, R"({"word_suggestions":[{"word":"w","count":4294967296}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {kValues, R"({"word_suggestions":[{"word":"w","count":1,"source":{}}]})",
       "invalid value: map, expected map with a single key"},
      // non-finite floats never enter a record
      {kAll, R"({"whisper_energy_gate":1e39})", "invalid value: floating point `1e+39`, expected a finite f32"},
      // length errors
      {kAll, R"({"custom_dictionary":[["a"]]})", "invalid length 1, expected struct DictionaryEntry with 2 elements"},
      {kAll, R"({"custom_dictionary":[[]]})", "invalid length 0, expected struct DictionaryEntry with 2 elements"},
      {kAll, R"({"word_suggestions":[["w"]]})", "invalid length 1, expected struct WordSuggestion with 3 elements"},
      {kAll, R"({"app_profiles":[["a"]]})", "invalid length 1, expected struct AppProfile with 3 elements"},
      {kValues, R"({"custom_dictionary":[["a","b","c"]]})", "invalid length 3, expected fewer elements in array"},
      {kValues, R"({"voice_launch_allowlist":[["a","b","c","d"]]})",
       "invalid length 4, expected fewer elements in array"},
      {kText, R"({"custom_dictionary":[["a","b","c"]]})", "trailing characters"},
      // duplicates (text only: a parsed object holds each key once)
      {kText, R"({"hotkey":"a","hotkey":"a"})", "duplicate field `hotkey`"},
      {kText, R"({"overlay_pos_x":null,"overlay_pos_x":null})", "duplicate field `overlay_pos_x`"},
      {kText, R"({"custom_dictionary":[{"from":"a","from":"b","to":"c"}]})", "duplicate field `from`"},
      // missing parts of list records
      {kAll, R"({"custom_dictionary":[{}]})", "missing field `from`"},
      {kAll, R"({"custom_dictionary":[{"from":"a"}]})", "missing field `to`"},
      {kAll, R"({"app_profiles":[{"llm_mode":"x"}]})", "missing field `app_class`"},
      {kAll, R"({"word_suggestions":[{"count":1}]})", "missing field `word`"},
      // unknown variants
      {kAll, R"({"word_suggestions":[{"word":"w","count":1,"source":"Mined"}]})",
       "unknown variant `Mined`, expected `mined` or `corrected`"},
      {kAll, R"({"word_suggestions":[{"word":"w","count":1,"source":{"other":null}}]})",
       "unknown variant `other`, expected `mined` or `corrected`"},
      // first error in byte order of keys for parsed values, text order for text
      {kValues, R"({"theme":1,"auto_paste":1})", "invalid type: integer `1`, expected a boolean"},
      {kText, R"({"theme":1,"auto_paste":1})", "invalid type: integer `1`, expected a string"},
      // syntax (text only)
      {kText, R"({"hotkey":"a",})", "trailing comma"},
      {kText, R"({,"hotkey":"a"})", "key must be a string"},
      {kText, R"({"hotkey" "a"})", "expected `:`"},
      {kText, R"({"hotkey":"a")", "EOF while parsing an object"},
      {kText, R"({"hotkey":"a" "b"})", "expected `,` or `}`"},
      {kText, R"({"zzz":[1,2,]})", "trailing comma"},
      {kText, R"({"zzz":[1 2]})", "expected `,` or `]`"},
      {kText, R"({"zzz":{"a" 1}})", "expected `:`"},
      {kText, R"({"zzz":tru})", "expected ident"},
      {kText, R"({"zzz":01})", "invalid number"},
      {kText, R"({"zzz":-})", "invalid number"},
      {kText, R"({"zzz":-)", "EOF while parsing a value"},
      {kText, R"({"zzz":1.})", "invalid number"},
      {kText, R"({"zzz":"\q"})", "invalid escape"},
      {kText, R"({"zzz":"\ud800"})", "lone leading surrogate in hex escape"},
      {kText, "{\"zzz\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string"},
      {kText, "{\"hotkey\":\"\xff\"}", "invalid unicode code point"},
      {kText, "{\"zzz\":\"\xc0\xaf\"}", "invalid unicode code point"},
      {kText, "{\"zzz\":\"\xed\xa0\x80\"}", "invalid unicode code point"},
      {kText, R"({"whisper_energy_gate":1e400})", "number out of range"},
      {kText, R"({} x)", "trailing characters"},
      {kText, R"({}})", "trailing characters"},
      {kText, "", "EOF while parsing a value"},
      {kText, "[\"a\",]", "trailing comma"},
      {kText, "[\"a\"", "EOF while parsing a list"},
      {kText, "[null]", "invalid type: null, expected a string"},
      {kText, R"({"word_suggestions":[{"word":"w","count":1,"source":null}]})", "expected value"},
  };
  for (const auto& c : cases) {
    for (Road road : c.roads) {
      SCOPED_TRACE(std::string(road_name(road)) + ": " + c.input);
      expect_message(road, read(road, c.input), c.message);
    }
  }
}

TEST(SettingsReader, ArrayFormLengthAndElements) {
  json arr = full_array();
  ASSERT_EQ(arr.size(), kSettingsFieldCount);
  // Element 17 is auto_paste.
  ASSERT_EQ(kSettingsFields[17].key, "auto_paste");

  json too_long = arr;
  too_long.push_back("anything");
  expect_message(Road::Text, app_settings_from_text(too_long.dump()), "trailing characters");
  {
    auto r = app_settings_from_ui(too_long);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid length 217, expected fewer elements in array");
  }
  std::string trailing = arr.dump();
  trailing.insert(trailing.size() - 1, ",");
  expect_message(Road::Text, app_settings_from_text(trailing), "trailing comma");

  json bad = arr;
  bad[17] = 1;
  expect_message(Road::Text, app_settings_from_text(bad.dump()), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(app_settings_from_ui(bad).error().message, "invalid type: integer `1`, expected a boolean");

  for (const std::string& text : {arr.dump(), arr.dump(2)}) {
    auto t = app_settings_from_text(text);
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(*t, app_settings_default());
  }
  auto u = app_settings_from_ui(arr);
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ(u->settings, app_settings_default());
  EXPECT_TRUE(u->held.all());

  // Short arrays: the rest takes missing-key values; element 21 may be null.
  json three = json::array({"h", "m", 2});
  auto s = app_settings_from_ui(three);
  ASSERT_TRUE(s) << s.error().message;
  AppSettings want = app_settings_missing();
  want.hotkey = "h";
  want.whisper_model = "m";
  want.whisper_energy_gate = 2.0f;
  EXPECT_EQ(s->settings, want);
  EXPECT_EQ(s->held.count(), 3u);
  EXPECT_EQ(*app_settings_from_text(three.dump()), want);

  json with_null = json::array();
  for (int i = 0; i < 22; ++i) with_null.push_back(arr[static_cast<std::size_t>(i)]);
  ASSERT_EQ(kSettingsFields[21].key, "overlay_pos_x");
  with_null[21] = nullptr;
  auto n = app_settings_from_text(with_null.dump());
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_FALSE(n->overlay_pos_x.has_value());
}

TEST(SettingsReader, EmptyInputsGiveMissingKeyValues) {
  const AppSettings missing = app_settings_missing();
  const AppSettings fresh = app_settings_default();
  EXPECT_EQ(missing.keyboard_layout, "");
  EXPECT_EQ(missing.inject_delay_ms, 0u);
  EXPECT_EQ(missing.settings_schema_version, 0u);
  EXPECT_EQ(fresh.keyboard_layout, "auto");
  EXPECT_EQ(fresh.inject_delay_ms, 150u);
  EXPECT_EQ(fresh.settings_schema_version, 7u);
  for (const char* text : {"{}", " \n{ }\t", "[]", "[ ]"}) {
    SCOPED_TRACE(text);
    auto r = app_settings_from_text(text);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, missing);
  }
  EXPECT_EQ(app_settings_from_ui(json::object())->settings, missing);
  EXPECT_EQ(app_settings_from_ui(json::array())->settings, missing);
  EXPECT_EQ(*app_settings_from_value(json::object()), missing);
  EXPECT_EQ(missing.notes_prompt_presets.size(), 5u);
  EXPECT_EQ(missing.app_profiles.size(), 10u);
  // An empty array is an empty list, not the defaults.
  auto empty_lists = app_settings_from_text(R"({"notes_prompt_presets":[],"app_profiles":[]})");
  ASSERT_TRUE(empty_lists);
  EXPECT_TRUE(empty_lists->notes_prompt_presets.empty());
  EXPECT_TRUE(empty_lists->app_profiles.empty());
}

AppSettings busy_record() {
  AppSettings s = app_settings_default();
  s.hotkey = "Ctrl+\"Q\"\n\u00e9/\x7f";
  s.whisper_energy_gate = 0.3f;
  s.onboarding_wpm = -0.0f;
  s.best_wpm = 123.456f;
  s.overlay_pos_x = -12;
  s.overlay_pos_y = 2147483647;
  s.parakeet_gpu_device = -2147483647 - 1;
  s.lifetime_words = 18446744073709551615ull;
  s.mcp_port = 65535;
  s.keyboard_layout = "de";
  s.custom_dictionary = {{"teh", "the"}, {"", ""}};
  s.word_suggestions = {{"kubectl", 4, SuggestionSource::Corrected}, {"w", 4294967295u, SuggestionSource::Mined}};
  s.snippets = {{"sig", "Best,\nMe"}};
  s.voice_launch_allowlist = {{"vlc", "vlc --fullscreen"}};
  s.deadline_lead_times = {1440, 0};
  s.gamification_unlocked_at = {1, 18446744073709551615ull};
  s.profile_use_cases = {"a", "b"};
  s.llm_api_key = "sk-secret";
  return s;
}

TEST(SettingsReader, RoundTripsThroughTheWriters) {
  for (const AppSettings& rec : {app_settings_default(), busy_record()}) {
    auto text = app_settings_to_json(rec);
    ASSERT_TRUE(text);
    auto back = app_settings_from_text(*text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, rec);

    auto value = app_settings_to_value(rec);
    ASSERT_TRUE(value);
    const json copy = *value;
    auto ui = app_settings_from_ui(*value);
    ASSERT_TRUE(ui) << ui.error().message;
    EXPECT_EQ(ui->settings, rec);
    EXPECT_TRUE(ui->held.all());
    EXPECT_EQ(*value, copy);  // the argument is left as it was
    auto cloud = app_settings_from_value(*value);
    ASSERT_TRUE(cloud) << cloud.error().message;
    EXPECT_EQ(*cloud, rec);

    // settings.json keeps secrets out; everything else survives.
    auto file = app_settings_to_file_json(rec);
    ASSERT_TRUE(file);
    auto from_file = app_settings_from_text(*file);
    ASSERT_TRUE(from_file) << from_file.error().message;
    AppSettings no_secrets = rec;
    no_secrets.llm_api_key.clear();
    EXPECT_EQ(*from_file, no_secrets);
  }
}

TEST(SettingsReader, OlderFileCompletesWithMissingKeyValues) {
  auto value = app_settings_to_value(app_settings_default());
  ASSERT_TRUE(value);
  for (const char* key : {"keyboard_layout", "inject_delay_ms", "settings_schema_version", "theme", "hotkey",
                          "notes_prompt_presets"})
    value->erase(key);
  value->erase("auto_paste");
  (*value)["autoPaste"] = false;  // camelCase is not the key
  (*value)["Hotkey"] = "x";
  auto r = app_settings_from_text(value->dump(2));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->keyboard_layout, "");
  EXPECT_EQ(r->inject_delay_ms, 0u);
  EXPECT_EQ(r->settings_schema_version, 0u);
  EXPECT_EQ(r->theme, "dark");
  EXPECT_EQ(r->hotkey, "Right Ctrl");
  EXPECT_TRUE(r->auto_paste);
  EXPECT_EQ(r->notes_prompt_presets, default_notes_prompt_presets());

  auto ui = app_settings_from_ui(*value);
  ASSERT_TRUE(ui);
  EXPECT_EQ(ui->settings, *r);
  // The save keeps current values for the fields the argument lacked.
  EXPECT_FALSE(ui->held[static_cast<std::size_t>(Field::inject_delay_ms)]);
  EXPECT_FALSE(ui->held[static_cast<std::size_t>(Field::auto_paste)]);
  EXPECT_TRUE(ui->held[static_cast<std::size_t>(Field::whisper_model)]);
  EXPECT_EQ(ui->held.count(), kSettingsFieldCount - 7);
}

TEST(SettingsReader, NullFloatReadsAsMissingKeyValue) {
  const AppSettings missing = app_settings_missing();
  for (Road road : kAll) {
    SCOPED_TRACE(road_name(road));
    auto r = read(road, R"({"whisper_energy_gate":null,"best_wpm":null})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->whisper_energy_gate, missing.whisper_energy_gate);
    EXPECT_EQ(r->best_wpm, missing.best_wpm);
  }
  // A record holding NaN (e.g. a zero-length dictation) still reads back.
  AppSettings s = app_settings_default();
  s.best_wpm = std::numeric_limits<float>::quiet_NaN();
  s.onboarding_wpm = std::numeric_limits<float>::infinity();
  auto text = app_settings_to_json(s);
  ASSERT_TRUE(text);
  auto back = app_settings_from_text(*text);
  ASSERT_TRUE(back) << back.error().message;
  auto value = app_settings_to_value(s);
  ASSERT_TRUE(value);
  EXPECT_TRUE(app_settings_from_value(*value).has_value());
  // A non-finite number placed into a value by code is refused, not stored.
  json v = json::object();
  v["best_wpm"] = std::numeric_limits<double>::infinity();
  auto inf = app_settings_from_ui(v);
  ASSERT_FALSE(inf);
  EXPECT_EQ(inf.error().message, "invalid value: floating point `inf`, expected a finite f32");
  // Kinds that only code can build are refused too, never looked into.
  json odd = json::object();
  odd["custom_dictionary"] = json::array({json::binary({1, 2})});
  auto o = app_settings_from_value(odd);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message, "invalid type: byte array, expected struct DictionaryEntry");
}

TEST(SettingsReader, AcceptedForms) {
  for (Road road : kAll) {
    SCOPED_TRACE(road_name(road));
    auto r = read(road, R"({"whisper_energy_gate":1,"onboarding_wpm":-3,"meeting_expected_speakers":255,
      "mcp_port":65535,"lifetime_words":18446744073709551615,"overlay_pos_x":null,"overlay_pos_y":-5,
      "custom_dictionary":[["a","b"],{"to":"y","from":"x","z":[{"deep":[1]}]}],
      "word_suggestions":[{"word":"a","count":1},{"word":"b","count":2,"source":"mined"},
        {"word":"c","count":3,"source":{"mined":null}},{"word":"d","count":4,"source":{"corrected":null}},
        ["e",5],["f",6,"corrected"]],
      "app_profiles":[{"app_class":"c","llm_mode":"m"},["c2","m2"]],
      "voice_launch_allowlist":[{"name":"n"},[]],"snippets":[{},{"trigger":"t","expansion":"e","x":{}}],
      "notes_prompt_presets":[[],["i","l","p"]],"zzz":{"a":[[{}]]}})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->whisper_energy_gate, 1.0f);
    EXPECT_EQ(r->onboarding_wpm, -3.0f);
    EXPECT_EQ(r->meeting_expected_speakers, 255);
    EXPECT_EQ(r->mcp_port, 65535);
    EXPECT_EQ(r->lifetime_words, 18446744073709551615ull);
    EXPECT_FALSE(r->overlay_pos_x);
    EXPECT_EQ(r->overlay_pos_y, -5);
    EXPECT_EQ(r->custom_dictionary, (std::vector<DictionaryEntry>{{"a", "b"}, {"x", "y"}}));
    using S = SuggestionSource;
    EXPECT_EQ(r->word_suggestions, (std::vector<WordSuggestion>{{"a", 1, S::Mined},
                                                                {"b", 2, S::Mined},
                                                                {"c", 3, S::Mined},
                                                                {"d", 4, S::Corrected},
                                                                {"e", 5, S::Mined},
                                                                {"f", 6, S::Corrected}}));
    EXPECT_EQ(r->app_profiles, (std::vector<AppProfile>{{"c", "m", ""}, {"c2", "m2", ""}}));
    EXPECT_EQ(r->voice_launch_allowlist, (std::vector<VoiceLaunchEntry>{{"n", ""}, {"", ""}}));
    EXPECT_EQ(r->snippets, (std::vector<Snippet>{{"", ""}, {"t", "e"}}));
    EXPECT_EQ(r->notes_prompt_presets, (std::vector<NotesPromptPreset>{{"", "", ""}, {"i", "l", "p"}}));
  }
  // An escaped letter in a key names the same field; repeated unknown keys are fine.
  auto esc = app_settings_from_text(R"({"hot\u006bey":"x","zz":1,"zz":2})");
  ASSERT_TRUE(esc) << esc.error().message;
  EXPECT_EQ(esc->hotkey, "x");
}

TEST(SettingsReader, TextPositionsNameLineAndColumn) {
  EXPECT_EQ(app_settings_from_text("{\n  \"auto_paste\": 1\n}").error().message,
            "invalid type: integer `1`, expected a boolean at line 2 column 17");
  EXPECT_EQ(app_settings_from_text("{\"hotkey\":\"a\",\n\"hotkey\":\"b\"}").error().message,
            "duplicate field `hotkey` at line 2 column 8");
}

TEST(SettingsReader, HostileTextGivesAnErrorNotACrash) {
  const std::string deep_arrays(10000, '[');
  const std::string deep_close(10000, ']');
  // A value under an unknown key is skipped without recursion, and refused
  // past the limit like one that is read.
  auto skipped = app_settings_from_text("{\"zzz\":" + deep_arrays.substr(0, 127) + deep_close.substr(0, 127) +
                                        ",\"hotkey\":\"k\"}");
  ASSERT_TRUE(skipped) << skipped.error().message;
  EXPECT_EQ(skipped->hotkey, "k");
  expect_message(Road::Text, app_settings_from_text("{\"zzz\":" + deep_arrays + deep_close + ",\"hotkey\":\"k\"}"),
                 "recursion limit exceeded");
  std::string deep_objects;
  for (int i = 0; i < 10000; ++i) deep_objects += "{\"a\":";
  deep_objects += "1" + std::string(10000, '}');
  expect_message(Road::Text, app_settings_from_text("{\"zzz\":" + deep_objects + "}"), "recursion limit exceeded");
  // Unclosed deep nesting and a deep array as the whole text.
  EXPECT_FALSE(app_settings_from_text("{\"zzz\":" + deep_arrays));
  EXPECT_FALSE(app_settings_from_text(deep_arrays + deep_close));
  // Deep value in a parsed argument under an unknown key.
  json deep = json::array();
  for (int i = 0; i < 10000; ++i) deep = json::array({std::move(deep)});
  json arg = json::object();
  arg["zzz"] = std::move(deep);
  EXPECT_TRUE(app_settings_from_ui(arg));

  // Huge numbers.
  expect_message(Road::Text, app_settings_from_text("{\"mcp_port\":" + std::string(400, '9') + "}"),
                 "number out of range");
  expect_message(Road::Text, app_settings_from_text("{\"zzz\":-" + std::string(400, '9') + "}"),
                 "number out of range");

  // 50 MB of text under an unknown key reads; beyond the limit is refused up front.
  std::string big = "{\"zzz\":\"" + std::string(50u << 20, 'x') + "\",\"theme\":\"light\"}";
  auto b = app_settings_from_text(big);
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->theme, "light");
  std::string too_big(kMaxSettingsTextBytes + 1, ' ');
  auto tb = app_settings_from_text(too_big);
  ASSERT_FALSE(tb);
  EXPECT_EQ(tb.error().kind, core::ErrorKind::TooLarge);
}

// The opening brace, each list and each record in a list take one level,
// and so does each container of a skipped value.
TEST(SettingsReader, NestingLimitCountsOpenedContainers) {
  struct Case {
    const char* text;
    std::size_t max_depth;
    bool ok;
  };
  const Case cases[] = {
      {R"({"hotkey":"k"})", 1, true},
      {R"({"custom_dictionary":[]})", 1, false},
      {R"({"custom_dictionary":[]})", 2, true},
      {R"({"snippets":[{}]})", 2, false},
      {R"({"snippets":[{}]})", 3, true},
      {R"({"snippets":[[]]})", 2, false},
      {R"({"zzz":[[[[{}]]]]})", 5, false},
      {R"({"zzz":[[[[{}]]]]})", 6, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " limit " + std::to_string(c.max_depth));
    detail::TextReader r(c.text, c.max_depth);
    ASSERT_TRUE(r.begin_map());
    auto rec = app_settings_visit_map(r);
    ASSERT_EQ(rec.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(rec.error().message.rfind("recursion limit exceeded at line 1 column ", 0), 0u)
          << rec.error().message;
    }
  }
}

TEST(SettingsListReaders, ReadParsedLists) {
  auto d = dictionary_entries_from_json(json::parse(R"([["a","b"],{"from":"c","to":"d"}])"));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (std::vector<DictionaryEntry>{{"a", "b"}, {"c", "d"}}));
  EXPECT_EQ(dictionary_entries_from_json(json(nullptr)).error().message, "invalid type: null, expected a sequence");
  EXPECT_EQ(prompt_presets_from_json(json::parse(R"([{"id":1}])")).error().message,
            "invalid type: integer `1`, expected a string");
  auto p = prompt_presets_from_json(json::parse(R"([{"label":"L"}])"));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (std::vector<NotesPromptPreset>{{"", "L", ""}}));
  EXPECT_TRUE(word_suggestions_from_json(json::array()).value().empty());
  EXPECT_EQ(app_profiles_from_json(json::parse(R"([{}])")).error().message, "missing field `app_class`");
  EXPECT_EQ(voice_launch_entries_from_json(json::parse(R"([{"name":"n"}])")).value(),
            (std::vector<VoiceLaunchEntry>{{"n", ""}}));
  EXPECT_EQ(snippets_from_json(json::parse(R"([true])")).error().message,
            "invalid type: boolean `true`, expected struct Snippet");
}

}  // namespace
}  // namespace quelby::settings
