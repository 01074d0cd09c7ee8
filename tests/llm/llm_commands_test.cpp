// The language-model commands through the dispatcher on a running shell,
// against the fake providers.
#include "llm/llm_commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>
#include <mutex>

#include "commands/dispatch.h"
#include "fakes/llm_fake.h"
#include "host/keyring.h"
#include "llm/cloud_session.h"
#include "llm/llm_services.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "support/log_capture.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace quelby::llm {
namespace {

using Json = nlohmann::json;

// Runs the commands through a real dispatcher on a started shell, with the outside world replaced:
// provider addresses lead to the fake server, keys live in memory and notes in a map. A test
// usually picks a provider, stores a key, sets the fake's reply and calls invoke(), then checks
// the answer and the request the fake received. The shell shares the state and keyring objects
// with the fixture, so a test can change them after the start.
class LlmCommandsTest : public test::RecordingShell {
protected:
  // The steps depend on each other: the note hooks are set before the services are handed over,
  // the commands are registered before the registry is moved into the dispatcher, and the
  // dispatcher exists before its handler is taken. Starting the shell comes last.
  void SetUp() override {
    ::setenv("QUELBY_CONFIG_DIR", config.path().c_str(), 1);
    settings::SettingsStoreOptions so;
    so.keyring = keyring;
    // Waits the store makes through this hook take no time.
    so.sleep = [](std::chrono::milliseconds) {};
    store = std::make_shared<settings::SettingsStore>(std::move(so));
    auto http = core::HttpClient::create();
    ASSERT_TRUE(http);
    services = std::make_shared<LlmServices>(LlmServices{
        LlmClient{*http, ProviderEndpoints::all_at(fake.base_url())}, keyring_cloud_session(keyring), {}});
    // An id that is not in the map gives nullopt, which the command reports as "Note not found".
    // The id is copied into a std::string because this map cannot be searched by string_view.
    services->notes.live_note_content = [this](std::string_view id) -> std::optional<std::string> {
      std::lock_guard lock(notes_mu);
      auto it = notes.find(std::string(id));
      if (it == notes.end()) return std::nullopt;
      return it->second;
    };
    // Writes only if the note still holds the text the command read earlier. Comparison and write
    // happen under one lock, so no edit can slip in between. If "first text" was read and the note
    // now says "typed meanwhile", the hook fails with Invalid and neither the note nor revisions
    // changes.
    services->notes.update_content = [this](std::string_view id, const std::string& read_content,
                                            const std::string& content,
                                            const std::string& source) -> core::Result<std::string> {
      std::lock_guard lock(notes_mu);
      if (notes[std::string(id)] != read_content) return core::fail(core::ErrorKind::Invalid, "changed meanwhile");
      notes[std::string(id)] = content;
      revisions.push_back(source);
      return Json{{"id", id}, {"content", content}}.dump();
    };
    commands::ArmRegistry arms;
    register_llm_commands(arms);
    dispatcher = commands::Dispatcher::create(std::move(arms));
    // The keyring is converted to its interface type first, so it is handed over as host::Keyring
    // and not as MemoryKeyring.
    start([&](host::ShellBuilder& b) {
      b.manage(services);
      b.manage(std::shared_ptr<host::Keyring>(keyring));
      b.manage(state);
      b.manage(store);
      b.invoke_handler(dispatcher->handler());
    });
  }
  // Environment variables belong to the whole process; one left set would carry this test's
  // directory into the next.
  void TearDown() override { ::unsetenv("QUELBY_CONFIG_DIR"); }

  // A successful answer is JSON text: a command with nothing to return answers "null", and a
  // returned string arrives with its quotes.
  core::Result<std::string> invoke(std::string_view command, const Json& args = Json::object()) {
    return h().invoke(command, args.dump(), "main");
  }
  // A keyring error and an absent entry both give nullopt, so this cannot tell them apart.
  std::optional<std::string> stored(const std::string& account) {
    auto v = keyring->get("quelby-llm", account);
    return v ? *v : std::nullopt;
  }
  // Sets the main and the notes provider together, so note actions and previews use the same one.
  // The running shell shares this state, hence the lock.
  void use_provider(const std::string& provider) {
    std::lock_guard lock(state->mutex);
    state->value.llm_provider = provider;
    state->value.notes_llm_provider = provider;
    state->value.llm_base_url = fake.base_url() + "/v1";
  }

