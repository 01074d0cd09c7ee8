// Commands that wait on a model hold none of the bridge's handler threads:
// with forty of them waiting on a model that has not answered yet, the
// commands that answer from memory, and those that run on the handler
// threads, still answer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands/dispatch.h"
#include "fakes/http_fake.h"
#include "fakes/llm_fake.h"
#include "fakes/raw_http.h"
#include "host/bridge.h"
#include "host/keyring.h"
#include "llm/llm_commands.h"
#include "llm/llm_services.h"
#include "settings/settings_commands.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace quelby::llm {
namespace {

using Json = nlohmann::json;
using test::RawConnection;

constexpr std::size_t kSlowCalls = 40;

class SlowArmsTest : public test::RecordingShell {
protected:
  void SetUp() override {
    ::setenv("QUELBY_CONFIG_DIR", config.path().c_str(), 1);
    // A model that answers only once the test lets it.
    model.handle("POST", "/v1/chat/completions", [this](const test::CapturedRequest&) {
      held.fetch_add(1);
      release.wait(std::chrono::seconds(60));
      return test::FakeResponse::json(test::llm_openai_reply_json("OK"));
    });
    settings::SettingsStoreOptions so;
    so.keyring = keyring;
    so.sleep = [](std::chrono::milliseconds) {};
    store = std::make_shared<settings::SettingsStore>(std::move(so));
    auto http = core::HttpClient::create();
    ASSERT_TRUE(http);
    services = std::make_shared<LlmServices>(
        LlmServices{LlmClient{*http, ProviderEndpoints::all_at(model.base_url())}, nullptr, {}});
    commands::ArmRegistry arms;
    register_llm_commands(arms);
    settings::register_settings_commands(arms, {});
    dispatcher = commands::Dispatcher::create(std::move(arms));
    start([&](host::ShellBuilder& b) {
      b.manage(services);
      b.manage(std::shared_ptr<host::Keyring>(keyring));
      b.manage(state);
      b.manage(store);
      b.invoke_handler(dispatcher->handler());
    });
    host::BridgeOptions options;
    options.quick_command = [d = dispatcher](std::string_view c) { return d->answers_at_once(c); };
    auto started = host::Bridge::start(h(), std::move(options));
    ASSERT_TRUE(started) << started.error().message;
    bridge = std::move(*started);
  }
  void TearDown() override {
    release.open();
    if (bridge) bridge->stop();
    ::unsetenv("QUELBY_CONFIG_DIR");
  }

  std::string request(std::string_view command, const Json& args = Json::object()) const {
    const std::string body = args.dump();
    return "POST /invoke/" + std::string(command) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
           bridge->token() + "\r\nOrigin: " + bridge->origin() +
           "\r\nX-Quelby-Window: main\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // One call on a fresh connection: its answer's body, "" when none came in time.
  std::string call(std::string_view command, const Json& args = Json::object()) const {
    auto c = RawConnection::connect(bridge->port());
    if (!c || !c->send(request(command, args))) return {};
    auto res = c->read_response(test::kWaitLimit);
    return res ? res->body : std::string{};
  }

  test::TempDir config;
  std::atomic<std::size_t> held{0};
  test::Gate release;
  test::FakeHttpServer model{test::FakeHttpServerOptions{.threads = kSlowCalls + 8}};
  std::shared_ptr<host::MemoryKeyring> keyring = std::make_shared<host::MemoryKeyring>();
  std::shared_ptr<settings::SettingsState> state = std::make_shared<settings::SettingsState>();
  std::shared_ptr<settings::SettingsStore> store;
  std::shared_ptr<LlmServices> services;
  std::shared_ptr<commands::Dispatcher> dispatcher;
  std::unique_ptr<host::Bridge> bridge;
};

TEST_F(SlowArmsTest, FortyCallsWaitingOnAModelLeaveEveryOtherCommandAnswering) {
  const Json args = {
      {"config", {{"provider", "custom"}, {"model", "m"}, {"baseUrl", model.base_url() + "/v1"}, {"apiKey", "k-123"}}}};
  std::vector<RawConnection> slow;
  for (std::size_t i = 0; i < kSlowCalls; ++i) {
    auto c = RawConnection::connect(bridge->port());
    ASSERT_TRUE(c) << i;
    ASSERT_TRUE(c->send(request("test_llm_connection_for_config", args)));
    slow.push_back(std::move(*c));
  }
  // All forty wait on the model at once: more than the bridge has handler threads.
  ASSERT_TRUE(test::eventually([&] { return held.load() == kSlowCalls; })) << held.load();

  // From memory (the I/O thread) and from a handler thread, while they wait.
  const std::string settings = call("get_settings");
  ASSERT_TRUE(settings.starts_with(R"({"ok":{)")) << settings;
  EXPECT_EQ(call("get_llm_key_statuses", {{"providers", {"groq"}}}), R"({"ok":[{"provider":"groq","has_key":false}]})");
  EXPECT_EQ(held.load(), kSlowCalls);

  release.open();
  for (auto& c : slow) {
    auto res = c.read_response(test::kWaitLimit);
    ASSERT_TRUE(res);
    EXPECT_EQ(Json::parse(res->body)["ok"]["response"], "OK") << res->body;
  }
}

}  // namespace
}  // namespace quelby::llm
