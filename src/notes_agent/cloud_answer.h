#pragma once
// One non-streaming chat request without tools to the cloud proxy: the
// native turn's recovery when the model's answer came back blank.
#include <string>
#include <vector>

#include "core/result.h"
#include "llm/llm_client.h"
#include "llm/tool_chat.h"
#include "notes_agent/agent_records.h"

namespace quelby::notes_agent {

inline constexpr std::string_view kCloudAnswerFeature = "notes_agent";

// 1200 output tokens, temperature 0.2, 60 s; the errors of llm_cloud_chat.
core::Result<llm::CloudChatAnswer> notes_agent_cloud_chat(const llm::LlmClient& client, std::string system_prompt,
                                                         std::vector<ChatMessage> messages, std::string model,
                                                         std::string session_token,
                                                         std::string feature = std::string(kCloudAnswerFeature));

}  // namespace quelby::notes_agent
