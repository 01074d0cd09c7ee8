// The language-model rework on its inputs: a fake model server on
// 127.0.0.1, the events recorded, no shell.
#include "dictation/delivery/enhancement.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/http.h"
#include "dictation/dictation_state.h"
#include "dictation/event_recorder.h"
#include "fakes/llm_fake.h"
#include "llm/llm_services.h"
#include "settings/app_settings.h"

namespace quelby::dictation {
namespace {

// Runs enhance_dictation against a fake model server and checks the text it returns and the events
// it sends. The fixture wires the inputs by hand: a client pointed at the fake, a recorder as the
// event sink and counters behind the two overlay callbacks. With a usable model the reply becomes
// the final text; when the call fails or no model is ready, the formatted text comes back
// unchanged.
class EnhancementTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto http = core::HttpClient::create();
    ASSERT_TRUE(http) << http.error().message;
    inputs.llm.services = std::make_shared<llm::LlmServices>(
        llm::LlmServices{llm::LlmClient{*http, llm::ProviderEndpoints::all_at(fake.base_url())}, nullptr, {}});
    inputs.dictation = std::make_shared<DictationState>();
    inputs.emit = recorder.sink();
    // The callbacks capture the fixture, so the inputs must not be used after the test ends.
    inputs.show_refining = [this] { ++refining; };
    inputs.hide_overlay = [this] { ++hidden; };
    settings::AppSettings s = settings::app_settings_default();
    s.llm_enabled = true;
    s.llm_provider = "openai";
    s.llm_api_key = "sk-test";
    s.llm_model = "gpt-4o-mini";
    s.llm_base_url = fake.base_url();
    // The settings are local to SetUp; a test that needs another setup changes the derived options
    // instead.
    options = dictation_options_from_settings(s);
  }

  EnhancementRequest request(std::string text) {
    return EnhancementRequest{.formatted_text = std::move(text),
                              .mode = "smart",
                              .custom_prompt = "",
                              .app_name = std::nullopt,
                              .app_category = "other"};
  }

  test::FakeLlmServer fake;
  test_events::EventRecorder recorder;
  EnhancementInputs inputs;
  DictationOptions options;
  int refining = 0;
  int hidden = 0;
};

TEST_F(EnhancementTest, TheModelsAnswerIsTheFinalTextAndTheEventsTellTheFrontEnd) {
  fake.set_reply("Hello, world.");
  ASSERT_TRUE(dictation_llm_ready(inputs.llm, options.enhancement));
  const auto r = enhance_dictation(inputs, options, request("hello world"));
  EXPECT_EQ(r.final_text, "Hello, world.");
  EXPECT_FALSE(r.streamed);
  EXPECT_EQ(refining, 1);
  // On success the overlay is left showing; hiding it is not done by this call.
  EXPECT_EQ(hidden, 0);
  std::vector<std::string> names;
  for (const auto& [name, payload] : recorder.events()) names.push_back(name);
  // The raw text is announced before the model is asked, and the effective mode while "enhancing"
  // is still true.
  EXPECT_EQ(names, (std::vector<std::string>{"raw-transcription", "enhancing", "effective-mode", "enhancing"}));
  EXPECT_EQ(recorder.payloads("enhancing"), (std::vector<std::string>{"true", "false"}));
  EXPECT_EQ(recorder.payloads("effective-mode"), (std::vector<std::string>{"\"smart\""}));
}

TEST_F(EnhancementTest, AFailedModelCallKeepsTheFormattedTextAndReportsTheError) {
  // The fake now expects another key than the "sk-test" in the options, so it refuses the call.
  fake.require_key("sk-other");
  const auto r = enhance_dictation(inputs, options, request("hello world"));
  EXPECT_EQ(r.final_text, "hello world");
  // The closing "false" has to come after a failure too, or a front end following this event would
  // stay busy.
  EXPECT_EQ(recorder.payloads("enhancing"), (std::vector<std::string>{"true", "false"}));
  ASSERT_EQ(recorder.payloads("llm-error").size(), 1u);
  EXPECT_EQ(recorder.payloads("llm-error")[0].find("sk-test"), std::string::npos) << "the key is never shown";
}

TEST_F(EnhancementTest, WithoutAUsableModelNothingRunsAndTheTextStays) {
  struct Case {
    const char* label;
    std::function<void(EnhancementInputs&, DictationOptions&)> change;
  };
  // Each case breaks one condition and leaves the others usable, so each is shown to be enough by
  // itself.
  const std::vector<Case> cases = {
      {"the model switched off", [](EnhancementInputs&, DictationOptions& o) { o.enhancement.llm_enabled = false; }},
      {"no model client", [](EnhancementInputs& i, DictationOptions&) { i.llm.services.reset(); }},
      {"a hosted provider without a key", [](EnhancementInputs&, DictationOptions& o) { o.enhancement.llm.api_key = ""; }},
  };
  for (const auto& c : cases) {
    // Fresh copies keep one case out of the next; resetting the services pointer drops only the
    // copy's reference.
    EnhancementInputs in = inputs;
    DictationOptions o = options;
    c.change(in, o);
    EXPECT_FALSE(dictation_llm_ready(in.llm, o.enhancement)) << c.label;
    const auto r = enhance_dictation(in, o, request("hello world"));
    EXPECT_EQ(r.final_text, "hello world") << c.label;
    // The recorder is not cleared between cases, so an event from any of them fails the check.
    EXPECT_TRUE(recorder.events().empty()) << c.label;
  }
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace quelby::dictation
