// The per-note chat history, the stored agent conversations and the apply
// commands over the bridge, on real files in a temporary folder.
#include <gtest/gtest.h>

#include <fstream>

#include "chat_fixture.h"
#include "notes/store/agent_conversations.h"
#include "notes_agent/history_store.h"

namespace quelby::notes_agent::testing {
namespace {

class HistoryCommands : public ChatTest {
protected:
  // Spelled out here instead of taken from agent_history_path, so the tests also notice if the
  // commands start to write somewhere else.
  std::filesystem::path history_file() const { return root / "config" / "notes_agent_history.json"; }
  std::string file_text(const std::filesystem::path& p) const {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void write_file(const std::filesystem::path& p, const std::string& text) const {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // Each turn's content is its own number, counted from 1, so a test can tell which turns survived
  // a cut.
  static Json turns(int n) {
    Json out = Json::array();
    for (int i = 1; i <= n; ++i) out.push_back({{"role", "user"}, {"content", std::to_string(i)}});
    return out;
  }
  // Counts the damaged files that were set aside. The config folder must exist by then, as the
  // directory iterator throws on a missing one.
  std::size_t corrupt_copies() const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(root / "config"))
      n += e.path().filename().string().find(".corrupt-") != std::string::npos;
    return n;
  }
};

TEST_F(HistoryCommands, SaveKeepsTheNewest120AndLoadGivesThemBack) {
  // One turn over the limit: turn 1 is dropped from the old end, so the list runs from "2" to
  // "121".
  EXPECT_EQ(invoke("notes_agent_save_history", {{"noteId", "n1"}, {"turns", turns(121)}}), (Json{{"ok", nullptr}}));
  const Json loaded = invoke("notes_agent_load_history", {{"noteId", "n1"}})["ok"];
  ASSERT_EQ(loaded.size(), 120u);
  EXPECT_EQ(loaded[0]["content"], "2");
  EXPECT_EQ(loaded[119]["content"], "121");
  // A note without saved turns answers with an empty list, not an error.
  EXPECT_EQ(invoke("notes_agent_load_history", {{"noteId", "other"}}), (Json{{"ok", Json::array()}}));
}

TEST_F(HistoryCommands, TheWrittenFormAndTheOptionalMembers) {
  const Json saved = {{{"role", "assistant"}, {"content", "A"}, {"trace", {{{"name", "read_note"}, {"summary", "Read"}}}},
                       {"edited", false}},
                      {{"role", "user"}}};
  ASSERT_EQ(invoke("notes_agent_save_history", {{"noteId", "n1"}, {"turns", saved}}), (Json{{"ok", nullptr}}));
  // Fixes the exact text: two-space indent, members in order and no final newline. An edited value
  // of false is still written, while trace and edited are left out when the turn has none. Missing
  // content is stored as an empty string.
  EXPECT_EQ(file_text(history_file()),
            "{\n  \"conversations\": {\n    \"n1\": [\n      {\n        \"role\": \"assistant\",\n        \"content\": "
            "\"A\",\n        \"trace\": [\n          {\n            \"name\": \"read_note\",\n            \"summary\": "
            "\"Read\"\n          }\n        ],\n        \"edited\": false\n      },\n      {\n        \"role\": "
            "\"user\",\n        \"content\": \"\"\n      }\n    ]\n  }\n}");
  EXPECT_EQ(invoke("notes_agent_load_history", {{"noteId", "n1"}})["ok"][1], (Json{{"role", "user"}, {"content", ""}}));
}

TEST_F(HistoryCommands, AnEmptyListOrAClearRemovesOnlyThatNote) {
  ASSERT_TRUE(invoke("notes_agent_save_history", {{"noteId", "n1"}, {"turns", turns(1)}}).contains("ok"));
  ASSERT_TRUE(invoke("notes_agent_save_history", {{"noteId", "n2"}, {"turns", turns(2)}}).contains("ok"));
  ASSERT_TRUE(invoke("notes_agent_save_history", {{"noteId", "n1"}, {"turns", Json::array()}}).contains("ok"));
  // Saving an empty list removes the note's key altogether instead of leaving an empty entry, and
  // the other note is untouched.
  EXPECT_EQ(agent_history_load().conversations.count("n1"), 0u);
  EXPECT_EQ(agent_history_load().conversations.at("n2").size(), 2u);
  ASSERT_EQ(invoke("notes_agent_clear_history", {{"noteId", "n2"}}), (Json{{"ok", nullptr}}));
  EXPECT_TRUE(agent_history_load().conversations.empty());
}

TEST_F(HistoryCommands, ClearingWithoutAFileWritesNothing) {
  EXPECT_EQ(invoke("notes_agent_clear_history", {{"noteId", "n1"}}), (Json{{"ok", nullptr}}));
  // Clearing a note with nothing stored must not create the file as a side effect.
  EXPECT_FALSE(std::filesystem::exists(history_file()));
}

TEST_F(HistoryCommands, BadTurnsAreRefusedAndNothingIsStored) {
  // A missing role, a repeated role and a null trace. The bodies are sent as raw text because a
  // Json object cannot hold the same key twice.
  for (const char* body : {R"({"noteId":"n1","turns":[{"content":"no role"}]})",
                           R"({"noteId":"n1","turns":[{"role":"user","role":"assistant"}]})",
                           R"({"noteId":"n1","turns":[{"role":"user","trace":null}]})"}) {
    const Json answer = bridge->invoke("notes_agent_save_history", std::string(body));
    ASSERT_TRUE(answer.contains("error")) << body;
    EXPECT_NE(answer["error"].get<std::string>().find("`turns` for command `notes_agent_save_history`"),
              std::string::npos)
        << answer;
  }
  EXPECT_FALSE(std::filesystem::exists(history_file()));
}

TEST_F(HistoryCommands, AnInvalidFileLoadsEmptyAndIsKeptAsideBeforeTheNextSave) {
  // The turn under n2 is fine, but the one under n1 has no role, and a single bad turn makes the
  // whole file unreadable.
  const std::string damaged = R"({"conversations":{"n1":[{"content":"lost role"}],"n2":[{"role":"user"}]}})";
  write_file(history_file(), damaged);
  EXPECT_EQ(invoke("notes_agent_load_history", {{"noteId", "n2"}}), (Json{{"ok", Json::array()}}));
  ASSERT_TRUE(invoke("notes_agent_save_history", {{"noteId", "n3"}, {"turns", turns(1)}}).contains("ok"));
  // The save sets the damaged file aside before writing, so its text can still be recovered. The
  // new file holds n3 alone and nothing salvaged from n2.
  EXPECT_EQ(corrupt_copies(), 1u);
  EXPECT_EQ(agent_history_load().conversations.size(), 1u);
}

// Saved chats past 64 MiB in all are loaded whole, and the next save keeps
// every note's turns.
TEST_F(HistoryCommands, AHistoryLargerThan64MiBIsLoadedWholeAndKeptByTheNextSave) {
  HistoryStore big;
  // 66 notes of 1 MiB each give just over 64 MiB; the size check below makes sure that the file
  // really passes that mark.
  for (int i = 0; i < 66; ++i) big.conversations["note-" + std::to_string(i)] = {{"assistant", std::string(1 << 20, 'h'), {}, {}}};
  ASSERT_TRUE(agent_history_save(big));
  ASSERT_GT(std::filesystem::file_size(history_file()), std::uintmax_t{64} << 20);
  ASSERT_EQ(invoke("notes_agent_save_history", {{"noteId", "n-new"}, {"turns", turns(1)}}), (Json{{"ok", nullptr}}));
  const HistoryStore after = agent_history_load();
  // The 66 old notes and the new one. Treating the large file as damaged would leave one
  // conversation and a set-aside copy, which the last check rules out.
  EXPECT_EQ(after.conversations.size(), 67u);
  EXPECT_EQ(after.conversations.at("note-65"), big.conversations.at("note-65"));
  EXPECT_EQ(corrupt_copies(), 0u);
}

TEST(HistoryText, ReadingRules) {
  // A repeated note id: the later list; a repeated known member: invalid.
  auto later = agent_history_from_text(R"({"conversations":{"a":[{"role":"x"}],"a":[{"role":"y"}]}})");
  ASSERT_TRUE(later) << later.error().message;
  EXPECT_EQ(later->conversations.at("a")[0].role, "y");
  EXPECT_FALSE(agent_history_from_text(R"({"conversations":{},"conversations":{}})"));
  EXPECT_FALSE(agent_history_from_text(R"({"conversations":{"a":[{"role":"x","content":"1","content":"2"}]}})"));
  EXPECT_FALSE(agent_history_from_text(R"({"conversations":[]})"));
  EXPECT_FALSE(agent_history_from_text(R"({"conversations":{}} x)"));
  // Unknown members may repeat; the array forms; null edited is unset.
  auto arrays = agent_history_from_text(R"([{"a":[["user","hi",[["t","s"]],null]]}])");
  ASSERT_TRUE(arrays) << arrays.error().message;
  const AgentHistoryTurn expected{"user", "hi", {{"t", "s"}}, std::nullopt};
  EXPECT_EQ(arrays->conversations.at("a")[0], expected);
  EXPECT_TRUE(agent_history_from_text(R"({"x":1,"x":2,"conversations":{"a":[{"role":"u","k":1,"k":2}]}})"));
  // An empty array leaves out the conversations, which then default to none.
  EXPECT_TRUE(agent_history_from_text("[]"));
}

TEST(HistoryPath, TheFolderVariable) {
  test::TempDir dir;
  test::ScopedEnvVar config("QUELBY_CONFIG_DIR", (dir.path() / "cfg").string());
  {
    // A value of blanks only counts as unset, so the path falls back to the config folder. The
    // variable is restored at the end of this block, before the next one sets it.
    test::ScopedEnvVar blank("QUELBY_AGENT_HISTORY_DIR", "  ");
    EXPECT_EQ(agent_history_path(), dir.path() / "cfg" / "notes_agent_history.json");
  }
  test::ScopedEnvVar moved("QUELBY_AGENT_HISTORY_DIR", (dir.path() / "hist").string());
  EXPECT_EQ(agent_history_path(), dir.path() / "hist" / "notes_agent_history.json");
  // The folder does not exist yet: loading gives an empty store, and the put that follows has to
  // create the folder.
  EXPECT_TRUE(agent_history_load().conversations.empty());
  ASSERT_TRUE(agent_history_put("n", {{"user", "x", {}, true}}));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "hist" / "notes_agent_history.json"));
}

