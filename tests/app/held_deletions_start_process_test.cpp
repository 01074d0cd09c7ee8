// The real quelby program answers before it reads what the last run's
// deletion guards held: held_deletions.json is a FIFO here, so a read of it
// waits until the test writes. The bridge answers meanwhile; then the file
// is given, read, and a notice offering deletions it no longer holds leaves
// the inbox while the one it holds stays.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "quelby_instance.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace test = quelby::test;

json held_offer(const std::string& guard, std::int64_t n) {
  return {{"id", "ntf-1700000000000-" + std::to_string(n)},
          {"category", "sync"},
          {"title", "Deletions from the cloud held back"},
          {"body", "held"},
          {"action_kind", "apply-held-deletions"},
          {"action_url", guard},
          {"action_label", "Delete them here"},
          {"dedup_key", "sync-guard:" + guard},
          {"created_at_ms", 1700000000000 + n},
          {"read", false}};
}

bool offers(const test::QuelbyInstance& q, const std::string& guard) {
  for (const auto& item : q.call("notifications_list"))
    if (item.value("action_url", "") == guard) return true;
  return false;
}

// Writes `text` into the FIFO once the program opens it for reading.
bool feed_fifo(const fs::path& fifo, const std::string& text) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return whole;
}

TEST(HeldDeletionsStartProcess, TheProgramAnswersBeforeItReadsTheHeldDeletions) {
  test::TempDir tmp;
  const fs::path config = tmp / "config";
  fs::create_directories(config);
  test::write_file(config / "notifications.json",
                   json{{"seeded", true}, {"items", {held_offer("notes:pull", 0), held_offer("cards:pull", 1)}}}.dump());
  const fs::path held = config / "held_deletions.json";
  ASSERT_EQ(::mkfifo(held.c_str(), 0600), 0);

  auto q = test::spawn_quelby(tmp.path(), {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
  test::await_bridge(q);
  const bool answered = q.bridge.port != 0 && q.call("get_settings").is_object();
  // Both notices wait for the file: nothing held is known yet.
  EXPECT_TRUE(answered && offers(q, "notes:pull") && offers(q, "cards:pull"));

  const json kept = json::array(
      {{{"guard", "notes:pull"}, {"deletions", {{{"kind", "notes"}, {"id", "n1"}, {"deleted_at", "2030-01-01T00:00:00Z"}}}}}});
  ASSERT_TRUE(feed_fifo(held, kept.dump()));
  if (answered) {
    EXPECT_TRUE(test::eventually([&] { return !offers(q, "cards:pull"); }, 60s));
    EXPECT_TRUE(offers(q, "notes:pull"));
  }
  auto status = q.stop();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << q.drain_stderr();
}

}  // namespace
