/*
 * Runs the account commands through a dispatcher against a fake cloud, an in-memory keyring and a
 * settings store in a temporary directory. A command passes from invoke() to the dispatcher's
 * handler and works on the objects the shell manages, which the fixture holds too. A test can
 * therefore arrange state beforehand and read the outcome from the settings, the keyring, the
 * cloud's requests, the hooks and the log. Many tests are sequences, where a later step builds on
 * what the earlier ones left behind, so their steps cannot be reordered freely.
 */
#include "account/session_commands.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/account_services.h"
#include "account/account_state.h"
#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "commands/dispatch.h"
#include "account/recording_config.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_recording_config.h"
#include "host/keyring.h"
#include "settings/llm_keys.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "support/log_capture.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace quelby::account {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kEmail = "ann@example.com";
constexpr const char* kToken = "qdt_session-1";

// Holds a shared_ptr to each object it hands to the shell, so a change made by a test is seen by
// the commands and the other way round. The hooks in `services_` only record their calls, which
// lets tests count side effects without a real sync, crash reporter, calendar or notice window.
class SessionCommandsTest : public test::RecordingShell {
protected:
  // The configuration directory is set before the settings store is built, so that the store works
  // in the test's temporary directory.
  void SetUp() override {
    ::setenv("QUELBY_CONFIG_DIR", dir_.path().c_str(), 1);
    commands::ArmRegistry arms;
    register_session_commands(arms);
    dispatcher_ = commands::Dispatcher::create(std::move(arms));
    settings::SettingsStoreOptions store_options;
    store_options.keyring = keyring_;
    store_ = std::make_shared<settings::SettingsStore>(std::move(store_options));
    // The commands work on this shared value, so it starts out equal to what the store loaded.
    settings_->value = store_->settings_snapshot();
    auto client = core::HttpClient::create();
    ASSERT_TRUE(client);
    api_ = std::make_shared<CloudApi>(CloudApi{std::move(*client), cloud_.base_url()});
    // The count goes up before the gate opens: a test that has waited on `synced_` is sure to read
    // the new count.
    services_->initial_cloud_sync = [this](const host::AppHandle&) {
      ++initial_syncs_;
      synced_.open();
    };
    services_->crash_report_set_user = [this](std::optional<std::string> email) {
      std::lock_guard lock(mu_);
      crash_users_.push_back(email);
    };
    services_->google_calendar_revoke_and_forget = [this] { ++calendar_revokes_; };
    services_->show_preflight_notice = [this](const host::AppHandle&, int kind) {
      std::lock_guard lock(mu_);
      notices_.push_back(kind);
    };
    // Comes last, because the managed pointers and the dispatcher must exist when the builder
    // takes them.
    start([&](host::ShellBuilder& b) {
      b.manage(settings_)
          .manage(store_)
          .manage(keyring_as_base())
          .manage(secrets_)
          .manage(api_)
          .manage(services_)
          .manage(account_)
          .invoke_handler(dispatcher_->handler());
    });
  }
  void TearDown() override { ::unsetenv("QUELBY_CONFIG_DIR"); }

  // Upcasts the pointer, so that manage() receives a `shared_ptr<host::Keyring>` and not one of
  // the concrete MemoryKeyring type. The tests keep the concrete pointer for fail_with().
  std::shared_ptr<host::Keyring> keyring_as_base() { return keyring_; }
  // Arguments go in as JSON text and the result comes back as JSON text. That is why a command
  // without a value is compared with the string "null".
  core::Result<std::string> invoke(const std::string& command, const json& args = json::object()) {
    return h().invoke(command, args.dump(), "main");
  }
  // Returns a copy taken under the lock, so a test can look at many fields of one consistent
  // state.
  settings::AppSettings now() {
    std::lock_guard lock(settings_->mutex);
    return settings_->value;
  }
  // Changes the shared value in memory only; the store is not told to write it. `fn` runs while
  // the settings mutex is held.
  template <class Fn>
  void edit(Fn fn) {
    std::lock_guard lock(settings_->mutex);
    fn(settings_->value);
  }
  // Asks the keyring directly, past any copy cached in `secrets_`. A failed read and a missing
  // entry both give nullopt, so a test that made the keyring fail has to lift the failure before
  // this says anything about the entry.
  std::optional<std::string> stored(const std::string& email) {
    auto got = keyring_->get(kCloudKeyringService, email);
    return got ? *got : std::nullopt;
  }
  // Returns void because ASSERT_TRUE needs that. A failed assertion leaves only this helper, and
  // the calling test runs on.
  void sign_in(const std::string& email = kEmail, const std::string& token = kToken) {
    cloud_.add_session(email, token);
    auto r = invoke("cloud_store_session", {{"token", token}, {"email", email}});
    ASSERT_TRUE(r) << r.error().message;
  }
  std::vector<std::optional<std::string>> crash_users() {
    std::lock_guard lock(mu_);
    return crash_users_;
  }

