// The native tool-calling turn's own cost.
// A turn of three model calls through the cloud proxy's tool-calling stream
// (two tool calls, then one, then the answer) against an instantly answering
// fake over 10,000 notes, against the same three requests sent bare through
// llm_chat_with_tools plus the same three tool bodies called directly
// (target: at most 1.2x). And the way of a streamed fragment from the
// turn's token callback to the delivered "notes-agent-token" event on a
// running shell (target: p50 under 1 ms).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "boards/boards_state.h"
#include "fakes/llm_fake.h"
#include "llm/tool_chat.h"
#include "notes/notes_state.h"
#include "notes/search/live_queries.h"
#include "notes/store/notes_store.h"
#include "notes_agent/native_turn.h"
#include "notes_agent/tool_exec.h"
#include "support/running_app.h"

namespace {

using namespace quelby;
using Clock = std::chrono::steady_clock;

constexpr int kNativeNotes = 10'000;

notes::Note native_note(std::string id, std::string title, std::string content) {
  notes::Note n;
  n.id = std::move(id);
  n.title = std::move(title);
  n.content = std::move(content);
  n.notebook_id = "nb1";
  n.created_at = n.updated_at = "1700000000";
  return n;
}

// dir has to stay above state, whose initializer reads it, and fake above client, which is built
// from the fake's address and is destroyed before it.
struct NativeWorld {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quelby-bench-native-" + std::to_string(::getpid()));
  std::unique_ptr<notes::NotesFile> file;
  notes_agent::NotesAgentState state{std::make_shared<notes::NotesState>(),
                                     std::make_shared<boards::BoardsState>(boards::BoardsFile(dir / "boards.json"))};
  test::FakeLlmServer fake;
  std::unique_ptr<llm::LlmClient> client;
  std::vector<test::FakeToolReply> script;
  std::vector<notes_agent::ToolCall> calls;

