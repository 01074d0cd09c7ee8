// The assistant conversations cycle against the fake cloud service, over a
// real agent_conversations.json in a temporary folder.
#include "notes/sync/agent_conversations_cloud_sync.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/fake_cloud.h"
#include "support/test_support.h"

namespace quelby::notes {
namespace {

using test::Behaviour;
using test::FakeResponse;

std::string conv_iso(std::uint64_t secs) { return unix_secs_to_iso8601(secs); }

// A local conversation with three messages, created at second 1. Cloud rows carry one message and
// no creation time, so a test can tell which side each field of a merged conversation came from.
AgentConversation chat(std::string id, std::uint64_t updated) {
  AgentConversation c;
  c.id = std::move(id);
  c.title = "title " + c.id;
  c.messages = {{"user", "question"}, {"assistant", "answer"}, {"user", "more"}};
  c.created_at = conv_iso(1);
  c.updated_at = conv_iso(updated);
  return c;
}

// A row as the cloud sends it: the id is under "client_id" and there is no "created_at". The
// unknown "extra" key inside the message must be ignored, not refused.
nlohmann::json conversation_row(std::string id, std::uint64_t updated) {
  return {{"client_id", id},
          {"title", "cloud " + id},
          {"messages", nlohmann::json::array({{{"role", "user"}, {"content", "only"}, {"extra", 1}}})},
          {"updated_at", conv_iso(updated)}};
}

// The state lives in the folder and in the fake cloud. file() and endpoint() build a new object at
// each call, so what a test reads back after run() comes from the disk and not from an object the
// cycle used.
class ConversationsSyncTest : public ::testing::Test {
protected:
  // The token has to be the one endpoint() sends, or the fake would not know the session.
  ConversationsSyncTest() { cloud.add_session("ada@example.com", "tok-1"); }
  CloudSyncEndpoint endpoint() const { return {*core::HttpClient::create(), cloud.base_url(), "tok-1"}; }
  AgentConversationsFile file() const { return AgentConversationsFile(dir.path() / "agent_conversations.json"); }
  core::Result<SyncCycleResult> run(std::string_view cursor) {
    return agent_conversations_cloud_sync(file(), endpoint(), cursor);
  }
  std::string disk() const { return test::read_file(dir.path() / "agent_conversations.json"); }