  test::TempDir dir_;
  test::FakeCloud cloud_;
  std::shared_ptr<host::MemoryKeyring> keyring_ = std::make_shared<host::MemoryKeyring>();
  // The callback takes a duration and returns at once, so a wait requested through it costs the
  // tests no time.
  std::shared_ptr<CloudSecretStore> secrets_ =
      std::make_shared<CloudSecretStore>(keyring_, [](std::chrono::milliseconds) {});
  std::shared_ptr<settings::SettingsState> settings_ = std::make_shared<settings::SettingsState>();
  std::shared_ptr<settings::SettingsStore> store_;
  std::shared_ptr<CloudApi> api_;
  std::shared_ptr<AccountServices> services_ = std::make_shared<AccountServices>();
  std::shared_ptr<AccountState> account_ = std::make_shared<AccountState>();
  std::shared_ptr<commands::Dispatcher> dispatcher_;
  std::atomic<int> initial_syncs_{0};
  std::atomic<int> calendar_revokes_{0};
  test::Gate synced_;
  // Guards `crash_users_` and `notices_`, which the hooks append to and the tests read. The two
  // counters are atomic instead.
  std::mutex mu_;
  std::vector<std::optional<std::string>> crash_users_;
  std::vector<int> notices_;
};

TEST_F(SessionCommandsTest, AFreshSignInStoresTheSessionSwitchesSyncOnAndRoutesAiToTheCloud) {
  // Starts from values that differ from the expected ones, so the checks below prove a change and
  // not a default.
  edit([](settings::AppSettings& s) {
    s.llm_provider = "openai";
    s.llm_model = "gpt-x";
    s.notes_sync_enabled = false;
    s.boards_sync_enabled = false;
  });
  test::LogCapture logs;
  logs.clear();  // lines held from before this test
  sign_in();
  const auto s = now();
  EXPECT_EQ(s.cloud_user_email, kEmail);
  EXPECT_TRUE(s.cloud_stt_enabled);
  EXPECT_TRUE(s.auth_migration_v2_completed);
  for (bool on : {s.notes_sync_enabled, s.transcription_sync_enabled, s.agent_conversations_sync_enabled,
                  s.dictionary_sync_enabled, s.meeting_sync_enabled, s.boards_sync_enabled}) {
    EXPECT_TRUE(on);
  }
  EXPECT_EQ(s.llm_provider, "cloud");
  EXPECT_EQ(s.llm_inference_mode, "cloud");
  // The model is emptied together with the provider switch; otherwise "gpt-x" would stay selected
  // for the provider "cloud".
  EXPECT_EQ(s.llm_model, "");
  EXPECT_EQ(stored(kEmail), kToken);
  EXPECT_EQ(logs.count("[cloud-signin] routing AI to cloud proxy on fresh sign-in"), 1u);
  // Waits for the hook before reading its count, as the command's own result does not say that the
  // hook has run.
  ASSERT_TRUE(synced_.wait());
  EXPECT_EQ(initial_syncs_.load(), 1);
  EXPECT_EQ(crash_users(), (std::vector<std::optional<std::string>>{std::string(kEmail)}));
  // Written to settings.json: a new store reads the account back.
  settings::SettingsStoreOptions again;
  // The second store shares the keyring and the configuration directory but not the in-memory
  // settings, so the e-mail can only come from what was written.
  again.keyring = keyring_;
  settings::SettingsStore reread(std::move(again));
  EXPECT_EQ(reread.settings_snapshot().cloud_user_email, kEmail);
  EXPECT_EQ(logs.text().find(kToken), std::string::npos);
}

