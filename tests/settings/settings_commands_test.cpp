/*
 * Checks the settings commands: reading with secrets blanked, merging what the page sends with the
 * running copy and the cache, validating, saving, and working in degraded mode. The first tests
 * call the commands in process through the fixture, and the last group sends them as HTTP posts to
 * a started bridge. Results are read from places that may differ on purpose: the running copy in
 * `state_`, the snapshot held by `store_`, the file and the credential store. A settings file that
 * a test needs must be written before start(), which loads it.
 */
#include "settings/settings_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "settings/hotkey_combo.h"
#include "settings/llm_keys.h"
#include "settings/settings_fixture.h"
#include "fakes/raw_http.h"
#include "host/bridge.h"
#include "settings/settings_reader.h"
#include "support/log_capture.h"

namespace quelby::settings {
namespace {

using nlohmann::json;
using testing::SettingsShell;

// The fixed start of the message for an argument that cannot be decoded. Tests compare this part
// only, as the decoder's own words follow it.
constexpr std::string_view kPrefix = "invalid args `newSettings` for command `save_settings_cmd`: ";

class SettingsCommandsTest : public SettingsShell {};

TEST_F(SettingsCommandsTest, GetSettingsAnswersTheRunningCopyInTheCodecsForm) {
  start();
  {
    // Set directly in the running copy, so neither the cache nor the file has this theme and an
    // answer built from either would lack it.
    std::lock_guard lock(state_->mutex);
    state_->value.theme = "running-only";
  }
  auto r = invoke("get_settings", json::object());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, *app_settings_to_json(state_copy()));
  // The comparison above sets the codec against itself and would miss a field it drops; the key
  // count catches that.
  EXPECT_EQ(json::parse(*r).size(), kSettingsFieldCount);
}

TEST_F(SettingsCommandsTest, SecretsAnswerEmptyAndAnEmptySecretSentBackKeepsTheStoredOne) {
  start();
  json first = get();
  // Legacy keys move to the language-model entries at once: "local" has no
  // account of its own and files under "openrouter".
  first["llm_provider"] = "local";
  first["llm_api_key"] = "sk-legacy-0123456789abcdef";
  first["notes_llm_provider"] = "anthropic";
  first["notes_llm_api_key"] = "sk-notes-0123456789abcdef";
  first["mcp_auth_token_enabled"] = true;
  first["mcp_auth_token"] = std::string(64, 'a');
  first["google_calendar_client_secret"] = "GOCSPX-calendar-secret";
  first["spotify_client_secret"] = "spotify-client-secret";
  ASSERT_TRUE(save(first).has_value());
  // Taken after the save and used as the reference for the rest of the test: the later save must
  // leave these secrets as they are here.
  const AppSettings stored = state_copy();
  EXPECT_EQ(stored.llm_api_key, "");
  EXPECT_EQ(stored.notes_llm_api_key, "");
  EXPECT_EQ(keyring_->get(kLlmKeyringService, "openrouter")->value_or(""), "sk-legacy-0123456789abcdef");
  EXPECT_EQ(keyring_->get(kLlmKeyringService, "anthropic")->value_or(""), "sk-notes-0123456789abcdef");

  // Ties each JSON key to its member, so one loop can look up the answer by name and the record
  // through the member pointer.
  const struct {
    const char* key;
    std::string AppSettings::*member;
  } secrets[] = {
      {"mcp_auth_token", &AppSettings::mcp_auth_token},
      {"google_calendar_client_secret", &AppSettings::google_calendar_client_secret},
      {"spotify_client_secret", &AppSettings::spotify_client_secret},
  };
  auto answered = invoke("get_settings", json::object());
  ASSERT_TRUE(answered.has_value());
  for (const auto& f : secrets) {
    EXPECT_EQ(json::parse(*answered)[f.key], "") << f.key;
    // The whole answer is searched, since a secret could also turn up under another key. An empty
    // stored secret would be found at position 0 and fail, so this shows as well that the first
    // save kept them.
    EXPECT_EQ(answered->find(stored.*f.member), std::string::npos) << f.key;
  }

  // The front end saves what it read, with one change.
  json back = json::parse(*answered);
  back["theme"] = "light";
  // The secrets go back as empty strings here. The save has to read that as "not changed", or
  // saving a theme would wipe the credentials.
  ASSERT_TRUE(save(back).has_value());
  const AppSettings after = state_copy();
  EXPECT_EQ(after.theme, "light");
  for (const auto& f : secrets) {
    EXPECT_EQ(after.*f.member, stored.*f.member) << f.key;
    EXPECT_EQ(store_->settings_snapshot().*f.member, stored.*f.member) << f.key;
    // The credential store files each secret under its JSON key, so the same name finds it in the
    // answer and in the store.
    auto entry = keyring_->get(kSecretService, f.key);
    ASSERT_TRUE(entry.has_value()) << f.key;
    EXPECT_EQ(entry->value_or(""), stored.*f.member) << f.key;
  }
}

TEST(HotkeyComboTest, CanonicalFormUnifiesModifiersAndKeepsKeyOrder) {
  // "shift + control + k" is split at the plus signs and trimmed, "control" becomes "ctrl", and
  // the modifiers move to a fixed order ahead of the key: "ctrl+shift+k". Repeated modifiers
  // merge, and plain keys stay in the order written. "Right Ctrl" has no plus sign and counts as
  // one name, not as the ctrl modifier. Blanks and plus signs alone give an empty string.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Ctrl+Shift+K", "ctrl+shift+k"},
      {"shift + control + k", "ctrl+shift+k"},
      {"K+Ctrl", "ctrl+k"},
      {"Cmd+Option+a", "alt+super+a"},
      {"meta+super+x", "super+x"},
      {"ctrl+ctrl+x", "ctrl+x"},
      {"a+B", "a+b"},
      {"Shift", "shift"},
      {"Right Ctrl", "right ctrl"},
      {" + \t+ ", ""},
      {"", ""},
  };
  for (const auto& [text, canonical] : cases) EXPECT_EQ(parse_hotkey_combo(text), canonical) << text;
}

