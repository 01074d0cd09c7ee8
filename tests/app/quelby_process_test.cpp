// The real quelby program as a user starts it: it prints the bridge URL,
// answers through the bridge, and a SIGTERM ends it cleanly.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/process.h"
#include "fakes/raw_http.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
namespace core = quelby::core;
namespace fs = std::filesystem;

struct BridgeAddress {
  std::uint16_t port = 0;
  std::string token;
};

BridgeAddress parse_bridge_line(const std::string& line) {
  // bridge: http://127.0.0.1:PORT/?token=TOKEN
  BridgeAddress out;
  const std::string prefix = "bridge: http://127.0.0.1:";
  if (line.rfind(prefix, 0) != 0) return out;
  auto slash = line.find('/', prefix.size());
  out.port = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size(), slash - prefix.size())));
  auto tok = line.find("token=");
  if (tok != std::string::npos) out.token = line.substr(tok + 6);
  while (!out.token.empty() && (out.token.back() == '\n' || out.token.back() == '\r')) out.token.pop_back();
  return out;
}

TEST(QuelbyProcess, ServesTheBridgeAndQuitsCleanlyOnSigterm) {
  quelby::test::TempDir tmp;
  fs::path config = tmp / "config";
  fs::path runtime = tmp / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);

  core::ProcessOptions opts;
  opts.argv = {QUELBY_EXE};
  opts.env = {{"QUELBY_CONFIG_DIR", config.string()},
              {"XDG_RUNTIME_DIR", runtime.string()},
              {"XDG_CONFIG_HOME", (tmp / "xdg").string()},
              {"QUELBY_SENTRY_DSN", ""},
              {"QUELBY_LOG_LEVEL", "info"}};
  auto proc = core::Process::spawn(opts);
  ASSERT_TRUE(proc) << proc.error().message;

  auto line = proc->read_line(core::Stream::Stdout, 30s);
  ASSERT_TRUE(line && *line) << "no bridge line";
  BridgeAddress addr = parse_bridge_line(**line);
  ASSERT_NE(addr.port, 0) << **line;
  ASSERT_EQ(addr.token.size(), 64u);

  // The URL file holds the same address and only the user can read it.
  fs::path url_file = runtime / "bridge-url";
  ASSERT_TRUE(fs::exists(url_file));
  EXPECT_EQ(fs::status(url_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(quelby::test::read_file(url_file).find(addr.token), std::string::npos);

  auto page = quelby::test::raw_request(addr.port, "GET", "/");
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Quelby"), std::string::npos);

  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(addr.port) + "\r\n";
  auto refused = quelby::test::raw_request(addr.port, "POST", "/invoke/get_settings", "{}", origin + "X-Quelby-Window: main\r\n");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);

  auto answered = quelby::test::raw_request(
      addr.port, "POST", "/invoke/get_settings", "{}",
      "Authorization: Bearer " + addr.token + "\r\n" + origin + "X-Quelby-Window: main\r\nContent-Type: application/json\r\n");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  EXPECT_NE(answered->body.find("\"error\""), std::string::npos) << answered->body;

  ASSERT_EQ(::kill(proc->pid(), SIGTERM), 0);
  auto status = proc->wait_for(30s);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(status->success()) << "exit code " << status->code.value_or(-1) << " signal " << status->signal.value_or(0);
  EXPECT_FALSE(fs::exists(url_file)) << "the URL file outlived the process";

  std::string err;
  while (auto chunk = proc->read_some(core::Stream::Stderr, 2s)) {
    if (!*chunk) break;
    err += **chunk;
  }
  EXPECT_NE(err.find("[startup] Quelby booted"), std::string::npos) << err;
  EXPECT_EQ(err.find(addr.token), std::string::npos) << "the token reached the log";
}

}  // namespace

namespace {

// A settings.json the program cannot read is left exactly as it was, and the
// program still comes up.
TEST(QuelbyProcess, UnreadableSettingsFileSurvivesAStartAndAQuit) {
  quelby::test::TempDir tmp;
  fs::path config = tmp / "config";
  fs::path runtime = tmp / "run";
  fs::create_directories(config);
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  const std::string broken = "{\"hotkey\": \"ctrl+space\", \"log_level\": ";
  quelby::test::write_file(config / "settings.json", broken);

  core::ProcessOptions opts;
  opts.argv = {QUELBY_EXE};
  opts.env = {{"QUELBY_CONFIG_DIR", config.string()}, {"XDG_RUNTIME_DIR", runtime.string()},
              {"XDG_CONFIG_HOME", (tmp / "xdg").string()}, {"QUELBY_LOG_LEVEL", "info"}};
  auto proc = core::Process::spawn(opts);
  ASSERT_TRUE(proc) << proc.error().message;
  auto line = proc->read_line(core::Stream::Stdout, 60s);
  ASSERT_TRUE(line && *line) << "no bridge line";
  EXPECT_EQ((**line).rfind("bridge: ", 0), 0u) << **line;

  ASSERT_EQ(::kill(proc->pid(), SIGTERM), 0);
  auto status = proc->wait_for(30s);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(status->success());
  EXPECT_EQ(quelby::test::read_file(config / "settings.json"), broken);
  for (const auto& entry : fs::directory_iterator(config))
    EXPECT_TRUE(entry.path().filename() == "settings.json" || entry.path().filename() == "logs")
        << "left behind: " << entry.path();
}

}  // namespace
