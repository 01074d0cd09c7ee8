#pragma once
// The agent's note tools: finding the {"tool": ..., "args": ...} object in a
// model reply, and running one tool against the notes store with a JSON
// result text for the model (keys sorted, compact). Nothing here fails: every
// problem becomes a result the model reads.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quelby::notes {
class NotesFile;
}

namespace quelby::dictation {

struct AgentToolCall {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
};

// The first braced block at depth zero (braces inside strings count too)
// that parses to an object with a string "tool"; its "args" as they are, or
// an empty object. A block that does not qualify restarts the walk after it.
std::optional<AgentToolCall> parse_agent_tool_call(std::string_view reply);

// list_folders, search_notes, get_note, create_note, update_note,
// create_folder and add_notes_to_folder, by exact name; anything else
// {"error":"unknown tool: <name>"}. Texts in results are JSON-escaped.
std::string execute_agent_tool(const notes::NotesFile& file, std::string_view name, const nlohmann::json& args);

}  // namespace quelby::dictation