// A change to make to the running record and the refusal it should meet.
struct ValidationCase {
  const char* name;
  json change;
  std::string error;  // empty: the save succeeds
};

TEST_F(SettingsCommandsTest, ChecksRunInTheirOrderWithTheirExactTexts) {
  // Rows with two faults show which check speaks first: a hotkey before the port, the port before
  // the energy gate, the STT backend before the LLM provider. Hotkeys are compared in canonical
  // form but reported as the earlier slot wrote them, so "alt+ctrl+Q" against "CONTROL+alt+q"
  // names the latter. Rows at both ends of a range, such as 0, 1, 365 and 366 days, pin its
  // limits.
  const std::vector<ValidationCase> cases = {
      {"disabled slot is not compared", {{"command_hotkey", "Right Ctrl"}, {"command_hotkey_enabled", false}}, ""},
      {"enabled slot conflicts",
       {{"command_hotkey", "Right Ctrl"}, {"command_hotkey_enabled", true}},
       "Voice command hotkey conflicts with Dictation hotkey: Right Ctrl."},
      {"canonical form",
       {{"hotkey", "Ctrl+Shift+K"}, {"meeting_hotkey", "shift + ctrl + k"}},
       "Meeting hotkey conflicts with Dictation hotkey: Ctrl+Shift+K."},
      {"earlier slot's text as written",
       {{"agent_hotkey", "CONTROL+alt+q"}, {"agent_hotkey_enabled", true}, {"meeting_hotkey", "alt+ctrl+Q"}},
       "Meeting hotkey conflicts with Agent hotkey: CONTROL+alt+q."},
      {"empty dictation", {{"hotkey", ""}}, "Dictation hotkey cannot be empty."},
      {"blank and plus signs", {{"hotkey", " + \t+ "}}, "Dictation hotkey cannot be empty."},
      {"empty enabled slot", {{"ai_instruction_hotkey", " "}}, "AI instruction hotkey cannot be empty."},
      {"empty disabled slot", {{"agent_hotkey", ""}, {"agent_hotkey_enabled", false}}, ""},
      {"hotkeys before port", {{"hotkey", ""}, {"mcp_port", 0}}, "Dictation hotkey cannot be empty."},
      {"port 0", {{"mcp_port", 0}}, "MCP port must be between 1 and 65535."},
      {"port 65535", {{"mcp_port", 65535}}, ""},
      {"gate 0", {{"whisper_energy_gate", 0.0}}, ""},
      {"gate below 0", {{"whisper_energy_gate", -0.001}}, "Whisper energy gate must be 0 or higher."},
      {"port before gate", {{"mcp_port", 0}, {"whisper_energy_gate", -1.0}}, "MCP port must be between 1 and 65535."},
      {"retention 0", {{"data_retention_days", 0}}, "Data retention days must be between 1 and 365."},
      {"retention 366", {{"data_retention_days", 366}}, "Data retention days must be between 1 and 365."},
      {"retention 1", {{"data_retention_days", 1}}, ""},
      {"retention 365", {{"data_retention_days", 365}}, ""},
      {"stt backend case", {{"stt_backend", "Whisper"}}, "Unsupported STT backend."},
      {"stt before llm", {{"stt_backend", "x"}, {"llm_provider", "y"}}, "Unsupported STT backend."},
      {"llm provider case", {{"llm_provider", "OpenAI"}}, "Unsupported LLM provider."},
      {"llm provider openai-oss", {{"llm_provider", "openai-oss"}}, ""},
      {"llm provider self_hosted", {{"llm_provider", "self_hosted"}}, ""},
  };
  // A signed-in user, so no case is a bare-defaults record.
  AppSettings base = app_settings_default();
  base.cloud_user_email = "user@example.com";
  write_settings(base);
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both copies are taken before the save, so a refused one can be shown to leave the file and
    // the running record as they were.
    const std::string before_file = test::read_file(settings_file());
    const AppSettings before_state = state_copy();
    json object = get();
    for (auto& [k, v] : c.change.items()) object[k] = v;
    auto r = save(object);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message;
      // Back to the base for the next case.
      ASSERT_TRUE(save(json::parse(*app_settings_to_json(base))).has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_EQ(test::read_file(settings_file()), before_file);
      EXPECT_EQ(state_copy(), before_state);
    }
  }
}

