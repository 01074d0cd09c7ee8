// The real quelby program as a user starts it: it prints the bridge URL,
// answers through the bridge, and a SIGTERM ends it cleanly.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/process.h"
#include "fakes/raw_http.h"
#include "fakes/raw_ws.h"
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
  EXPECT_EQ(answered->body.rfind("{\"ok\":{", 0), 0u) << answered->body;

  // The page's event stream, through a client that shares nothing with the
  // program: at the quit it is told the program is going away.
  auto events = quelby::test::RawWsClient::connect(addr.port, "/events?token=" + addr.token + "&window=main",
                                                   quelby::test::raw_ws_key(), origin);
  ASSERT_TRUE(events) << events.error().message;
  ASSERT_TRUE(events->accepted()) << events->response.status << " " << events->response.body;
  ::kill(q.process->pid(), SIGTERM);
  std::optional<quelby::test::RawWsFrame> close;
  while (!close) {
    auto frame = events->next_frame(30s);
    ASSERT_TRUE(frame) << "no close frame before the connection ended: " << frame.error().message;
    if (frame->opcode == quelby::test::kWsClose) close = *frame;
  }
  EXPECT_EQ(close->close_code(), 1001);
  EXPECT_EQ(close->close_reason(), "going away");
  ASSERT_TRUE(events->send_frame(quelby::test::kWsClose, close->payload));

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
  // The user is told, in the inbox, that the file is left as it is.
  EXPECT_TRUE(quelby::test::eventually([&] {
    for (const auto& item : q.call("notifications_list"))
      if (item.value("title", "") == "settings.json could not be read") return true;
    return false;
  }));

  auto status = q.stop();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_EQ(quelby::test::read_file(config / "settings.json"), broken);
  for (const auto& entry : fs::directory_iterator(config))
    EXPECT_TRUE(entry.path().filename() == "settings.json" || entry.path().filename() == "logs" ||
                entry.path().filename() == "attachment-cache" || entry.path().filename() == "notifications.json")
        << "left behind: " << entry.path();
}

}  // namespace

namespace {

// Files the program may leave in its configuration folder after a clean exit
// (the attachment cache is made at start-up for the asset scope; the synced
// setting the route migration changed is noted for the settings sync).
bool expected_leftover(const fs::path& p) {
  const auto name = p.filename().string();
  return name == "settings.json" || name == "logs" || name == "attachment-cache" ||
         name == "settings_sync_edits.json";
}

// SIGINT and SIGTERM both run the exit clean-up: exit code 0, the URL file
// removed, no temporary sibling and a settings.json that reads as a whole
// document (here one written by the set-up step's route migration).
TEST(QuelbyProcess, QuitSignalsLeaveNoTempFileOrHalfWrittenJson) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    quelby::test::TempDir tmp;
    fs::path config = tmp / "config";
    fs::create_directories(config);
    quelby::test::write_file(config / "settings.json",
                             R"({"cloud_user_email": "ada@example.com", "llm_provider": "groq", "llm_api_key": ""})");

    auto q = quelby::test::start_quelby(tmp.path(), {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
    ASSERT_TRUE(q.process);
    ASSERT_NE(q.bridge.port, 0);
    ::kill(q.process->pid(), sig);
    auto status = q.process->wait_for(std::chrono::seconds(30));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << "exit code " << status->code.value_or(-1) << " signal " << status->signal.value_or(0);
    EXPECT_FALSE(fs::exists(q.runtime / "bridge-url"));

    for (const auto& entry : fs::directory_iterator(config)) {
      EXPECT_TRUE(expected_leftover(entry.path())) << "left behind: " << entry.path();
    }
    auto doc = nlohmann::json::parse(quelby::test::read_file(config / "settings.json"), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << "settings.json is not whole JSON";
    EXPECT_EQ(doc.value("llm_provider", ""), "cloud");

    const std::string err = q.drain_stderr();
    EXPECT_NE(err.find("[startup-migrate] auto-routed LLM to cloud proxy"), std::string::npos) << err;
    EXPECT_NE(err.find("[Quelby] quit requested"), std::string::npos) << err;
  }
}

// Lines logged while settings load, before logging exists, still reach
// standard error once it is installed; and the set-up step reports its time.
TEST(QuelbyProcess, LinesFromTheSettingsLoadAndTheSetupBudgetReachStandardError) {
  quelby::test::TempDir tmp;
  fs::path config = tmp / "config";
  fs::create_directories(config);
  quelby::test::write_file(config / "settings.json", "{\"hotkey\": ");
  auto q = quelby::test::start_quelby(tmp.path());
  ASSERT_TRUE(q.process);
  auto status = q.stop();
  ASSERT_TRUE(status);
  const std::string err = q.drain_stderr();
  EXPECT_NE(err.find("[Quelby] settings.json is present but could not be parsed"), std::string::npos) << err;
  EXPECT_LT(err.find("settings.json is present"), err.find("[startup] Quelby booted")) << err;
  EXPECT_NE(err.find("[Quelby] setup() synchronous duration"), std::string::npos) << err;
}

}  // namespace