TEST_F(SessionCommandsTest, AnOwnAiKeyKeepsTheProviderOnAFreshSignIn) {
  struct Case {
    const char* name;
    std::string settings_key;
    bool stored_key;
  };
  for (const Case& c : {Case{"key in the settings", "sk-own", false}, Case{"key in the credential store", "", true}}) {
    SCOPED_TRACE(c.name);
    edit([&](settings::AppSettings& s) {
      // Without this the second round would start with the first round's account still in the
      // settings. It would then not be a fresh sign-in, and the provider would stay whether or not
      // a key was found.
      s.cloud_user_email.clear();
      s.llm_provider = "openai";
      s.llm_inference_mode = "byok";
      s.llm_model = "gpt-x";
      s.llm_api_key = c.settings_key;
    });
    (void)keyring_->erase(settings::kLlmKeyringService, "openai");
    // Each round has the key in one place only: the first in the settings with the keyring entry
    // just erased, the second in the keyring with an empty settings field. Either place alone must
    // keep the provider.
    if (c.stored_key) {
      ASSERT_TRUE(settings::llm_api_key_store(*keyring_, "openai", "sk-stored"));
    }
    sign_in();
    EXPECT_EQ(now().llm_provider, "openai");
    EXPECT_EQ(now().llm_inference_mode, "byok");
    EXPECT_EQ(now().llm_model, "gpt-x");
  }
}