TEST_F(SettingsCommandsTest, AFailedTokenGeneratorAnswersItsTextAndSavesNothing) {
  // The generator is replaced at start by one that fails. The save asks for it because tokens are
  // on and the token sent is blank.
  start({.generate_mcp_token = [] { return core::fail(core::ErrorKind::Internal, "no randomness today"); }});
  json object = get();
  object["mcp_auth_token_enabled"] = true;
  object["mcp_auth_token"] = "  ";
  object["theme"] = "light";
  auto r = save(object);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "no randomness today");
  // Nothing may be written before the token exists. No file was there at the start and none may
  // appear, and the theme sent in the same object is not applied either.
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
  EXPECT_EQ(state_copy().theme, "dark");
}

TEST_F(SettingsCommandsTest, ABlankTokenWithTokensOnGetsANewOne) {
  start();
  json object = get();
  object["mcp_auth_token_enabled"] = true;
  // One blank, not an empty string, because an empty secret means "keep the stored one".
  object["mcp_auth_token"] = " ";
  ASSERT_TRUE(save(object).has_value());
  const std::string token = state_copy().mcp_auth_token;
  // The length is asserted first: an empty token would pass the character check below, as it holds
  // no wrong character.
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(store_->settings_snapshot().mcp_auth_token, token);
  // The secret lives in the credential store, not the file.
  EXPECT_EQ(test::read_file(settings_file()).find(token), std::string::npos);
}

