// The enhance_text tool against a fake model server: the reply passes the
// same output guards as a dictation's.
#include <gtest/gtest.h>

#include <memory>

#include "core/http.h"
#include "fakes/llm_fake.h"
#include "host/keyring.h"
#include "host/shell.h"
#include "llm/llm_services.h"
#include "mcp/mcp_handlers.h"
#include "mcp/mcp_start.h"
#include "settings/settings_state.h"
#include "support/running_app.h"

namespace quelby::mcp {
namespace {

// Runs a whole app against fake_ and calls the tool through the dependencies that app hands out,
// with no JSON-RPC in between. The app shares settings_, so a test can still change the settings
// after the start.
class McpEnhanceTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto http = core::HttpClient::create();
    ASSERT_TRUE(http);
    auto& s = settings_->value;
    s.llm_enabled = true;
    s.llm_provider = "openai";
    s.llm_api_key = "sk-test";
    s.llm_model = "gpt-4o-mini";
    s.llm_base_url = fake_.base_url();
    host::ShellBuilder builder;
    builder.manage(settings_)
        .manage(std::shared_ptr<host::Keyring>(std::make_shared<host::MemoryKeyring>()))
        .manage(std::make_shared<llm::LlmServices>(
            llm::LlmServices{llm::LlmClient{*http, llm::ProviderEndpoints::all_at(fake_.base_url())}, nullptr, {}}));
    auto app = test::RunningApp::start(builder);
    ASSERT_TRUE(app.has_value()) << app.error().message;
    app_.emplace(std::move(*app));
    deps_ = mcp_tool_deps(app_->handle());
  }

  // The fields other than the text and style are fixed, so a test's outcome depends on the
  // settings and the fake's reply.
  core::Result<std::string> enhance(std::string text, std::string style = "smart") {
    McpEnhanceRequest req;
    req.text = std::move(text);
    req.style = std::move(style);
    req.app_name = "mcp";
    req.app_category = "automation";
    return deps_->enhance(req);
  }

  // Members are destroyed in reverse order, so the fake server, declared first, outlives the app
  // that sends requests to it.
  test::FakeLlmServer fake_;
  std::shared_ptr<settings::SettingsState> settings_ = std::make_shared<settings::SettingsState>();
  std::optional<test::RunningApp> app_;
  std::shared_ptr<const McpToolDeps> deps_;
};

TEST_F(McpEnhanceTest, AnAcceptedReplyIsTheToolsAnswer) {
  fake_.set_reply("We ship on Friday.");
  auto out = enhance("we ship on friday");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "We ship on Friday.");
  // Looks at what was sent too: an answer alone would not prove that the text reached the model.
  EXPECT_NE(fake_.last_request().body.find("we ship on friday"), std::string::npos);
}

TEST_F(McpEnhanceTest, AReplyTheGuardsRefuseGivesTheAgentItsOwnTextBack) {
  // An empty reply and a refusal in prose both give back the input unchanged, as a success and not
  // as an error.
  for (const char* reply : {"", "I'm sorry, but I can't help with that request."}) {
    SCOPED_TRACE(reply);
    fake_.set_reply(reply);
    auto out = enhance("we ship on friday");
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, "we ship on friday");
  }
}

TEST_F(McpEnhanceTest, AnUnconfiguredProviderIsAnErrorWithoutARequest) {
  {
    // The app is running by now, so the write takes the mutex; SetUp wrote before the start and
    // needed none.
    std::lock_guard lock(settings_->mutex);
    settings_->value.llm_api_key.clear();
  }
  auto out = enhance("we ship on friday");
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message.find("AI enhancement"), std::string::npos) << out.error().message;
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
}  // namespace quelby::mcp
