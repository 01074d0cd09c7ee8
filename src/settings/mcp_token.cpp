#include "settings/mcp_token.h"

#include "host/bridge.h"

namespace quelby::settings {

core::Result<std::string> mcp_generate_token() {
  // The same generator as the bridge's token: 32 CSPRNG bytes in lower-case hex.
  return host::make_bridge_token();
}

}  // namespace quelby::settings