TEST_F(SettingsCommandsTest, APartialObjectKeepsEveryOmittedKey) {
  start();
  json full = get();
  // Values away from the defaults, so that a key the partial save resets would be noticed.
  full["hotkey"] = "Ctrl+Alt+D";
  full["mcp_port"] = 9100;
  full["custom_dictionary"] = json::array({json{{"from", "kwelby"}, {"to", "Quelby"}}});
  ASSERT_TRUE(save(full).has_value());

  ASSERT_TRUE(save(json{{"theme", "light"}}).has_value());
  const auto s = state_copy();
  EXPECT_EQ(s.theme, "light");
  EXPECT_EQ(s.hotkey, "Ctrl+Alt+D");
  EXPECT_EQ(s.mcp_port, 9100);
  ASSERT_EQ(s.custom_dictionary.size(), 1u);
  EXPECT_EQ(store_->settings_snapshot().hotkey, "Ctrl+Alt+D");

  // The array form with only its first two values.
  ASSERT_TRUE(save(json::array({"Ctrl+Alt+E", "small"})).has_value());
  // The array form goes by position: its first value is the hotkey and its second the speech
  // model. Fields past the end keep their values, among them the light theme set by the partial
  // object just before.
  const auto t = state_copy();
  EXPECT_EQ(t.hotkey, "Ctrl+Alt+E");
  EXPECT_EQ(t.whisper_model, "small");
  EXPECT_EQ(t.theme, "light");
  EXPECT_EQ(t.mcp_port, 9100);
}

TEST_F(SettingsCommandsTest, FieldsTheProgramChangedSinceTheLastReadAreKept) {
  start();
  // What the page believes the settings to be. It goes out of date as soon as the block below
  // runs.
  json read = get();
  // The program moves on behind the page: a sync, a pulled setting and a
  // learned word.
  {
    std::lock_guard lock(state_->mutex);
    auto& s = state_->value;
    s.notes_last_sync_at = "2026-12-15T10:00:00.000Z";
    s.settings_last_sync_at_ms = 1234;
    s.cloud_user_email = "me@example.com";
    s.user_vocabulary = {"Quelby"};
    s.inject_delay_ms = 77;
  }
  // The object still carries the old values of the fields changed above. Only theme differs from
  // what was last read, so only theme counts as the user's edit; inject_delay_ms, for one, stays
  // at 77 and does not fall back to the page's value.
  read["theme"] = "light";
  ASSERT_TRUE(save(read).has_value());
  auto s = state_copy();
  EXPECT_EQ(s.theme, "light");
  EXPECT_EQ(s.inject_delay_ms, 77u);
  EXPECT_EQ(s.notes_last_sync_at, "2026-12-15T10:00:00.000Z");
  EXPECT_EQ(s.settings_last_sync_at_ms, 1234u);
  EXPECT_EQ(s.cloud_user_email, "me@example.com");
  EXPECT_EQ(s.user_vocabulary, std::vector<std::string>{"Quelby"});

  // An edit the user made to such a list is the user's.
  json again = get();
  again["user_vocabulary"] = json::array({"Quelby", "Kubernetes"});
  ASSERT_TRUE(save(again).has_value());
  EXPECT_EQ(state_copy().user_vocabulary, (std::vector<std::string>{"Quelby", "Kubernetes"}));
}

TEST_F(SettingsCommandsTest, RuntimeFieldsComeFromTheCache) {
  AppSettings base = app_settings_default();
  base.lifetime_words = 5000;
  base.cloud_user_email = "me@example.com";
  write_settings(base);
  start();
  json object = get();
  // The page sends 1 against 5000 in the cache. This is a plain edit by the rule for other fields,
  // yet the cached count must win.
  object["lifetime_words"] = 1;
  // The page cannot lower the schema version either; the saved record has to carry
  // kSettingsSchemaVersion.
  object["settings_schema_version"] = 1;
  ASSERT_TRUE(save(object).has_value());
  EXPECT_EQ(state_copy().lifetime_words, 5000u);
  EXPECT_EQ(store_->settings_snapshot().settings_schema_version, kSettingsSchemaVersion);
}

