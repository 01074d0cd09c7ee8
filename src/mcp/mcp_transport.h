#pragma once
// The HTTP side of the MCP server: the checks every request passes (Origin,
// path and method, bearer token, protocol version, content type), reading
// the one JSON message of a POST and the HTTP answers.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http_server.h"
#include "mcp/mcp_protocol.h"
#include "mcp/mcp_tools.h"

namespace quelby::mcp {

// The first Origin header's value passes: a loopback host over http or
// https. "null" (sandboxed frames, file pages) does not.
bool mcp_origin_allowed(std::string_view origin);

// One request on its way: answered at once (refusals, notifications, every
// method but a tool call's handler), or waiting for its tool calls, whose
// answers fill their places. A JSON-RPC batch, which protocol version
// 2025-03-26 has and 2025-06-18 dropped, is read when the request names the
// former or no version (a client of 2025-03-26 sends no version header).
struct McpHttpExchange {
  std::optional<core::ServerResponse> response;  // set: the answer, nothing to run
  // The tool calls still to run, each with its place in `answers`.
  std::vector<std::pair<std::size_t, McpPreparedCall>> calls;
  std::vector<std::string> answers;  // each message's answer, as compact text
  bool batch = false;

  // The 200 answer, once every call's place is filled; takes the answers.
  core::ServerResponse finish();
};
McpHttpExchange mcp_begin_http(const McpServerContext& context, const core::ServerRequest& request);

// The whole answer on the calling thread, tool calls included; never fails.
core::ServerResponse mcp_answer_http(const McpServerContext& context, const core::ServerRequest& request);

// The answer to a body over the size limit.
core::ServerResponse mcp_too_large_response();
// The answer still owed to a client when the server stops.
core::ServerResponse mcp_stopping_response();

}  // namespace quelby::mcp
