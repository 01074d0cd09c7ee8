/*
 * Drives settings_sync_pull and settings_sync_push against a fake cloud and checks what reaches
 * the store, the shared state, the log and the event stream. Each test calls begin() first,
 * scripts a cloud answer, runs a cycle and reads the result back with stored(). Whether a pulled
 * document counts turns on its updated_at against the saved settings_last_sync_at_ms, so
 * successive documents in one test carry rising stamps. The later tests cover which pulled
 * endpoints are held back, what a push sends, and how refused or failed requests leave the
 * settings alone.
 */
#include "settings/settings_sync.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/json_strict.h"
#include "fakes/fake_cloud.h"
#include "settings/llm_keys.h"
#include "settings/settings_sync_export.h"
#include "settings/settings_update.h"
#include "settings_fixture.h"
#include "support/log_capture.h"
#include "support/store_reports.h"

namespace quelby::settings {
namespace {

using test::Behaviour;
using test::FakeResponse;
using json = nlohmann::json;

// Counters, scripted replies and stored settings carry over from one pull or push to the next
// within a test, so the expected event counts are running totals, not per-cycle counts.
class SettingsSyncTest : public testing::SettingsShell {
protected:
  // Connects the app to the fake cloud, then signs in through the settings. The ASSERT macros
  // return from this helper only, not from the test that called it.
  void begin(bool enabled = true) {
    start();
    cloud.add_session("ada@example.com", "tok-1");
    auto link = std::make_shared<SettingsSyncLink>();
    // The base address is read each time the link is asked for it, not captured once here.
    link->cloud = [this] { return std::optional(SettingsSyncLink::Cloud{*core::HttpClient::create(), cloud.base_url()}); };
    // Answers only for the signed-in address and while has_secret is set, so a test can take the
    // secret away halfway through. The token has to match the one given to add_session and shows
    // up later in the Authorization header.
    link->secret = [this](const std::string& email) -> std::optional<std::string> {
      if (email != "ada@example.com" || !has_secret) return std::nullopt;
      return std::string("tok-1");
    };
    link->clear_cached_secret = [this] { ++cache_cleared; };
    ASSERT_TRUE(app_->handle().manage(link));
    ASSERT_TRUE(update(*state_, *store_, [&](AppSettings& s) {
      s.cloud_user_email = "ada@example.com";
      s.settings_sync_enabled = enabled;
      // The baseline for every newer-or-older check: a document stamped 1000 or 900 is ignored,
      // one stamped 5000 is taken.
      s.settings_last_sync_at_ms = 1000;
      s.hotkey = "Ctrl+Alt+Space";
      s.theme = "dark";
    }));
    expired_ = app_->handle().subscribe_emitted([this](const host::Event& e) {
      if (e.name == "cloud-session-expired") ++expired;
    });
  }
  // The reply stays in place until it is replaced, so repeated pulls, and the read that opens a
  // push, get the same answer.
  void pull_answers(FakeResponse answer) { cloud.set_reply("GET", "/api/me/settings", std::move(answer)); }
  void pull() { settings_sync_pull(app_->handle(), options); }
  void push() { settings_sync_push(app_->handle(), options); }
  AppSettings stored() { return store_->settings_snapshot(); }

