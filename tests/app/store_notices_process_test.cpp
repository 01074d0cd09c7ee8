// What the real program tells its user, in the inbox, about a store file it
// could not read and about keys it cannot keep past this run: once each,
// with where the file's content is and what became of the store.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "quelby_instance.h"
#include "support/test_support.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class StoreNoticesProcess : public ::testing::Test {
protected:
  void start() {
    // No session bus: the credential store is the in-memory one.
    q_ = quelby::test::start_quelby(tmp_.path(), {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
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

TEST_F(StoreNoticesProcess, AStoreItCouldNotReadIsToldOnceWithWhereItsContentIs) {
  const fs::path config = tmp_ / "config";
  fs::create_directories(config);
  const std::vector<std::pair<std::string, std::string>> damaged = {{"notes.json", "{\"notes\": [ damaged"},
                                                                    {"boards.json", "[ also damaged"}};
  for (const auto& [name, bytes] : damaged) quelby::test::write_file(config / name, bytes);
  start();
  // Notes are set aside as they load, boards before their first save; a
  // second round finds nothing more to tell.
  for (int round = 0; round < 2; ++round) {
    (void)call("get_notes_list");
    (void)call("create_board", {{"name", "Garden " + std::to_string(round)}});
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