TEST_F(SettingsCommandsTest, MeetingProviderFollowsALocalBackend) {
  start();
  test::LogCapture log;
  json object = get();
  object["cloud_user_email"] = "me@example.com";  // never a bare-defaults record
  object["stt_backend"] = "whisper";
  object["meeting_transcription_provider"] = "openai_realtime";
  ASSERT_TRUE(save(object).has_value());
  // With the backend set to "whisper", a different meeting provider is replaced by the backend's
  // own name and one log line says so. With "cloud", as in the second half, the same provider is
  // kept.
  EXPECT_EQ(store_->settings_snapshot().meeting_transcription_provider, "whisper");
  EXPECT_EQ(log.count("[Quelby] meeting_transcription_provider reset to 'whisper' (stt_backend is not cloud)"), 1u);

  object["stt_backend"] = "cloud";
  object["meeting_transcription_provider"] = "openai_realtime";
  ASSERT_TRUE(save(object).has_value());
  EXPECT_EQ(store_->settings_snapshot().meeting_transcription_provider, "openai_realtime");
}

TEST_F(SettingsCommandsTest, ABareDefaultsObjectOverASignedInUserIsIgnored) {
  AppSettings base = app_settings_default();
  base.cloud_user_email = "me@example.com";
  // A hotkey of the user's own gives the test something to lose: if the defaults were saved, both
  // it and the e-mail would be gone.
  base.hotkey = "Ctrl+Alt+D";
  write_settings(base);
  start();
  const std::string before = test::read_file(settings_file());
  test::LogCapture log;
  auto r = save(json::parse(*app_settings_to_json(app_settings_default())));
  ASSERT_TRUE(r.has_value());
  // An ignored save answers null just as a real one does, so the page sees no difference. The log,
  // the file, the hotkey, the slot posts and the event count show that nothing was done.
  EXPECT_EQ(*r, "null");
  EXPECT_EQ(log.count("[Quelby] Ignoring a bare-defaults settings save from the UI"), 1u);
  EXPECT_EQ(test::read_file(settings_file()), before);
  EXPECT_EQ(state_copy().hotkey, "Ctrl+Alt+D");
  EXPECT_EQ(rec.count("update"), 0u);
  EXPECT_EQ(settings_changed(), 0);
}

TEST_F(SettingsCommandsTest, DegradedModeAppliesButLeavesTheFileAlone) {
  // A file that does not parse is what puts the store in degraded mode at start.
  test::write_file(settings_file(), "{ not json");
  start();
  auto degraded = invoke("settings_is_degraded", json::object());
  ASSERT_TRUE(degraded.has_value());
  EXPECT_EQ(*degraded, "true");
  json object = get();
  object["theme"] = "light";
  ASSERT_TRUE(save(object).has_value());
  // The edit lives in the running copy, which get_settings answers from. The unreadable file keeps
  // its bytes, and the store's snapshot stays at the default theme because it takes no part in the
  // save.
  EXPECT_EQ(state_copy().theme, "light");
  EXPECT_EQ(get()["theme"], "light");
  EXPECT_EQ(test::read_file(settings_file()), "{ not json");
  EXPECT_EQ(store_->settings_snapshot().theme, "dark");
}

TEST_F(SettingsCommandsTest, NotDegradedAfterAGoodLaunch) {
  start();
  auto degraded = invoke("settings_is_degraded", json::object());
  ASSERT_TRUE(degraded.has_value());
  EXPECT_EQ(*degraded, "false");
}

