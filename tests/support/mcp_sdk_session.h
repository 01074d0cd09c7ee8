#pragma once
// The official MCP TypeScript SDK client (tests/mcp/client/check_server.mjs),
// run with the system node against a server on loopback and fed one call at
// a time, so that a test can look at the stores, events and files after each
// answer, and a benchmark can time each call as the client saw it.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "core/process.h"
#include "node_path.h"

namespace quelby::test {

inline std::optional<std::filesystem::path> sdk_node_path() { return node_on_path(); }

inline std::filesystem::path sdk_modules_dir(const std::filesystem::path& source_dir) {
  return source_dir / "third_party" / "mcp_client" / "node_modules";
}

class McpSdkSession {
public:
  // Connects and lists the tools (kept in `tools_step`); on failure, none
  // with the reason in `error`.
  static std::optional<McpSdkSession> open(const std::filesystem::path& source_dir, const std::filesystem::path& node,
                                           const std::string& url, const std::string& token, std::string& error) {
    core::ProcessOptions p;
    const auto script = source_dir / "tests" / "mcp" / "client" / "check_server.mjs";
    p.argv = {node.string(), script.string(), sdk_modules_dir(source_dir).string(), url, token};
    p.env = {{"MCP_INTERACTIVE", "1"}};
    p.stdin_mode = core::Stdio::Pipe;
    auto proc = core::Process::spawn(p);
    if (!proc) {
      error = proc.error().message;
      return std::nullopt;
    }
    McpSdkSession s(std::move(*proc));
    auto init = s.next_line();
    auto tools = s.next_line();
    if (!init || !tools || (*init)["step"] != "initialize" || (*tools)["step"] != "tools/list") {
      error = "the client did not start: " + (init ? init->dump() : std::string("no line")) + " " + s.drain_stderr();
      return std::nullopt;
    }
    s.tools_step = *tools;
    return s;
  }

  // {"ok", "name", "text", "ms"} or {"ok": false, "code", "message"}; a
  // client that stopped answering gives {"ok": false, "message": "no answer: ..."}.
  nlohmann::json call(std::string_view name, const nlohmann::json& args) {
    const std::string line = nlohmann::json::array({name, args}).dump() + "\n";
    if (!proc_.write_stdin(line)) return nlohmann::json{{"ok", false}, {"message", "no answer: the client is gone"}};
    auto answer = next_line();
    if (!answer) return nlohmann::json{{"ok", false}, {"message", "no answer: " + drain_stderr()}};
    return *answer;
  }

  // Starts a call without waiting for it; its report, which carries `tag`,
  // comes from next_report once the answer is in. "ping" sends a ping.
  bool start(std::string_view name, const nlohmann::json& args, std::string_view tag) {
    return proc_.write_stdin(nlohmann::json::array({name, args, tag}).dump() + "\n").has_value();
  }
  // The next report, whichever call it is of; none when none comes in time.
  std::optional<nlohmann::json> next_report(std::chrono::milliseconds timeout) { return next_line(timeout); }

  nlohmann::json tools_step;

private:
  explicit McpSdkSession(core::Process proc) : proc_(std::move(proc)) {}

  std::optional<nlohmann::json> next_line(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto line = proc_.read_line(core::Stream::Stdout, timeout);
    if (!line || !*line) return std::nullopt;
    auto parsed = nlohmann::json::parse(**line, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
  }
  std::string drain_stderr() {
    auto err = proc_.read_some(core::Stream::Stderr, std::chrono::milliseconds(200));
    return err && *err ? **err : std::string();
  }

  core::Process proc_;
};

}  // namespace quelby::test
