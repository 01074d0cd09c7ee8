// The real quelby program as a user starts it: it prints the bridge URL,
// answers through the bridge, and a SIGTERM ends it cleanly.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/process.h"
#include "fakes/raw_http.h"
#include "quelby_instance.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
namespace core = quelby::core;
namespace fs = std::filesystem;

TEST(QuelbyProcess, ServesTheBridgeAndQuitsCleanlyOnSigterm) {
  quelby::test::TempDir tmp;
  auto q = quelby::test::start_quelby(tmp.path());
  ASSERT_TRUE(q.process);
  const auto& addr = q.bridge;
  ASSERT_NE(addr.port, 0);
  ASSERT_EQ(addr.token.size(), 64u);
  const fs::path runtime = q.runtime;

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

  auto status = q.stop();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << "exit code " << status->code.value_or(-1) << " signal " << status->signal.value_or(0);
  EXPECT_FALSE(fs::exists(url_file)) << "the URL file outlived the process";

  const std::string err = q.drain_stderr();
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
  fs::create_directories(config);
  const std::string broken = "{\"hotkey\": \"ctrl+space\", \"log_level\": ";
  quelby::test::write_file(config / "settings.json", broken);

  auto q = quelby::test::start_quelby(tmp.path());
  ASSERT_TRUE(q.process);
  ASSERT_NE(q.bridge.port, 0);

  auto status = q.stop();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_EQ(quelby::test::read_file(config / "settings.json"), broken);
  for (const auto& entry : fs::directory_iterator(config))
    EXPECT_TRUE(entry.path().filename() == "settings.json" || entry.path().filename() == "logs")
        << "left behind: " << entry.path();
}

}  // namespace