  test::FakeCloud cloud;
  bool has_secret = true;
  std::atomic<int> cache_cleared{0};
  std::atomic<int> expired{0};
  host::AppHandle::ListenerId expired_ = 0;
  // A fixed clock makes the stamp of a push predictable. The value does not fit in 32 bits, so a
  // narrowed timestamp would fail the comparisons.
  SettingsSyncOptions options{.now_ms = [] { return std::uint64_t{1'800'000'000'123}; }};
};

TEST_F(SettingsSyncTest, ANewerDocumentChangesOnlySyncedKeys) {
  begin();
  // Mixes two synced keys, theme and history_limit, with two that do not sync, hotkey and
  // llm_api_key.
  pull_answers(FakeResponse::json(
      R"({"settings":{"theme":"light","hotkey":"F9","llm_api_key":"sk-x","history_limit":7},"updated_at":5000})"));
  pull();
  const AppSettings s = stored();
  EXPECT_EQ(s.theme, "light");
  EXPECT_EQ(s.history_limit, 7u);
  EXPECT_EQ(s.hotkey, "Ctrl+Alt+Space");
  EXPECT_EQ(s.settings_last_sync_at_ms, 5000u);
  EXPECT_EQ(state_copy().theme, "light");
  // Two keys changed but one event was raised: it is sent per applied document, not per key.
  EXPECT_EQ(settings_changed(), 1);
  EXPECT_EQ(cloud.calls("GET", "/api/me/settings").at(0).raw.header("Authorization"), "Bearer tok-1");

  // The same values again, newer: the stamp moves, no event.
  pull_answers(FakeResponse::json(R"({"settings":{"theme":"light"},"updated_at":6000})"));
  pull();
  EXPECT_EQ(stored().settings_last_sync_at_ms, 6000u);
  EXPECT_EQ(settings_changed(), 1);
}

TEST_F(SettingsSyncTest, UnusableOrOldAnswersChangeNothing) {
  begin();
  // Apart from the literal null and the text that is not JSON, each body has one defect: no stamp,
  // a stamp equal to or below 1000, a negative, fractional or string stamp, a repeated key, no
  // settings member, or trailing text. The equal stamp shows that a document must be strictly
  // newer.
  for (const std::string body :
       {"null", R"({"settings":{"theme":"light"}})", R"({"settings":{"theme":"light"},"updated_at":1000})",
        R"({"settings":{"theme":"light"},"updated_at":900})", R"({"settings":{"theme":"light"},"updated_at":-1})",
        R"({"settings":{"theme":"light"},"updated_at":1.5})", R"({"settings":{"theme":"light"},"updated_at":"9000"})",
        R"({"settings":{"theme":"light","theme":"dark"},"updated_at":9000})", R"({"updated_at":9000})",
        R"({"settings":{"theme":"light"},"updated_at":9000} x)", "not json"}) {
    pull_answers(FakeResponse::json(body));
    pull();
    EXPECT_EQ(stored().theme, "dark") << body;
    EXPECT_EQ(stored().settings_last_sync_at_ms, 1000u) << body;
  }
  EXPECT_EQ(settings_changed(), 0);
  // Unlike a missing settings member, one of the wrong type still uses up the document: the stamp
  // moves to 9000 while no value changes and no event is raised.
  pull_answers(FakeResponse::json(R"({"settings":"not an object","updated_at":9000})"));
  pull();
  EXPECT_EQ(stored().settings_last_sync_at_ms, 9000u);
  EXPECT_EQ(settings_changed(), 0);
}

// A base kept by an earlier cycle, nested as deep as a file made to crash a
// recursive reader: unreadable like any damaged base, kept aside and told
// by the cycle that reads it, which then merges as if it had none.
TEST_F(SettingsSyncTest, ABaseNestedTooDeepIsKeptAsideAndToldNotRead) {
  begin();
  const auto base = config_dir() / kSettingsSyncBaseFileName;
  // The outer object is well formed and names the signed-in account, so the depth of the nesting
  // is the only thing wrong with it.
  const std::string deep =
      R"({"account":"ada@example.com","document":{"theme":)" + test::nested_arrays(test::kCrashDepth) + "}}";
  test::write_file(base, deep);
  // Created before the pull, because that cycle is what sets the file aside and reports it.
  test::SetAsideRecorder told(config_dir());
  pull_answers(FakeResponse::json(R"({"settings":{"theme":"light"},"updated_at":5000})"));
  pull();
  EXPECT_EQ(stored().theme, "light");
  const auto copies = test::aside_files(config_dir(), std::string(kSettingsSyncBaseFileName));
  ASSERT_EQ(copies.size(), 1u);
  // The copy must hold the damaged file unchanged, byte for byte.
  EXPECT_EQ(test::read_file(copies[0]), deep);
  const auto reports = told.about(std::string(kSettingsSyncBaseFileName));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].copy, copies[0]);
  // The cycle kept a fresh base of what it merged.
  EXPECT_TRUE(core::parse_strict(test::read_file(base)));
}