  test::TempDir dir;
  test::FakeCloud cloud;
};

TEST_F(ConversationsSyncTest, FirstCyclePushesEveryLiveConversation) {
  auto a = chat("a", 0);
  // The fraction is dropped on the way out: the body below carries 10:00:00Z.
  a.updated_at = "2025-01-01T10:00:00.250Z";
  auto odd = chat("odd", 0);
  // A time that can't be read doesn't hold the conversation back. It is pushed with the epoch as
  // its time.
  odd.updated_at = "not a time";
  auto gone = chat("gone", 9);
  // A conversation with a deletion mark is left out of the POST and sent as a DELETE for its id.
  gone.deleted_at = conv_iso(9);
  ASSERT_TRUE(file().write({a, odd, gone}));

  auto out = run("");
  ASSERT_TRUE(out) << out.error().message;
  // The empty cursor becomes the epoch and stays there: the 2025 time of the pushed "a" doesn't
  // move it, since a local clock must not decide what the next pull skips.
  EXPECT_EQ(out->cursor, "1970-01-01T00:00:00Z");
  // Counts the two posted conversations, not the deletion.
  EXPECT_EQ(out->pushed, 2u);
  EXPECT_EQ(cloud.calls("GET", "/api/conversations").at(0).raw.target,
            "/api/conversations?since=1970-01-01T00%3A00%3A00Z");
  const auto post = cloud.calls("POST", "/api/conversations").at(0);
  // The body is a little over 400 bytes, below the 512 from which bodies are compressed.
  EXPECT_FALSE(post.gzipped);
  // Compared as exact text, so the sorted keys count, and so does the absence of "created_at",
  // which stays local.
  EXPECT_EQ(post.body,
            R"({"conversations":[{"client_id":"a","messages":[{"content":"question","role":"user"},)"
            R"({"content":"answer","role":"assistant"},{"content":"more","role":"user"}],"title":"title a",)"
            R"("updated_at":"2025-01-01T10:00:00Z"},{"client_id":"odd","messages":[{"content":"question",)"
            R"("role":"user"},{"content":"answer","role":"assistant"},{"content":"more","role":"user"}],)"
            R"("title":"title odd","updated_at":"1970-01-01T00:00:00Z"}]})");
  EXPECT_EQ(cloud.calls("DELETE", "/api/conversations/").at(0).raw.target, "/api/conversations/gone");
}

// All times are offsets from the cursor C, so each case turns on a gap of a few seconds. The local
// order fixes the indexes checked below: 0 newer-there, 1 same-second, 2 dies, 3 marked, with a
// new conversation appended as 4.
TEST_F(ConversationsSyncTest, MergesPulledRows) {
  const std::uint64_t C = 1'700'000'000;
  auto marked = chat("marked", C + 5);
  marked.deleted_at = conv_iso(C + 6);
  ASSERT_TRUE(file().write({chat("newer-there", C + 10), chat("same-second", C + 20), chat("dies", C + 30), marked}));
  // Live rows: one second newer replaces the local texts, while an equal time leaves the local
  // version alone. "marked" takes the newer texts but must not come back to life through them.
  nlohmann::json rows = nlohmann::json::array({
      conversation_row("newer-there", C + 11),
      conversation_row("same-second", C + 20),
      conversation_row("marked", C + 100),
      conversation_row("brand-new", C + 40),
  });
  // The row's own time, C, is older than the local C+30. What counts is the deletion at C+31, one
  // second after the last local edit.
  rows.push_back(conversation_row("dies", C));
  rows.back()["deleted_at"] = conv_iso(C + 31);
  rows.back()["server_updated_at"] = conv_iso(C + 700);
  // A second row for "marked", deleted at C+7, when the local mark already says C+6. The existing
  // mark stays.
  rows.push_back(conversation_row("marked", C));
  rows.back()["deleted_at"] = conv_iso(C + 7);
  // A deletion of a conversation this device never had creates nothing, which is why the list ends
  // with five entries.
  rows.push_back(conversation_row("ghost", C));
  rows.back()["deleted_at"] = conv_iso(C + 2);
  cloud.set_reply("GET", "/api/conversations", FakeResponse::json(rows.dump()));

  auto out = run(conv_iso(C));
  ASSERT_TRUE(out) << out.error().message;
  // Taken from "server_updated_at" on the "dies" row, which lies beyond the latest "updated_at",
  // C+100.
  EXPECT_EQ(out->cursor, conv_iso(C + 700));
  EXPECT_EQ(out->pulled, 4u);  // newer-there, marked (texts), brand-new, dies

  const auto list = file().read();
  ASSERT_EQ(list.size(), 5u);
  // A newer row replaces the whole message list, even a shorter one.
  EXPECT_EQ(list[0].messages, (std::vector<AgentMessage>{{"user", "only"}}));
  EXPECT_EQ(list[0].title, "cloud newer-there");
  EXPECT_EQ(list[0].updated_at, conv_iso(C + 11));
  // The row has no creation time, so the local one survives the replacement.
  EXPECT_EQ(list[0].created_at, conv_iso(1));
  EXPECT_EQ(list[1], chat("same-second", C + 20));
  EXPECT_EQ(list[2].deleted_at, conv_iso(C + 31));
  EXPECT_EQ(list[3].title, "cloud marked");
  EXPECT_EQ(list[3].deleted_at, conv_iso(C + 6));
  EXPECT_EQ(list[4].id, "brand-new");
  // With no local copy to keep it from, the creation time falls back to the row's "updated_at".
  EXPECT_EQ(list[4].created_at, conv_iso(C + 40));
  EXPECT_FALSE(list[4].deleted_at);

  std::vector<std::string> pushed;
  const auto body = nlohmann::json::parse(cloud.calls("POST", "/api/conversations").at(0).body);
  for (const auto& c : body["conversations"]) pushed.push_back(c["client_id"]);
  // The rows the pull took are the cloud's: not sent back.
  EXPECT_EQ(pushed, (std::vector<std::string>{"same-second"}));
  // Deletions go out for both marked conversations, even "dies", whose mark came from this same
  // pull.
  std::vector<std::string> deleted;
  for (const auto& c : cloud.calls("DELETE", "/api/conversations/")) deleted.push_back(c.raw.target);
  EXPECT_EQ(deleted, (std::vector<std::string>{"/api/conversations/dies", "/api/conversations/marked"}));
}

// An answer past 64 MiB (2,100 conversations of 32 KiB) is read whole: every
// row reaches the store, rather than "error decoding response body" at
// every cycle.
TEST_F(ConversationsSyncTest, APullAnswerLargerThan64MiBIsReadWhole) {
  nlohmann::json rows = nlohmann::json::array();
  for (int i = 0; i < 2'100; ++i) {
    auto row = conversation_row("c" + std::to_string(i), 1'700'000'000 + i);
    // 2,100 contents of 32,768 bytes make 68,812,800 bytes, just above the 67,108,864 of 64 MiB.
    row["messages"] = nlohmann::json::array({{{"role", "assistant"}, {"content", std::string(32 << 10, 'r')}}});
    rows.push_back(std::move(row));
  }
  std::string body = rows.dump();
  // Frees the tree once its text exists, so the rows aren't held twice during the cycle.
  rows = nullptr;
  ASSERT_GT(body.size(), std::size_t{64} << 20);
  cloud.set_reply("GET", "/api/conversations", FakeResponse::json(std::move(body)));
  auto out = run("");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->pulled, 2'100u);
  const auto list = file().read();
  ASSERT_EQ(list.size(), 2'100u);
  // The last row sits at the end of the body, so a shortened read would lose it first.
  EXPECT_EQ(list.back().id, "c2099");
  EXPECT_EQ(list.back().messages.at(0).content.size(), std::size_t{32} << 10);
}

TEST_F(ConversationsSyncTest, FailuresWriteNothing) {
  ASSERT_TRUE(file().write({chat("a", 1'700'000'000)}));
  const std::string before = disk();
  // One message without "content", or one given as an array instead of an object, fails the whole
  // answer. In the two POST cases the pull has already succeeded with a row for "new", and that
  // row must not reach the disk either.
  for (const auto& [method, answer, error] : std::vector<std::tuple<std::string, FakeResponse, std::string>>{
           {"GET", FakeResponse::json("[]", 404), "pull conversations failed: 404 Not Found"},
           {"GET", FakeResponse::json(R"([{"client_id":"a","title":"t","messages":[{"role":"user"}],"updated_at":"x"}])"),
            "error decoding response body"},
           {"GET", FakeResponse::json(R"([{"client_id":"a","title":"t","messages":[["user","c"]],"updated_at":"x"}])"),
            "error decoding response body"},
           {"POST", FakeResponse::json("{}", 503), "push conversations failed: 503 Service Unavailable"},
           {"POST", FakeResponse::of(Behaviour::Drop), "cloud_unreachable"}}) {
    // Both replies are set to working ones before one is overridden, so the failure of the
    // previous round can't carry over into this one.
    cloud.set_reply("GET", "/api/conversations",
                    FakeResponse::json(nlohmann::json::array({conversation_row("new", 1'700'000'100)}).dump()));
    cloud.set_reply("POST", "/api/conversations", FakeResponse::json("{}"));
    cloud.set_reply(method, "/api/conversations", answer);
    auto out = run("");
    ASSERT_FALSE(out) << error;
    EXPECT_EQ(out.error().message, error);
    EXPECT_EQ(disk(), before) << error;
  }
}

// The file is valid JSON, but its conversation has only an id. The cycle stops instead of taking
// it for an empty list, which would end in overwriting it, so its bytes must be unchanged.
TEST_F(ConversationsSyncTest, AnUnusableFileFailsBeforeAnyRequest) {
  test::write_file(dir.path() / "agent_conversations.json", R"({"conversations":[{"id":"a"}]})");
  auto out = run("");
  ASSERT_FALSE(out);
  EXPECT_TRUE(cloud.calls("GET", "/api/conversations").empty());
  EXPECT_EQ(disk(), R"({"conversations":[{"id":"a"}]})");
}

TEST_F(ConversationsSyncTest, ConversationsWrittenDuringTheRequestsAreKept) {
  ASSERT_TRUE(file().write({chat("a", 1'700'000'000)}));
  // The handler runs while the cycle waits for its pull answer, so these two writes land in the
  // middle of it. The cycle must merge into the file as it is afterwards: writing back a list read
  // earlier would lose the edit of "a" and all of "b".
  cloud.route("GET", "/api/conversations", [this](const test::CloudRequest&) {
    auto a = chat("a", 1'700'000'500);
    a.title = "edited meanwhile";
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this lambda
    // returns a response.
    EXPECT_TRUE(file().upsert(a));
    EXPECT_TRUE(file().upsert(chat("b", 1'700'000'500)));
    return FakeResponse::json(nlohmann::json::array({conversation_row("c", 1'700'000'600)}).dump());
  });
  auto out = run("");
  ASSERT_TRUE(out) << out.error().message;
  const auto list = file().read();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].title, "edited meanwhile");
  EXPECT_EQ(list[1].id, "b");
  EXPECT_EQ(list[2].id, "c");
}

}  // namespace
}  // namespace quelby::notes