// The deleted_at key is added only when a value is given, so a live conversation lacks the key
// instead of holding null.
nlohmann::json conversation_json(const std::string& id, const std::string& title, std::optional<std::string> deleted = std::nullopt) {
  nlohmann::json c = {{"id", id},
            {"title", title},
            {"messages", {{{"role", "user"}, {"content", "hi"}}}},
            {"created_at", "2025-01-01T00:00:00Z"},
            {"updated_at", "2025-01-01T00:00:00Z"}};
  if (deleted) c["deleted_at"] = *deleted;
  return c;
}

TEST_F(HistoryCommands, StoredConversationsListUpsertAndRefuseRepeatedMembers) {
  ASSERT_EQ(invoke("upsert_agent_conversation", {{"conv", conversation_json("a", "First")}}), (Json{{"ok", nullptr}}));
  ASSERT_TRUE(invoke("upsert_agent_conversation", {{"conv", conversation_json("b", "Gone", "2025-01-02T00:00:00Z")}})
                  .contains("ok"));
  // The same id replaces the first entry instead of adding one. The store then holds a and the
  // deleted b, but the list shows only live conversations, hence a size of one.
  ASSERT_TRUE(invoke("upsert_agent_conversation", {{"conv", conversation_json("a", "Renamed")}}).contains("ok"));
  const Json listed = invoke("get_agent_conversations", Json::object())["ok"];
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["title"], "Renamed");
  EXPECT_FALSE(listed[0].contains("deleted_at"));

  // Sent as raw text to keep both id members. The refusal must leave the two stored conversations
  // as they were.
  const Json refused = bridge->invoke("upsert_agent_conversation",
                                      std::string(R"({"conv":{"id":"c","id":"d","title":"t","messages":[],)"
                                                  R"("created_at":"x","updated_at":"y"}})"));
  ASSERT_TRUE(refused.contains("error")) << refused;
  EXPECT_EQ(notes::agent_conversations_read().size(), 2u);
}

