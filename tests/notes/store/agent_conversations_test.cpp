/*
 * Checks the JSON file that keeps agent conversations: its exact layout, which forms it accepts,
 * and what happens to a file that cannot be used. Writers read the whole store, change it and
 * write it back, so the tests look at what such a round trip keeps, replaces or drops. A damaged
 * file is set aside before an upsert writes, while a file over the size limit stays where it is
 * and the upsert fails. Data passes between calls through the disk, as the fixture makes a new
 * file object each time.
 */
#include "notes/store/agent_conversations.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/fs.h"
#include "support/store_reports.h"
#include "support/test_support.h"

namespace quelby::notes {
namespace {

// The times are fixed so that the written text can be compared byte for byte.
AgentConversation conversation(std::string id, std::string title) {
  AgentConversation c;
  c.id = std::move(id);
  c.title = std::move(title);
  c.messages = {{"user", "hi"}, {"assistant", "hello"}};
  c.created_at = "2025-01-01T00:00:00Z";
  c.updated_at = "2025-01-01T00:00:00Z";
  return c;
}

// file() returns a new object on every call, so a test that writes and then reads shows what is on
// disk and not what an object remembers. siblings() finds files set aside, whose names end in a
// varying part.
class AgentConversationsTest : public ::testing::Test {
protected:
  std::filesystem::path path() const { return dir.path() / "agent_conversations.json"; }
  AgentConversationsFile file() const { return AgentConversationsFile(path()); }
  std::string disk() const { return test::read_file(path()); }
  std::vector<std::string> siblings(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
    }
    return out;
  }

  test::TempDir dir;
};

TEST_F(AgentConversationsTest, FirstUpsertCreatesTheFileInItsLayout) {
  EXPECT_TRUE(file().read().empty());
  // Reading a missing file gives an empty list and must not create the file.
  EXPECT_FALSE(std::filesystem::exists(path()));
  AgentConversation c = conversation("c1", "Plan \"A\"");
  c.messages.push_back({"user", "naïve\n"});
  ASSERT_TRUE(file().upsert(c));
  // Pins the layout: two spaces per level, no line break at the end, quotes and line breaks
  // escaped, and the ï written as it is. A conversation that is not deleted has no deleted_at
  // member.
  EXPECT_EQ(disk(),
            "{\n"
            "  \"conversations\": [\n"
            "    {\n"
            "      \"id\": \"c1\",\n"
            "      \"title\": \"Plan \\\"A\\\"\",\n"
            "      \"messages\": [\n"
            "        {\n"
            "          \"role\": \"user\",\n"
            "          \"content\": \"hi\"\n"
            "        },\n"
            "        {\n"
            "          \"role\": \"assistant\",\n"
            "          \"content\": \"hello\"\n"
            "        },\n"
            "        {\n"
            "          \"role\": \"user\",\n"
            "          \"content\": \"naïve\\n\"\n"
            "        }\n"
            "      ],\n"
            "      \"created_at\": \"2025-01-01T00:00:00Z\",\n"
            "      \"updated_at\": \"2025-01-01T00:00:00Z\"\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(file().read(), std::vector<AgentConversation>{c});
}

TEST_F(AgentConversationsTest, UpsertReplacesTheFirstRecordInPlaceOrAppends) {
  auto a = conversation("a", "A");
  auto b1 = conversation("b", "B1");
  auto b2 = conversation("b", "B2");
  // Two records share the id b, which an upsert alone would not produce, so the list is written
  // directly.
  ASSERT_TRUE(file().write({a, b1, b2}));
  auto b = conversation("b", "B new");
  b.messages.clear();
  ASSERT_TRUE(file().upsert(b));
  ASSERT_TRUE(file().upsert(conversation("c", "C")));
  auto list = file().read();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].title, "A");
  EXPECT_EQ(list[1].title, "B new");
  EXPECT_TRUE(list[1].messages.empty());
  // Only the first b is replaced, at its place; the second stays as it was. An id not found, such
  // as c, goes to the end.
  EXPECT_EQ(list[2].title, "B2");
  EXPECT_EQ(list[3].title, "C");
  // The new record's empty message list replaces the old messages instead of being merged with
  // them, and is written on one line.
  EXPECT_NE(disk().find("\"messages\": []"), std::string::npos);
}

