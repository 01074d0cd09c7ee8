// The notes assistant's own cost.
// 1. Preparing a rewrite proposal of 24,000 bytes and running the data-loss
//    guard on it (target: at most 1 ms).
// 2. A text-protocol turn of six model calls (five tool calls, then the
//    answer) against an instantly answering fake model server over 10,000
//    notes, against the same six requests sent bare through
//    llm_chat_complete_reply plus the same five tool bodies called directly
//    (targets: at most 200 ms of own time, at most 1.2x).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "boards/boards_state.h"
#include "fakes/llm_fake.h"
#include "llm/chat.h"
#include "notes/notes_state.h"
#include "notes/search/live_queries.h"
#include "notes/store/notes_store.h"
#include "notes_agent/action_proposal.h"
#include "notes_agent/action_summary.h"
#include "notes_agent/text_turn.h"
#include "notes_agent/tool_exec.h"

namespace {

using namespace quelby;

constexpr int kNotes = 10'000;

notes::Note make_note(std::string id, std::string title, std::string content, std::string notebook) {
  notes::Note n;
  n.id = std::move(id);
  n.title = std::move(title);
  n.content = std::move(content);
  n.notebook_id = std::move(notebook);
  n.created_at = n.updated_at = "1700000000";
  return n;
}

// Built once and shared by the three benchmarks. dir has to be declared before state, whose
// initializer builds a path from it, and fake before client, so that the client is destroyed while
// its server still exists.
struct World {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quelby-bench-agent-" + std::to_string(::getpid()));
  std::unique_ptr<notes::NotesFile> small;  // a few notes: the guard's store
  std::unique_ptr<notes::NotesFile> large;  // 10,000 notes: the turn's
  notes::Note focused;
  notes_agent::NotesAgentState state{std::make_shared<notes::NotesState>(),
                                     std::make_shared<boards::BoardsState>(boards::BoardsFile(dir / "boards.json"))};
  test::FakeLlmServer fake;
  std::unique_ptr<llm::LlmClient> client;
  std::vector<std::string> script;
  std::vector<notes_agent::ToolCall> calls;