TEST_F(HistoryCommands, DeleteMarksEveryLiveMatchWhenConversationsSync) {
  {
    // The shell is already running and shares this state, so the change is made under the lock.
    std::lock_guard lock(settings->mutex);
    settings->value.agent_conversations_sync_enabled = true;
  }
  // Two entries share the id a, to show that a delete reaches every match and not just the first.
  ASSERT_TRUE(notes::agent_conversations_write({{"a", "1", {}, "c", "u", std::nullopt},
                                                {"b", "2", {}, "c", "u", std::nullopt},
                                                {"a", "3", {}, "c", "u", std::nullopt}}));
  EXPECT_EQ(invoke("delete_agent_conversation", {{"id", "a"}}), (Json{{"ok", true}}));
  const auto after = notes::agent_conversations_read();
  // With sync on, entries are marked and kept, so the count stays at three.
  ASSERT_EQ(after.size(), 3u);
  EXPECT_TRUE(after[0].deleted_at && after[2].deleted_at);
  // The stored value was "u"; a length of 20 shows that the delete also wrote a new time in the
  // usual UTC form.
  EXPECT_EQ(after[0].updated_at.size(), std::string("2025-01-01T00:00:00Z").size());
  EXPECT_FALSE(after[1].deleted_at);
  // Both matches are already marked, so no live one is left to delete and the answer is false.
  EXPECT_EQ(invoke("delete_agent_conversation", {{"id", "a"}}), (Json{{"ok", false}}));
}

