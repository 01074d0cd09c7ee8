/*
 * Finds a tool call that a model wrote into its plain text reply, cuts it out of the text, and
 * writes a call back as JSON. The line parser picks the places where a call may start and hands
 * each one to the JSON parser, which peels off a code fence, bounds the first bracketed value and
 * reads just that stretch strictly. A place that yields no call is not an error; the search goes
 * on to the next one.
 */
#include "llm/text_tools.h"

#include <array>

#include "core/json_strict.h"
#include "core/text.h"

namespace quelby::llm {
namespace {

constexpr std::array<std::string_view, 3> kToolMarkers = {"TOOL:", "Tool:", "tool:"};
constexpr std::string_view kFence = "```";

// Where the object or array that opens `text` ends (one past its closing
// bracket), strings skipped; nothing when `text` opens with anything else
// or never closes. Whether the value is valid JSON is the parser's to say.
std::optional<std::size_t> container_end(std::string_view text) {
  if (text.empty() || (text[0] != '{' && text[0] != '[')) return std::nullopt;
  // One depth serves both bracket kinds, since only the end is sought here. For {"a":"}"} x the
  // brace inside the string is passed over, the one at index 8 brings the depth to 0, and 9 is
  // returned.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::nullopt;
}

std::optional<ToolCall> tool_call_from(const core::Json& value) {
  ToolCall call;
  if (value.is_array()) {
    if (value.empty() || value.size() > 2 || !value[0].is_string()) return std::nullopt;
    call.name = value[0].get<std::string>();
    if (value.size() == 2) call.args = value[1];
    return call;
  }
  if (!value.is_object()) return std::nullopt;
  auto name = value.find("name");
  if (name == value.end() || !name->is_string()) return std::nullopt;
  call.name = name->get<std::string>();
  if (auto args = value.find("args"); args != value.end()) call.args = *args;
  return call;
}

// The first JSON value of `text` read as a call.
std::optional<ToolCall> read_first_call(std::string_view text) {
  auto end = container_end(text);
  if (!end) return std::nullopt;
  core::StrictJsonLimits limits;
  // Only the call's own two keys may not repeat; inside the arguments and
  // for other keys the later value stands.
  limits.allow_duplicate = [](std::string_view pointer, std::string_view key) {
    // An empty pointer means the top-level value, so repeats deeper down are let through.
    return !(pointer.empty() && (key == "name" || key == "args"));
  };
  // Cutting at the end found above keeps prose after the value away from the strict parser.
  auto value = core::parse_strict(text.substr(0, *end), limits);
  if (!value) return std::nullopt;
  auto call = tool_call_from(*value);
  if (!call || core::text::is_blank(call->name)) return std::nullopt;
  return call;
}

}  // namespace

std::optional<ToolCall> notes_agent_parse_tool_json(std::string_view text) {
  std::string_view t = core::text::trim(text);
  if (t.starts_with("```json") || t.starts_with("```JSON")) {
    t.remove_prefix(7);
  } else if (t.starts_with(kFence)) {
    t.remove_prefix(kFence.size());
  }
  while (!t.empty() && t.front() == '\n') t.remove_prefix(1);
  t = core::text::trim_end(t);
  if (t.ends_with(kFence)) t.remove_suffix(kFence.size());
  return read_first_call(core::text::trim(t));
}

std::optional<ToolCall> notes_agent_parse_tool_line(std::string_view reply) {
  const std::string_view t = core::text::trim(reply);
  for (auto marker : kToolMarkers) {
    if (!t.starts_with(marker)) continue;
    if (auto call = notes_agent_parse_tool_json(t.substr(marker.size()))) return call;
  }
  // Marker order decides here, not position: in Ok tool: {"name":"a"} TOOL: {"name":"b"} the call
  // b is returned, because "TOOL:" is tried first.
  for (auto marker : kToolMarkers) {
    const std::size_t at = t.find(marker);
    if (at == std::string_view::npos) continue;
    if (auto call = notes_agent_parse_tool_json(t.substr(at + marker.size()))) return call;
  }
  if (t.starts_with(kFence)) {
    if (auto call = notes_agent_parse_tool_json(t)) return call;
  }
  if (t.starts_with("{")) return notes_agent_parse_tool_json(t);
  return std::nullopt;
}

std::string notes_agent_strip_tool_call(std::string_view reply) {
  std::size_t cut = std::string_view::npos;
  for (auto marker : kToolMarkers) {
    const std::size_t at = reply.find(marker);
    // npos is the largest value, so the first hit lies below the initial cut.
    if (at == std::string_view::npos || at >= cut) continue;
    if (core::text::trim_start(reply.substr(at + marker.size())).starts_with("{")) cut = at;
  }
  if (cut == std::string_view::npos) return std::string(reply);
  return std::string(core::text::trim_end(reply.substr(0, cut)));
}

std::string tool_call_json(const ToolCall& call) {
  core::Json out = core::Json::object();
  out["name"] = call.name;
  out["args"] = call.args;
  // The replace handler swaps invalid UTF-8 for U+FFFD, where the default handler would throw.
  return out.dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

}  // namespace quelby::llm