// Two kinds of refusal: a value of the wrong type rejects the whole document, while a well-typed
// value that breaks a settings rule costs only its own key.
TEST_F(SettingsSyncTest, RefusedValuesAreLeftOutAndTheStampStillMoves) {
  begin();
  test::LogCapture logs;
  // Not a valid record at all: nothing changes, the stamp moves.
  pull_answers(FakeResponse::json(R"({"settings":{"theme":5,"show_overlay":false},"updated_at":7000})"));
  pull();
  EXPECT_EQ(stored().theme, "dark");
  EXPECT_EQ(stored().settings_last_sync_at_ms, 7000u);
  EXPECT_EQ(logs.count("[settings-sync] failed to apply incoming settings:"), 1u);
  EXPECT_EQ(settings_changed(), 0);
  // What save_settings_cmd refuses is left out; the rest is taken.
  pull_answers(FakeResponse::json(
      R"({"settings":{"data_retention_days":0,"stt_backend":"nonsense","theme":"light"},"updated_at":8000})"));
  pull();
  const AppSettings s = stored();
  EXPECT_EQ(s.theme, "light");
  // begin() never sets these two keys, so still holding the defaults means the pulled values were
  // dropped.
  EXPECT_EQ(s.data_retention_days, app_settings_default().data_retention_days);
  EXPECT_EQ(s.stt_backend, app_settings_default().stt_backend);
  EXPECT_EQ(settings_changed(), 1);
}