TEST_F(HistoryCommands, DeleteRemovesEveryMatchWithoutSync) {
  // The second match already carries a deletion mark. Without sync it is removed as well, which
  // leaves only b.
  ASSERT_TRUE(notes::agent_conversations_write({{"a", "1", {}, "c", "u", std::nullopt},
                                                {"b", "2", {}, "c", "u", std::nullopt},
                                                {"a", "3", {}, "c", "u", "d"}}));
  EXPECT_EQ(invoke("delete_agent_conversation", {{"id", "a"}}), (Json{{"ok", true}}));
  ASSERT_EQ(notes::agent_conversations_read().size(), 1u);
  EXPECT_EQ(invoke("delete_agent_conversation", {{"id", "zz"}}), (Json{{"ok", false}}));
}

TEST_F(HistoryCommands, ApplyCommandsAnswerTheirRecords) {
  seed({agent_note("n1", "Plan", "Alpha."), agent_note("n2", "Other", "Beta.")});
  // The target is named in the action itself, so the command works with a null currentNoteId; the
  // later calls leave that argument out.
  Json action = {{"id", "p1"},         {"kind", "append_to_current_note"}, {"title", "Add"},
                 {"summary", "Adds"},  {"markdown_preview", "Gamma."},     {"target_note_id", "n1"}};
  const Json applied = invoke("notes_agent_apply_action", {{"action", action}, {"currentNoteId", nullptr}});
  ASSERT_TRUE(applied.contains("ok")) << applied;
  EXPECT_TRUE(applied["ok"].contains("message"));
  EXPECT_TRUE(applied["ok"].contains("updated_note"));
  // Results that do not apply are left out of the answer, not sent as null.
  EXPECT_FALSE(applied["ok"].contains("created_note"));
  EXPECT_FALSE(applied["ok"].contains("board_id"));

  // The kind is checked while the arguments are read, so an unknown name fails before any note is
  // touched.
  action["kind"] = "delete_note";
  const Json unknown = invoke("notes_agent_apply_action", {{"action", action}});
  ASSERT_TRUE(unknown.contains("error"));
  EXPECT_NE(unknown["error"].get<std::string>().find("unknown variant `delete_note`"), std::string::npos) << unknown;
  const Json repeated = bridge->invoke(
      "notes_agent_apply_action",
      std::string(R"({"action":{"id":"p","id":"q","kind":"undo_last_change","title":"t","summary":"s"}})"));
  EXPECT_TRUE(repeated.contains("error")) << repeated;

  const Json linked = invoke("notes_agent_apply_backlink", {{"sourceNoteId", "n1"}, {"targetNoteId", "n2"}});
  ASSERT_TRUE(linked.contains("ok")) << linked;
  // The link is written with the target's title, not with its id n2.
  EXPECT_NE(linked["ok"]["content"].get<std::string>().find("[[Other]]"), std::string::npos);
  EXPECT_EQ(invoke("notes_agent_apply_backlink", {{"sourceNoteId", "n1"}, {"targetNoteId", "nope"}}),
            (Json{{"error", "Target note not found"}}));
}

}  // namespace
}  // namespace quelby::notes_agent::testing
