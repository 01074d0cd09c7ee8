#pragma once
// Tool-calling chat through the cloud proxy: the request lists tools with
// JSON schemas; the streamed reply carries text and tool-call fragments,
// assembled here into whole calls.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/http.h"
#include "core/result.h"
#include "llm/llm_client.h"

namespace quelby::llm {

struct ToolChatMessage {
  std::string role;
  std::optional<std::string> content;
  std::optional<std::vector<nlohmann::json>> tool_calls;  // as the model returned them
  std::optional<std::string> tool_call_id;
  std::optional<std::string> name;
};

struct ToolDefinition {
  std::string name;
  std::string description;
  std::string parameters_json;  // a JSON schema object, as JSON text
  std::string kind = "function";
};

struct NativeToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text; "{}" when the model gave none
  bool operator==(const NativeToolCall&) const = default;
};

struct ToolChatResult {
  std::string content;
  std::vector<NativeToolCall> tool_calls;
  std::vector<nlohmann::json> raw_tool_calls;  // echoed in the next request
  // False when the stream ended without "[DONE]": the calls may be half
  // built, so none are returned; the text so far stays.
  bool complete = false;
};

struct ToolContentEvent {
  std::string text;
};
struct ToolCallEvent {
  std::uint64_t index = 0;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::string arguments;
};
struct ToolDoneEvent {};
using ToolStreamEvent = std::variant<ToolContentEvent, ToolCallEvent, ToolDoneEvent>;
using ToolEventSink = std::function<void(const ToolStreamEvent&)>;

struct ToolTurn {
  std::string system_prompt;
  std::vector<ToolChatMessage> messages;
  std::vector<ToolDefinition> tools;
  std::string session_token;
  std::string model;
  std::uint32_t max_tokens = 1024;
  float temperature = 0.3f;
  std::optional<std::string> feature;
  std::stop_token cancel;
};

// The body as JSON text, keys sorted at every level.
std::string llm_tools_request_body(const ToolTurn& turn, bool stream = false);

// One streamed turn; events reach `sink` as their lines arrive.
core::Result<ToolChatResult> llm_chat_with_tools(const LlmClient& client, const ToolTurn& turn,
                                                 const ToolEventSink& sink);

// Status mapping of both tool variants: ok for 2xx, "session_expired" for
// 401, else "Cloud LLM error (<status>): <message or body>".
core::Status cloud_llm_check_status(int status, std::string_view body);

std::vector<NativeToolCall> parse_tool_calls(const std::vector<nlohmann::json>& values);

// The answer of one non-streaming turn: the text trimmed, the tool calls as
// the service returned them and parsed.
struct CloudChatAnswer {
  std::string text;
  std::vector<nlohmann::json> raw_tool_calls;
  std::vector<NativeToolCall> tool_calls;
};

// One blocking request to the cloud proxy's "/api/llm/chat" with the body of
// llm_tools_request_body. Errors: "Failed to reach Quelby Cloud LLM" (the
// transport error as cause), the status mapping of cloud_llm_check_status,
// "Failed to parse Cloud LLM response", and "No response from Cloud LLM"
// when there is neither text (a non-string `text` counts as none) nor a
// parsed tool call.
core::Result<CloudChatAnswer> llm_cloud_chat(const LlmClient& client, const ToolTurn& turn,
                                             std::chrono::seconds timeout);

// The accumulator of streamed fragments.
struct ToolCallEntry {
  std::string id;
  std::string name;
  std::string arguments;
};
std::vector<nlohmann::json> llm_tool_calls_to_json(const std::vector<ToolCallEntry>& entries);

}  // namespace quelby::llm
