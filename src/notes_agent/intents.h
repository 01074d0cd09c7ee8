#pragma once
// What the model may call and what the user's message asks for: the tool
// definitions for native tool calling, and the phrase tests that steer a
// turn. Every test takes text the caller has already lower-cased (full
// Unicode mapping) and is a plain substring test without word boundaries.
#include <string>
#include <string_view>
#include <vector>

#include "llm/tool_chat.h"
#include "notes_agent/agent_records.h"

namespace quelby::notes_agent {

// Tools 1 to 7 always; find_related only outside the this_note scope.
std::vector<llm::ToolDefinition> notes_agent_tool_schemas(AgentScope scope);

// Full Unicode lower case (the text unchanged where it cannot be mapped).
std::string notes_agent_lower(std::string_view text);

bool notes_agent_allow_major_shrink(std::string_view lowered);
bool notes_agent_is_edit_request(std::string_view lowered);
bool notes_agent_is_board_request(std::string_view lowered);
bool notes_agent_is_about_open_note(std::string_view lowered);
bool notes_agent_is_related_request(std::string_view lowered);
// Applied to the model's reply, trimmed and lower-cased.
bool notes_agent_is_deferral(std::string_view lowered);

// The turn's permission to shrink a note greatly: a shrinking phrase in a
// message that also asks for an edit (so "summarize this", a question,
// never turns the data-loss guard off).
bool notes_agent_shrink_allowed(std::string_view lowered);

}  // namespace quelby::notes_agent
