#pragma once
// A fresh bearer token for the local MCP server (the setting mcp_auth_token).
#include <string>

#include "core/result.h"

namespace quelby::settings {

// 32 bytes of the system's cryptographic random source as 64 lower-case
// hexadecimal characters.
core::Result<std::string> mcp_generate_token();

}  // namespace quelby::settings