TEST_F(SessionCommandsTest, TokensThatAreNotDeviceTokensAreRefusedBeforeAnythingIsWritten) {
  const std::string persistent =
      "Cloud sign-in did not return a persistent desktop session. Please try signing in again.";
  struct Case {
    std::string token, email, error;
  };
  // Blank values count as missing, but a token is not trimmed before its prefix is compared: " \t"
  // gives missing_token, while " qdt_leading" gets the persistent-session error because of its
  // leading space. The prefix is case-sensitive and includes the underscore, so "QDT_upper" and
  // "qdt" fail as well.
  const std::vector<Case> cases = {
      {"", kEmail, "missing_token"},         {" \t", kEmail, "missing_token"},
      {kToken, "", "missing_email"},         {kToken, " \n ", "missing_email"},
      {"qdt", kEmail, persistent},           {"jwt.eyJhbGciOi", kEmail, persistent},
      {"QDT_upper", kEmail, persistent},     {" qdt_leading", kEmail, persistent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token + " / " + c.email);
    auto r = invoke("cloud_store_session", {{"token", c.token}, {"email", c.email}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(now().cloud_user_email, "");
    EXPECT_FALSE(stored(c.email));
  }
  EXPECT_EQ(initial_syncs_.load(), 0);
  // Only the prefix is examined; nothing has to follow it.
  EXPECT_TRUE(is_device_token("qdt_"));
}

TEST_F(SessionCommandsTest, ASecondAccountIsNotAFreshSignInAndStartsWithoutTheFirstOnesCursors) {
  sign_in();
  ASSERT_TRUE(synced_.wait());
  // Besides the cursors, this sets two values that a fresh sign-in would overwrite: boards sync
  // off and another provider. Finding both unchanged after the switch shows that the second
  // account was not treated as fresh.
  edit([](settings::AppSettings& s) {
    s.notes_last_sync_at = "n1";
    s.meeting_last_sync_at = "m1";
    s.dictionary_last_sync_at = "d1";
    s.boards_last_sync_at = "b1";
    s.attachments_last_sync_at = "a1";
    s.transcriptions_last_sync_at = "t1";
    s.agent_conversations_last_sync_at = "c1";
    s.boards_sync_enabled = false;
    s.llm_provider = "groq";
  });
  // The same account again keeps its cursors.
  sign_in(kEmail, "qdt_session-2");
  EXPECT_EQ(now().notes_last_sync_at, "n1");
  EXPECT_EQ(stored(kEmail), "qdt_session-2");

  sign_in("bob@example.com", "qdt_bob");
  const auto s = now();
  EXPECT_EQ(s.cloud_user_email, "bob@example.com");
  for (const std::string* cursor : {&s.notes_last_sync_at, &s.meeting_last_sync_at, &s.dictionary_last_sync_at,
                                    &s.boards_last_sync_at, &s.attachments_last_sync_at,
                                    &s.transcriptions_last_sync_at, &s.agent_conversations_last_sync_at}) {
    EXPECT_EQ(*cursor, "");
  }
  EXPECT_FALSE(s.boards_sync_enabled);
  EXPECT_EQ(s.llm_provider, "groq");
  // Three sign-ins, one initial sync: neither the repeated session nor the direct switch started
  // another.
  EXPECT_EQ(initial_syncs_.load(), 1);
  EXPECT_EQ(stored(kEmail), "qdt_session-2");  // the first account's entry stays
  EXPECT_EQ(stored("bob@example.com"), "qdt_bob");
}

// What the syncs keep belongs to the account it was made under: every road
// into another account (a direct switch, a sign-in after a sign-out, a
// deletion) runs its settings change through the fresh start, and a road back
// into the same account does not.
TEST_F(SessionCommandsTest, EveryRoadIntoAnotherAccountStartsTheSyncStateAfresh) {
  std::vector<std::string> afresh;  // the account signed in after each fresh start
  // The hook must call `change`, since that is what alters the settings. The e-mail is recorded
  // afterwards, so the entry names the account being entered, or is "" after a deletion.
  services_->start_account_afresh = [&](const host::AppHandle&, const std::function<void()>& change) {
    change();
    afresh.push_back(now().cloud_user_email);
  };
  // Fresh sign-ins occur several times here and have to work with this hook unset.
  services_->initial_cloud_sync = {};
  const auto logout = [&] { ASSERT_TRUE(invoke("cloud_logout")); };
  struct Step {
    std::string what;
    std::function<void()> run;
    std::vector<std::string> afresh;
  };
  // The steps share one state, and each expected list is the whole history so far. Signing out
  // adds nothing by itself and empties the e-mail, yet the next sign-in still tells the same
  // account from another: after bob signs out, entering ann adds one entry, whereas ann following
  // ann adds none. A deletion adds "" and ends that memory, so the same address then counts as
  // new.
  for (const Step& step : std::vector<Step>{
           {"the first sign-in of this computer", [&] { sign_in(kEmail, "qdt_1"); }, {kEmail}},
           {"the same account's session stored again", [&] { sign_in(kEmail, "qdt_2"); }, {kEmail}},
           {"signed out and into the same account", [&] { logout(); sign_in(kEmail, "qdt_3"); }, {kEmail}},
           {"straight into another account", [&] { sign_in("bob@example.com", "qdt_4"); }, {kEmail, "bob@example.com"}},
           {"signed out and into another account",
            [&] { logout(); sign_in(kEmail, "qdt_5"); },
            {kEmail, "bob@example.com", kEmail}},
           {"the account deleted", [&] { ASSERT_TRUE(invoke("delete_account")); }, {kEmail, "bob@example.com", kEmail, ""}},
           {"the same address signed in anew after the deletion",
            [&] { sign_in(kEmail, "qdt_6"); },
            {kEmail, "bob@example.com", kEmail, "", kEmail}}}) {
    step.run();
    EXPECT_EQ(afresh, step.afresh) << step.what;
  }
}

TEST_F(SessionCommandsTest, RestoreReportsAPersistedAccountAsSignedInWhateverTheStoreSays) {
  test::LogCapture logs;
  logs.clear();  // lines held from before this test
  auto out = invoke("cloud_restore_session");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"({"email":"","signedIn":false})");
  EXPECT_TRUE(crash_users().empty());

  // From here on only the persisted e-mail decides the answer; the state of the secret changes
  // nothing but the log line.
  edit([](settings::AppSettings& s) { s.cloud_user_email = kEmail; });
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string line;
  };
  // Order matters: the blank secret stays in the keyring, and the failure set by the third case
  // lasts until the fourth lifts it and stores a real token.
  const std::vector<Case> cases = {
      {"no secret", [] {}, "[cloud] persisted email has no boot-visible keyring token"},
      {"blank secret", [&] { ASSERT_TRUE(keyring_->set(kCloudKeyringService, kEmail, "  ")); },
       "[cloud] persisted email has no boot-visible keyring token"},
      {"store unreadable", [&] { keyring_->fail_with(core::Error(core::ErrorKind::Unavailable, "locked")); },
       "[cloud] keyring unreadable on launch (locked) — keeping persisted session"},
      {"secret", [&] {
         keyring_->fail_with(std::nullopt);
         ASSERT_TRUE(keyring_->set(kCloudKeyringService, kEmail, kToken));
       },
       "[cloud] session restored on launch for signed-in user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    logs.clear();
    out = invoke("cloud_restore_session");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, R"({"email":"ann@example.com","signedIn":true})");
    EXPECT_EQ(logs.count(c.line), 1u);
  }
  // One crash-reporter call per round with an account, so four. The signed-out restore at the top
  // made none.
  EXPECT_EQ(crash_users().size(), cases.size());
}