  // Signed in to the cloud with a session the fake refuses; the front end
  // answers the expiry event by storing a new one.
  void sign_in_with_expired_session() {
    use_provider("cloud");
    {
      // use_provider() locks the same mutex, so it has to return before this lock is taken.
      std::lock_guard lock(state->mutex);
      state->value.cloud_user_email = "me@example.com";
    }
    ASSERT_TRUE(keyring->set("quelby-cloud", "me@example.com", "old-jwt"));
    // From here the fake refuses "old-jwt". The refusal leads to the expiry event, whose listener
    // stores "new-jwt" under the same account, and the retry can then succeed.
    fake.require_key("new-jwt");
    h().subscribe_emitted([this](const host::Event& e) {
      if (e.name == "cloud-session-expired") (void)keyring->set("quelby-cloud", "me@example.com", "new-jwt");
    });
  }

  test::TempDir config;
  test::FakeLlmServer fake;
  std::shared_ptr<host::MemoryKeyring> keyring = std::make_shared<host::MemoryKeyring>();
  std::shared_ptr<settings::SettingsState> state = std::make_shared<settings::SettingsState>();
  std::shared_ptr<settings::SettingsStore> store;
  std::shared_ptr<LlmServices> services;
  std::shared_ptr<commands::Dispatcher> dispatcher;
  // Taken by the note hooks and by any test callback that edits a note while a command is running.
  std::mutex notes_mu;
  std::map<std::string, std::string> notes;
  std::vector<std::string> revisions;
};

TEST_F(LlmCommandsTest, StoreTrimsAndABlankKeyDeletes) {
  // The provider id is lowercased for the entry: stored as "OpenAI", found as "openai". Spaces and
  // the newline around the key are dropped.
  ASSERT_EQ(invoke("store_llm_api_key", {{"provider", "OpenAI"}, {"apiKey", "  sk-abc \n"}}), "null");
  EXPECT_EQ(stored("openai"), "sk-abc");
  ASSERT_EQ(invoke("store_llm_api_key", {{"provider", "openai"}, {"apiKey", "   "}}), "null");
  EXPECT_EQ(stored("openai"), std::nullopt);
  // Nothing stored: still done.
  EXPECT_EQ(invoke("store_llm_api_key", {{"provider", "openai"}, {"apiKey", ""}}), "null");
  EXPECT_EQ(invoke("delete_llm_api_key", {{"provider", "groq"}}), "null");
}

TEST_F(LlmCommandsTest, ProvidersWithoutAnEntryAreRefused) {
  // The second value is the display name expected at the start of the message.
  const std::pair<const char*, const char*> cases[] = {{"bedrock", "AWS Bedrock"},
                                                       {"local", "local endpoint"},
                                                       {"self_hosted", "self-hosted endpoint"},
                                                       {"local_embedded", "local model server"},
                                                       {"cloud", "cloud provider"}};
  for (const auto& [provider, name] : cases) {
    // Deleting is refused like storing, so a caller learns that the provider has no entry instead
    // of getting a silent success.
    for (const char* command : {"store_llm_api_key", "delete_llm_api_key"}) {
      auto r = invoke(command, {{"provider", provider}, {"apiKey", "k"}});
      ASSERT_FALSE(r) << command << provider;
      EXPECT_EQ(r.error().message, std::string(name) + " does not use a stored API key.");
    }
  }
}

TEST_F(LlmCommandsTest, StoreFailuresAreTheStoresOwnMessage) {
  // The failure stays in force for later keyring calls until another replaces it, so the delete
  // below meets it too.
  keyring->fail_with(core::Error(core::ErrorKind::Io, "the keyring is locked"));
  auto r = invoke("store_llm_api_key", {{"provider", "groq"}, {"apiKey", "gsk"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the keyring is locked");
  // A delete the store answers badly still counts as done; no store at all does not.
  EXPECT_EQ(invoke("delete_llm_api_key", {{"provider", "groq"}}), "null");
  // The error kind decides: the delete passed with Io but fails with Unavailable. The status query
  // after it still meets this error and reports has_key false.
  keyring->fail_with(core::Error(core::ErrorKind::Unavailable, "no credential store"));
  auto gone = invoke("delete_llm_api_key", {{"provider", "groq"}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "no credential store");
  // Statuses never fail.
  EXPECT_EQ(invoke("get_llm_key_statuses", {{"providers", {"groq"}}}), R"([{"provider":"groq","has_key":false}])");
}

TEST_F(LlmCommandsTest, KeyStatusesSortedWithoutRepeats) {
  ASSERT_TRUE(keyring->set("quelby-llm", "groq", "gsk"));
  // A stored value of blanks counts as no key. In the query below "cloud" is left out, having no
  // key entry, and the repeated "groq" is answered once.
  ASSERT_TRUE(keyring->set("quelby-llm", "openai", "  "));
  auto r = invoke("get_llm_key_statuses", {{"providers", {"groq", "cloud", "openai", "groq"}}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, R"([{"provider":"groq","has_key":true},{"provider":"openai","has_key":false}])");
  // A string where a list belongs is an error that names the argument.
  auto bad = invoke("get_llm_key_statuses", {{"providers", "groq"}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("providers"), std::string::npos);
}

TEST_F(LlmCommandsTest, RegistryIsPassedThroughWhole) {
  auto r = invoke("get_ai_model_registry");
  ASSERT_TRUE(r) << r.error().message;
  const Json doc = Json::parse(*r);
  for (const char* key : {"parakeetModels", "diarizationModels", "whisperModels", "transcriptionProviders",
                          "cloudProviders", "enterpriseProviders", "localProviders"})
    EXPECT_TRUE(doc.contains(key)) << key;
  EXPECT_EQ(doc["whisperModels"].size(), 6u);
}

TEST_F(LlmCommandsTest, ListModelsUrlsAndShapes) {
  // Covers the entry rules: "b" has only a name, which becomes its id; the numeric id and the
  // plain string are dropped; a missing name repeats the id. "z" stays out because "data" is
  // present and takes precedence over "models".
  fake.http().handle("GET", "/api/models", [](const test::CapturedRequest&) {
    return test::FakeResponse::json(
        R"({"data":[{"id":"a"},{"name":"b"},{"id":5},"plain",{"id":"c","description":"d","owned_by":"me"}],"models":[{"id":"z"}]})");
  });
  fake.http().respond("GET", "/x/models", 200, R"([{"id":"a"}])");
  // "data" is present but is not a list: the answer is empty and "models" is not used instead. The
  // bare array above gives an empty list as well.
  fake.http().respond("GET", "/y/models", 200, R"({"data":{"id":"a"},"models":[{"id":"z"}]})");
  fake.http().respond("GET", "/z/models", 200, R"({"models":[{"id":"z","name":"Zed"}]})");
  fake.http().respond("GET", "/denied/models", 401, "bad key");
  fake.http().respond("GET", "/html/models", 200, "<html>");

  // Blanks around the URL and its final slash are removed before "/models" is added, so " .../api/
  // " asks for /api/models. The key is trimmed too.
  auto r = invoke("list_openai_compatible_models", {{"request", {{"baseUrl", " " + fake.base_url() + "/api/ "}, {"apiKey", " k1 "}}}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, R"([{"id":"a","name":"a","description":null,"owned_by":null},)"
                R"({"id":"b","name":"b","description":null,"owned_by":null},)"
                R"({"id":"c","name":"c","description":"d","owned_by":"me"}])");
  EXPECT_EQ(fake.last_request().header("Authorization"), "Bearer k1");

  // A base that already ends in "/models" does not get it twice: "/y/models//" loses its slashes
  // and is requested as /y/models. "/z" has no "data", so its "models" list is used.
  const std::pair<std::string, std::string> cases[] = {
      {"/x", "[]"}, {"/y/models//", "[]"}, {"/z", R"([{"id":"z","name":"Zed","description":null,"owned_by":null}])"}};
  for (const auto& [path, want] : cases) {
    // A blank key counts as none, so no bearer value is sent.
    auto out = invoke("list_openai_compatible_models", {{"request", {{"baseUrl", fake.base_url() + path}, {"apiKey", " "}}}});
    ASSERT_TRUE(out) << path << ": " << out.error().message;
    EXPECT_EQ(*out, want) << path;
    EXPECT_EQ(fake.last_request().header("Authorization"), "");
  }
  const std::pair<std::string, std::string> errors[] = {
      {"/denied", "Remote model list failed (401 Unauthorized): bad key"},
      {"/html", "Failed to parse remote models"},
      {"  ", "Endpoint URL is required"},
  };
  for (const auto& [path, want] : errors) {
    // The blank entry is passed alone, without the fake's address, to reach the check for an empty
    // URL.
    auto out = invoke("list_openai_compatible_models",
                      {{"request", {{"baseUrl", path == "  " ? path : fake.base_url() + path}}}});
    ASSERT_FALSE(out) << path;
    EXPECT_EQ(out.error().message, want);
  }
  // Nothing is expected to listen on port 1, so the connection itself fails; that message differs
  // from the one for an answered error status.
  auto dead = invoke("list_openai_compatible_models", {{"request", {{"baseUrl", "http://127.0.0.1:1/v1"}}}});
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().message, "Failed to fetch remote models");
  auto missing = invoke("list_openai_compatible_models", {{"request", Json::object()}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("baseUrl"), std::string::npos);
}

TEST_F(LlmCommandsTest, ConnectionTestWithTheSavedSettings) {
  use_provider("openai");
  // Without a stored key the test stops before the network, which the request count of zero
  // confirms.
  auto none = invoke("test_llm_connection");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "No compatible LLM provider is configured yet.");
  EXPECT_EQ(fake.http().request_count(), 0u);

  ASSERT_TRUE(keyring->set("quelby-llm", "openai", "sk-secret-77"));
  fake.set_reply("OK");
  auto r = invoke("test_llm_connection");
  ASSERT_TRUE(r) << r.error().message;
  // ordered_json keeps the keys as written, so begin() is the first one sent. The plain Json type
  // sorts its keys and would put "latency_ms" first.
  const auto reply = nlohmann::ordered_json::parse(*r);
  EXPECT_EQ(reply.begin().key(), "response");
  EXPECT_EQ(reply["response"], "OK");
  EXPECT_TRUE(reply["latency_ms"].is_number_unsigned());
  const Json body = Json::parse(fake.last_request().body);
  EXPECT_EQ(body["messages"][0]["content"], "Reply with exactly OK.");
  EXPECT_EQ(body["messages"][1]["content"], "Say OK");
  EXPECT_EQ(body["max_tokens"], 64);
  EXPECT_EQ(fake.last_request().header("Authorization"), "Bearer sk-secret-77");
}

TEST_F(LlmCommandsTest, ConnectionTestForAnUnsavedConfig) {
  // Nobody is signed in here, so the cloud provider is refused without a request.
  auto cloud = invoke("test_llm_connection_for_config",
                      {{"config", {{"provider", "cloud"}, {"model", ""}, {"baseUrl", ""}}}});
  ASSERT_FALSE(cloud);
  EXPECT_EQ(cloud.error().message, "LLM connection test requires a signed-in Quelby Cloud session");
  EXPECT_EQ(fake.http().request_count(), 0u);

  // No key is stored for "custom"; the one in the request is enough.
  auto given = invoke("test_llm_connection_for_config",
                      {{"config", {{"provider", "custom"}, {"model", "m"}, {"baseUrl", fake.base_url() + "/v1"},
                                   {"apiKey", " typed "}}}});
  ASSERT_TRUE(given) << given.error().message;
  // Used as typed, not trimmed (the peer drops the trailing blank itself).
  EXPECT_EQ(fake.last_request().header("Authorization"), "Bearer  typed");

  // "groq" with a blank model and URL still reaches the fake, because the client's default
  // provider addresses lead there too.
  fake.require_key("right");
  auto wrong = invoke("test_llm_connection_for_config",
                      {{"config", {{"provider", "groq"}, {"model", ""}, {"baseUrl", ""}, {"apiKey", "wrong"}}}});
  ASSERT_FALSE(wrong);
  // rfind with position 0 tests for a prefix: it gives 0 only if the message starts with this
  // text.
  EXPECT_EQ(wrong.error().message.rfind("LLM API error (401 Unauthorized): ", 0), 0u);
  EXPECT_EQ(wrong.error().message.find("wrong"), std::string::npos);
}

TEST_F(LlmCommandsTest, AKeyTheServerEchoesReachesNeitherTheAnswerNorTheLog) {
  // A key of no known shape: only knowing the value can take it out.
  const std::string key = "cstm-7Hq2Zp9Lw4Rt6Yx8Vb3N";
  ASSERT_TRUE(keyring->set("quelby-llm", "custom", key));
  const Json config = {{"config", {{"provider", "custom"}, {"model", "m"}, {"baseUrl", fake.base_url() + "/v1"}}}};
  // The server can return the key in two ways, and both have to be covered. The capture is created
  // anew in each round, so the log text checked belongs to that round.
  for (auto how : {test::FakeLlmServer::KeyEcho::ErrorBody, test::FakeLlmServer::KeyEcho::ErrorField}) {
    fake.echo_key(how);
    test::LogCapture log;
    auto answer = invoke("test_llm_connection_for_config", config);
    ASSERT_FALSE(answer);
    // Shows that the key really went out; otherwise its absence from the answer would prove
    // nothing.
    EXPECT_EQ(fake.last_request().header("Authorization"), "Bearer " + key);
    EXPECT_EQ(answer.error().message.rfind("LLM API error (", 0), 0u) << answer.error().message;
    EXPECT_NE(answer.error().message.find("[redacted]"), std::string::npos) << answer.error().message;
    EXPECT_EQ(answer.error().message.find(key), std::string::npos) << answer.error().message;
    // Writes the key to the log on purpose. It has no recognisable shape, so the log can leave it
    // out only because its value is already known.
    core::log::warn("quelby_lib::llm", "connection test failed: {}", "LLM API error: " + key);
    EXPECT_EQ(log.text().find(key), std::string::npos) << log.text();
  }
}

TEST_F(LlmCommandsTest, AKeyGivenInTheRequestNeverComesBackInTheAnswer) {
  const std::string key = "typed-9Kd3Lq7Wm2Xv5Rb8Tz4N";
  // Sends the whole header back, so the key returns in the middle of ordinary text.
  fake.http().handle("GET", "/echo/models", [](const test::CapturedRequest& req) {
    return test::FakeResponse::text("unknown key, you sent " + req.header("Authorization"), 401);
  });
  auto listed =
      invoke("list_openai_compatible_models", {{"request", {{"baseUrl", fake.base_url() + "/echo"}, {"apiKey", key}}}});
  ASSERT_FALSE(listed);
  EXPECT_EQ(fake.last_request().header("Authorization"), "Bearer " + key);
  // Only the key's value is replaced; the word "Bearer" and the server's own text remain readable.
  EXPECT_EQ(listed.error().message, "Remote model list failed (401 Unauthorized): unknown key, you sent Bearer [redacted]");

  // A second, unused key, so that its removal cannot be due to the value learnt in the first call.
  const std::string other = "typed-4Wd8Hx2Kq6Pz9Lm3Jc7R";
  fake.echo_key(test::FakeLlmServer::KeyEcho::ErrorField);
  auto tried = invoke("test_llm_connection_for_config",
                      {{"config", {{"provider", "custom"}, {"model", "m"}, {"baseUrl", fake.base_url() + "/v1"},
                                   {"apiKey", other}}}});
  ASSERT_FALSE(tried);
  EXPECT_EQ(tried.error().message.find(other), std::string::npos) << tried.error().message;
  EXPECT_NE(tried.error().message.find("[redacted]"), std::string::npos) << tried.error().message;
}

TEST_F(LlmCommandsTest, NoteAiActionReplacesTheContent) {
  use_provider("openai");
  ASSERT_TRUE(keyring->set("quelby-llm", "openai", "sk-n"));
  notes["n1"] = "long note text";
  fake.set_reply("- short");
  auto r = invoke("apply_ai_to_note", {{"noteId", "n1"}, {"action", "summarize"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(Json::parse(*r)["content"], "- short");
  // The action's name is passed on as the source of the revision.
  EXPECT_EQ(revisions, (std::vector<std::string>{"summarize"}));
  const Json body = Json::parse(fake.last_request().body);
  EXPECT_EQ(body["messages"][0]["content"].get<std::string>().rfind("You are a concise summariser.", 0), 0u);
  EXPECT_EQ(body["messages"][1]["content"], "long note text");
  EXPECT_EQ(body["max_tokens"], 256);

  // Action names are case-sensitive. "Summarize" matches none of them, yet the call succeeds with
  // the general assistant prompt.
  ASSERT_TRUE(invoke("apply_ai_to_note", {{"noteId", "n1"}, {"action", "Summarize"}}));
  EXPECT_EQ(Json::parse(fake.last_request().body)["messages"][0]["content"].get<std::string>().rfind(
                "You are a helpful assistant.", 0),
            0u);

  // The hook finds no such note, and the command ends with an error.
  auto missing = invoke("apply_ai_to_note", {{"noteId", "nope"}, {"action", "expand"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Note not found");
}

TEST_F(LlmCommandsTest, NoteIsKeptWhenTheReplyIsBlankCutOrFailed) {
  use_provider("openai");
  ASSERT_TRUE(keyring->set("quelby-llm", "openai", "sk-n"));
  notes["n1"] = "precious";
  fake.set_reply("   ");
  auto blank = invoke("apply_ai_to_note", {{"noteId", "n1"}, {"action", "rewrite"}});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "The AI returned an empty reply; the note was left unchanged.");

  fake.set_reply("half a rewri");
  // The finish reason "length" marks a reply that hit the token limit. Saving it would replace the
  // whole note with half a text.
  fake.set_finish_reason("length");
  auto cut = invoke("apply_ai_to_note", {{"noteId", "n1"}, {"action", "rewrite"}});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "The AI reply was cut off; the note was left unchanged.");

  // The stored "sk-n" is now refused. The answer is a general message without the server's status,
  // unlike the one from the connection test.
  fake.require_key("other");
  auto failed = invoke("apply_ai_to_note", {{"noteId", "n1"}, {"action", "rewrite"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Failed to apply note AI action");
  // Checked once after the three attempts, as none of them may write.
  EXPECT_EQ(notes["n1"], "precious");
  EXPECT_TRUE(revisions.empty());
}

TEST_F(LlmCommandsTest, ANoteEditedDuringTheActionIsNotWrittenOver) {
  use_provider("openai");
  ASSERT_TRUE(keyring->set("quelby-llm", "openai", "sk-n"));
  notes["n1"] = "first text";
  fake.set_reply("rewritten");
  // Runs while the request is in progress, after the command has read the note and before it
  // writes. The read hook has released notes_mu by then, so the callback can take it.
  fake.on_request([this] {
    std::lock_guard lock(notes_mu);
    notes["n1"] = "typed meanwhile";
  });
  auto r = invoke("apply_ai_to_note", {{"noteId", "n1"}, {"action", "rewrite"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "changed meanwhile");
  EXPECT_EQ(notes["n1"], "typed meanwhile");
  EXPECT_TRUE(revisions.empty());
}

TEST_F(LlmCommandsTest, CloudNoteActionRetriesOnceAfterASessionRefresh) {
  sign_in_with_expired_session();
  fake.set_reply("expanded");
  notes["n1"] = "short";
  auto r = invoke("apply_ai_to_note", {{"noteId", "n1"}, {"action", "expand"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(notes["n1"], "expanded");
  const auto reqs = fake.requests();
  // Exactly two requests: the refused one and a single retry, which has to read the session again
  // to carry the new token.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer old-jwt");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer new-jwt");
  EXPECT_EQ(Json::parse(reqs[1].body)["feature"], "notes_ai");
}

TEST_F(LlmCommandsTest, PreviewsNeedAConfiguredProvider) {
  use_provider("openai");
  // The provider is chosen but has no key, which both previews report with the same code and
  // without sending a request.
  for (auto [command, args] : {std::pair{"transform_text_preview", Json{{"input", "hi"}, {"instruction", "shout"}}},
                               std::pair{"classify_command_preview", Json{{"utterance", "undo"}}}}) {
    auto r = invoke(command, args);
    ASSERT_FALSE(r) << command;
    EXPECT_EQ(r.error().message, "ai_unconfigured");
  }
  EXPECT_EQ(fake.http().request_count(), 0u);
  // The provider is still not configured, but the missing argument is reported: arguments are
  // checked first.
  auto missing = invoke("transform_text_preview", {{"input", "hi"}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("instruction"), std::string::npos) << missing.error().message;
}

TEST_F(LlmCommandsTest, PreviewsAnswerTheEditAndTheCommand) {
  use_provider("openai");
  {
    std::lock_guard lock(state->mutex);
    state->value.language = "de";
  }
  ASSERT_TRUE(keyring->set("quelby-llm", "openai", "sk-preview"));
  fake.set_reply("HI!");
  auto edited = invoke("transform_text_preview", {{"input", "hi"}, {"instruction", "shout"}});
  ASSERT_TRUE(edited) << edited.error().message;
  // The answer is a JSON string, so the quotes are part of it.
  EXPECT_EQ(*edited, "\"HI!\"");
  const Json body = Json::parse(fake.last_request().body);
  // The language code "de" from the settings reaches the prompt as the name "German", at its very
  // start.
  EXPECT_TRUE(body["messages"][0]["content"].get<std::string>().starts_with("Output language: German."));

  // The model's answer is normalised: "go_to" becomes "navigate", the value is lowercased, and the
  // empty description is filled in from the command.
  fake.set_reply(R"({"action": "go_to", "value": "Notes", "description": ""})");
  auto command = invoke("classify_command_preview", {{"utterance", "open my notes"}});
  ASSERT_TRUE(command) << command.error().message;
  EXPECT_EQ(*command, R"({"action":"navigate","value":"notes","description":"Opened notes"})");
  // Previewing never runs the command.
  EXPECT_TRUE(events().empty());

  // The stored key is now refused, and the preview answers with its own general message.
  fake.require_key("other");
  auto failed = invoke("transform_text_preview", {{"input", "hi"}, {"instruction", "shout"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Failed to apply instruction");
}

TEST_F(LlmCommandsTest, CloudPreviewRetriesOnceAfterASessionRefresh) {
  sign_in_with_expired_session();
  // The model may also answer with an array, read by position as action, value and description.
  // The empty description is filled in here too.
  fake.set_reply(R"(["media_pause", "", ""])");
  auto r = invoke("classify_command_preview", {{"utterance", "pause the music"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, R"({"action":"media_pause","value":"","description":"Paused playback"})");
  const auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer new-jwt");
}

TEST_F(LlmCommandsTest, PromptPresetsAreNormalisedSavedAndAnnounced) {
  // Four rows give two presets. The first is trimmed, "b" is dropped for its blank prompt, the
  // array row is dropped because its id "a" is taken, and the last gets a new id in place of its
  // blank one.
  const Json presets = Json::parse(R"([{"id":" a ","label":" First ","prompt":" Do it "},
      {"id":"b","label":"No prompt","prompt":"  "},
      ["a","Dup","again"],
      {"id":"  ","label":"Fresh","prompt":"p"}])");
  auto r = invoke("save_notes_prompt_presets", {{"presets", presets}});
  ASSERT_TRUE(r) << r.error().message;
  const Json saved = Json::parse(*r);
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0], Json::parse(R"({"id":"a","label":"First","prompt":"Do it"})"));
  EXPECT_EQ(saved[1]["id"].get<std::string>().rfind("preset-", 0), 0u);
  // Seven characters of "preset-" and 36 generated ones, 43 together.
  EXPECT_EQ(saved[1]["id"].get<std::string>().size(), 7u + 36u);
  // The event may arrive after the command has answered, so the test polls for it.
  EXPECT_TRUE(test::eventually([&] {
    for (auto& [name, payload] : events())
      if (name == "settings-changed") return true;
    return false;
  }));
  EXPECT_EQ(store->settings_snapshot().notes_prompt_presets.size(), 2u);
  auto bad = invoke("save_notes_prompt_presets", {{"presets", "x"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("invalid args `presets` for command `save_notes_prompt_presets`", 0), 0u);
}

}  // namespace
}  // namespace quelby::llm