TEST_F(AgentConversationsTest, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
    std::size_t count;
  };
  // Left without its closing brace, so that a case can add further members before closing the
  // object.
  const std::string one = R"({"id":"x","title":"t","messages":[{"role":"user","content":"c"}],"created_at":"1","updated_at":"2")";
  // Unknown members are ignored even when repeated, but a repeated known member makes the whole
  // file invalid. Arrays are read by position: a conversation has five values and an optional
  // sixth, deleted_at, so seven are too many. One bad conversation fails the file as a whole,
  // hence the counts of 0.
  const std::vector<Case> cases = {
      {"null deleted_at", R"({"conversations":[)" + one + R"(,"deleted_at":null}]})", true, 1},
      {"unknown members, repeated too", R"({"v":1,"v":2,"conversations":[)" + one + R"(,"extra":[1],"extra":{}}]})", true, 1},
      {"array forms", R"([[["x","t",[["user","c"]],"1","2"],["y","t",[],"1","2","3"]]])", true, 2},
      {"no conversations member", R"({"other":true})", true, 0},
      {"a conversation without title",
       R"({"conversations":[{"id":"x","messages":[],"created_at":"1","updated_at":"2"}]})", false, 0},
      {"repeated known member", R"({"conversations":[)" + one + R"(,"title":"again"}]})", false, 0},
      {"repeated message member",
       R"({"conversations":[{"id":"x","title":"t","messages":[{"role":"a","role":"b","content":"c"}],"created_at":"1","updated_at":"2"}]})",
       false, 0},
      {"conversations not an array", R"({"conversations":{}})", false, 0},
      {"wrong type", R"({"conversations":[{"id":7,"title":"t","messages":[],"created_at":"1","updated_at":"2"}]})", false, 0},
      {"too many values", R"([[["x","t",[],"1","2",null,"more"]]])", false, 0},
      {"trailing text", R"({"conversations":[]} x)", false, 0},
      {"ill-formed UTF-8", "{\"conversations\":[{\"id\":\"\xff\",\"title\":\"t\",\"messages\":[],\"created_at\":\"1\",\"updated_at\":\"2\"}]}", false, 0},
      {"cloud versions", R"({"conversations":[)" + one + R"(}],"cloud_versions":[["conversation","x","v"]]})", true, 1},
      {"cloud versions repeated", R"({"conversations":[],"cloud_versions":[],"cloud_versions":[]})", false, 0},
      {"a cloud version's member repeated",
       R"({"conversations":[],"cloud_versions":[{"kind":"c","id":"x","id":"y","version":"v"}]})", false, 0},
  };
  for (const auto& c : cases) {
    test::write_file(path(), c.text);
    // An invalid file fails the first load, which keeps it aside.
    EXPECT_EQ(file().load().has_value(), c.valid) << c.name;
    EXPECT_EQ(file().read().size(), c.count) << c.name;
  }
}

// What the sync noted of the cloud stays through the other writers.
TEST_F(AgentConversationsTest, AnUpsertKeepsTheCloudVersions) {
  // The version is given in its array form and the list is empty, so the upsert has to carry over
  // something that has nothing to do with the conversation it adds.
  test::write_file(path(), R"({"conversations":[],"cloud_versions":[["conversation","a","va"]]})");
  ASSERT_TRUE(file().upsert(conversation("a", "A")));
  auto store = file().load_store();
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_EQ(store->cloud_versions, (std::vector<core::CloudVersion>{{"conversation", "a", "va"}}));
  EXPECT_EQ(store->conversations.size(), 1u);
}

TEST_F(AgentConversationsTest, DeletedAtNullIsDroppedAndATextIsKept) {
  test::write_file(path(), R"({"conversations":[{"id":"a","title":"t","messages":[],"created_at":"1","updated_at":"2","deleted_at":null},)"
                           R"({"id":"b","title":"t","messages":[],"created_at":"1","updated_at":"2","deleted_at":"2025-02-02T00:00:00Z"}]})");
  // Adding c rewrites the whole file, which is what drops the null of a and keeps the time of b.
  ASSERT_TRUE(file().upsert(conversation("c", "C")));
  const std::string text = disk();
  EXPECT_EQ(text.find("null"), std::string::npos);
  EXPECT_NE(text.find("\"deleted_at\": \"2025-02-02T00:00:00Z\""), std::string::npos);
}

