// Several requests in flight at once: an agent's ping, list and reads are
// answered while its enhancements wait for a slow model, each answer keeps
// its request, and the writes to the stores land in the order they came.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "boards/boards_store.h"
#include "core/http.h"
#include "fakes/llm_fake.h"
#include "fakes/raw_http.h"
#include "host/keyring.h"
#include "host/shell.h"
#include "llm/llm_services.h"
#include "mcp/mcp_call_pool.h"
#include "mcp/mcp_handlers.h"
#include "mcp/mcp_server.h"
#include "mcp/mcp_start.h"
#include "settings/settings_state.h"
#include "support/mcp_sdk_session.h"
#include "support/running_app.h"
#include "support/test_support.h"
#include "test_paths.h"

namespace quelby::mcp {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A model that holds every request until the test lets them all go.
struct HeldModel {
  // Guards waiting and released; the condition variable tells of changes to either.
  std::mutex mu;
  std::condition_variable cv;
  // Counts the requests that have ever arrived and never goes down, so it stays at its highest
  // after a release.
  int waiting = 0;
  bool released = false;

  // A request counts itself before it blocks, so a test that has seen the count knows the request
  // is held. Since released stays true, requests that come after the release pass straight
  // through.
  void hold() {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  }
  // Gives false when the time runs out, so a request that never arrives fails the test instead of
  // hanging it.
  bool wait_for_waiting(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, test::kWaitLimit, [&] { return waiting >= n; });
  }
  // May be called twice, by the test and again by the guard that runs at its end; the second call
  // changes nothing.
  void release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
};

TEST(McpConcurrency, APingAndAReadAreAnsweredWhileEnhancementsWaitForTheModel) {
  auto node = test::sdk_node_path();
  if (!node) GTEST_SKIP() << "node is not installed: the MCP SDK client needs it";
  test::FakeLlmServer model;
  // An answer the output guards refuse: each enhancement answers its own text.
  model.set_reply("");
  auto held = std::make_shared<HeldModel>();
  model.on_request([held] { held->hold(); });

  auto http = core::HttpClient::create();
  ASSERT_TRUE(http);
  auto settings = std::make_shared<settings::SettingsState>();
  settings->value.llm_enabled = true;
  settings->value.llm_provider = "openai";
  settings->value.llm_api_key = "sk-test";
  settings->value.llm_model = "gpt-4o-mini";
  settings->value.llm_base_url = model.base_url();
  host::ShellBuilder builder;
  builder.manage(settings)
      .manage(std::shared_ptr<host::Keyring>(std::make_shared<host::MemoryKeyring>()))
      .manage(std::make_shared<llm::LlmServices>(
          llm::LlmServices{llm::LlmClient{*http, llm::ProviderEndpoints::all_at(model.base_url())}, nullptr, {}}));
  auto app = test::RunningApp::start(builder);
  ASSERT_TRUE(app.has_value()) << app.error().message;
  test::TempDir dir;
  // The shell's dependencies are copied and their paths pointed into the temporary directory, so
  // the tools read and write there and the history starts empty.
  auto deps = std::make_shared<McpToolDeps>(*mcp_tool_deps(app->handle()));
  deps->config_dir = [d = dir.path()] { return d; };
  deps->notes_file = [p = dir / "notes.json"] { return notes::NotesFile(p); };
  McpServerOptions o;
  o.enabled = true;
  o.token = "tok";
  auto server = mcp_server_starter(deps)(o);
  ASSERT_TRUE(server.has_value()) << server.error().message;
  std::string error;
  auto session = test::McpSdkSession::open(QUELBY_SOURCE_DIR, *node,
                                           "http://127.0.0.1:" + std::to_string((*server)->port()) + "/mcp", "tok", error);
  ASSERT_TRUE(session) << error;
  // Whatever fails, the model lets its requests go before the rest ends.
  struct Release {
    // Locals are destroyed in reverse order, so this guard runs before the session, the server and
    // the model go. A failed ASSERT returns early; without the guard, held requests would still be
    // blocked while those are torn down.
    std::shared_ptr<HeldModel> m;
    ~Release() { m->release(); }
  } release_at_end{held};

  // Maps each tag to its text. The answers are gathered in a map of the same type, so one
  // comparison checks every pairing.
  const std::map<std::string, std::string> drafts = {
      {"e1", "first draft of the memo"}, {"e2", "second draft of the memo"}, {"e3", "third draft of the memo"}};
  for (const auto& [tag, text] : drafts) ASSERT_TRUE(session->start("enhance_text", {{"text", text}}, tag));
  // Two enhancements reach the model; the third waits for a place.
  ASSERT_TRUE(held->wait_for_waiting(2));

  ASSERT_TRUE(session->start("ping", json::object(), "ping"));
  // The first report to arrive must be the ping's: an enhancement that answered early would turn
  // up here with its own tag.
  auto ping = session->next_report(10s);
  ASSERT_TRUE(ping) << "no answer to a ping while enhancements run";
  EXPECT_EQ((*ping)["tag"], "ping");
  EXPECT_TRUE((*ping)["ok"].get<bool>()) << ping->dump();
  ASSERT_TRUE(session->start("get_history", {{"format", "text"}}, "read"));
  auto read = session->next_report(10s);
  ASSERT_TRUE(read) << "no answer to a read while enhancements run";
  EXPECT_EQ((*read)["tag"], "read");
  EXPECT_EQ((*read)["text"], "No transcription history yet.") << read->dump();
  {
    std::lock_guard lock(held->mu);
    // The earlier wait asked for at least two. By now the server has answered a ping and a read,
    // and the third enhancement still must not have reached the model.
    EXPECT_EQ(held->waiting, 2) << "at most two enhancements at once";
  }

  held->release();
  std::map<std::string, std::string> answered;
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    auto r = session->next_report(test::kWaitLimit);
    ASSERT_TRUE(r) << "an enhancement never answered";
    // A report without isError counts as failed, because the default given here is true.
    EXPECT_FALSE((*r).value("isError", true)) << r->dump();
    // The enhancements may finish in any order, so the answers are filed by tag and not by
    // position.
    answered[(*r)["tag"]] = (*r).value("text", std::string());
  }
  EXPECT_EQ(answered, drafts) << "every answer is its own request's";
}

