// The official MCP clients (the TypeScript SDK's and the Inspector's CLI),
// run with the system node, against a real server on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process.h"
#include "test_paths.h"
#include "mcp/mcp_handlers.h"
#include "mcp/mcp_server.h"
#include "notes/store/notes_store.h"
#include "settings/history_store.h"
#include "support/mcp_sdk_session.h"
#include "support/test_support.h"

namespace quelby::mcp {
namespace {

using nlohmann::json;

// Starts a server over one stored note and one history entry, then drives it from Node child
// processes and checks the JSON they print. The fixture looks for node first and skips the tests
// without it, then writes the stores, and last starts the server, whose port the tests reach
// through url(). Two tests run a check script and one the Inspector's CLI, each through run(),
// which captures the output; another keeps a session open and makes several calls over it.
std::optional<std::filesystem::path> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (!rest.empty()) {
    // With "/a:/b" the first pass finds the colon at 2, tries "/a" and drops three characters. The
    // second finds none, so substr takes all of "/b" and the loop ends after it. An empty entry
    // yields the bare name, which is looked up in the working folder.
    const auto colon = rest.find(':');
    const std::filesystem::path candidate = std::filesystem::path(std::string(rest.substr(0, colon))) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

class McpRealClients : public ::testing::Test {
protected:
  void SetUp() override {
    node_ = find_on_path("node");
    // A machine without node skips, but node without the client packages fails below, since setup
    // is expected to install them.
    if (!node_) GTEST_SKIP() << "node is not installed: the MCP client integration test needs it";
    modules_ = std::filesystem::path(QUELBY_SOURCE_DIR) / "third_party" / "mcp_client" / "node_modules";
    ASSERT_TRUE(std::filesystem::exists(modules_ / "@modelcontextprotocol" / "sdk"))
        << "run scripts/setup: it installs the MCP test clients into " << modules_;

    notes::NotesStore store;
    store.notebooks.push_back({"nb1", "Work", "1700000000", "1700000000", std::nullopt});
    notes::Note n;
    n.id = "n1";
    n.notebook_id = "nb1";
    n.title = "Quarterly budget";
    n.content = "numbers";
    n.created_at = n.updated_at = "1700000000";
    store.notes.push_back(n);
    // Saved before the server starts, so the first request already finds the data.
    ASSERT_TRUE(notes::NotesFile(dir_ / "notes.json").save(store).has_value());
    settings::HistoryEntry e;
    e.id = "h1";
    e.timestamp = "1700000000";
    e.processed_text = "hello from dictation";
    ASSERT_TRUE(settings::history_store_save(dir_.path(), {e}).has_value());

    McpToolDeps deps;
    // Both callbacks capture paths by value, so the server's copy of the dependencies holds no
    // pointer to the fixture.
    deps.config_dir = [d = dir_.path()] { return d; };
    deps.notes_file = [p = dir_ / "notes.json"] { return notes::NotesFile(p); };
    McpServerOptions o;
    o.enabled = true;
    // Port 0 lets the system pick a free port, so parallel runs don't collide; url() asks the
    // handle which one it got.
    o.port = 0;
    o.token = "integration-token";
    // The calendar tool is switched on while calendar_events stays unset; the first test expects
    // it to be listed and to answer an empty array.
    o.calendar = true;
    auto handle = mcp_server_starter(std::make_shared<McpToolDeps>(deps))(o);
    ASSERT_TRUE(handle.has_value()) << handle.error().message;
    server_ = std::move(*handle);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()) + "/mcp"; }

  // Runs a child process for at most 60 seconds. A failed start or a timeout is recorded as a test
  // failure without stopping the test, and a failed start gives back a default result, so callers
  // still check the status themselves.
  core::CaptureResult run(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env = {},
                          std::optional<std::filesystem::path> cwd = std::nullopt) {
    core::ProcessOptions p;
    p.argv = std::move(argv);
    p.env = std::move(env);
    p.cwd = std::move(cwd);
    auto r = core::run_capture(p, std::chrono::seconds(60));
    EXPECT_TRUE(r.has_value()) << r.error().message;
    EXPECT_FALSE(r && r->timed_out);
    return r ? *r : core::CaptureResult{};
  }

  std::optional<std::filesystem::path> node_;
  std::filesystem::path modules_;
  test::TempDir dir_;
  // Declared last and so destroyed first: the fixture lets go of the server before dir_ is
  // removed.
  std::shared_ptr<McpServerHandle> server_;
};

TEST_F(McpRealClients, TheSdkClientNegotiatesListsAndCallsEveryReadTool) {
  // The last two calls are meant to fail, one with a blank id and one with an unknown tool.
  // get_note appears twice on purpose, and the order matters to the checks below.
  const json calls = json::array({
      json::array({"list_notebooks", json::object()}),
      json::array({"list_notes", json::object()}),
      json::array({"get_note", {{"id", "n1"}}}),
      json::array({"search_notes", {{"query", "budget"}}}),
      json::array({"search_notes_semantic", {{"query", "budget"}, {"limit", 3}}}),
      json::array({"get_backlinks", {{"note_id", "n1"}}}),
      json::array({"get_graph", json::object()}),
      json::array({"get_note_revisions", {{"note_id", "n1"}}}),
      json::array({"get_trashed_notes", json::object()}),
      json::array({"filter_notes", {{"source", "Manual"}}}),
      json::array({"get_history", {{"format", "text"}}}),
      json::array({"get_upcoming_events", json::object()}),
      json::array({"get_note", {{"id", "   "}}}),
      json::array({"no_such_tool", json::object()}),
  });
  const auto script = std::filesystem::path(QUELBY_SOURCE_DIR) / "tests" / "mcp" / "client" / "check_server.mjs";
  // The script gets the modules folder, address and token as arguments, and the calls as JSON in
  // an environment variable.
  auto r = run({node_->string(), script.string(), modules_.string(), url(), "integration-token"},
               {{"MCP_CALLS", calls.dump()}});
  ASSERT_TRUE(r.status.success()) << r.out << r.err;

  std::map<std::string, json> by_name;
  std::vector<json> steps;
  // Reads one JSON object per line. For "a\nb" it takes "a" and moves to 2, then finds no newline,
  // takes "b" and moves to the end. A last line without a newline is therefore still read.
  for (std::size_t pos = 0; pos < r.out.size();) {
    const auto nl = r.out.find('\n', pos);
    const std::string line = r.out.substr(pos, nl - pos);
    pos = nl == std::string::npos ? r.out.size() : nl + 1;
    if (line.empty()) continue;
    steps.push_back(json::parse(line));
    // A repeated name overwrites the earlier step, so get_note ends up holding the blank-id call.
    if (steps.back()["step"] == "call") by_name[steps.back()["name"]] = steps.back();
  }
  // Must stop the test here, because the next lines index the first two steps.
  ASSERT_GE(steps.size(), 2u) << r.out << r.err;
  EXPECT_EQ(steps[0]["step"], "initialize");
  EXPECT_EQ(steps[0]["server"]["name"], "Quelby");
  EXPECT_EQ(steps[1]["step"], "tools/list");
  EXPECT_TRUE(steps[1]["ok"].get<bool>()) << steps[1].dump();
  EXPECT_EQ(steps[1]["names"].front(), "get_history") << steps[1].dump();
  EXPECT_EQ(steps[1]["names"].back(), "get_upcoming_events") << steps[1].dump();
  for (const auto& [name, step] : by_name) {
    // Passes over the two calls expected to fail; their errors are checked by name below.
    if (name == "no_such_tool" || (name == "get_note" && step["ok"] == false)) continue;
    EXPECT_TRUE(step["ok"].get<bool>()) << step.dump();
  }
  EXPECT_TRUE(by_name["get_note"]["ok"] == false);
  // -32602 is JSON-RPC's code for invalid params. The unknown tool is expected to give the same
  // code.
  EXPECT_EQ(by_name["get_note"]["code"], -32602);
  EXPECT_NE(by_name["get_note"]["message"].get<std::string>().find("id argument is required"), std::string::npos);
  EXPECT_EQ(by_name["no_such_tool"]["code"], -32602);
  // The tool's answer is JSON carried inside a text field, so it needs a second parse.
  EXPECT_EQ(json::parse(by_name["search_notes"]["text"].get<std::string>())[0]["id"], "n1");
  EXPECT_EQ(by_name["get_history"]["text"], "[1700000000] hello from dictation");
  EXPECT_EQ(by_name["get_upcoming_events"]["text"], "[]");
}

// What the SDK hands the agent: a failed call as a result whose text the
// model reads, and a call its schema refuses as an error naming the argument.
TEST_F(McpRealClients, TheSdkClientGetsAFailedCallAsItsTextAndABrokenSchemaAsAnError) {
  std::string error;
  auto session = test::McpSdkSession::open(QUELBY_SOURCE_DIR, *node_, url(), "integration-token", error);
  ASSERT_TRUE(session) << error;
  const json missing = session->call("get_note", {{"id", "n-missing"}});
  // ok and isError answer different questions: the call went through, yet the tool reports a
  // failure. Both default to false, so a missing key fails the test.
  EXPECT_TRUE(missing.value("ok", false)) << missing.dump();
  EXPECT_TRUE(missing.value("isError", false)) << missing.dump();
  EXPECT_EQ(missing.value("text", ""), R"({"error":"not_found","id":"n-missing","status":404})");
  const std::pair<const char*, json> broken[] = {
      {"list_notes", {{"notebook_id", 7}}},
      {"get_history", {{"limit", "ten"}}},
  };
  // Matched to broken by index, so the two arrays must keep the same order and length.
  const char* named[] = {"notebook_id must be a string", "limit must be an integer"};
  for (std::size_t i = 0; i < std::size(broken); ++i) {
    const json step = session->call(broken[i].first, broken[i].second);
    // The default is the value that fails, so a step without "ok" can't pass as a refusal.
    EXPECT_FALSE(step.value("ok", true)) << step.dump();
    EXPECT_EQ(step.value("code", 0), -32602) << step.dump();
    EXPECT_NE(step.value("message", "").find(named[i]), std::string::npos) << step.dump();
  }
  const json found = session->call("get_note", {{"id", "n1"}});
  // Defaults to true, so the session has to state isError as false for a good call.
  EXPECT_FALSE(found.value("isError", true)) << found.dump();
}

TEST_F(McpRealClients, TheSdkClientWithoutTheTokenIsRefused) {
  const auto script = std::filesystem::path(QUELBY_SOURCE_DIR) / "tests" / "mcp" / "client" / "check_server.mjs";
  // Same script, but with no token argument and no calls. It must exit with a failure and print a
  // fatal step, without getting as far as listing tools.
  auto r = run({node_->string(), script.string(), modules_.string(), url()});
  EXPECT_FALSE(r.status.success());
  EXPECT_NE(r.out.find("\"step\":\"fatal\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\"step\":\"tools/list\""), std::string::npos) << r.out;
}

TEST_F(McpRealClients, TheInspectorCliListsAndCalls) {
  const auto cli = modules_ / "@modelcontextprotocol" / "inspector-cli" / "build" / "index.js";
  const std::string auth = "Authorization: Bearer integration-token";
  // The CLI finds its own package.json relative to the working folder.
  const auto cwd = cli.parent_path();
  // Each run is a new process that connects afresh, so the header with the token is passed both
  // times.
  auto list = run({node_->string(), cli.string(), url(), "--transport", "http", "--method", "tools/list", "--header", auth},
                  {}, cwd);
  ASSERT_TRUE(list.status.success()) << list.out << list.err;
  // Parses the whole of standard output, so the CLI must print nothing there but the JSON answer.
  const json tools = json::parse(list.out);
  EXPECT_EQ(tools["tools"][0]["name"], "get_history");
  auto note = run({node_->string(), cli.string(), url(), "--transport", "http", "--method", "tools/call", "--tool-name",
                   "get_note", "--tool-arg", "id=n1", "--header", auth},
                  {}, cwd);
  ASSERT_TRUE(note.status.success()) << note.out << note.err;
  const json answer = json::parse(note.out);
  // The note is JSON inside the text item, hence the inner parse before its title can be compared.
  EXPECT_EQ(json::parse(answer["content"][0]["text"].get<std::string>())["title"], "Quarterly budget");
}

}  // namespace
}  // namespace quelby::mcp