TEST_F(AgentConversationsTest, AnUnusableFileIsKeptAsideBeforeAnUpsertWrites) {
  // Valid JSON, but the conversation lacks required members, so the file cannot be used.
  test::write_file(path(), R"({"conversations":[{"id":"a","title":"t"}]})");
  ASSERT_TRUE(file().upsert(conversation("c", "C")));
  // Nothing is saved from the unusable file: the new store holds c alone, and the old content
  // lives on unchanged in the file set aside.
  ASSERT_EQ(file().read().size(), 1u);
  const auto aside = siblings("agent_conversations.json.corrupt-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(test::read_file(dir.path() / aside[0]), R"({"conversations":[{"id":"a","title":"t"}]})");
}

TEST_F(AgentConversationsTest, UpdateExistingRefusesAnUnusableFile) {
  test::write_file(path(), "{broken");
  bool ran = false;
  // Unlike an upsert, this call has no replacement for a file it cannot read. It must fail before
  // running the change, and neither write nor move the file.
  auto st = file().update_existing([&](std::vector<AgentConversation>&) -> core::Status {
    ran = true;
    return {};
  });
  EXPECT_FALSE(st);
  EXPECT_FALSE(ran);
  EXPECT_EQ(disk(), "{broken");
  EXPECT_TRUE(siblings("agent_conversations.json.corrupt-").empty());
}

// Pulled conversations of 32 KiB past 64 MiB in all, and a pasted one of
// 1 MiB: the upsert adds to them and a later read has them all.
TEST_F(AgentConversationsTest, AStoreLargerThan64MiBIsReadWholeAndKeptByTheNextUpsert) {
  std::vector<AgentConversation> list;
  // 2,100 messages of 32 KiB are 68,812,800 bytes, above the 67,108,864 of 64 MiB; 2,048 of them
  // would only just reach it.
  for (int i = 0; i < 2'100; ++i) {
    AgentConversation c = conversation("pulled-" + std::to_string(i), "pulled");
    c.messages = {{"assistant", std::string(32 << 10, 'p')}};
    list.push_back(std::move(c));
  }
  ASSERT_TRUE(file().write(list));
  // Guards the test itself: with a smaller file the checks below would say nothing about the size.
  ASSERT_GT(std::filesystem::file_size(path()), std::uintmax_t{64} << 20);
  AgentConversation pasted = conversation("pasted", "pasted");
  pasted.messages = {{"user", std::string(1 << 20, 'q')}};
  ASSERT_TRUE(file().upsert(pasted));
  const auto read = file().read();
  ASSERT_EQ(read.size(), 2'101u);
  EXPECT_EQ(read.front().messages, list.front().messages);
  EXPECT_EQ(read.back(), pasted);
  EXPECT_TRUE(siblings("agent_conversations.json.corrupt-").empty());
}

// A file past what the reader reads (here a small limit) is told as too large
// and kept as it is: reads give nothing, an upsert fails and writes nothing.
TEST_F(AgentConversationsTest, AFileLargerThanTheReaderReadsIsToldAndKeptNotSetAside) {
  // Must exist before the first read that meets the large file, or that report would be missed.
  test::SetAsideRecorder recorder(dir.path());
  ASSERT_TRUE(file().write({conversation("a", std::string(4096, 'a'))}));
  const std::string before = disk();
  // The file was written under the default limit and is now read under one of 1024 bytes, which
  // the 4096 letters of the title alone exceed.
  const AgentConversationsFile narrow(path(), 1024);
  EXPECT_TRUE(narrow.read().empty());
  auto up = narrow.upsert(conversation("b", "B"));
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().kind, core::ErrorKind::TooLarge);
  // The change would do nothing and succeed, so the failure comes from reading the store.
  EXPECT_FALSE(narrow.update_store_existing([](ConversationStore&) -> core::Status { return {}; }));
  EXPECT_EQ(disk(), before);
  EXPECT_TRUE(siblings("agent_conversations.json.corrupt-").empty());
  const auto told = recorder.about("agent_conversations.json");
  // Three calls ran into the large file (read, upsert, update), yet it is reported once.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].outcome, core::StoreSetAside::Outcome::TooLarge);
}

// An upsert whose store would pass what the reader reads is refused with a
// clear error, and the file stays as it was.
TEST_F(AgentConversationsTest, AnUpsertPastWhatTheReaderReadsIsRefusedAndChangesNothing) {
  const AgentConversationsFile narrow(path(), 2048);
  ASSERT_TRUE(narrow.upsert(conversation("a", "A")));
  const std::string before = disk();
  // The first conversation fits into 2048 bytes; this title alone does not. The size must be
  // checked before the file is replaced, since a store written too large could not be read back by
  // this object.
  auto up = narrow.upsert(conversation("b", std::string(4096, 'b')));
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().kind, core::ErrorKind::TooLarge);
  EXPECT_NE(up.error().message.find("agent_conversations.json would be "), std::string::npos) << up.error().message;
  EXPECT_NE(up.error().message.find("more than the 2.0 kB Quelby can read back"), std::string::npos)
      << up.error().message;
  EXPECT_EQ(disk(), before);
  ASSERT_EQ(narrow.read().size(), 1u);
}

TEST_F(AgentConversationsTest, ConcurrentUpsertsKeepEveryConversation) {
  constexpr int kThreads = 4;
  constexpr int kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        // Every upsert uses its own file object, so reading, changing and writing back must
        // exclude the other threads by something the objects share. Otherwise two threads could
        // start from the same list and one conversation would be lost. A failing ASSERT ends only
        // this thread's loop.
        ASSERT_TRUE(file().upsert(conversation(std::to_string(t) + "-" + std::to_string(i), "x")));
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads with 15 upserts each, all under different ids, make 60 conversations.
  EXPECT_EQ(file().read().size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(AgentConversationsTest, TheDefaultFileLivesInTheConfigurationFolder) {
  // The cfg folder is not created here, so the first upsert has to make it along with the file.
  test::ScopedEnvVar config("QUELBY_CONFIG_DIR", (dir.path() / "cfg").string());
  ASSERT_TRUE(agent_conversation_upsert(conversation("a", "A")));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "cfg" / "agent_conversations.json"));
  EXPECT_EQ(agent_conversations_read().size(), 1u);
  // Writing an empty list replaces what was there; it is not taken as nothing to do.
  ASSERT_TRUE(agent_conversations_write({}));
  EXPECT_TRUE(agent_conversations_read().empty());
}

}  // namespace
}  // namespace quelby::notes
