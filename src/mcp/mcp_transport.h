#pragma once
// The HTTP side of the MCP server: the checks every request passes (Origin,
// path and method, bearer token, protocol version, content type), reading
// the one JSON message of a POST and the HTTP answers.
#include <string_view>

#include "core/http_server.h"
#include "mcp/mcp_tools.h"

namespace quelby::mcp {

// The first Origin header's value passes: a loopback host over http or
// https. "null" (sandboxed frames, file pages) does not.
bool mcp_origin_allowed(std::string_view origin);

// Answers one request, refusals included; never fails.
core::ServerResponse mcp_answer_http(const McpServerContext& context, const core::ServerRequest& request);

// The answer to a body over the size limit.
core::ServerResponse mcp_too_large_response();
// The answer still owed to a client when the server stops.
core::ServerResponse mcp_stopping_response();

}  // namespace quelby::mcp
