#include "notes_agent/cloud_answer.h"

#include <chrono>

namespace quelby::notes_agent {

core::Result<llm::CloudChatAnswer> notes_agent_cloud_chat(const llm::LlmClient& client, std::string system_prompt,
                                                         std::vector<ChatMessage> messages, std::string model,
                                                         std::string session_token, std::string feature) {
  llm::ToolTurn turn;
  turn.system_prompt = std::move(system_prompt);
  turn.messages = std::move(messages);
  turn.model = std::move(model);
  turn.session_token = std::move(session_token);
  turn.max_tokens = 1200;
  turn.temperature = 0.2f;
  turn.feature = std::move(feature);
  return llm::llm_cloud_chat(client, turn, std::chrono::seconds(60));
}

}  // namespace quelby::notes_agent
