// The agent's tool protocol: finding the call in a reply, and each tool
// against a real notes.json in a temporary folder.
#include "dictation/modes/agent_tools.h"

#include <gtest/gtest.h>

#include "notes/search/live_queries.h"
#include "notes/store/note_ops.h"
#include "notes/store/notes_store.h"
#include "support/test_support.h"

namespace quelby::dictation {
namespace {

using Json = nlohmann::json;

TEST(AgentToolCallParse, FindsTheFirstQualifyingBlock) {
  // A row without a name means that no call may be found. args starts as an empty object, so the
  // get_note row without arguments also checks that the parser fills in {} itself. A bad block
  // does not end the search: after {not json} the parser goes on to the get_note call.
  struct Case {
    std::string reply;
    std::optional<std::string> name;
    Json args = Json::object();
  };
  const std::vector<Case> cases = {
      {R"(Sure, let me look. {"tool": "list_folders", "args": {}} Done.)", "list_folders"},
      {R"({not json} then {"tool":"get_note","args":{"id":"n1"}})", "get_note", Json{{"id", "n1"}}},
      {R"({"tool": 5})", std::nullopt},
      {R"({"tool": "get_note"})", "get_note"},
      {R"({"tool":"search_notes","args":{"query":"a } b"}})", std::nullopt},  // the brace in the string ends the block
      {R"({"tool":"create_folder","args":["x"]})", "create_folder", Json::array({"x"})},
      {R"(}} {"tool":"create_folder"})", std::nullopt},  // stray closers leave the depth below zero
      {R"({"a":{"tool":"get_note"}})", std::nullopt},  // only top-level blocks
      {"no braces at all", std::nullopt},
      {R"([{"tool":"list_folders"}])", "list_folders"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto call = parse_agent_tool_call(c.reply);
    // This has to stop the test on a mismatch, because the branch below reads *c.name without
    // checking it.
    ASSERT_EQ(call.has_value(), c.name.has_value());
    if (call) {
      EXPECT_EQ(call->name, *c.name);
      EXPECT_EQ(call->args, c.args);
    }
  }
}

class AgentToolsTest : public ::testing::Test {
protected:
  // Json::parse throws on malformed text, which fails the test, so each tool call made through
  // here also checks that its reply is valid JSON.
  Json run(std::string_view name, const Json& args = Json::object()) {
    const std::string text = execute_agent_tool(file_, name, args);
    return Json::parse(text);
  }
  // Declared before file_, whose path is built from it, and therefore destroyed after it.
  test::TempDir dir_;
  notes::NotesFile file_{dir_.path() / "notes.json"};
};

TEST_F(AgentToolsTest, NotesAndFoldersThroughTheTools) {
  const Json created = run("create_note");
  EXPECT_EQ(created["title"], "Untitled");
  auto stored = notes::notes_get_live_note(file_, created["id"].get<std::string>());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->notebook_id, "default");
  EXPECT_EQ(stored->source, notes::NoteSource::Agent);

  const Json folder = run("create_folder", {{"name", "Work"}});
  EXPECT_EQ(folder["name"], "Work");
  EXPECT_EQ(run("list_folders").size(), 2u);
  EXPECT_EQ(run("create_folder", Json::array())["name"], "New Folder");

  for (int i = 0; i < 12; ++i) {
    run("create_note", {{"title", "Plan " + std::to_string(i)}, {"content", std::string(300, 'x')}, {"folder_id", folder["id"]}});
  }
  // All twelve titles hold "Plan" with a capital, so the lower-case query shows that case is
  // ignored, and the five results show the cap. The 300-character content comes back as a
  // 200-character snippet.
  const Json found = run("search_notes", {{"query", "plan"}, {"folder_id", folder["id"]}});
  ASSERT_EQ(found.size(), 5u);
  EXPECT_EQ(found[0]["snippet"].get<std::string>().size(), 200u);
  EXPECT_EQ(found[0].dump().rfind(R"({"folder_id":)", 0), 0u);  // keys in byte order

  const Json updated = run("update_note", {{"id", created["id"]}});
  EXPECT_EQ(updated, (Json{{"id", created["id"]}, {"title", "Untitled"}}));
  EXPECT_EQ(run("get_note"), (Json{{"error", "note not found"}}));
  EXPECT_EQ(run("get_note", {{"id", created["id"]}})["folder_id"], "default");

  // The three ids take three ways: the number is skipped without an error, the real note is moved,
  // and the unknown string gives one error. With the number alone, as in the last call of this
  // test, the request is refused outright.
  const Json moved = run("add_notes_to_folder", {{"note_ids", {1, created["id"], "missing"}}, {"folder_id", folder["id"]}});
  EXPECT_EQ(moved["moved"], 1);
  ASSERT_EQ(moved["errors"].size(), 1u);
  EXPECT_EQ(moved["errors"][0].get<std::string>().rfind("missing: ", 0), 0u);
  EXPECT_EQ(run("add_notes_to_folder", {{"note_ids", {1}}, {"folder_id", folder["id"]}}),
            (Json{{"error", "folder_id and note_ids are required"}}));
}

TEST_F(AgentToolsTest, UnknownToolsAndStoreErrorsStayValidJsonWhateverTheirText) {
  // The quote and the backslash would corrupt a reply glued together as plain text; they must be
  // escaped and come back unchanged after parsing. List_Folders shows that tool names match by
  // case.
  for (const std::string name : {"List_Folders", "say \"hi\"\\now"}) {
    const std::string text = execute_agent_tool(file_, name, Json::object());
    const Json parsed = Json::parse(text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << text;
    EXPECT_EQ(parsed["error"], "unknown tool: " + name);
  }
  const Json refused = run("create_note", {{"folder_id", "nb-\"quoted\""}});
  ASSERT_TRUE(refused.contains("error"));
  EXPECT_NE(refused["error"].get<std::string>().find("nb-\"quoted\""), std::string::npos);
}

}  // namespace
}  // namespace quelby::dictation
