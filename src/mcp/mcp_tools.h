#pragma once
// The MCP tools: their groups, the argument values a handler receives, the
// handler form, and the context one server start builds and then only reads.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quelby::mcp {

// In list order.
enum class McpGroup : std::uint8_t { Direct, NotesRead, BoardsRead, NotesWrite, BoardsWrite, Calendar };
inline constexpr std::size_t kMcpGroupCount = 6;

// What "tools/call" checks and extracts for one argument.
enum class McpArgKind : std::uint8_t {
  Required,        // trimmed non-empty string, else "{} argument is required"
  Optional,        // trimmed non-empty string, else absent
  RawText,         // a string with a non-space character, untrimmed; else `message`
  RawOptionalText, // any string, untrimmed; else absent
  Boolean,         // true/false, else `message`
  Number,          // any JSON number, else `message`
  Count,           // non-negative integer, else the default; clamped when asked
  OptionalU32,     // non-negative integer up to 2^32-1, else absent
  LeadTimes,       // missing/null: absent; array: its non-negative integers; else an error
  LabelArray,      // an array (copied), else `message`; elements checked by the items schema
  IdList,          // array with at least one non-blank string
  Tags,            // array: its trimmed non-blank strings; else absent
  RawJson,         // any value its schema takes (elements checked too); null when missing
  RequiredJson,    // any value but null, else "{} argument is required"
};

// Whether "tools/call" refuses a call that leaves the argument out; the
// schema's "required" list is made from this.
bool mcp_arg_required(McpArgKind kind);

struct McpArgSpec {
  std::string_view name;
  McpArgKind kind;
  std::uint64_t default_count = 0;
  bool clamp = false;  // counts: 0 becomes 1, above 50 becomes 50
  std::string_view message = {};
  std::string_view schema = {};  // JSON text "tools/list" shows; empty: the kind's own
};

// One row of the tool table: both "tools/list" and "tools/call" read it.
struct McpToolSpec {
  std::string_view name;
  McpGroup group;
  std::string_view description;
  std::vector<McpArgSpec> args;
};

// Every tool name the server knows, in list order, whatever is built.
const std::vector<McpToolSpec>& mcp_tool_specs();
const McpToolSpec* mcp_find_tool(std::string_view name);

// Where a tool call waits its turn on the server's pool: the reads run side
// by side; the notes and boards writes run one at a time, in the order
// they came, so an agent's edits land as it sent them; typing into the focused
// window is one at a time too; enhancements, the slow calls, take at most
// a few threads so the others are never left waiting for one.
enum class McpLane : std::uint8_t { Read, Enhance, Inject, Write };
inline constexpr std::size_t kMcpLaneCount = 4;
McpLane mcp_tool_lane(const McpToolSpec& spec);

// The checked and converted values of one call, by argument name. A handler
// never sees the raw arguments object.
class McpToolArgs {
public:
  void set_text(std::string_view name, std::string v) { texts_[std::string(name)] = std::move(v); }
  void set_flag(std::string_view name, bool v) { flags_[std::string(name)] = v; }
  void set_number(std::string_view name, double v) { numbers_[std::string(name)] = v; }
  void set_count(std::string_view name, std::uint64_t v) { counts_[std::string(name)] = v; }
  void set_list(std::string_view name, std::vector<std::string> v) { lists_[std::string(name)] = std::move(v); }
  void set_minutes(std::string_view name, std::vector<std::uint32_t> v) { minutes_[std::string(name)] = std::move(v); }
  // Compact JSON text of a raw JSON or label-array argument.
  void set_json(std::string_view name, std::string v) { json_[std::string(name)] = std::move(v); }

  std::optional<std::string> text(std::string_view name) const { return find(texts_, name); }
  // The value of a required argument (checked before the handler runs).
  std::string required(std::string_view name) const { return text(name).value_or(std::string()); }
  std::optional<bool> flag(std::string_view name) const { return find(flags_, name); }
  std::optional<double> number(std::string_view name) const { return find(numbers_, name); }
  std::optional<std::uint64_t> count(std::string_view name) const { return find(counts_, name); }
  std::optional<std::vector<std::string>> list(std::string_view name) const { return find(lists_, name); }
  std::optional<std::vector<std::uint32_t>> minutes(std::string_view name) const { return find(minutes_, name); }
  std::optional<std::string> json(std::string_view name) const { return find(json_, name); }

private:
  template <class M>
  static std::optional<typename M::mapped_type> find(const M& m, std::string_view name) {
    auto it = m.find(name);
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, std::string, std::less<>> texts_;
  std::map<std::string, bool, std::less<>> flags_;
  std::map<std::string, double, std::less<>> numbers_;
  std::map<std::string, std::uint64_t, std::less<>> counts_;
  std::map<std::string, std::vector<std::string>, std::less<>> lists_;
  std::map<std::string, std::vector<std::uint32_t>, std::less<>> minutes_;
  std::map<std::string, std::string, std::less<>> json_;
};

// A success text for the one content item, or a failure message, which the
// agent gets as the text of a result flagged isError.
using McpToolHandler = std::function<core::Result<std::string>(const McpToolArgs&)>;

// One start's view of the tools, read-only afterwards.
struct McpServerContext {
  std::optional<std::string> token;  // set: requests must carry it
  std::array<bool, kMcpGroupCount> groups{};  // which groups this start built
  std::map<std::string, McpToolHandler, std::less<>> handlers;  // by tool name

  bool has_group(McpGroup g) const { return groups[static_cast<std::size_t>(g)]; }
};

}  // namespace quelby::mcp
