#pragma once
// Starts the real quelby program the way a user does, in private folders,
// and reads the bridge address it prints.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/process.h"
#include "fakes/raw_http.h"
#include "support/program_env.h"
#include "support/test_support.h"
#include "test_paths.h"

namespace quelby::test {

struct BridgeAddress {
  std::uint16_t port = 0;
  std::string token;
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// "bridge: http://127.0.0.1:PORT/?token=TOKEN"; port 0 when the line is not one.
inline BridgeAddress parse_bridge_line(const std::string& line) {
  BridgeAddress out;
  const std::string prefix = "bridge: http://127.0.0.1:";
  if (line.rfind(prefix, 0) != 0) return out;
  auto slash = line.find('/', prefix.size());
  if (slash == std::string::npos) return out;
  try {
    out.port = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size(), slash - prefix.size())));
  } catch (const std::exception&) {
    return BridgeAddress{};
  }
  auto tok = line.find("token=");
  if (tok != std::string::npos) out.token = line.substr(tok + 6);
  while (!out.token.empty() && (out.token.back() == '\n' || out.token.back() == '\r')) out.token.pop_back();
  return out;
}

// The headers of a command the program's own page sends.
inline std::string page_headers(const BridgeAddress& bridge) {
  return "Authorization: Bearer " + bridge.token + "\r\nOrigin: " + bridge.origin() +
         "\r\nX-Quelby-Window: main\r\nContent-Type: application/json\r\n";
}

// One running quelby with its own configuration and runtime folders.
struct QuelbyInstance {
  std::filesystem::path config;
  std::filesystem::path runtime;
  std::optional<core::Process> process;
  BridgeAddress bridge;

  // Sends SIGTERM and waits for the exit; the exit status, if it ended.
  std::optional<core::ExitStatus> stop(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    if (!process) return std::nullopt;
    ::kill(process->pid(), SIGTERM);
    auto status = process->wait_for(timeout);
    if (!status) return std::nullopt;
    return *status;
  }

  // Sends SIGKILL, waits for the end and lets the process go; true when
  // the signal ended it.
  bool kill() {
    if (!process) return false;
    ::kill(process->pid(), SIGKILL);
    auto status = process->wait_for(std::chrono::seconds(30));
    process.reset();
    return status && status->signal == SIGKILL;
  }

  // A command through the bridge as the page sends it; the answer's "ok"
  // value (a failure is the test's: no answer, or no "ok").
  nlohmann::json call(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) const {
    auto r = raw_request(bridge.port, "POST", "/invoke/" + command, args.dump(), page_headers(bridge),
                         std::chrono::seconds(30));
    if (!r) {
      ADD_FAILURE() << command << ": " << r.error().message;
      return nlohmann::json();
    }
    nlohmann::json body = nlohmann::json::parse(r->body, nullptr, false);
    EXPECT_TRUE(body.is_object() && body.contains("ok")) << command << ": " << r->body;
    return body.is_object() ? body.value("ok", nlohmann::json()) : nlohmann::json();
  }

  // Everything left on standard error (after the process ended).
  std::string drain_stderr() {
    std::string err;
    if (!process) return err;
    while (auto chunk = process->read_some(core::Stream::Stderr, std::chrono::seconds(2))) {
      if (!*chunk) break;
      err += **chunk;
    }
    return err;
  }
};

// Starts quelby below `root` (private_program_env's folders) without
// waiting for it: for a test that acts on what it does from its first
// moment. Extra environment entries replace the defaults.
// `before`: a program that runs quelby (a tracer) and its arguments.
inline QuelbyInstance spawn_quelby(const std::filesystem::path& root,
                                   std::vector<std::pair<std::string, std::string>> extra_env = {},
                                   std::vector<std::string> before = {}) {
  QuelbyInstance q;
  q.config = root / "config";
  q.runtime = root / "run";
  core::ProcessOptions opts;
  opts.argv = std::move(before);
  opts.argv.push_back(QUELBY_EXE);
  opts.env = private_program_env(root);
  for (auto& e : extra_env) opts.env.push_back(std::move(e));
  auto proc = core::Process::spawn(opts);
  if (!proc) {
    ADD_FAILURE() << "cannot start quelby: " << proc.error().message;
    return q;
  }
  q.process.emplace(std::move(*proc));
  return q;
}

// Reads the bridge line of a spawned quelby.
inline void await_bridge(QuelbyInstance& q) {
  if (!q.process) return;
  auto line = q.process->read_line(core::Stream::Stdout, std::chrono::seconds(60));
  if (!line) {
    ADD_FAILURE() << "quelby printed no bridge line in 60 s: " << line.error().message;
    return;
  }
  if (!*line) {
    // It ended before its bridge line: say how, and what it said.
    auto status = q.process->wait_for(std::chrono::seconds(10));
    std::string how = "still running";
    if (status && status->code) how = "exit code " + std::to_string(*status->code);
    if (status && status->signal) how = "signal " + std::to_string(*status->signal);
    std::string err = q.drain_stderr();
    if (err.size() > 4000) err = "…" + err.substr(err.size() - 4000);
    ADD_FAILURE() << "quelby ended before its bridge line (" << how << "); standard error:\n" << err;
    return;
  }
  q.bridge = parse_bridge_line(**line);
  if (q.bridge.port == 0) ADD_FAILURE() << "not a bridge line: " << **line;
}

// spawn_quelby, then its bridge line.
inline QuelbyInstance start_quelby(const std::filesystem::path& root,
                                   std::vector<std::pair<std::string, std::string>> extra_env = {},
                                   std::vector<std::string> before = {}) {
  QuelbyInstance q = spawn_quelby(root, std::move(extra_env), std::move(before));
  await_bridge(q);
  return q;
}

}  // namespace quelby::test
