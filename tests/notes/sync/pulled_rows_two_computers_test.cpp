// Two computers of one account (two configuration folders) on one fake
// cloud that keeps its rows: a dictation-history entry or an assistant
// conversation that B's cycle pulls while A deletes it is never pushed back
// by B, so A's deletion stands on both computers and in the cloud.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/fake_cloud.h"
#include "notes/store/agent_conversations.h"
#include "notes/sync/agent_conversations_cloud_sync.h"
#include "notes/sync/transcriptions_cloud_sync.h"
#include "settings/history_store.h"
#include "support/test_support.h"

namespace quelby::notes {
namespace {

namespace fs = std::filesystem;
using Ids = std::set<std::string>;

struct RowsComputer {
  explicit RowsComputer(fs::path dir) : dir(std::move(dir)), conversations(this->dir / "agent_conversations.json") {}
  Ids history() const {
    Ids out;
    for (const auto& e : settings::history_store_load(dir))
      if (e.live()) out.insert(e.id);
    return out;
  }
  Ids chats() const {
    Ids out;
    for (const auto& c : conversations.read())
      if (c.live()) out.insert(c.id);
    return out;
  }

  fs::path dir;
  AgentConversationsFile conversations;
  std::string history_cursor, conversations_cursor;
};

class PulledRowsTwoComputers : public ::testing::Test {
protected:
  PulledRowsTwoComputers() {
    cloud.add_session("ada@example.com", "tok-1");
    cloud.keep_records([c = clock] { return std::chrono::system_clock::time_point(std::chrono::seconds(c->load())); });
  }

  CloudSyncEndpoint endpoint() const { return {*core::HttpClient::create(), cloud.base_url(), "tok-1"}; }
  std::uint64_t now() const { return static_cast<std::uint64_t>(clock->load()); }
  void sync_history(RowsComputer& c) {
    clock->fetch_add(1);
    auto out = transcriptions_cloud_sync(c.dir, endpoint(), c.history_cursor);
    ASSERT_TRUE(out) << out.error().message;
    c.history_cursor = out->cursor;
  }
  void sync_chats(RowsComputer& c) {
    clock->fetch_add(1);
    auto out = agent_conversations_cloud_sync(c.conversations, endpoint(), c.conversations_cursor);
    ASSERT_TRUE(out) << out.error().message;
    c.conversations_cursor = out->cursor;
  }
  void dictate(RowsComputer& c, const std::string& id) {
    ASSERT_TRUE(settings::history_store_update(c.dir, [&](std::vector<settings::HistoryEntry>& entries) {
      settings::HistoryEntry e;
      e.id = id;
      e.timestamp = std::to_string(now());
      e.raw_text = e.processed_text = "dictated " + id;
      e.mode = "dictation";
      entries.push_back(e);
      return core::ok();
    }));
  }
  void chat(RowsComputer& c, const std::string& id) {
    const std::string at = unix_secs_to_iso8601(now());
    ASSERT_TRUE(c.conversations.upsert(AgentConversation{id, "about " + id, {{"user", "hello"}}, at, at, std::nullopt}));
  }
  // As the conversation delete command does with sync on.
  void delete_chat(RowsComputer& c, const std::string& id) {
    const std::string at = unix_secs_to_iso8601(now());
    ASSERT_TRUE(c.conversations.update([&](std::vector<AgentConversation>& list) {
      for (auto& conversation : list) {
        if (conversation.id == id) conversation.deleted_at = conversation.updated_at = at;
      }
      return core::ok();
    }));
  }
  // `during` runs once, after the next request to `path` was answered and
  // before the answer reaches its computer.
  void once_answered(const std::string& method, const std::string& path, std::function<void()> during) {
    auto armed = std::make_shared<std::atomic<bool>>(true);
    cloud.on_answered(method, path, [armed, during = std::move(during)](const test::CloudRequest&) {
      if (armed->exchange(false)) during();
    });
  }
  Ids cloud_live(const std::string& kind) const {
    Ids out;
    for (const auto& text : cloud.kept_rows("ada@example.com", kind)) {
      const auto row = nlohmann::json::parse(text);
      if (row["deleted_at"].is_null()) out.insert(row["client_id"].get<std::string>());
    }
    return out;
  }

  std::shared_ptr<std::atomic<std::int64_t>> clock = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000);
  test::FakeCloud cloud;
  test::TempDir root;
  RowsComputer a{root / "a"};
  RowsComputer b{root / "b"};
};

TEST_F(PulledRowsTwoComputers, AHistoryEntryPulledAroundItsDeletionIsNotPushedBack) {
  dictate(a, "older");
  for (auto* c : {&a, &b}) sync_history(*c);
  clock->fetch_add(5);
  dictate(a, "doomed");
  sync_history(a);
  // B's pull answers the entry; before B's push A deletes it and the cloud
  // confirms the deletion.
  once_answered("GET", "/api/transcriptions", [&] {
    ASSERT_EQ(settings::history_remove_entries(a.dir, [](const auto& e) { return e.id == "doomed"; }), 1u);
    sync_history(a);
    auto file = history_file_for_sync(a.dir);
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->tombstones.empty()) << "the deletion was confirmed";
  });
  sync_history(b);
  for (int round = 0; round < 2; ++round)
    for (auto* c : {&a, &b}) sync_history(*c);
  const Ids left = {"older"};
  EXPECT_EQ(a.history(), left);
  EXPECT_EQ(b.history(), left);
  EXPECT_EQ(cloud_live("transcriptions"), left);
}

TEST_F(PulledRowsTwoComputers, AConversationPulledAroundItsDeletionIsNotPushedBack) {
  chat(a, "older");
  for (auto* c : {&a, &b}) sync_chats(*c);
  clock->fetch_add(5);
  chat(a, "doomed");
  sync_chats(a);
  // A's second cycle takes its cursor past its own deletion, which it then
  // no longer sends.
  once_answered("GET", "/api/conversations", [&] {
    clock->fetch_add(1);
    delete_chat(a, "doomed");
    sync_chats(a);
    sync_chats(a);
  });
  sync_chats(b);
  for (int round = 0; round < 2; ++round)
    for (auto* c : {&a, &b}) sync_chats(*c);
  const Ids left = {"older"};
  EXPECT_EQ(a.chats(), left);
  EXPECT_EQ(b.chats(), left);
  EXPECT_EQ(cloud_live("conversations"), left);
}

}  // namespace
}  // namespace quelby::notes
