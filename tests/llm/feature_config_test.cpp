/*
 * Compares the language-model configuration resolved for the agent, the notes assistant, meetings
 * and the main settings with the expected record. The tests start from main_settings(), change a
 * few fields and resolve again, so a value that was not overridden is recognisable as the main
 * one. The resolvers are called directly on a settings record, with no server or shell.
 */
#include "llm/feature_config.h"

#include <gtest/gtest.h>

#include <string>

#include "llm/main_settings.h"

namespace quelby::llm {
namespace {

using settings::AppSettings;
using testing::main_settings;

TEST(FeatureConfig, EmptyOverridesFallBackToMainAndSpaceIsAValue) {
  AppSettings s = main_settings();
  const LlmFeatureConfig main{"byok", "groq", "legacy", "main-model", "https://main.example/v1"};
  EXPECT_EQ(llm_config_from_settings(s), main);
  EXPECT_EQ(agent_llm_config_from_settings(s), main);
  EXPECT_EQ(notes_llm_config_from_settings(s), main);
  EXPECT_EQ(meeting_llm_config_from_settings(s), main);

  // Only an empty string falls back to the main value. The blank provider, the padded model and
  // the blank URL are kept untrimmed, while the key stays "legacy".
  s.agent_llm_provider = " ";
  s.agent_llm_model = " m ";
  s.agent_llm_inference_mode = "local";
  s.agent_llm_base_url = " ";
  EXPECT_EQ(agent_llm_config_from_settings(s), (LlmFeatureConfig{"local", " ", "legacy", " m ", " "}));

  s.notes_llm_provider = "anthropic";
  s.notes_llm_api_key = "notes-key";
  s.notes_llm_model = "claude";
  s.notes_llm_base_url = "https://notes.example";
  s.notes_llm_inference_mode = "cloud";
  EXPECT_EQ(notes_llm_config_from_settings(s),
            (LlmFeatureConfig{"cloud", "anthropic", "notes-key", "claude", "https://notes.example"}));

  // Only the notes assistant has an API-key override.
  s.meeting_llm_provider = "openai";
  // Mode and base URL have no meeting value here, so "byok" and the main URL come through.
  s.meeting_llm_model = "gpt";
  EXPECT_EQ(meeting_llm_config_from_settings(s),
            (LlmFeatureConfig{"byok", "openai", "legacy", "gpt", "https://main.example/v1"}));
  EXPECT_EQ(llm_config_from_settings(s), main);
}

TEST(FeatureConfig, BaseRuleUsesLocalUrlOnlyForLocalFamilyWithBlankBase) {
  struct Case {
    std::string provider;
    std::string llm_base_url;
    std::string want;
  };
  // Blank means whitespace too: "llama" with two spaces gets the local URL, yet "local" keeps its
  // two spaces as they are.
  const Case cases[] = {
      {"llama", "  ", "http://127.0.0.1:8080/v1"},
      {"qwen", "", "http://127.0.0.1:8080/v1"},
      {"gemma", "", "http://127.0.0.1:8080/v1"},
      {"mistral", "", "http://127.0.0.1:8080/v1"},
      {"openai-oss", "", "http://127.0.0.1:8080/v1"},
      {"llama", "http://host:1/v1", "http://host:1/v1"},
      {"local", "  ", "  "},             // not a family id
      {"Llama", "", ""},                 // family ids are case-sensitive
      {" llama", "", ""},                // and untrimmed
      {"local_embedded", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + "|" + c.llm_base_url);
    AppSettings s = main_settings();
    s.llm_provider = c.provider;
    s.llm_base_url = c.llm_base_url;
    EXPECT_EQ(llm_config_from_settings(s).base_url, c.want);
  }

  // The rule follows each feature's own resolved provider.
  AppSettings s = main_settings();
  // With the main URL empty, "gemma" gets the local URL for meetings while the main "groq" stays
  // empty.
  s.llm_base_url = "";
  s.meeting_llm_provider = "gemma";
  EXPECT_EQ(meeting_llm_config_from_settings(s).base_url, "http://127.0.0.1:8080/v1");
  EXPECT_EQ(llm_config_from_settings(s).base_url, "");
}

}  // namespace
}  // namespace quelby::llm
