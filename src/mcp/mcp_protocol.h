#pragma once
// JSON-RPC 2.0 as the MCP server answers it: "initialize", "ping",
// "tools/list" and "tools/call", the argument checks of a tool call, and the
// tool list. Answers are written compact with object members in ascending
// byte order of their names.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "mcp/mcp_tools.h"

namespace quelby::mcp {

inline constexpr std::string_view kMcpServerName = "Quelby";
inline constexpr std::string_view kMcpServerVersion = "1.5.0";
inline constexpr std::string_view kMcpLatestProtocol = "2025-06-18";
bool mcp_supported_protocol(std::string_view version);

// The members that a request gave twice inside an element of a tool's
// card-proposal or label array: JSON pointer of the element's object, then
// the first member name repeated. The parsed value keeps one of them, so
// the argument check, which refuses the repeat, learns of it here.
using McpRepeatedMembers = std::map<std::string, std::string, std::less<>>;

// The message as the transport reads it: strict JSON, a repeated member
// refused except a known member inside such an element, which is recorded.
// In a batch the pointers start with the message's index ("/0/params/...").
core::Result<nlohmann::json> mcp_parse_message(std::string_view body, McpRepeatedMembers& repeated);

nlohmann::json mcp_error_response(const nlohmann::json& id, int code, std::string_view message);

// A tool call whose arguments passed their checks: what is left is to run
// its handler, on the lane the tool waits in.
struct McpPreparedCall {
  nlohmann::json id;
  McpLane lane = McpLane::Read;
  McpToolHandler handler;
  McpToolArgs args;
};
// The answer to one message now, or the tool call still to run.
using McpDispatch = std::variant<nlohmann::json, McpPreparedCall>;

// Everything of a message but the tool handler: the answer of every method,
// and of a tool call that is refused before its handler runs.
McpDispatch mcp_prepare_method(const nlohmann::json& message, const McpServerContext& context,
                               const McpRepeatedMembers& repeated = {});
McpDispatch mcp_prepare_call(const nlohmann::json& id, const nlohmann::json* params, const McpServerContext& context,
                             const McpRepeatedMembers& repeated = {});
// Runs the handler: its text as the one content item, or its failure as the
// text of a result flagged isError (the agent's model reads it; a JSON-RPC
// error would end the call in the client instead). The answer comes as its
// compact text, written once.
std::string mcp_run_call(const McpPreparedCall& call);

// Both of the above, on the calling thread. Never fails.
nlohmann::json mcp_dispatch_method(const nlohmann::json& message, const McpServerContext& context,
                                   const McpRepeatedMembers& repeated = {});
nlohmann::json mcp_call_tool(const nlohmann::json& id, const nlohmann::json* params, const McpServerContext& context,
                             const McpRepeatedMembers& repeated = {});

// Why `value` breaks the argument's schema as "tools/list" shows it (the
// message names the argument), or nothing when it fits.
std::optional<std::string> mcp_schema_mismatch(const McpArgSpec& arg, const nlohmann::json& value);
// The tools of the groups this server built, in list order.
nlohmann::json mcp_list_tools(const McpServerContext& context);

// An object with "method" a string and no "id" member at all.
bool mcp_is_notification(const nlohmann::json& value);

// The members recorded for message `index` of a batch, with the index taken
// off their pointers.
McpRepeatedMembers mcp_batch_member_repeats(const McpRepeatedMembers& repeated, std::size_t index);

// Compact text; invalid UTF-8 in a string is replaced, never thrown.
std::string mcp_dump(const nlohmann::json& value);

}  // namespace quelby::mcp