  NativeWorld() {
    std::filesystem::create_directories(dir);
    notes::NotesStore store;
    store.notebooks.push_back({"nb1", "Work", "1700000000", "1700000000", std::nullopt});
    std::string content;
    for (int i = 0; content.size() < 5000; ++i) content += "Line " + std::to_string(i) + " of the open note.\n";
    store.notes.push_back(native_note("open", "Open", content));
    for (int i = 0; i < kNativeNotes; ++i)
      store.notes.push_back(native_note("note-" + std::to_string(i), "Note " + std::to_string(i),
                                        "Some dictated text about topic " + std::to_string(i % 97) + "."));
    file = std::make_unique<notes::NotesFile>(dir / "notes.json");
    (void)file->save(store);
    auto http = core::HttpClient::create();
    client = std::make_unique<llm::LlmClient>(llm::LlmClient{*http, llm::ProviderEndpoints::all_at(fake.base_url())});
    // The same two argument objects are dumped into the script and parsed into the direct calls,
    // so the tools get equal arguments on both sides.
    const nlohmann::json read = {{"id", "note-7"}}, list = {{"query", "topic 5"}};
    // Each entry is a reply's text and its tool calls (id, name, arguments as text). The third has
    // text and no calls, which ends the turn, so the script makes three requests and three tool
    // runs.
    script = {{"", {{"c1", "read_note", read.dump()}, {"c2", "list_notes", list.dump()}}},
              {"", {{"c3", "list_notebooks", "{}"}}},
              {"Your notes on topic 5 are short dictations.", {}}};
    calls = {{"read_note", core::Json::parse(read.dump())},
             {"list_notes", core::Json::parse(list.dump())},
             {"list_notebooks", core::Json::object()}};
  }
  ~NativeWorld() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

NativeWorld& native_world() {
  static NativeWorld w;
  return w;
}

notes_agent::TurnRequest native_request() {
  notes_agent::TurnRequest r;
  r.native_tools = true;
  r.user_message = "What do my notes say about topic 5?";
  r.scope = notes_agent::AgentScope::AllNotebooks;
  r.current_note_id = "open";
  return r;
}

notes_agent::AgentModel native_model() { return {"cloud", "default", "jwt", "", {}}; }

void BM_NativeTurnThreeCalls(benchmark::State& state) {
  auto& w = native_world();
  notes_agent::NotesAgentEmitter emitter;
  const auto request = native_request();
  for (auto _ : state) {
    state.PauseTiming();
    w.fake.script_tool_replies(w.script);
    state.ResumeTiming();
    auto reply = notes_agent::notes_agent_run_turn_graph(*w.client, w.state, *w.file, request, emitter, native_model());
    // The 3 is the number of calls in the script, two and then one. A turn that stopped sooner
    // would give a time that cannot be compared.
    if (!reply || reply->tool_trace.size() != 3) state.SkipWithError("the turn did not run its three tools");
  }
}
BENCHMARK(BM_NativeTurnThreeCalls)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

// Turns a recorded request body back into the argument of llm_chat_with_tools. The session token
// is not read from the body but written by hand, and has to stay equal to the "jwt" in
// native_model.
llm::ToolTurn tool_turn_of(const nlohmann::json& body) {
  llm::ToolTurn t;
  t.system_prompt = body.value("system", "");
  t.model = body.value("model", "");
  // value() falls back when the key is absent: a body without max_tokens gives 1024. A key that is
  // present with an unsuitable type throws instead.
  t.max_tokens = body.value("max_tokens", 1024u);
  t.temperature = body.value("temperature", 0.3f);
  t.feature = body.value("feature", "");
  t.session_token = "jwt";
  // body is const, so operator[] cannot add a missing key, and "messages" has to be there. The
  // optional fields are tested with contains() before they are read for the same reason.
  for (const auto& m : body["messages"]) {
    llm::ToolChatMessage msg;
    msg.role = m["role"];
    // Reading a null content as a string would throw, so a message without text, such as one that
    // only carries tool calls, keeps the default content.
    if (m.contains("content") && m["content"].is_string()) msg.content = m["content"].get<std::string>();
    // Kept as raw JSON, so the call ids survive and still match the tool_call_id of the results
    // that follow.
    if (m.contains("tool_calls")) msg.tool_calls = m["tool_calls"].get<std::vector<nlohmann::json>>();
    if (m.contains("tool_call_id")) msg.tool_call_id = m["tool_call_id"].get<std::string>();
    if (m.contains("name")) msg.name = m["name"].get<std::string>();
    t.messages.push_back(std::move(msg));
  }
  if (body.contains("tools"))
    for (const auto& tool : body["tools"])
      t.tools.push_back({tool["function"]["name"], tool["function"]["description"],
                         tool["function"]["parameters"].dump()});
  return t;
}

// The same three requests, bare, and the same three tools called directly.
void BM_BareThreeCallsAndTools(benchmark::State& state) {
  auto& w = native_world();
  w.fake.script_tool_replies(w.script);
  const std::size_t before = w.fake.requests().size();
  notes_agent::NotesAgentEmitter emitter;
  (void)notes_agent::notes_agent_run_turn_graph(*w.client, w.state, *w.file, native_request(), emitter, native_model());
  std::vector<llm::ToolTurn> turns;
  const auto requests = w.fake.requests();
  // Parsed before timing starts. The recorded bodies already hold the tool results, so each bare
  // request carries the conversation as the turn sent it.
  for (std::size_t i = before; i < requests.size(); ++i) turns.push_back(tool_turn_of(nlohmann::json::parse(requests[i].body)));
  for (auto _ : state) {
    state.PauseTiming();
    w.fake.script_tool_replies(w.script);
    state.ResumeTiming();
    for (const auto& t : turns) benchmark::DoNotOptimize(llm::llm_chat_with_tools(*w.client, t, {}));
    const auto open = notes::notes_get_live_note(*w.file, "open");
    for (const auto& call : w.calls)
      benchmark::DoNotOptimize(
          notes_agent::notes_agent_execute_tool(w.state, *w.file, call, notes_agent::AgentScope::AllNotebooks, open));
  }
}
BENCHMARK(BM_BareThreeCallsAndTools)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

// Fragment in the turn's callback to the event delivered to a subscriber.
double token_event_p50_us() {
  // Send times and arrival times go into two lists that are paired by index, which relies on
  // events arriving in the order they were emitted. The result is -1 if the app does not start or
  // nothing was paired, and main then prints no line for it.
  auto& w = native_world();
  host::ShellBuilder builder;
  host::WindowConfig main;
  main.label = "main";
  main.visible = false;
  builder.window(main);
  auto app = test::RunningApp::start(builder);
  if (!app) return -1;
  // Guards both lists: the turn's callback writes one and the subscriber the other, possibly on
  // different threads.
  std::mutex mu;
  std::vector<Clock::time_point> sent, seen;
  (void)app->handle().subscribe_emitted([&](const host::Event& e) {
    // An event of another name counted here would shift all the pairs after it.
    if (e.name != "notes-agent-token") return;
    std::lock_guard lock(mu);
    seen.push_back(Clock::now());
  });
  notes_agent::NotesAgentEmitter emitter;
  emitter.app = app->handle();
  auto request = native_request();
  request.on_token = [&](std::string_view delta) {
    {
      // The lock ends before the emit. Held across it, it would delay the subscriber's time stamp,
      // or deadlock if the event were delivered on this same thread, as std::mutex is not
      // recursive.
      std::lock_guard lock(mu);
      sent.push_back(Clock::now());
    }
    notes_agent::notes_agent_emit_token(emitter, delta);
  };
  // 63 copies of the 32-byte piece make 2,016 bytes, the first length not below 2,000.
  std::string long_answer;
  while (long_answer.size() < 2000) long_answer += "A streamed piece of the answer. ";
  for (int round = 0; round < 20; ++round) {
    w.fake.script_tool_replies({{long_answer, {}}});
    (void)notes_agent::notes_agent_run_turn_graph(*w.client, w.state, *w.file, request, emitter, native_model());
  }
  (void)app->stop();
  // The app is stopped before this point because the subscriber writes to locals of this function,
  // and those are destroyed before app is.
  std::vector<double> us;
  std::lock_guard lock(mu);
  // If events were still undelivered at the stop, seen is the shorter list and the last fragments
  // have no partner; they are left out.
  for (std::size_t i = 0; i < std::min(sent.size(), seen.size()); ++i)
    us.push_back(std::chrono::duration<double, std::micro>(seen[i] - sent[i]).count());
  if (us.empty()) return -1;
  // Only the middle element has to be in place, so no full sort is needed. An even count gives the
  // upper of the two middle values: for 10, 40, 20 and 30 the index is 2 and the result 30.
  std::nth_element(us.begin(), us.begin() + static_cast<std::ptrdiff_t>(us.size() / 2), us.end());
  return us[us.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  const double turn = reporter.median_us("BM_NativeTurnThreeCalls");
  const double bare = reporter.median_us("BM_BareThreeCallsAndTools");
  if (turn > 0 && bare > 0)
    std::printf("native three-call turn over %d notes: median %.2f ms vs bare calls + tools %.2f ms: %.2fx "
                "(target <= 1.2x)\n",
                kNativeNotes, turn / 1e3, bare / 1e3, turn / bare);
  // Called outside the benchmark runner, so it runs whichever benchmarks were selected, and builds
  // the shared world if none of them did.
  const double p50 = token_event_p50_us();
  if (p50 >= 0) std::printf("token callback to notes-agent-token event: p50 %.1f us (target < 1 ms)\n", p50);
  std::fflush(stdout);
  native_world().fake.http().stop();
  return 0;
}