TEST_F(SessionCommandsTest, LogoutRevokesTheDeviceTokenAndClearsTheSession) {
  sign_in();
  edit([](settings::AppSettings& s) {
    s.notes_last_sync_at = "n";
    s.transcriptions_last_sync_at = "t";
    s.agent_conversations_last_sync_at = "c";
    s.meeting_last_sync_at = "m";
  });
  test::LogCapture logs;
  logs.clear();  // lines held from before this test
  auto out = invoke("cloud_logout");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "null");
  EXPECT_EQ(cloud_.revoked_tokens(), std::vector<std::string>{kToken});
  EXPECT_FALSE(stored(kEmail));
  // The keyring check above cannot see a cached copy, so the secret store is asked as well.
  EXPECT_FALSE(secrets_->get(kEmail));
  const auto s = now();
  EXPECT_EQ(s.cloud_user_email, "");
  EXPECT_FALSE(s.cloud_stt_enabled);
  EXPECT_EQ(s.notes_last_sync_at, "");
  EXPECT_EQ(s.transcriptions_last_sync_at, "");
  EXPECT_EQ(s.agent_conversations_last_sync_at, "");
  // Signing out clears the cursors for notes, transcriptions and agent conversations but leaves
  // this one. A switch to another account empties it too.
  EXPECT_EQ(s.meeting_last_sync_at, "m");
  // nullopt tells the crash reporter that there is no user any more.
  EXPECT_EQ(crash_users().back(), std::nullopt);
  EXPECT_EQ(logs.count("[cloud] cloud_logout invoked — clearing local session"), 1u);
  EXPECT_EQ(logs.text().find("ann@"), std::string::npos);
}

TEST_F(SessionCommandsTest, LogoutOfflineOrWithAFailingStoreStillClearsEverything) {
  sign_in();
  cloud_.server().stop();  // offline
  // Both remote revoke and local delete now fail. Each must be logged as non-fatal, while the
  // command still answers "null" and empties the e-mail.
  keyring_->fail_with(core::Error(core::ErrorKind::Unavailable, "store gone"));
  test::LogCapture logs;
  logs.clear();  // lines held from before this test
  auto out = invoke("cloud_logout");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "null");
  EXPECT_EQ(logs.count("[cloud] device-token revoke skipped (non-fatal)"), 1u);
  EXPECT_EQ(logs.count("[cloud] keyring delete skipped (non-fatal): store gone"), 1u);
  EXPECT_EQ(now().cloud_user_email, "");
  // The delete failed, but no secret is left behind in memory either.
  keyring_->fail_with(std::nullopt);
  // The failed delete left the entry in the keyring, so it is removed by hand. If get() still
  // found a secret after that, it could only be a copy held in memory.
  ASSERT_TRUE(keyring_->erase(kCloudKeyringService, kEmail));
  EXPECT_FALSE(secrets_->get(kEmail));
}

TEST_F(SessionCommandsTest, LogoutWithANonDeviceSecretSendsNoRevoke) {
  edit([](settings::AppSettings& s) { s.cloud_user_email = kEmail; });
  // Written through the secret store, because cloud_store_session would refuse a token without the
  // "qdt_" prefix.
  ASSERT_TRUE(secrets_->set(kEmail, "legacy-jwt"));
  ASSERT_TRUE(invoke("cloud_logout"));
  EXPECT_EQ(cloud_.server().request_count(), 0u);
  EXPECT_FALSE(stored(kEmail));
}

