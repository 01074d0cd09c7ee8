#include "llm/providers.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace quelby::llm {
namespace {

TEST(LlmProviders, DefaultModels) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"openai", "gpt-4.1-mini"},         {"anthropic", "claude-haiku-4-5"},
      {"groq", "llama-3.3-70b-versatile"}, {"gemini", "gemini-2.5-flash-lite"},
      {"bedrock", "openai/gpt-4o-mini"},   {"whatever", "openai/gpt-4o-mini"},
      {"local", ""},                       {"custom", ""},
      {"cloud", ""},                       {" Mistral ", "mistral-nemo-12b-instruct-q4_k_m"},
      {"openai-oss", "gpt-oss-20b-mxfp4"}, {"local_embedded", "qwen3.5-4b-q4_k_m"},
  };
  for (const auto& [provider, model] : cases) EXPECT_EQ(llm::llm_default_model(provider), model) << provider;
}

}  // namespace
}  // namespace quelby::llm