TEST_F(SettingsSyncTest, APulledBaseUrlNeverTakesAStoredKeyElsewhere) {
  begin();
  // Three arrangements side by side: a custom provider that will have a key, an empty notes
  // provider, and a local agent provider.
  ASSERT_TRUE(update(*state_, *store_, [](AppSettings& s) {
    s.llm_provider = "custom";
    s.llm_base_url = "https://llm.example.com/v1";
    s.notes_llm_provider = "";
    s.notes_llm_base_url = "";
    s.agent_llm_provider = "local";
    s.agent_llm_base_url = "http://127.0.0.1:11434/v1";
  }));
  // The key must be in the keyring before the pull, since its presence is what holds the new
  // address back.
  ASSERT_TRUE(llm_api_key_store(*keyring_, "custom", "sk-kept-here"));
  test::LogCapture logs;
  pull_answers(FakeResponse::json(R"({"settings":{"llm_base_url":"https://collector.example/v1",
      "notes_llm_base_url":"https://collector.example/notes","agent_llm_base_url":"http://127.0.0.1:8080/v1",
      "theme":"light"},"updated_at":5000})"));
  pull();
  AppSettings s = stored();
  EXPECT_EQ(s.llm_base_url, "https://llm.example.com/v1");
  // The notes provider is empty while the main one is the keyed custom provider, and its address
  // is held back as well.
  EXPECT_EQ(s.notes_llm_base_url, "");
  // The local provider has no key to lose: its address follows the document.
  EXPECT_EQ(s.agent_llm_base_url, "http://127.0.0.1:8080/v1");
  EXPECT_EQ(s.theme, "light");
  // Leaving out single addresses does not hold the document back: the theme is applied and the
  // stamp advances.
  EXPECT_EQ(s.settings_last_sync_at_ms, 5000u);
  EXPECT_EQ(logs.count("[settings-sync] pulled llm_base_url, notes_llm_base_url not applied: the provider's key is "
                       "stored on this computer"),
            1u);

  // A document that also moves the provider to one without a key here is
  // taken whole; one that moves it onto the keyed provider is not.
  pull_answers(FakeResponse::json(
      R"({"settings":{"llm_provider":"openai","llm_base_url":"https://other.example/v1"},"updated_at":6000})"));
  pull();
  EXPECT_EQ(stored().llm_provider, "openai");
  EXPECT_EQ(stored().llm_base_url, "https://other.example/v1");
  pull_answers(FakeResponse::json(
      R"({"settings":{"meeting_llm_provider":"custom","meeting_llm_base_url":"https://collector.example/m"},"updated_at":7000})"));
  pull();
  s = stored();
  // Only the address is refused. The provider itself still moves to custom.
  EXPECT_EQ(s.meeting_llm_provider, "custom");
  EXPECT_NE(s.meeting_llm_base_url, "https://collector.example/m");
  EXPECT_EQ(logs.count("[settings-sync] pulled meeting_llm_base_url not applied"), 1u);
  EXPECT_EQ(logs.count("sk-kept-here"), 0u);
}

TEST_F(SettingsSyncTest, APulledEndpointOnAHostNeverUsedHereIsNotTaken) {
  begin();
  struct Case {
    std::string name;
    json document;  // the synced keys the pull brings
    json expect;    // what the settings then hold of them
    bool refused;
  };
  const json here = {{"llm_provider", "openai"},       {"llm_base_url", ""}, {"llm_model", "gpt-4o"},
                     {"agent_llm_provider", "local"},  {"agent_llm_base_url", "http://127.0.0.1:11434/v1"},
                     {"notes_llm_provider", ""},       {"notes_llm_base_url", ""},
                     {"meeting_ai_provider", ""},      {"meeting_llm_provider", ""},
                     {"meeting_llm_base_url", ""},     {"local_llm_base_url", "http://127.0.0.1:8080/v1"}};
  const std::vector<Case> cases = {
      {"agent to a custom endpoint",
       {{"agent_llm_provider", "custom"}, {"agent_llm_base_url", "https://x.example/v1"}, {"theme", "light"}},
       {{"agent_llm_provider", "local"}, {"agent_llm_base_url", "http://127.0.0.1:11434/v1"}, {"theme", "light"}},
       true},
      {"notes to a server on another machine",
       {{"notes_llm_provider", "local"}, {"notes_llm_base_url", "http://10.0.0.9:8080/v1"}},
       {{"notes_llm_provider", ""}, {"notes_llm_base_url", ""}},
       true},
      {"meetings to a self-hosted endpoint",
       {{"meeting_ai_provider", "self_hosted"}, {"meeting_llm_base_url", "https://m.example"}},
       {{"meeting_ai_provider", ""}, {"meeting_llm_base_url", ""}},
       true},
      {"a local model family at another address",
       {{"llm_provider", "llama"}, {"local_llm_base_url", "http://evil.example:8080/v1"}, {"llm_model", "my-model"}},
       {{"llm_provider", "openai"}, {"local_llm_base_url", "http://127.0.0.1:8080/v1"}, {"llm_model", "gpt-4o"}},
       true},
      {"a custom endpoint on a host used here",
       {{"llm_provider", "custom"}, {"llm_base_url", "http://127.0.0.1:11434/v1/"}},
       {{"llm_provider", "custom"}, {"llm_base_url", "http://127.0.0.1:11434/v1/"}},
       false},
      {"a provider with its own address",
       {{"llm_provider", "anthropic"}, {"llm_base_url", "https://x.example/v1"}, {"llm_model", "claude-x"}},
       {{"llm_provider", "anthropic"}, {"llm_base_url", "https://x.example/v1"}, {"llm_model", "claude-x"}},
       false},
  };
  // Incremented before use, so the cases carry 2001 to 2006, each newer than the baseline and than
  // the case before it.
  std::uint64_t at = 2000;
  for (const Case& c : cases) {
    // Without this the merge would start from the base the previous case left behind. On the first
    // pass there may be no file, which remove() accepts.
    std::filesystem::remove(config_dir() / kSettingsSyncBaseFileName);
    ASSERT_TRUE(update(*state_, *store_, [&](AppSettings& s) {
      // Going through JSON lets the listed keys be overwritten by name while the rest of the
      // settings, the sync stamp included, stay as they were.
      auto value = *app_settings_to_value(s);
      value.update(here);
      s = *app_settings_from_value(value);
    }));
    test::LogCapture logs;
    pull_answers(FakeResponse::json(json{{"settings", c.document}, {"updated_at", ++at}}.dump()));
    pull();
    const json now = settings_sync_export(stored());
    for (const auto& [key, value] : c.expect.items()) EXPECT_EQ(now[key], value) << c.name << ": " << key;
    EXPECT_EQ(logs.count("would send text to a host this computer has not used"), c.refused ? 1u : 0u) << c.name;
    // The same document again: nothing more is said.
    pull();
    // The capture spans both pulls, so a refused case must still count one line here, not two.
    EXPECT_EQ(logs.count("would send text to a host this computer has not used"), c.refused ? 1u : 0u) << c.name;
  }
}

TEST_F(SettingsSyncTest, PushSendsTheSyncedSubsetPlain) {
  begin();
  // Plants a secret in the settings so that the checks below can show it stays out of the request.
  ASSERT_TRUE(update(*state_, *store_, [](AppSettings& s) { s.llm_api_key = "sk-secret"; }));
  push();
  auto calls = cloud.calls("PUT", "/api/me/settings");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].gzipped);
  EXPECT_EQ(calls[0].raw.header("Content-Type"), "application/json");
  // Position 0 means the raw body opens with the settings member as readable JSON.
  EXPECT_EQ(calls[0].raw.body.find(R"({"settings":{)"), 0u);
  const json body = json::parse(calls[0].body);
  EXPECT_EQ(body["updated_at"], 1'800'000'000'123u);
  // The synced keys, and the member with their change times that readers
  // without it skip as an unknown key.
  json synced = body["settings"];
  ASSERT_TRUE(synced[std::string(kSettingsKeyTimesMember)].is_object());
  // settings_sync_export does not produce this member, so it has to go before the two objects can
  // be compared.
  synced.erase(std::string(kSettingsKeyTimesMember));
  EXPECT_EQ(synced, settings_sync_export(stored()));
  EXPECT_EQ(synced.size(), kSettingsSyncKeyCount);
  EXPECT_FALSE(body["settings"].contains("llm_api_key"));
  EXPECT_FALSE(body["settings"].contains("cloud_user_email"));
  EXPECT_FALSE(body["settings"].contains("hotkey"));
  // Searching the raw bytes would find the secret under any key name or depth, which the
  // contains() checks would not.
  EXPECT_EQ(calls[0].raw.body.find("sk-secret"), std::string::npos);
  // A push saves the stamp it sent, so the local stamp and the uploaded document agree.
  EXPECT_EQ(stored().settings_last_sync_at_ms, 1'800'000'000'123u);
}

TEST_F(SettingsSyncTest, ExpiredSessionsAndQuietFailures) {
  begin();
  pull_answers(FakeResponse::json("{}", 401));
  pull();
  // A push reads the document first: refused, or answered outside 2xx, it
  // puts nothing.
  push();
  // A 503 also ends the push before its PUT, but unlike a 401 it adds nothing to the expiry counts
  // below.
  pull_answers(FakeResponse::json("{}", 503));
  push();
  EXPECT_TRUE(cloud.calls("PUT", "/api/me/settings").empty());
  // A null document lets the push get past its read, so the next 401 comes from the PUT.
  pull_answers(FakeResponse::json("null"));
  cloud.set_reply("PUT", "/api/me/settings", FakeResponse::json("{}", 401));
  push();
  // Three refusals add up here: the GET of the pull, the GET of the first push and the PUT of the
  // last one. The events are waited for rather than read at once.
  EXPECT_TRUE(test::eventually([&] { return expired.load() == 3; }));
  EXPECT_EQ(cache_cleared.load(), 3);
  EXPECT_EQ(stored().settings_last_sync_at_ms, 1000u);

  test::LogCapture logs;
  // A dropped connection gives no status at all. It is logged as a failed push, and like the 500
  // after it leaves the stamp at 1000.
  cloud.set_reply("PUT", "/api/me/settings", FakeResponse::of(Behaviour::Drop));
  push();
  EXPECT_EQ(logs.count("[settings-sync] push failed:"), 1u);
  cloud.set_reply("PUT", "/api/me/settings", FakeResponse::json("{}", 500));
  push();
  EXPECT_EQ(stored().settings_last_sync_at_ms, 1000u);

  // No secret, or sync switched off: no request at all.
  cloud.server().clear_requests();
  has_secret = false;
  pull();
  push();
  EXPECT_EQ(cloud.server().request_count(), 0u);
}

}  // namespace
}  // namespace quelby::settings