TEST_F(SessionCommandsTest, SigningInOrOutForgetsTheCachedRecordingProviders) {
  test::FakeRecordingConfig config(cloud_);
  config.reply({test::FakeResponse::json(
      R"({"providers":[{"id":"managed-a","label":"A","streaming_capable":true,"auth_mode":"managed"}]})")});
  EXPECT_EQ(meeting_recording_config_fetch(h()).front().id, "whisper");  // signed out: the built-in list
  sign_in();
  // The signed-out fetch above already produced a list. Had it been kept across the sign-in,
  // "whisper" would come back here and no request would be made.
  EXPECT_EQ(meeting_recording_config_fetch(h()).front().id, "managed-a");
  EXPECT_EQ(config.requests(), 1u);
  ASSERT_TRUE(invoke("cloud_logout"));
  EXPECT_EQ(meeting_recording_config_fetch(h()).front().id, "whisper");
  // Still one request: the signed-out list is answered without asking the cloud, and the account's
  // list is gone.
  EXPECT_EQ(config.requests(), 1u);
}

TEST_F(SessionCommandsTest, DeleteAccountNeedsASessionAndClearsTheAccountOnlyOnSuccess) {
  auto out = invoke("delete_account");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "not_logged_in");
  EXPECT_EQ(cloud_.server().request_count(), 0u);

  sign_in();
  edit([](settings::AppSettings& s) {
    s.google_calendar_enabled = true;
    s.notes_last_sync_at = "n";
  });
  // Taken after the sign-in, which reports a user itself. The same size at the end shows that a
  // deletion, unlike a logout, does not call the crash-reporter hook.
  const std::size_t crash_before = crash_users().size();

  // Refused by the server: nothing changes; the body is logged redacted.
  cloud_.server().respond("DELETE", "/api/auth/account", 500, "boom token=abc123secret at https://x.example/y");
  test::LogCapture logs;
  logs.clear();  // lines held from before this test
  out = invoke("delete_account");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "server_error:500");
  // Matches only the start of the line; the server's text that follows is redacted, which the next
  // check tests with the token from the body.
  EXPECT_EQ(logs.count("[account] delete failed 500: "), 1u);
  EXPECT_EQ(logs.text().find("abc123secret"), std::string::npos);
  EXPECT_EQ(now().cloud_user_email, kEmail);
  EXPECT_EQ(stored(kEmail), kToken);

  cloud_.server().clear_routes();
  test::FakeCloud fresh;  // a service that answers the deletion
  fresh.add_session(kEmail, kToken);
  // The commands hold the same CloudApi, so changing its address sends the next request to the
  // second service.
  api_->base_url = fresh.base_url();
  out = invoke("delete_account");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "null");
  EXPECT_EQ(fresh.deleted_accounts(), std::vector<std::string>{kEmail});
  // Exactly one, although two deletions were tried while signed in: the refused one must not touch
  // the calendar.
  EXPECT_EQ(calendar_revokes_.load(), 1);
  const auto s = now();
  EXPECT_EQ(s.cloud_user_email, "");
  EXPECT_FALSE(s.cloud_stt_enabled);
  EXPECT_FALSE(s.notes_sync_enabled);
  EXPECT_FALSE(s.transcription_sync_enabled);
  EXPECT_FALSE(s.agent_conversations_sync_enabled);
  // Dictionary sync is left on, while notes, transcriptions and agent conversations are switched
  // off.
  EXPECT_TRUE(s.dictionary_sync_enabled);
  EXPECT_FALSE(s.google_calendar_enabled);
  EXPECT_EQ(s.notes_last_sync_at, "");
  EXPECT_FALSE(stored(kEmail));
  EXPECT_EQ(crash_users().size(), crash_before);

  // Unreachable: "request_failed: " and the transport's text.
  sign_in();
  // Stops `fresh` and not `cloud_`, because the API still points to the former.
  fresh.server().stop();
  out = invoke("delete_account");
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message.starts_with("request_failed: ")) << out.error().message;
  EXPECT_EQ(now().cloud_user_email, kEmail);
}

