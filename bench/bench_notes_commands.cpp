// The note commands over the bridge on a store of 10,000 notes of 2 KB, with
// the real sqlite-vec and the generated embedding model:
// - update_note (save, index refresh, wake): p50 beside notes_update_note
//   alone on the same store in the same run;
// - reindex_vector_store: notes per second beside a bare loop that embeds
//   each note and inserts its row into an empty vec0 table.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "commands/dispatch.h"
#include "core/process.h"
#include "core/wake_channel.h"
#include "fakes/raw_http.h"
#include "host/bridge.h"
#include "host/shell.h"
#include "notes/commands/index_rebuild.h"
#include "notes/commands/note_commands.h"
#include "notes/jobs/note_hook.h"
#include "notes/notes_state.h"
#include "notes/search/embeddings.h"
#include "notes/search/fts_index.h"
#include "notes/search/live_queries.h"
#include "notes/search/search_db.h"
#include "notes/search/vector_index.h"
#include "notes/store/note_ops.h"
#include "notes/store/notebook_ops.h"
#include "notes/store/notes_store.h"
#include "support/running_app.h"

namespace {

using namespace quelby;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// Times two note commands through a running bridge and pairs each with direct calls on the same
// data. world() builds the setup on its first call, and the six benchmarks then share that one
// store, search database and embedder, so what one benchmark writes is still there for the next.
// The update benchmarks collect microsecond samples that report_p50 turns into counters; the
// indexing benchmarks measure their own seconds and hand them to the library as manual time. main
// runs them, then sets the medians against each other in two summary lines.
constexpr int kNotes = 10'000;

const char* kBenchWords[] = {"budget", "plan", "meeting", "notes", "grocery", "list", "garden", "tomato", "travel",
                             "flight", "hotel", "invoice", "report", "quarterly", "review", "design", "launch",
                             "customer", "roadmap", "hiring", "offsite", "sprint", "retro", "draft", "summary"};

// Joins random words with single spaces until the text reaches 2048 bytes, then cuts it to exactly
// that size, so the last word may be broken off. The generator comes in by reference and moves on
// with each word, which gives consecutive notes different texts.
std::string body_of(std::mt19937& rng) {
  std::string s;
  while (s.size() < 2048) {
    if (!s.empty()) s += ' ';
    s += kBenchWords[rng() % std::size(kBenchWords)];
  }
  s.resize(2048);
  return s;
}

// std::exit runs the destructors of static objects, so the temporary folder made in world() is
// removed on this path too. As the function does not return, callers can use the checked value
// straight after the test.
[[noreturn]] void bench_fail(const char* what) {
  std::fprintf(stderr, "bench_notes_commands: %s\n", what);
  std::exit(1);
}

// Holds everything the benchmarks share. The database and embedder are shared pointers because the
// app's state holds them as well: a command sent over the bridge and a direct call here work on
// the same open objects.
struct World {
  fs::path dir;
  std::shared_ptr<notes::NotesState> state = std::make_shared<notes::NotesState>();
  std::shared_ptr<notes::LocalEmbedder> embedder;
  std::shared_ptr<notes::SearchDb> db;
  std::unique_ptr<notes::NotesFile> file;
  // A copy of the notes as first generated. Edits go to the file and the index, not to this list,
  // so the bulk indexing loops work on the same texts in each repetition.
  std::vector<notes::Note> notes;
  std::string target_id;
  core::WakeChannelPair wake = core::make_wake_channel();
  std::shared_ptr<commands::Dispatcher> dispatcher;
  std::unique_ptr<test::RunningApp> app;
  std::unique_ptr<host::Bridge> bridge;

