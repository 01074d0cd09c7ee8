#pragma once
// Tool calls that a model writes into its text reply, for turns without
// native tool calling: "TOOL: {"name": ..., "args": ...}", optionally in a
// code fence, or a bare JSON object.
#include <optional>
#include <string>
#include <string_view>

#include "core/json_io.h"

namespace quelby::llm {

// One call: {"name": text, "args": any} (other keys ignored) or the array
// [name] / [name, args]. A repeated "name" or "args", a missing or
// non-string name, an empty array or one of more than two elements is no
// call. Absent arguments are null.
struct ToolCall {
  std::string name;
  core::Json args;
  bool operator==(const ToolCall&) const = default;
};

// One call read from a JSON text that may sit in a ```json (or ```JSON, or
// bare ```) fence; only the first JSON value counts when more text follows.
// A name that is blank after trimming is no call.
std::optional<ToolCall> notes_agent_parse_tool_json(std::string_view text);

// The call a reply carries: after a leading "TOOL:", "Tool:" or "tool:";
// then after the first occurrence of each of those markers anywhere; then a
// reply that is a fenced block; then a reply that starts with "{".
std::optional<ToolCall> notes_agent_parse_tool_line(std::string_view reply);

// The reply without its trailing tool call: the text before the earliest of
// the markers whose first occurrence is followed (after white space) by "{",
// trailing white space removed; the whole reply when there is none.
std::string notes_agent_strip_tool_call(std::string_view reply);

// The call as compact JSON, keys "name" then "args".
std::string tool_call_json(const ToolCall& call);

}  // namespace quelby::llm