TEST_F(SessionCommandsTest, TheBootCheckEndsOnlyAnExpiredSession) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string line;  // empty: nothing logged by the check
    bool requested;
    bool expired;
  };
  // The cases run in order on one keyring. The first makes reads fail and the second lifts that;
  // the token stored by "valid" then serves the last two. "expired" first replaces the 502 answer
  // left by the case before it, then revokes the token.
  const std::vector<Case> cases = {
      {"store unreadable", [&] { keyring_->fail_with(core::Error(core::ErrorKind::Unavailable, "locked")); },
       "[cloud-stt] startup session check deferred (keyring unreadable at boot, kept session): locked", false, false},
      {"no secret", [&] { keyring_->fail_with(std::nullopt); }, "", false, false},
      {"valid", [&] {
         cloud_.add_session(kEmail, kToken);
         ASSERT_TRUE(keyring_->set(kCloudKeyringService, kEmail, kToken));
       },
       "[cloud-stt] startup session check OK", true, false},
      {"server error", [&] { cloud_.server().respond("GET", std::string(kSessionCheckPath), 502, "bad gateway"); },
       "[cloud-stt] startup session check inconclusive (kept session)", true, false},
      {"expired", [&] {
         cloud_.route("GET", std::string(kSessionCheckPath),
                      [](const test::CloudRequest&) { return test::FakeResponse::json("{}"); });
         cloud_.revoke(kToken);
       },
       "[cloud-stt] startup session check: session expired — clearing token, prompting re-auth", true, true},
  };
  edit([](settings::AppSettings& s) { s.cloud_user_email = kEmail; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Forces the check to read the keyring. With a cached secret, the state arranged for this
    // round could go unnoticed.
    secrets_->cache_clear();
    cloud_.server().clear_requests();
    clear();
    test::LogCapture logs;
    logs.clear();  // lines held from before this test
    cloud_session_boot_check(h());
    if (!c.line.empty()) {
      EXPECT_EQ(logs.count(c.line), 1u);
    }
    // Every line the check can be expected to log contains this text, so a second, unexpected
    // outcome in the same round would raise the count.
    EXPECT_EQ(logs.count("startup session check"), c.line.empty() ? 0u : 1u);
    EXPECT_EQ(cloud_.server().request_count() > 0, c.requested);
    if (c.requested) {
      EXPECT_EQ(cloud_.server().requests()[0].header("Authorization"), std::string("Bearer ") + kToken);
    }
    auto got = events();
    EXPECT_EQ(got.size(), c.expired ? 1u : 0u);
    if (c.expired) {
      EXPECT_EQ(got[0].first, "cloud-session-expired");
      EXPECT_EQ(raw_payload(0), "null");
      EXPECT_FALSE(stored(kEmail));
    }
    // Even expiry removes only the secret. The e-mail stays in the settings, so the session can be
    // renewed for the same account.
    EXPECT_EQ(now().cloud_user_email, kEmail);
  }
}

TEST_F(SessionCommandsTest, ThePreflightAndTheReauthNotice) {
  struct Case {
    const char* name;
    std::string provider;
    std::string email;
    bool usable;
    ReauthPreflight expected;
    int notice;
  };
  // A usable route wins whatever the account looks like. Otherwise the provider is compared
  // without regard to case or outer blanks, so " Cloud " is the cloud, and a blank e-mail means
  // signed out. With an e-mail present, the unusable cloud route counts as not configured. The
  // notice alone cannot separate `ready` from `sign_in_required`, as both show 3; hence the direct
  // preflight check.
  const std::vector<Case> cases = {
      {"usable route", "openai", "", true, ReauthPreflight::ready, 3},
      {"cloud, signed out", "cloud", "", false, ReauthPreflight::sign_in_required, 3},
      {"cloud, blank e-mail", " Cloud ", " ", false, ReauthPreflight::sign_in_required, 3},
      {"cloud, no secret", "cloud", kEmail, false, ReauthPreflight::ai_not_configured, 2},
      {"other provider, no key", "anthropic", "", false, ReauthPreflight::ai_not_configured, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    services_->ai_route_usable = [usable = c.usable](const settings::AppSettings&) { return usable; };
    edit([&](settings::AppSettings& s) {
      s.llm_provider = c.provider;
      s.cloud_user_email = c.email;
    });
    EXPECT_EQ(cloud_reauth_preflight(h(), now()), c.expected);
    {
      // The lock has its own block because the notice hook takes `mu_` too. Holding it across the
      // command below would leave the hook waiting for it.
      std::lock_guard lock(mu_);
      notices_.clear();
    }
    ASSERT_TRUE(invoke("cloud_show_reauth_advisory"));
    std::lock_guard lock(mu_);
    EXPECT_EQ(notices_, std::vector<int>{c.notice});
  }
}

}  // namespace
}  // namespace quelby::account
