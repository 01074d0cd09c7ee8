/*
 * Turns a provider id into what a language-model call needs: a shown name, a model, a key and a
 * verdict on whether the call may go out. Branches and table lookups work on the id from
 * llm_canonical_provider, so spelling variants are settled before any comparison. The resolved key
 * (a session token for cloud) is what both configuration checks expect as their api_key. The
 * tables are constant and no state is kept between calls.
 */
#include "llm/providers.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "llm/cloud_session.h"

namespace quelby::llm {
namespace {

constexpr std::string_view kProvidersLog = "quelby_lib::llm";

std::string normalized(std::string_view provider) { return core::text::ascii_lower(core::text::trim(provider)); }


using Pair = std::pair<std::string_view, std::string_view>;

// Keyed by canonical id; an id missing here is shown as "OpenRouter" by the lookup's fallback.
constexpr std::array<Pair, 13> kDisplayNames = {{
    {"openai", "OpenAI"},
    {"anthropic", "Anthropic"},
    {"openrouter", "OpenRouter"},
    {"groq", "Groq"},
    {"gemini", "Google Gemini"},
    {"bedrock", "AWS Bedrock"},
    {"azure", "Azure OpenAI"},
    {"vertex", "Vertex AI"},
    {"local", "local endpoint"},
    {"custom", "custom endpoint"},
    {"self_hosted", "self-hosted endpoint"},
    {"local_embedded", "local model server"},
    {"cloud", "cloud provider"},
}};

struct Retired {
  std::string_view provider;
  std::string_view model;
  std::string_view replacement;
};

// Provider and model must both match, since an id can be good under one provider and replaced
// under another: llama-3.3-70b-versatile is a replacement for groq but is itself replaced for
// openrouter. The table is read once per call, so a replacement must not be a retired id of the
// same provider.
constexpr std::array<Retired, 8> kRetired = {{
    {"groq", "llama3-8b-8192", "llama-3.1-8b-instant"},
    {"groq", "llama3-70b-8192", "llama-3.3-70b-versatile"},
    {"groq", "mixtral-8x7b-32768", "llama-3.3-70b-versatile"},
    {"groq", "llama-3.1-70b-versatile", "llama-3.3-70b-versatile"},
    {"openrouter", "groq/compound", "openai/gpt-4o-mini"},
    {"openrouter", "groq/compound-mini", "openai/gpt-4o-mini"},
    {"openrouter", "llama-3.1-8b-instant", "openai/gpt-4o-mini"},
    {"openrouter", "llama-3.3-70b-versatile", "openai/gpt-4o-mini"},
}};

// Only two-letter keys can ever match, because the lookup runs only for codes of that length.
constexpr std::array<Pair, 30> kLanguages = {{
    {"en", "English"},    {"de", "German"},    {"fr", "French"},     {"es", "Spanish"},   {"it", "Italian"},
    {"pt", "Portuguese"}, {"nl", "Dutch"},     {"pl", "Polish"},     {"ru", "Russian"},   {"th", "Thai"},
    {"ja", "Japanese"},   {"zh", "Chinese"},   {"ko", "Korean"},     {"ar", "Arabic"},    {"tr", "Turkish"},
    {"sv", "Swedish"},    {"da", "Danish"},    {"no", "Norwegian"},  {"nb", "Norwegian"}, {"nn", "Norwegian"},
    {"id", "Indonesian"}, {"fi", "Finnish"},   {"cs", "Czech"},      {"uk", "Ukrainian"}, {"ro", "Romanian"},
    {"hu", "Hungarian"},  {"el", "Greek"},     {"he", "Hebrew"},     {"hi", "Hindi"},     {"vi", "Vietnamese"},
}};

// Takes a canonical id; the comparison is exact.
bool refused(std::string_view id) { return id == "bedrock" || id == "azure" || id == "vertex"; }

std::string parity_message(std::string_view provider) {
  return fmt::format("{} is listed for parity but is not enabled in Quelby yet.", llm_provider_display_name(provider));
}

}  // namespace

std::string llm_provider_display_name(std::string_view provider) {
  const std::string id = llm_canonical_provider(provider);
  for (const auto& [key, name] : kDisplayNames)
    if (key == id) return std::string(name);
  return "OpenRouter";
}

std::string llm_default_model(std::string_view provider) {
  const std::string id = llm_canonical_provider(provider);
  if (id == "openai") return "gpt-4.1-mini";
  if (id == "anthropic") return "claude-haiku-4-5";
  if (id == "groq") return "llama-3.3-70b-versatile";
  if (id == "gemini") return "gemini-2.5-flash-lite";
  if (id == "local_embedded") {
    // The canonical id has folded the local families into one, so the name as given is read again
    // to tell them apart. A name outside the four below gets the qwen default.
    const std::string family = normalized(provider);
    if (family == "llama") return "llama-3.2-3b-instruct-q4_k_m";
    if (family == "gemma") return "gemma-4-e4b-it-q4_k_m";
    if (family == "mistral") return "mistral-nemo-12b-instruct-q4_k_m";
    if (family == "openai-oss") return "gpt-oss-20b-mxfp4";
    return "qwen3.5-4b-q4_k_m";
  }
  // No model can be guessed for these, so a blank model stays blank through llm_resolve_model too.
  if (id == "local" || id == "custom" || id == "self_hosted" || id == "cloud") return "";
  return "openai/gpt-4o-mini";  // openrouter, bedrock, azure, vertex
}

std::string llm_resolve_model(std::string_view provider, std::string_view model) {
  const std::string_view trimmed = core::text::trim(model);
  if (trimmed.empty()) return llm_default_model(provider);
  const std::string id = llm_canonical_provider(provider);
  for (const auto& r : kRetired) {
    // The model is compared case-sensitively, so a retired id in other capitals passes through
    // unchanged.
    if (r.provider == id && r.model == trimmed) {
      core::log::warn(kProvidersLog, "[Quelby] LLM model '{}' is not valid for provider '{}'; using '{}'", trimmed, provider,
                      r.replacement);
      return std::string(r.replacement);
    }
  }
  return std::string(trimmed);
}

core::Status llm_validate_provider_config(std::string_view provider, std::string_view api_key,
                                          std::string_view base_url, std::string_view feature) {
  const std::string id = llm_canonical_provider(provider);
  const auto refuse = [](std::string message) { return core::fail(core::ErrorKind::Invalid, std::move(message)); };
  // For cloud the api_key is the session token, hence the message about signing in rather than
  // about a key.
  if (id == "cloud") {
    if (core::text::is_blank(api_key)) return refuse(fmt::format("{} requires a signed-in Quelby Cloud session", feature));
    return core::ok();
  }
  // These need only an address: a missing key is no reason to refuse, and the endpoint may run
  // without one.
  if (id == "local" || id == "custom" || id == "self_hosted") {
    if (!core::text::is_blank(base_url)) return core::ok();
    const std::string_view kind = id == "local" ? "local" : id == "custom" ? "custom" : "self-hosted";
    return refuse(fmt::format("{} requires a {} endpoint URL", feature, kind));
  }
  if (id == "local_embedded") return core::ok();
  // Comes before the key check so that these providers get the parity message whether or not a key
  // was given.
  if (refused(id)) return refuse(parity_message(provider));
  if (core::text::is_blank(api_key)) return refuse(fmt::format("{} requires a {} API key", feature, llm_provider_display_name(provider)));
  return core::ok();
}

bool llm_provider_configured(std::string_view local_llm_base_url, std::string_view provider, std::string_view api_key,
                             std::string_view base_url) {
  const std::string id = llm_canonical_provider(provider);
  if (id == "local" || id == "custom" || id == "self_hosted") return !core::text::is_blank(base_url);
  // Stricter than llm_validate_provider_config, which accepts local_embedded without looking at
  // any URL: here the local server's own address must be known.
  if (id == "local_embedded") return !core::text::is_blank(local_llm_base_url);
  if (refused(id)) return false;
  return !core::text::is_blank(api_key);
}

std::optional<std::string> keyring_llm_api_key_get(host::Keyring& keyring, std::string_view provider) {
  auto stored = settings::keyring_llm_api_key_get(keyring, provider);
  // The error is dropped here, so a caller cannot tell a failing store from a missing key.
  if (!stored) return std::nullopt;
  return std::move(*stored);
}

std::string llm_resolve_api_key(host::Keyring& keyring, CloudSession* session, std::string_view cloud_user_email,
                                std::string_view provider, std::string_view settings_api_key) {
  // Cloud never falls back to a stored key or to the settings. Without an account, a session or a
  // token the result is empty, which both configuration checks then reject.
  if (llm_canonical_provider(provider) == "cloud") {
    if (core::text::is_blank(cloud_user_email) || session == nullptr) return {};
    return session->get(cloud_user_email).value_or(std::string());
  }
  // The credential store wins; the settings value is used only when the store yields nothing.
  if (auto key = keyring_llm_api_key_get(keyring, provider)) return std::move(*key);
  return std::string(settings_api_key);
}

std::optional<std::string> language_display_name(std::string_view code) {
  // Trimmed and lower-cased first, so " DE " is found as "de".
  const std::string c = normalized(code);
  if (c.empty() || c == "auto") return std::nullopt;
  const auto upper = [](std::string_view s) {
    std::string out(s);
    for (char& ch : out)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return out;
  };
  if (c.size() == 2) {
    for (const auto& [key, name] : kLanguages)
      if (key == c) return std::string(name);
    return upper(c);
  }
  // Measures the part before the first dash. "pt-br" gives 2 and so "PT"; "eng" gives 3 and
  // "pt_br" gives 5, so both yield nothing.
  std::size_t head = 0;
  while (head < c.size() && c[head] != '-') ++head;
  // The table is not asked for a regional code: "de-at" becomes "DE", not "German".
  if (head == 2) return upper(std::string_view(c.data(), 2));
  return std::nullopt;
}

}  // namespace quelby::llm