  // Writes a complete HTTP request by hand. The JSON is dumped first because Content-Length needs
  // its size in bytes. The token and origin come from the running bridge, so this can be called
  // only once bridge is set.
  std::string request(std::string_view command, const Json& args) const {
    const std::string body = args.dump();
    return "POST /invoke/" + std::string(command) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
           bridge->token() + "\r\nOrigin: " + bridge->origin() +
           "\r\nX-Quelby-Window: main\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }
};

// Callers fetch the world before their timing loop, which keeps the long setup out of the measured
// time. The first benchmark to run pays for it.
World& world() {
  static World* w = [] {
    auto* w = new World;
    // Removed at exit (std::exit included); the world itself is never destroyed.
    static bench::TempDir dir("quelby-bench-note-commands");
    w->dir = dir.path();
    ::setenv("QUELBY_CONFIG_DIR", w->dir.c_str(), 1);
    // Comes before the database is opened and its tables are made, since a vec0 table needs the
    // sqlite-vec module.
    if (!notes::sqlite_vec_register(QUELBY_SQLITE_VEC_SO)) bench_fail("sqlite-vec");
    auto gen = core::run_capture({"/usr/bin/python3",
                                  std::string(QUELBY_SOURCE_DIR) + "/tests/fixtures/gen_embedding_model.py",
                                  (w->dir / "model").string()},
                                 std::chrono::seconds(120));
    // Two failures are told apart from success here: the generator could not be run to an end, or
    // it ran and exited with an error.
    if (!gen || !gen->status.success()) bench_fail("model generator");
    auto embedder = notes::local_embedder_load(w->dir / "model");
    if (!embedder) bench_fail("model load");
    w->embedder = std::make_shared<notes::LocalEmbedder>(std::move(*embedder));
    auto opened = notes::SearchDb::open(w->dir / "quelby_notes.db");
    if (!opened) bench_fail("open");
    w->db = std::make_shared<notes::SearchDb>(std::move(*opened));
    if (!notes::vector_create_table(*w->db) || !notes::fts_create_schema(*w->db)) bench_fail("schema");

    w->file = std::make_unique<notes::NotesFile>(notes::notes_file());
    notes::NotesStore store;
    store.notebooks.push_back({"default", "Notes", "1700000000", "1700000000", std::nullopt});
    // A fixed seed makes mt19937 yield the same sequence on each run, so the note texts, and with
    // them the indexing work, are comparable between runs.
    std::mt19937 rng(7);
    for (int i = 0; i < kNotes; ++i) {
      notes::Note n;
      n.id = notes::new_uuid_text();
      n.notebook_id = "default";
      n.title = "Note " + std::to_string(i);
      n.content = body_of(rng);
      n.created_at = n.updated_at = "1700000000";
      n.tags = {"bench"};
      store.notes.push_back(std::move(n));
    }
    // Runs before the list is copied and saved, so that both the copy and the file carry its
    // result.
    notes::notes_store_reindex_titles(store.notes);
    // The one note that the three update benchmarks work on. Its id is freshly generated, so it
    // has to be remembered here.
    w->target_id = store.notes[42].id;
    w->notes = store.notes;
    if (!w->file->save(store)) bench_fail("notes.json");
    // The store's notes are indexed, as on a machine that has used them: an
    // edit then works against a full index, not an empty one.
    if (!notes::fts_rewrite_notes(*w->db, store.notes, [](const notes::Note&, const core::Error&) {}))
      bench_fail("full-text index");
    for (const auto& n : store.notes) {
      if (!notes::vector_upsert_note(*w->db, *w->embedder, n)) bench_fail("vector index");
    }

    w->state->search_db.put(w->db);
    w->state->embedder.put(w->embedder);
    // Nobody drains it: once 8 are pending, further wakes are dropped, as
    // with a busy sync thread.
    w->state->notes_sync_wake.put(w->wake.sender);

    // The registry is filled before it is moved into the dispatcher; the two register calls supply
    // update_note and reindex_vector_store, the commands sent below.
    commands::ArmRegistry arms;
    notes::register_note_commands(arms);
    notes::register_index_rebuild_commands(arms);
    w->dispatcher = commands::Dispatcher::create(std::move(arms));
    host::ShellBuilder builder;
    host::WindowConfig main;
    main.label = "main";
    builder.window(main);
    builder.manage(w->state);
    builder.invoke_handler(w->dispatcher->handler());
    // The order matters from here on: the builder needs the dispatcher's handler before the app
    // starts, and the bridge needs the handle of the started app.
    auto running = test::RunningApp::start(builder);
    if (!running) bench_fail("shell");
    w->app = std::make_unique<test::RunningApp>(std::move(*running));
    host::BridgeOptions options;
    // The lambda keeps its own shared pointer, so the dispatcher lives at least as long as the
    // bridge can ask it.
    options.quick_command = [d = w->dispatcher](std::string_view c) { return d->answers_at_once(c); };
    auto b = host::Bridge::start(w->app->handle(), std::move(options));
    if (!b) bench_fail("bridge");
    w->bridge = std::move(*b);
    return w;
  }();
  return *w;
}

// Two texts taken in turn, so every edit changes the note.
std::string edit_text(std::size_t i) { return (i % 2 ? "Edited, odd " : "Edited, even ") + std::string(2036, 'e'); }

// Sorts the samples in place and picks by index. With 40 samples, p50 is element 20 and p90 is
// element 36 (40 * 9 / 10), counted from zero. Dividing by 1e3 turns microseconds into
// milliseconds. Without samples no counter is set, which also avoids indexing an empty vector.
void report_p50(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["p50_ms"] = us[us.size() / 2] / 1e3;
  state.counters["p90_ms"] = us[us.size() * 9 / 10] / 1e3;
}

void BM_NotesUpdateNoteAlone(benchmark::State& state) {
  auto& w = world();
  std::vector<double> us;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto note = notes::notes_update_note(*w.file, w.target_id, std::nullopt, edit_text(i++), std::nullopt,
                                         notes::RevisionSource::user_edit());
    if (!note) {
      state.SkipWithError("update failed");
      // SkipWithError does not leave the loop by itself. Returning here keeps the failed call out
      // of the samples and sets no percentile counters.
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  report_p50(state, us);
}

// What the command adds to the save: the index refresh.
void BM_IndexRefreshAlone(benchmark::State& state) {
  auto& w = world();
  auto note = notes::notes_get_live_note(*w.file, w.target_id);
  if (!note) return state.SkipWithError("no note");
  std::vector<double> us;
  std::size_t i = 0;
  for (auto _ : state) {
    // The new text goes into this local copy alone. The loop saves nothing, so the time holds no
    // file write from it.
    note->content = edit_text(i++);
    const auto t0 = std::chrono::steady_clock::now();
    notes::notes_index_note(*w.state, *note);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  report_p50(state, us);
}

void BM_UpdateNoteOverTheBridge(benchmark::State& state) {
  auto& w = world();
  // One connection serves all the requests, which leaves the cost of connecting out of the
  // samples.
  auto conn = test::RawConnection::connect(w.bridge->port());
  if (!conn) {
    state.SkipWithError("no connection");
    return;
  }
  std::vector<double> us;
  std::size_t i = 1;
  for (auto _ : state) {
    // Built before the clock starts: dumping the JSON and joining the headers is the client's
    // work, not the command's.
    const std::string req = w.request("update_note", {{"noteId", w.target_id}, {"content", edit_text(i++)}});
    const auto t0 = std::chrono::steady_clock::now();
    if (!conn->send(req)) {
      state.SkipWithError("send failed");
      return;
    }
    auto res = conn->read_response(std::chrono::seconds(60));
    // A reply that arrives but does not begin with the ok key counts as a failure too, so a quick
    // error answer cannot pass for a fast update.
    if (!res || !res->body.starts_with(R"({"ok":)")) {
      state.SkipWithError("no answer");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  report_p50(state, us);
}

// The bare baseline: embed each note and insert its row, nothing else.
void BM_BareEmbedAndInsert(benchmark::State& state) {
  auto& w = world();
  sqlite3* h = w.db->handle();
  // Each repetition starts from a new, empty table. Dropping, creating and preparing happen before
  // t0 and stay out of the reported time.
  for (auto _ : state) {
    if (sqlite3_exec(h, "DROP TABLE IF EXISTS vec_bare; CREATE VIRTUAL TABLE vec_bare USING vec0(note_id TEXT PRIMARY KEY, embedding float[384])",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
      bench_fail("vec_bare");
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "INSERT INTO vec_bare(note_id, embedding) VALUES (?, ?)", -1, &st, nullptr) != SQLITE_OK)
      bench_fail("prepare");
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& n : w.notes) {
      auto e = notes::local_embed_text(*w.embedder, notes::vector_note_text(n.title, n.content, n.tags));
      if (!e) bench_fail("embed");
      // SQLITE_STATIC lets SQLite use the id without a copy, which holds because w.notes outlives
      // the statement. The embedding is a local of this loop turn, so it is bound with
      // SQLITE_TRANSIENT and copied. Its size must match the column: 384 floats of 4 bytes are
      // 1536 bytes.
      sqlite3_bind_text(st, 1, n.id.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_blob(st, 2, e->data(), static_cast<int>(e->size() * sizeof(float)), SQLITE_TRANSIENT);
      if (sqlite3_step(st) != SQLITE_DONE) bench_fail("insert");
      // A stepped statement must be reset before new values can be bound to it for the next note.
      sqlite3_reset(st);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sqlite3_finalize(st);
    // With UseManualTime this value is what the library reports. A pass of 50 s, for example,
    // gives 10,000 / 50 = 200 notes per second.
    state.SetIterationTime(s);
    state.counters["notes_per_s"] = kNotes / s;
  }
  (void)sqlite3_exec(h, "DROP TABLE IF EXISTS vec_bare", nullptr, nullptr, nullptr);
}

// The rebuild's full-text pass alone, to show its share.
void BM_FullTextPassAlone(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // Errors passed to the callback for single notes are dropped; a failed result of the whole
    // call ends the run.
    if (!notes::fts_rewrite_notes(*w.db, w.notes, [](const notes::Note&, const core::Error&) {})) bench_fail("fts");
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    state.counters["notes_per_s"] = kNotes / s;
  }
}

void BM_ReindexOverTheBridge(benchmark::State& state) {
  auto& w = world();
  auto conn = test::RawConnection::connect(w.bridge->port());
  if (!conn) {
    state.SkipWithError("no connection");
    return;
  }
  // The command takes no arguments, so one request text serves for each iteration.
  const std::string req = w.request("reindex_vector_store", Json::object());
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!conn->send(req)) {
      state.SkipWithError("send failed");
      return;
    }
    // The clock runs until the reply has been read, and the wait is long because a pass over the
    // whole store can take minutes.
    auto res = conn->read_response(std::chrono::minutes(20));
    if (!res || !res->body.starts_with(R"({"ok":)")) {
      state.SkipWithError("no answer");
      return;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    state.counters["notes_per_s"] = kNotes / s;
  }
}

// The library runs benchmarks in the order they are registered. Here 40 iterations give 40 samples
// for the percentiles; the bulk passes below run once per repetition, three times over, and main
// takes the median.
BENCHMARK(BM_NotesUpdateNoteAlone)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexRefreshAlone)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateNoteOverTheBridge)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareEmbedAndInsert)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_FullTextPassAlone)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ReindexOverTheBridge)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  const double bare_p50 = reporter.median_counter("BM_NotesUpdateNoteAlone", 1, "p50_ms");
  const double bridge_p50 = reporter.median_counter("BM_UpdateNoteOverTheBridge", 1, "p50_ms");
  // Both medians must be above zero, or the line is left out and nothing is divided by zero. The
  // target is only printed: missing it does not change the exit code.
  if (bare_p50 > 0 && bridge_p50 > 0)
    std::printf("update_note over the bridge: p50 %.1f ms = %.2fx notes_update_note alone (%.1f ms); target <= 1.2x\n",
                bridge_p50, bridge_p50 / bare_p50, bare_p50);
  const double bare_rate = reporter.median_counter("BM_BareEmbedAndInsert", 1, "notes_per_s");
  const double rate = reporter.median_counter("BM_ReindexOverTheBridge", 1, "notes_per_s");
  // Time is the inverse of rate, so the baseline's rate is on top: 200 notes/s bare against 160
  // over the bridge gives 200 / 160 = 1.25x the time.
  if (bare_rate > 0 && rate > 0)
    std::printf("reindex_vector_store: %.0f notes/s; the bare embed-and-insert loop %.0f notes/s: %.2fx its time; "
                "target <= 1.2x\n",
                rate, bare_rate, bare_rate / rate);
  std::printf("load average: %s\n", quelby::bench::load_average().c_str());
  return 0;
}
