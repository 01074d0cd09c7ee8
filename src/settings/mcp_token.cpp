#include "settings/mcp_token.h"

#include "core/random.h"

namespace quelby::settings {

core::Result<std::string> mcp_generate_token() { return core::random_hex(32); }

}  // namespace quelby::settings
