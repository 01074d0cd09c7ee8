#pragma once
// One blocking chat completion in the wire format of the chosen provider:
// OpenAI chat completions (also Groq, OpenRouter and OpenAI-compatible
// servers), Anthropic messages, Gemini generateContent, or the cloud proxy.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http.h"
#include "core/result.h"
#include "llm/llm_client.h"

namespace quelby::llm {

struct Message {
  std::string role;
  std::string content;
  bool operator==(const Message&) const = default;
};

struct ChatCall {
  std::string provider;  // as stored; canonicalised inside
  std::string system_prompt;
  std::vector<Message> messages;
  std::string api_key;  // the resolved key; the session token for cloud
  std::string model;
  std::string base_url;
  std::uint32_t max_tokens = 256;
  float temperature = 0.3f;
  std::uint64_t timeout_secs = 30;
  std::optional<std::string> feature;     // sent to the cloud proxy only
  std::optional<std::string> prediction;  // openai and the cloud proxy only
  std::stop_token cancel;                 // a stop ends the call with ErrorKind::Cancelled
};

struct ChatReply {
  std::string text;        // trimmed
  bool truncated = false;  // the provider stopped at the token cap
};

// The reply text, trimmed. One retry with the default model when the
// provider rejects the model (OpenAI-compatible path only).
core::Result<std::string> llm_chat_complete(const LlmClient& client, ChatCall call);
// The same, also telling whether the reply was cut at the token cap.
core::Result<ChatReply> llm_chat_complete_reply(const LlmClient& client, ChatCall call);

// `call` without messages; the pairs become its messages.
core::Result<std::string> llm_chat_messages(const LlmClient& client, ChatCall call,
                                            const std::vector<std::pair<std::string, std::string>>& pairs);

struct ChatEndpoint {
  std::string url;
  std::optional<std::string> auth_header;  // "Authorization" or "x-api-key"
  std::optional<std::string> auth_value;
};

core::Result<ChatEndpoint> llm_chat_endpoint_url(const ProviderEndpoints& endpoints, std::string_view provider,
                                                 std::string_view api_key, std::string_view base_url);

// base_url + "/chat/completions" (trailing slashes dropped, never doubled).
core::Result<std::string> llm_local_chat_url(std::string_view base_url);

// The endpoint's authentication header and the provider's own headers.
void llm_apply_provider_headers(core::HttpHeaders& headers, std::string_view provider, const ChatEndpoint& endpoint);

struct ChatCompletionRequest {
  std::string model;
  std::vector<Message> messages;
  std::uint32_t max_tokens = 256;
  float temperature = 0.3f;
  std::optional<std::string> prediction;
};

// The JSON text of an OpenAI-format body; `stream` adds the stream switches.
std::string llm_openai_request_body(std::string_view provider, const ChatCompletionRequest& request,
                                    bool stream = false);

// The error texts callers compare against.
inline constexpr std::string_view kSessionExpired = "session_expired";

}  // namespace quelby::llm