TEST_F(SettingsCommandsTest, OpenPrivacySettingsAlwaysAnswersTheMacOsError) {
  start();
  auto r = invoke("open_privacy_settings", {{"pane", "microphone"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, kPrivacyPanesError);
  // Arguments are decoded before the command runs, so a missing pane gives the dispatcher's
  // message and not the fixed one.
  auto missing = invoke("open_privacy_settings", json::object());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message.rfind("invalid args `pane` for command `open_privacy_settings`: ", 0), 0u)
      << missing.error().message;
}

TEST_F(SettingsCommandsTest, ABadValueIsTheDispatchersDecodingError) {
  start();
  // Three kinds of bad input: a number for a text field, a value that is neither object nor array,
  // and text for a number field.
  for (const json& bad : {json{{"theme", 5}}, json("text"), json{{"whisper_energy_gate", "x"}}}) {
    SCOPED_TRACE(bad.dump());
    auto r = save(bad);
    ASSERT_FALSE(r.has_value());
    // With start position 0, rfind can match only at the beginning, which makes this a starts-with
    // check.
    EXPECT_EQ(r.error().message.rfind(kPrefix, 0), 0u) << r.error().message;
  }
  // An absent argument takes the same path as a bad one and must give the same prefix.
  auto missing = invoke("save_settings_cmd", json::object());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message.rfind(kPrefix, 0), 0u) << missing.error().message;
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

// After a good launch the configuration folder is replaced by a file, so
// the save cannot write.
class SettingsSaveFailureTest : public SettingsShell {
protected:
  // One level below the temporary folder, so the test can remove this folder and put a file in its
  // place while the temporary one stays.
  std::filesystem::path config_dir() override { return dir_.path() / "quelby"; }
};

TEST_F(SettingsSaveFailureTest, AFailedSaveAnswersItsTextAndAppliesNothing) {
  start();
  std::filesystem::remove_all(config_dir());
  // A file in the folder's place makes the write fail even for a privileged user, whom a read-only
  // folder would not stop.
  test::write_file(config_dir(), "a file, not a folder");
  json object = get();
  object["theme"] = "light";
  object["hotkey"] = "Ctrl+Alt+D";
  auto r = save(object);
  ASSERT_FALSE(r.has_value());
  // Only this fragment is compared, because the number and the words around it depend on the
  // system.
  EXPECT_NE(r.error().message.find("(os error "), std::string::npos) << r.error().message;
  // The write has to succeed before anything is applied. Otherwise the program would run with a
  // theme and hotkey that the next start does not find.
  EXPECT_EQ(state_copy().theme, "dark");
  EXPECT_EQ(rec.count("update"), 0u);
  EXPECT_EQ(settings_changed(), 0);
}

TEST_F(SettingsCommandsTest, DictionaryFieldsComeFromTheCacheWithTheStamp) {
  AppSettings base = app_settings_default();
  base.user_vocabulary = {"Quelby"};
  base.filler_words = {"erm"};
  base.theme = "cached";
  write_settings(base);
  start();
  {
    std::lock_guard lock(state_->mutex);
    // The running copy is made to differ from the cache on both sides of the rule: the emptied
    // vocabulary must come back, while the theme, no dictionary field, must stay "running" and not
    // turn into "cached".
    state_->value.user_vocabulary.clear();
    state_->value.theme = "running";
  }
  ASSERT_TRUE(dictionary_fields_adopt_from_cache(*state_, *store_, "2026-12-15T00:00:00Z"));
  const AppSettings out = state_copy();
  EXPECT_EQ(out.user_vocabulary, std::vector<std::string>{"Quelby"});
  EXPECT_EQ(out.filler_words, std::vector<std::string>{"erm"});
  EXPECT_EQ(out.dictionary_last_sync_at, "2026-12-15T00:00:00Z");
  EXPECT_EQ(out.theme, "running");
  // The stamp goes into the store's record as well as the running copy, so the two agree on when
  // the dictionary was last synced.
  EXPECT_EQ(store_->settings_snapshot().dictionary_last_sync_at, "2026-12-15T00:00:00Z");
}

}  // namespace
}  // namespace quelby::settings

// ---- over the real bridge, with real HTTP ----

