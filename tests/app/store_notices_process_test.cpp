// What the real program tells its user, in the inbox, about a store file it
// could not read and about keys it cannot keep past this run: once each,
// with where the file's content is and what became of the store.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/ids.h"
#include "fakes/fake_cloud.h"
#include "quelby_instance.h"
#include "support/test_support.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class StoreNoticesProcess : public ::testing::Test {
protected:
  void start(std::vector<std::pair<std::string, std::string>> env = {}) {
    // No session bus: the credential store is the in-memory one.
    env.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    q_ = quelby::test::start_quelby(tmp_.path(), std::move(env));
    ASSERT_NE(q_.bridge.port, 0);
  }
  json call(const std::string& command, const json& args = json::object()) { return q_.call(command, args); }
  // The inbox items with this title.
  std::vector<json> items_titled(const std::string& title) {
    std::vector<json> out;
    for (const auto& item : call("notifications_list"))
      if (item.value("title", "") == title) out.push_back(item);
    return out;
  }

  quelby::test::TempDir tmp_;
  quelby::test::QuelbyInstance q_;
};

// Each store is only read here (its page opened), never saved: the read
// that finds the damage tells it, and a second round finds nothing more.
TEST_F(StoreNoticesProcess, AStoreItCouldNotReadIsToldOnceByTheFirstReadWithWhereItsContentIs) {
  const fs::path config = tmp_ / "config";
  fs::create_directories(config);
  const std::vector<std::pair<std::string, std::string>> damaged = {
      {"notes.json", "{\"notes\": [ damaged"},
      {"boards.json", "[ also damaged"},
      {"history.json", "{\"version\": 2, \"entries\": [{\"id\": "},
      {"insights.json", "{\"daily\": null}"},
      {"attachments.json", "{\"attachments\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}"},
  };
  for (const auto& [name, bytes] : damaged) quelby::test::write_file(config / name, bytes);
  start();
  for (int round = 0; round < 2; ++round) {
    (void)call("get_notes_list");
    (void)call("get_boards");
    (void)call("get_history");
    (void)call("insights_get_usage");
    (void)call("list_attachments", {{"ownerType", "note"}, {"ownerClientId", "n1"}});
  }
  for (const auto& [name, bytes] : damaged) {
    SCOPED_TRACE(name);
    const std::string title = name + " could not be read";
    ASSERT_TRUE(quelby::test::eventually([&] { return !items_titled(title).empty(); }));
    const auto items = items_titled(title);
    ASSERT_EQ(items.size(), 1u);
    const std::string body = items[0]["body"];
    EXPECT_NE(body.find((config / name).string()), std::string::npos) << body;
    EXPECT_NE(body.find("started a new, empty " + name), std::string::npos) << body;
    // The copy it names holds the file as it was.
    const std::string copy_prefix = (config / (name + ".corrupt-")).string();
    const auto at = body.find(copy_prefix);
    ASSERT_NE(at, std::string::npos) << body;
    const std::string copy = body.substr(at, body.find(". Quelby", at) - at);
    EXPECT_EQ(quelby::test::read_file(copy), bytes) << copy;
  }
  auto status = q_.stop();
  ASSERT_TRUE(status && status->success());
}

// A meeting whose record cannot be read stays in the list, marked, and is
// told once; its folder and files are left as they are.
TEST_F(StoreNoticesProcess, AMeetingItCouldNotReadIsListedAsUnreadableAndToldOnce) {
  const std::string id = quelby::core::new_time_id();
  const fs::path folder = tmp_ / "xdg" / "quelby" / "meetings" / id;
  fs::create_directories(folder);
  const std::string bytes = "{\"id\": \"" + id + "\", \"segments\": [";
  quelby::test::write_file(folder / "meeting.json", bytes);
  quelby::test::write_file(folder / "mic.wav", "RIFF");
  start();
  json listed;
  for (int round = 0; round < 2; ++round) listed = call("list_meetings");
  ASSERT_TRUE(listed.is_array());
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(listed[0]["unreadable"], true);
  EXPECT_EQ(listed[0]["status"], "failed");
  const std::string title = "meeting.json could not be read";
  ASSERT_TRUE(quelby::test::eventually([&] { return !items_titled(title).empty(); }));
  (void)call("list_meetings");
  const auto items = items_titled(title);
  ASSERT_EQ(items.size(), 1u);
  const std::string body = items[0]["body"];
  EXPECT_NE(body.find((folder / "meeting.json").string()), std::string::npos) << body;
  EXPECT_NE(body.find("listed as unreadable"), std::string::npos) << body;
  EXPECT_EQ(quelby::test::read_file(folder / "meeting.json"), bytes);
  EXPECT_EQ(quelby::test::read_file(folder / "mic.wav"), "RIFF");
  auto status = q_.stop();
  ASSERT_TRUE(status && status->success());
}

// A settings sync base kept by an earlier run, nested 100,000 arrays deep:
// the sync that signing in starts reads it as unreadable, keeps it aside and
// tells it, pushes this computer's settings, and the program goes on.
TEST_F(StoreNoticesProcess, ASyncBaseNestedTooDeepIsToldAtSignInAndNothingCrashes) {
  quelby::test::FakeCloud cloud;
  cloud.add_session("ada@example.com", "qdt_ada");
  const fs::path config = tmp_ / "config";
  fs::create_directories(config);
  const std::string name = "settings_sync_base.json";
  const std::string deep = R"({"account":"ada@example.com","document":{"theme":)" + std::string(100'000, '[') +
                           std::string(100'000, ']') + "}}";
  quelby::test::write_file(config / name, deep);
  start({{"QUELBY_CLOUD_API_BASE", cloud.base_url()}});
  EXPECT_EQ(call("cloud_store_session", {{"token", "qdt_ada"}, {"email", "ada@example.com"}}), json());
  const std::string title = name + " could not be read";
  ASSERT_TRUE(quelby::test::eventually([&] { return !items_titled(title).empty(); }, std::chrono::seconds(60)));
  ASSERT_TRUE(quelby::test::eventually([&] { return !cloud.calls("PUT", "/api/me/settings").empty(); },
                                       std::chrono::seconds(60)));
  const std::string body = items_titled(title)[0]["body"];
  const std::string copy_prefix = (config / (name + ".corrupt-")).string();
  const auto at = body.find(copy_prefix);
  ASSERT_NE(at, std::string::npos) << body;
  EXPECT_EQ(quelby::test::read_file(body.substr(at, body.find(". Quelby", at) - at)), deep);
  EXPECT_TRUE(call("get_settings").is_object());
  auto status = q_.stop();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << q_.drain_stderr();
}

TEST_F(StoreNoticesProcess, KeysHeldOnlyInMemoryAreToldWhenTheFirstIsSaved) {
  start();
  const std::string title = "Keys are kept only until Quelby quits";
  EXPECT_TRUE(items_titled(title).empty());
  EXPECT_TRUE(call("store_llm_api_key", {{"provider", "openai"}, {"apiKey", "sk-test-one"}}).is_null());
  ASSERT_TRUE(quelby::test::eventually([&] { return !items_titled(title).empty(); }));
  EXPECT_TRUE(call("store_llm_api_key", {{"provider", "groq"}, {"apiKey", "gsk-test-two"}}).is_null());
  const auto items = items_titled(title);
  ASSERT_EQ(items.size(), 1u);
  const std::string body = items[0]["body"];
  EXPECT_NE(body.find("MCP token"), std::string::npos) << body;
  EXPECT_NE(body.find("README"), std::string::npos) << body;
  auto status = q_.stop();
  ASSERT_TRUE(status && status->success());
}

}  // namespace