  World() {
    std::filesystem::create_directories(dir / "small");
    std::filesystem::create_directories(dir / "large");
    std::string content;
    // Lines of 25 to 27 bytes are added until the text reaches 5,000 bytes: 190 lines, numbered 0
    // to 189, give 5,020.
    for (int i = 0; content.size() < 5000; ++i) content += "Line " + std::to_string(i) + " of the open note.\n";
    focused = make_note("open", "Open", content, "nb1");
    notes::NotesStore store;
    store.notebooks.push_back({"nb1", "Work", "1700000000", "1700000000", std::nullopt});
    store.notes = {focused, make_note("b", "B", "other", "nb1")};
    small = std::make_unique<notes::NotesFile>(dir / "small" / "notes.json");
    (void)small->save(store);
    // The same store object goes on growing, so the note with id "open" is in both files and can
    // be the current note of a turn on the large one. The remainder of 97 spreads the topics:
    // topic 5 falls to notes 5, 102, 199 and so on, 104 in all.
    for (int i = 0; i < kNotes; ++i)
      store.notes.push_back(make_note("note-" + std::to_string(i), "Note " + std::to_string(i),
                                      "Some dictated text about topic " + std::to_string(i % 97) +
                                          " and a little more to read.",
                                      "nb1"));
    large = std::make_unique<notes::NotesFile>(dir / "large" / "notes.json");
    (void)large->save(store);

    auto http = core::HttpClient::create();
    // The provider endpoints are all set to the fake's address, so the "openai" calls below reach
    // it and their bodies can be read back from requests().
    client = std::make_unique<llm::LlmClient>(llm::LlmClient{*http, llm::ProviderEndpoints::all_at(fake.base_url())});
    const auto call = [](std::string name, nlohmann::json args) {
      return notes_agent::ToolCall{std::move(name), core::Json::parse(args.dump())};
    };
    // One list feeds both sides: it becomes the scripted replies here and is executed directly by
    // the bare benchmark. Its length is repeated as the 5 that BM_TextTurnSixCalls checks, so the
    // two have to change together.
    calls = {call("read_note", {{"id", "open"}}), call("list_notes", {{"query", "topic 5"}}),
             call("list_notebooks", nlohmann::json::object()), call("find_related", {{"query", "topic 42"}}),
             call("read_note", {{"id", "note-7"}})};
    // Each call becomes a reply of its own, so five tool rounds come before the sixth reply, which
    // has no "TOOL: " prefix and ends the turn.
    for (const auto& c : calls) script.push_back("TOOL: " + llm::tool_call_json(c));
    script.push_back("Your notes on topic 5 are short dictations.");
  }
  ~World() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

World& world() {
  static World w;
  return w;
}

// The bare benchmark repeats this provider, model and key by hand in each ChatCall; a change here
// has to be made there too, or the two sides send different requests.
notes_agent::AgentModel bench_model() { return {"openai", "gpt-4o-mini", "key", ""}; }

void BM_PrepareAndGuard24k(benchmark::State& state) {
  auto& w = world();
  std::string update;
  while (update.size() < 24'000) update += "A revised line of the note with <b>tags</b> and a<b.\n";
  // The loop stops at 453 copies of the 53-byte line, 24,009 bytes, and the cut brings that to
  // exactly 24,000. The text is ASCII, so the cut cannot split a character.
  update.resize(24'000);
  notes_agent::NoteViews views;
  views.saw(w.focused.id, std::size_t{1} << 20);  // the model read the note whole
  for (auto _ : state) {
    // The action is rebuilt in each round because it is moved into the prepare call. Copying the
    // 24,000 bytes into it is therefore part of the measured time.
    notes_agent::RawAction raw;
    raw.kind = "update_current_note";
    raw.content = update;
    auto p = notes_agent::notes_agent_prepare_action(*w.small, std::move(raw), w.focused);
    auto refusal = notes_agent::notes_agent_guard_data_loss(*w.small, *p, false, views);
    benchmark::DoNotOptimize(refusal);
  }
}
BENCHMARK(BM_PrepareAndGuard24k)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

void BM_TextTurnSixCalls(benchmark::State& state) {
  auto& w = world();
  notes_agent::NotesAgentEmitter emitter;
  notes_agent::TextTurnRequest request;
  request.user_message = "What do my notes say about topic 5?";
  request.scope = notes_agent::AgentScope::AllNotebooks;
  request.current_note_id = "open";
  for (auto _ : state) {
    // Each turn gets a full script of six replies, loaded while the clock is stopped so that
    // filling it does not count as the turn's time.
    state.PauseTiming();
    w.fake.script_replies(w.script);
    state.ResumeTiming();
    auto reply = notes_agent::notes_agent_run_turn(*w.client, w.state, *w.large, request, emitter, bench_model());
    // A turn that fails or ends early makes fewer calls and would look fast, so it is reported as
    // an error and not as a time.
    if (!reply || reply->tool_trace.size() != 5) state.SkipWithError("the turn did not run its five tools");
  }
}
BENCHMARK(BM_TextTurnSixCalls)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

// The same six requests, bare, and the same five tools called directly.
void BM_BareSixRequestsAndTools(benchmark::State& state) {
  auto& w = world();
  // The conversations the turn sends, recorded once.
  w.fake.script_replies(w.script);
  // The fake keeps the requests of earlier benchmarks as well, so the count taken before the turn
  // marks where its own begin: with 12 already recorded, the turn's six are entries 12 to 17.
  const std::size_t before = w.fake.requests().size();
  notes_agent::NotesAgentEmitter emitter;
  notes_agent::TextTurnRequest request;
  request.user_message = "What do my notes say about topic 5?";
  request.scope = notes_agent::AgentScope::AllNotebooks;
  request.current_note_id = "open";
  (void)notes_agent::notes_agent_run_turn(*w.client, w.state, *w.large, request, emitter, bench_model());
  std::vector<llm::ChatCall> calls;
  const auto requests = w.fake.requests();
  for (std::size_t i = before; i < requests.size(); ++i) {
    auto body = nlohmann::json::parse(requests[i].body);
    llm::ChatCall c;
    c.provider = "openai";
    c.api_key = "key";
    c.model = "gpt-4o-mini";
    c.max_tokens = 1500;
    c.timeout_secs = 60;
    for (const auto& m : body["messages"]) {
      if (m["role"] == "system") {
        c.system_prompt = m["content"];
      } else {
        c.messages.push_back({m["role"], m["content"]});
      }
    }
    calls.push_back(std::move(c));
  }
  for (auto _ : state) {
    state.PauseTiming();
    w.fake.script_replies(w.script);
    state.ResumeTiming();
    // The requests go out one after the other with their conversations already complete, and the
    // tools run after them, so this time leaves out the turn's work of building prompts and
    // reading tool lines out of replies.
    for (const auto& c : calls) benchmark::DoNotOptimize(llm::llm_chat_complete_reply(*w.client, c));
    const auto open = notes::notes_get_live_note(*w.large, "open");
    for (const auto& call : w.calls)
      benchmark::DoNotOptimize(notes_agent::notes_agent_execute_tool(w.state, *w.large, call,
                                                                     notes_agent::AgentScope::AllNotebooks, open));
  }
}
BENCHMARK(BM_BareSixRequestsAndTools)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  const double guard = reporter.median_us("BM_PrepareAndGuard24k");
  if (guard > 0)
    std::printf("prepare + data-loss guard of a 24,000-byte rewrite: median %.3f ms (target <= 1 ms)\n", guard / 1e3);
  const double turn = reporter.median_us("BM_TextTurnSixCalls"), bare = reporter.median_us("BM_BareSixRequestsAndTools");
  // The medians are in microseconds. With 30,000 for the turn and 25,000 for the bare side this
  // prints 30.0 ms, 25.0 ms, an own time of 5.0 ms and 1.20x. The check also keeps the ratio from
  // dividing by zero.
  if (turn > 0 && bare > 0)
    std::printf("six-call text turn over %d notes: median %.1f ms vs bare requests + tools %.1f ms: own time %.1f ms "
                "(target <= 200 ms), %.2fx (target <= 1.2x)\n",
                kNotes, turn / 1e3, bare / 1e3, (turn - bare) / 1e3, turn / bare);
  std::fflush(stdout);
  world().fake.http().stop();
  return 0;
}
