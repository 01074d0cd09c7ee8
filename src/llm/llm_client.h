#pragma once
// The HTTP client and provider addresses every language-model call uses.
// Every address has its real default and can be pointed elsewhere (tests use
// fakes on 127.0.0.1).
#include <cstddef>
#include <string>

#include "core/http.h"

namespace quelby::llm {

struct ProviderEndpoints {
  std::string openai = "https://api.openai.com";
  std::string groq = "https://api.groq.com";
  std::string openrouter = "https://openrouter.ai";
  std::string anthropic = "https://api.anthropic.com";
  std::string gemini = "https://generativelanguage.googleapis.com";
  // The cloud service: "/api/llm/chat" and "/api/llm/chat/stream" follow it.
  std::string cloud;
  // Model downloads.
  std::string huggingface = "https://huggingface.co";

  ProviderEndpoints();
  // Every address pointed at one base (a test fake answering every path).
  static ProviderEndpoints all_at(const std::string& base);
};

// The defaults, each replaced by its environment variable when set:
// QUELBY_OPENAI_API_BASE, QUELBY_GROQ_API_BASE, QUELBY_OPENROUTER_API_BASE,
// QUELBY_ANTHROPIC_API_BASE, QUELBY_GEMINI_API_BASE, QUELBY_CLOUD_API_BASE,
// QUELBY_HUGGINGFACE_BASE.
ProviderEndpoints provider_endpoints_from_environment();

struct LlmClient {
  core::HttpClient http;
  ProviderEndpoints endpoints;
  // The longest reply one blocking call buffers.
  std::size_t max_reply_bytes = std::size_t{32} << 20;
};

// The product's public project address sent to OpenRouter.
inline constexpr const char* kProjectUrl = "https://quelby.app";

}  // namespace quelby::llm