std::string call_body(int id, std::string_view tool, const json& args) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}}
      .dump();
}

TEST(McpConcurrency, ABatchOfWritesLandsInItsOrderWithEachAnswerInItsPlace) {
  test::TempDir dir;
  McpToolDeps deps;
  deps.config_dir = [d = dir.path()] { return d; };
  deps.notes_file = [p = dir / "notes.json"] { return notes::NotesFile(p); };
  deps.boards = boards::BoardsFile(dir / "boards.json");
  McpServerOptions o;
  o.enabled = true;
  o.notes_write = true;
  auto server = mcp_server_starter(std::make_shared<McpToolDeps>(deps))(o);
  ASSERT_TRUE(server.has_value()) << server.error().message;
  const std::uint16_t port = (*server)->port();
  auto post = [port](const std::string& body, std::string headers = {}) {
    auto r = test::raw_request(port, "POST", "/mcp", body, "Content-Type: application/json\r\n" + headers);
    EXPECT_TRUE(r.has_value());
    return r ? *r : test::RawResponse{};
  };
  // A tool's result is JSON inside a text field of the JSON-RPC answer, so it has to be parsed a
  // second time.
  auto text_of = [](const json& answer) { return json::parse(answer["result"]["content"][0]["text"].get<std::string>()); };
  // The board is created in a request of its own, because the cards in the batch need its id and
  // that of its first column.
  const json board = text_of(json::parse(post(call_body(1, "create_board", {{"name", "Plan"}})).body));
  const std::string board_id = board["board"]["id"];
  const std::string column = board["columns"][0]["id"];

  json batch = json::array();
  std::vector<std::string> titles;
  for (int i = 0; i < 8; ++i) {
    titles.push_back("step " + std::to_string(i));
    batch.push_back(json::parse(call_body(100 + i, "create_card",
                                          {{"board_id", board_id}, {"column_id", column}, {"title", titles.back()}})));
    // The notification goes in behind the fourth card, so from there on an answer's place differs
    // from its request's: the card with id 104 is the batch's sixth entry but the fifth answer.
    // The batch has ten entries and nine answers.
    if (i == 3) batch.push_back(json{{"jsonrpc", "2.0"}, {"method", "notifications/progress"}});
  }
  batch.push_back(json{{"jsonrpc", "2.0"}, {"id", "p"}, {"method", "ping"}});
  // Protocol 2025-03-26 has batches; a client of it sends no version header.
  const auto r = post(batch.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const json answers = json::parse(r.body);
  ASSERT_TRUE(answers.is_array()) << r.body;
  ASSERT_EQ(answers.size(), titles.size() + 1) << "one answer per request, none for the notification";
  for (std::size_t i = 0; i < titles.size(); ++i) {
    EXPECT_EQ(answers[i]["id"], 100 + static_cast<int>(i));
    EXPECT_EQ(text_of(answers[i])["title"], titles[i]) << answers[i].dump();
  }
  // The id was sent as a string and has to come back as one, not as a number.
  EXPECT_EQ(answers.back().dump(), R"({"id":"p","jsonrpc":"2.0","result":{}})");

  const json view = text_of(json::parse(post(call_body(2, "get_board", {{"board_id", board_id}})).body));
  std::vector<std::pair<double, std::string>> cards;
  for (const auto& c : view["cards"]) cards.emplace_back(c["order"].get<double>(), c["title"].get<std::string>());
  // Pairs sort by their first member, so the cards line up by their stored order whatever order
  // the view lists them in. Had two of the writes changed places, the titles would not match.
  std::sort(cards.begin(), cards.end());
  std::vector<std::string> in_order;
  for (const auto& [order, title] : cards) in_order.push_back(title);
  EXPECT_EQ(in_order, titles) << "the cards stand in the order they were sent";
}

// A read may run on the I/O thread that received it, but never on both:
// with two slow reads in flight a ping is still answered.
TEST(McpConcurrency, TwoSlowReadsLeaveTheServerFreeForAPing) {
  auto held = std::make_shared<HeldModel>();
  struct Release {
    std::shared_ptr<HeldModel> m;
    ~Release() { m->release(); }
  };
  // A context built by hand with a single handler: the read blocks in the held model, and no files
  // or settings are involved.
  auto c = std::make_shared<McpServerContext>();
  c->groups[static_cast<std::size_t>(McpGroup::Direct)] = true;
  c->handlers["get_history"] = [held](const McpToolArgs&) -> core::Result<std::string> {
    held->hold();
    return std::string("[]");
  };
  McpServerOptions o;
  o.enabled = true;
  auto server = mcp_listen(o, c, nullptr);
  ASSERT_TRUE(server.has_value()) << server.error().message;
  const std::uint16_t port = (*server)->port();
  auto post = [port](const std::string& body) {
    return test::raw_request(port, "POST", "/mcp", body, "Content-Type: application/json\r\n");
  };
  // A jthread joins when it is destroyed. The guard below is declared later and so destroyed
  // first; the other way round, the join would wait for reads that nobody lets go.
  std::vector<std::jthread> readers;
  Release release_at_end{held};  // before the readers are joined
  for (int i = 0; i < 2; ++i)
    readers.emplace_back([&post, i] { (void)post(call_body(i, "get_history", json::object())); });
  // Both reads must be inside the handler before the ping is sent, or the ping could be answered
  // while a thread was still free.
  ASSERT_TRUE(held->wait_for_waiting(2));
  auto pong = post(R"({"jsonrpc":"2.0","id":9,"method":"ping"})");
  ASSERT_TRUE(pong.has_value()) << pong.error().message;
  EXPECT_EQ(pong->body, R"({"id":9,"jsonrpc":"2.0","result":{}})");
  held->release();
}

// A read runs where it arrived, on the I/O thread that read its request,
// with no hand-over; an enhancement, which may wait long, goes to the pool.
TEST(McpConcurrency, AReadRunsOnTheIoThreadThatReadItAnEnhancementOnThePool) {
  std::mutex mu;
  // Maps each tool to the names of the threads it ran on. The handlers write to it from the
  // server's threads, so each access takes mu.
  std::map<std::string, std::set<std::string>> ran_on;
  // Makes a handler that notes the name of the thread it runs on. The tool's name is captured by
  // value because the parameter is gone by the time the handler is called.
  auto recording = [&](std::string tool) {
    return [&mu, &ran_on, tool](const McpToolArgs&) -> core::Result<std::string> {
      // Linux keeps at most 15 characters of a thread name and a closing null, so 32 bytes hold
      // any name whole.
      char name[32] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      std::lock_guard lock(mu);
      ran_on[tool].insert(name);
      return std::string("[]");
    };
  };
  auto c = std::make_shared<McpServerContext>();
  c->groups[static_cast<std::size_t>(McpGroup::Direct)] = true;
  c->handlers["get_history"] = recording("get_history");
  c->handlers["enhance_text"] = recording("enhance_text");
  McpServerOptions o;
  o.enabled = true;
  auto server = mcp_listen(o, c, nullptr);
  ASSERT_TRUE(server.has_value()) << server.error().message;
  for (int i = 0; i < 5; ++i) {
    for (const auto& [tool, args] : {std::pair{"get_history", json::object()}, {"enhance_text", json{{"text", "t"}}}}) {
      auto r = test::raw_request((*server)->port(), "POST", "/mcp", call_body(i, tool, args),
                                 "Content-Type: application/json\r\n");
      ASSERT_TRUE(r.has_value()) << r.error().message;
      ASSERT_EQ(r->status, 200) << r->body;
    }
  }
  std::lock_guard lock(mu);
  // Checked first because the loop below would pass over an empty set without testing anything.
  ASSERT_FALSE(ran_on["get_history"].empty());
  for (const auto& name : ran_on["get_history"]) EXPECT_TRUE(name.starts_with("mcp-server-io")) << name;
  ASSERT_FALSE(ran_on["enhance_text"].empty());
  for (const auto& name : ran_on["enhance_text"]) EXPECT_TRUE(name.starts_with("mcp-tool-")) << name;
}

// The pool's lanes: one of one keeps its calls' order and lets other lanes
// go on; the enhancement lane takes at most its share of the threads.
TEST(McpCallPool, ALaneRunsAtMostItsLimitInTheOrderGivenWhileTheOthersGoOn) {
  // Guards the log and both counters. The tasks run on pool threads, so the test takes it too
  // before reading them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> log;
  int enhancing = 0;
  int most_enhancing = 0;
  // Takes mu itself, so a task must not call it with the lock held; the enhancement tasks change
  // their counters under the lock directly.
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    log.push_back(std::move(what));
    cv.notify_all();
  };
  auto seen = [&](const std::string& what) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, test::kWaitLimit, [&] { return std::find(log.begin(), log.end(), what) != log.end(); });
  };
  test::Gate writes;
  test::Gate enhancements;
  // Declared after the gates, so the pool is destroyed before them and no task can be left waiting
  // on a gate that is gone.
  McpCallPool pool;
  // Whatever fails, the tasks end before what they use goes.
  struct OpenAtEnd {
    test::Gate& a;
    test::Gate& b;
    ~OpenAtEnd() {
      a.open();
      b.open();
    }
  } open_at_end{writes, enhancements};
  // The first write stays in its lane until the gate opens. The second is queued behind it and
  // must wait even though the pool has threads free, as the read that gets through shows.
  ASSERT_TRUE(pool.submit(McpLane::Write, [&] {
    note("w1 start");
    writes.wait();
    note("w1 end");
  }));
  ASSERT_TRUE(pool.submit(McpLane::Write, [&] { note("w2 start"); }));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(pool.submit(McpLane::Enhance, [&] {
      {
        std::lock_guard lock(mu);
        // Keeps the highest number of enhancements seen running at once. The count goes up under
        // the lock, so no overlap is missed.
        most_enhancing = std::max(most_enhancing, ++enhancing);
        cv.notify_all();
      }
      // Waits without holding mu; otherwise the first enhancement would block note() and the other
      // tasks.
      enhancements.wait();
      std::lock_guard lock(mu);
      --enhancing;
    }));
  ASSERT_TRUE(pool.submit(McpLane::Read, [&] { note("read"); }));
  // The read runs while the first write and two enhancements hold their lanes.
  ASSERT_TRUE(seen("read"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, test::kWaitLimit, [&] { return enhancing >= 2; }));
  }
  // Only the writes are let go here, so the second write has to start while the enhancements still
  // hold their lane.
  writes.open();
  ASSERT_TRUE(seen("w2 start"));
  enhancements.open();
  // The checks below need the tasks to have ended, including the third enhancement, which gets a
  // place only when one of the first two finishes.
  pool.stop(test::kWaitLimit);
  std::lock_guard lock(mu);
  // Gives the position of a note in the log; one that is missing gives the log's size and so
  // counts as later than every other.
  const auto at = [&](const std::string& what) { return std::find(log.begin(), log.end(), what) - log.begin(); };
  EXPECT_LT(at("w1 end"), at("w2 start")) << "the second write started before the first ended";
  // Exactly two: the wait above saw two running at once, and the third must never have joined
  // them.
  EXPECT_EQ(most_enhancing, 2);
  EXPECT_EQ(enhancing, 0);
}

}  // namespace
}  // namespace quelby::mcp
