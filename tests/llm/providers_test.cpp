/*
 * Pins how a provider id typed in settings becomes a usable model, display name, base URL and API
 * key, and which settings are refused before a request. Most tests are tables run through one
 * function, with ids in odd case or spacing to show where they are normalised and where they are
 * compared exactly. The key test instead walks one keyring and one session through successive
 * states, so its steps depend on their order.
 */
#include "llm/providers.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "llm/cloud_session.h"
#include "support/log_capture.h"

namespace quelby::llm {
namespace {

using Pair = std::pair<std::string_view, std::string_view>;

TEST(LlmProviders, DefaultModels) {
  // Ids are trimmed and lower-cased before the lookup, as " Mistral " and "LLAMA" show. An unknown
  // id gets the same model as "bedrock" instead of an error, while "local", "custom" and "cloud"
  // give an empty string because no default exists for them.
  const Pair cases[] = {
      {"openai", "gpt-4.1-mini"},         {"anthropic", "claude-haiku-4-5"},
      {"groq", "llama-3.3-70b-versatile"}, {"gemini", "gemini-2.5-flash-lite"},
      {"bedrock", "openai/gpt-4o-mini"},   {"whatever", "openai/gpt-4o-mini"},
      {"local", ""},                       {"custom", ""},
      {"cloud", ""},                       {" Mistral ", "mistral-nemo-12b-instruct-q4_k_m"},
      {"openai-oss", "gpt-oss-20b-mxfp4"}, {"local_embedded", "qwen3.5-4b-q4_k_m"},
      {"LLAMA", "llama-3.2-3b-instruct-q4_k_m"}, {"qwen", "qwen3.5-4b-q4_k_m"},
  };
  for (const auto& [provider, model] : cases) EXPECT_EQ(llm::llm_default_model(provider), model) << provider;
}

TEST(LlmProviders, DisplayNamesFollowTheCanonicalId) {
  // Aliases share one name: "google" shows as Google Gemini and "gemma" as the local model server.
  // Empty and unknown ids both fall back to OpenRouter.
  const Pair cases[] = {{" Google ", "Google Gemini"},  {"SELF-HOSTED", "self-hosted endpoint"},
                        {"", "OpenRouter"},             {"nonsense", "OpenRouter"},
                        {"gemma", "local model server"}, {"vertex", "Vertex AI"},
                        {"cloud", "cloud provider"},     {"bedrock", "AWS Bedrock"}};
  for (const auto& [provider, name] : cases) EXPECT_EQ(llm_provider_display_name(provider), name) << provider;
}

TEST(LlmProviders, RetiredModelsAreReplacedForGroqAndOpenRouterOnly) {
  test::LogCapture log;
  struct Case {
    std::string_view provider, model, sent;
  };
  // The model is trimmed before the retired list is consulted, so the padded first row is
  // replaced, but case is kept, so the second is sent as typed. A blank model takes the provider's
  // default, which for "local" is empty as well.
  const Case cases[] = {
      {"groq", "  mixtral-8x7b-32768 ", "llama-3.3-70b-versatile"},
      {"groq", "Mixtral-8x7b-32768", "Mixtral-8x7b-32768"},  // case-sensitive
      {"openrouter", "groq/compound", "openai/gpt-4o-mini"},
      {"openai", "llama3-8b-8192", "llama3-8b-8192"},  // not retired elsewhere
      {"openai", "  ", "gpt-4.1-mini"},
      {"local", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(llm_resolve_model(c.provider, c.model), c.sent) << c.provider << c.model;
  EXPECT_EQ(log.count("LLM model 'mixtral-8x7b-32768' is not valid for provider 'groq'; using 'llama-3.3-70b-versatile'"),
            1u);
  // Only the two replacements are logged; filling in a default for a blank model is silent.
  EXPECT_EQ(log.count("is not valid for provider"), 2u);
}

TEST(LlmProviders, ValidationMessages) {
  struct Case {
    std::string_view provider, key, url, error;  // empty error: accepted
  };
  // White space counts as missing. "self_hosted" needs a URL but no key, "qwen" needs neither
  // here, and "vertex" is refused even with both filled in.
  const Case cases[] = {
      {"cloud", " ", "", "LLM request requires a signed-in Quelby Cloud session"},
      {"cloud", "token", "", ""},
      {"local", "", " ", "LLM request requires a local endpoint URL"},
      {"custom", "", "", "LLM request requires a custom endpoint URL"},
      {"self_hosted", "", "", "LLM request requires a self-hosted endpoint URL"},
      {"self_hosted", "", "http://h/v1", ""},
      {"qwen", "", "", ""},
      {"openai", "", "", "LLM request requires a OpenAI API key"},
      {"google", "  ", "", "LLM request requires a Google Gemini API key"},
      {"vertex", "key", "url", "Vertex AI is listed for parity but is not enabled in Quelby yet."},
      {"groq", "k", "", ""},
  };
  for (const auto& c : cases) {
    auto r = llm_validate_provider_config(c.provider, c.key, c.url, "LLM request");
    if (c.error.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on an accepted result.
      EXPECT_TRUE(r) << c.provider << ": " << r.error().message;
    } else {
      // ASSERT, because the next line reads error(), which exists only if validation failed.
      ASSERT_FALSE(r) << c.provider;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(LlmProviders, ConfiguredChecksWhatEachProviderNeeds) {
  struct Case {
    std::string_view local_url, provider, key, url;
    bool configured;
  };
  // A local model family such as "gemma" depends on local_url alone: with that blank, a key and a
  // URL of its own do not help. "local" reads the URL and needs no key, and "azure" is never
  // configured here, whatever is filled in.
  const Case cases[] = {
      {"", "openai", "k", "", true},     {"", "openai", " ", "u", false}, {"", "cloud", "t", "", true},
      {"", "local", "", "u", true},      {"", "custom", "k", " ", false}, {"http://l", "gemma", "", "", true},
      {" ", "gemma", "k", "u", false},   {"", "azure", "k", "u", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(llm_provider_configured(c.local_url, c.provider, c.key, c.url), c.configured) << c.provider;
}

TEST(LlmProviders, BaseUrlComparesTheFamilyExactly) {
  EXPECT_EQ(llm_config_base_url("http://127.0.0.1:8080/v1", "qwen", " "), "http://127.0.0.1:8080/v1");
  // Unlike the default-model lookup, this one does not fold case: "Qwen" is not taken for the
  // local family, so the blank URL comes back as given.
  EXPECT_EQ(llm_config_base_url("http://127.0.0.1:8080/v1", "Qwen", " "), " ");
  EXPECT_EQ(llm_config_base_url("http://l", "qwen", "http://mine"), "http://mine");
}

TEST(LlmProviders, LanguageNames) {
  // Only the part before the hyphen is used, so "pt-br" becomes "pt". A two-letter code without a
  // known name is shown in capitals, and a three-letter one gives none.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"de", "German"}, {" NB ", "Norwegian"}, {"nn", "Norwegian"}, {"auto", std::nullopt}, {"", std::nullopt},
      {"xx", "XX"},     {"pt-br", "PT"},       {"deu", std::nullopt}, {"zh-Hant", "ZH"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(language_display_name(code), name) << code;
}

// Hands out the same token whatever account is asked for, so an empty result for a blank account
// must come from the resolver's own check.
class FixedSession : public CloudSession {
public:
  std::optional<std::string> token;
  std::optional<std::string> get(std::string_view) override { return token; }
  core::Result<std::string> read_fresh(std::string_view) override { return token.value_or(""); }
  core::Status remove(std::string_view) override { return core::ok(); }
};

TEST(LlmProviders, KeyResolution) {
  host::MemoryKeyring keyring;
  FixedSession session;
  session.token = "jwt";
  // No stored key: the settings key as it stands.
  EXPECT_EQ(llm_resolve_api_key(keyring, &session, "", "openai", " legacy "), " legacy ");
  // Stored under the lower-case id and then looked up as "OpenAI", which works only if the
  // resolver normalises the provider first.
  ASSERT_TRUE(keyring.set("quelby-llm", "openai", "sk-stored"));
  EXPECT_EQ(llm_resolve_api_key(keyring, &session, "", "OpenAI", "legacy"), "sk-stored");
  // A store that cannot be asked reads as no key.
  keyring.fail_with(core::Error(core::ErrorKind::Unavailable, "locked"));
  EXPECT_EQ(llm_resolve_api_key(keyring, &session, "", "openai", "legacy"), "legacy");
  // Cloud takes the session of the signed-in account, never a stored key.
  EXPECT_EQ(llm_resolve_api_key(keyring, &session, "me@example.com", "cloud", "legacy"), "jwt");
  // The session still holds "jwt" here; the blank account alone keeps it from being used, and the
  // settings key is no substitute.
  EXPECT_EQ(llm_resolve_api_key(keyring, &session, " ", "cloud", "legacy"), "");
  session.token.reset();
  EXPECT_EQ(llm_resolve_api_key(keyring, &session, "me@example.com", "cloud", "legacy"), "");
}

}  // namespace
}  // namespace quelby::llm