namespace quelby::settings {
namespace {

// Status 0, the default, stands for a request that got no reply.
struct HttpReply {
  int status = 0;
  std::string body;
};

// Joins the headers into CRLF-ended lines, the form HTTP/1.1 puts on the wire. A failed request
// gives the default reply, which the status check in `call` then reports.
HttpReply http_post(std::uint16_t port, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  std::string lines;
  for (const auto& [k, v] : headers) lines += k + ": " + v + "\r\n";
  auto r = test::raw_request(port, "POST", target, body, lines);
  if (!r) return {};
  return {r->status, r->body};
}

// Runs the same fixture behind a started bridge, so a command passes through HTTP, the header
// values and JSON both ways. A test must call start_bridge before `call`, which reads the port and
// token from the bridge.
class SettingsBridgeTest : public SettingsShell {
protected:
  void start_bridge() {
    start();
    host::BridgeOptions options;
    options.runtime_dir = runtime_.path();
    auto br = host::Bridge::start(app_->handle(), std::move(options));
    ASSERT_TRUE(br.has_value()) << br.error().message;
    bridge_ = std::move(*br);
  }
  void TearDown() override {
    // The bridge works on the fixture's app, so it is stopped and destroyed before the base class
    // tears down. The pointer is still null if starting failed.
    if (bridge_) bridge_->stop();
    bridge_.reset();
    SettingsShell::TearDown();
  }
  // The JSON answer: {"ok": value} or {"error": text}.
  json call(const std::string& command, const json& args) {
    auto r = http_post(bridge_->port(), "/invoke/" + command,
                       {{"Authorization", "Bearer " + bridge_->token()},
                        {"Origin", bridge_->origin()},
                        {"X-Quelby-Window", "main"},
                        {"Content-Type", "application/json"}},
                       args.dump());
    // A command that refuses its input also answers 200; its text comes in the "error" member of
    // the body.
    EXPECT_EQ(r.status, 200) << r.body;
    // With exceptions turned off, a body that is not JSON gives a discarded value and does not
    // throw here.
    return json::parse(r.body, nullptr, false);
  }

  test::TempDir runtime_;
  std::unique_ptr<host::Bridge> bridge_;
};

TEST_F(SettingsBridgeTest, SaveThenGetReturnsTheChange) {
  start_bridge();
  json settings = call("get_settings", json::object())["ok"];
  ASSERT_TRUE(settings.is_object());
  settings["theme"] = "light";
  settings["hotkey"] = "Ctrl+Alt+Space";
  EXPECT_EQ(call("save_settings_cmd", {{"newSettings", settings}}), (json{{"ok", nullptr}}));
  json again = call("get_settings", json::object())["ok"];
  EXPECT_EQ(again["theme"], "light");
  EXPECT_EQ(again["hotkey"], "Ctrl+Alt+Space");
  // The search text has a blank after the colon, so this check depends on the layout of the
  // written file as well as on the value.
  EXPECT_NE(test::read_file(settings_file()).find("\"theme\": \"light\""), std::string::npos);
}

TEST_F(SettingsBridgeTest, AConflictingHotkeyPairAnswersTheExactText) {
  start_bridge();
  json settings = call("get_settings", json::object())["ok"];
  settings["hotkey"] = "Ctrl+Shift+K";
  // The same keys in another order and case: both texts have the canonical form "ctrl+shift+k".
  // The slot is switched on below because a disabled one is not compared.
  settings["command_hotkey"] = "shift + ctrl + k";
  settings["command_hotkey_enabled"] = true;
  EXPECT_EQ(call("save_settings_cmd", {{"newSettings", settings}}),
            (json{{"error", "Voice command hotkey conflicts with Dictation hotkey: Ctrl+Shift+K."}}));
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

TEST_F(SettingsBridgeTest, ADegradedStoreKeepsTheFileAndSaysSo) {
  // An array that is never closed, so the file cannot be parsed at start.
  test::write_file(settings_file(), "[1, 2");
  start_bridge();
  EXPECT_EQ(call("settings_is_degraded", json::object()), (json{{"ok", true}}));
  json settings = call("get_settings", json::object())["ok"];
  settings["theme"] = "light";
  // The page gets an ordinary success although nothing reaches the file. It has to ask
  // settings_is_degraded to learn that.
  EXPECT_EQ(call("save_settings_cmd", {{"newSettings", settings}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(test::read_file(settings_file()), "[1, 2");
  EXPECT_EQ(call("get_settings", json::object())["ok"]["theme"], "light");
}

}  // namespace
}  // namespace quelby::settings
