#include "mcp/mcp_server.h"

#include <utility>

#include "core/log.h"

namespace quelby::mcp {

namespace {
constexpr std::string_view kTarget = "quelby_lib::mcp";
}

McpServerHandle::McpServerHandle(std::uint16_t port, std::string token, McpServerStarter starter,
                                 std::function<void()> on_stop)
    : port_(port), token_(std::move(token)), starter_(std::move(starter)), on_stop_(std::move(on_stop)) {}

McpServerHandle::~McpServerHandle() { stop(); }

void McpServerHandle::stop() {
  if (auto fn = std::exchange(on_stop_, nullptr)) fn();
}

std::shared_ptr<McpServerHandle> mcp_server_restart(std::shared_ptr<McpServerHandle> running,
                                                    const McpServerOptions& options) {
  if (!running) return nullptr;
  McpServerStarter starter = running->starter();
  running->stop();
  running.reset();
  if (!options.enabled || !starter) return nullptr;
  auto started = starter(options);
  if (!started) {
    core::log::warn(kTarget, "[mcp] restart failed: {}", started.error().message);
    return nullptr;
  }
  return std::move(*started);
}

}  // namespace quelby::mcp
