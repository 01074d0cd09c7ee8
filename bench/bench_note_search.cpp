// Note search over 10,000 notes: a full-text query, a vector KNN query over
// 10,000 x 384 floats (against a plain in-memory scan of the same floats, the
// memory-bandwidth bound), indexing throughput with the generated embedding
// model, and the search command's body end to end.
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/process.h"
#include "notes/search/embeddings.h"
#include "notes/search/fts_index.h"
#include "notes/search/note_search.h"
#include "notes/notes_state.h"
#include "notes/store/notes_store.h"
#include "notes/search/vector_index.h"

namespace {

using namespace quelby;
namespace fs = std::filesystem;
constexpr int kNotes = 10000;

const char* kWords[] = {"budget", "plan", "meeting", "notes", "q3", "grocery", "list", "milk", "bread", "eggs",
                        "garden", "tomato", "travel", "paris", "flight", "hotel", "invoice", "tax", "report",
                        "quarterly", "review", "design", "launch", "customer", "roadmap", "hiring", "offsite"};

struct World {
  fs::path dir;
  std::shared_ptr<notes::NotesState> state = std::make_shared<notes::NotesState>();
  std::unique_ptr<notes::NotesFile> file;
  std::vector<float> floats;  // the same vectors as vec_notes, for the scan baseline
  double index_seconds = 0;
};

std::string note_text(std::mt19937& rng, int words) {
  std::string out;
  for (int i = 0; i < words; ++i) {
    if (i) out += ' ';
    out += kWords[rng() % std::size(kWords)];
  }
  return out;
}

[[noreturn]] void bench_fail(const char* what) {
  std::fprintf(stderr, "bench_note_search: %s\n", what);
  std::exit(1);
}

World& world() {
  static World w = [] {
    World w;
    w.dir = fs::temp_directory_path() / ("quelby-bench-search-" + std::to_string(::getpid()));
    fs::create_directories(w.dir);
    if (!notes::sqlite_vec_register(QUELBY_SQLITE_VEC_SO)) bench_fail("sqlite-vec");
    auto gen = core::run_capture({"/usr/bin/python3", std::string(QUELBY_SOURCE_DIR) + "/tests/fixtures/gen_embedding_model.py",
                                  (w.dir / "model").string()},
                                 std::chrono::seconds(120));
    if (!gen || !gen->status.success()) bench_fail("model generator");
    auto embedder = notes::local_embedder_load(w.dir / "model");
    if (!embedder) bench_fail("model load");
    auto e = std::make_shared<notes::LocalEmbedder>(std::move(*embedder));
    auto opened = notes::SearchDb::open(w.dir / "quelby_notes.db");
    if (!opened) bench_fail("open");
    auto db = std::make_shared<notes::SearchDb>(std::move(*opened));
    if (!notes::vector_create_table(*db) || !notes::fts_create_schema(*db)) bench_fail("schema");
    w.file = std::make_unique<notes::NotesFile>(w.dir / "notes.json");
    notes::NotesStore store;
    std::mt19937 rng(42);
    for (int i = 0; i < kNotes; ++i) {
      notes::Note n;
      n.id = "note-" + std::to_string(i);
      n.notebook_id = i % 2 ? "nb1" : "nb2";
      n.title = note_text(rng, 4);
      n.content = note_text(rng, 60);
      n.created_at = n.updated_at = std::to_string(1700000000 + i);
      store.notes.push_back(std::move(n));
    }
    if (!w.file->save(store)) bench_fail("notes.json");
    // Each upsert is its own transaction, as in the program; only the disk
    // flushes are left out of the measurement.
    (void)db->exec("PRAGMA synchronous = OFF", "pragma");
    auto start = std::chrono::steady_clock::now();
    for (const auto& n : store.notes) {
      if (!notes::fts_upsert_note(*db, n) || !notes::vector_upsert_note(*db, *e, n)) bench_fail("index");
    }
    w.index_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const auto& n : store.notes) {
      auto v = notes::local_embed_text(*e, notes::vector_note_text(n.title, n.content, n.tags));
      w.floats.insert(w.floats.end(), v->begin(), v->end());
    }
    w.state->search_db.put(db);
    w.state->embedder.put(e);
    return w;
  }();
  return w;
}

void BM_FtsQuery(benchmark::State& st) {
  auto& w = world();
  auto db = w.state->search_db.get();
  for (auto _ : st) benchmark::DoNotOptimize(notes::fts_search(*db, "budget review -paris", std::nullopt, 20));
}
BENCHMARK(BM_FtsQuery)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_VectorKnn(benchmark::State& st) {
  auto& w = world();
  auto db = w.state->search_db.get();
  notes::Embedding q{};
  std::copy(w.floats.begin() + 384 * 17, w.floats.begin() + 384 * 18, q.begin());
  const std::string blob = notes::vector_blob(q);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db->handle(),
                     "SELECT note_id, distance FROM vec_notes WHERE embedding MATCH ? AND k = ? ORDER BY distance", -1,
                     &stmt, nullptr);
  for (auto _ : st) {
    sqlite3_reset(stmt);
    sqlite3_bind_blob(stmt, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
    sqlite3_bind_int(stmt, 2, 20);
    int rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) ++rows;
    benchmark::DoNotOptimize(rows);
  }
  sqlite3_finalize(stmt);
}
BENCHMARK(BM_VectorKnn)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Every distance of the same 10,000 x 384 floats, in memory: the bound set
// by reading them once.
void BM_ScanBaseline(benchmark::State& st) {
  auto& w = world();
  const float* q = w.floats.data() + 384 * 17;
  for (auto _ : st) {
    float best = 1e30f;
    for (int i = 0; i < kNotes; ++i) {
      const float* v = w.floats.data() + static_cast<std::size_t>(i) * 384;
      float d = 0;
      for (int k = 0; k < 384; ++k) d += (v[k] - q[k]) * (v[k] - q[k]);
      best = std::min(best, d);
    }
    benchmark::DoNotOptimize(best);
  }
}
BENCHMARK(BM_ScanBaseline)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_SearchCommand(benchmark::State& st) {
  auto& w = world();
  for (auto _ : st)
    benchmark::DoNotOptimize(notes::semantic_search_notes(*w.state, *w.file, "quarterly budget review", std::nullopt, 24));
}
BENCHMARK(BM_SearchCommand)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  auto& w = world();
  std::printf("indexing %d notes (full text + vector, generated model): %.0f notes/s\n", kNotes,
              kNotes / w.index_seconds);
  if (double us = reporter.median_us("BM_FtsQuery"))
    std::printf("full-text query: median %.3f ms (target <= 2 ms)\n", us / 1e3);
  double knn = reporter.median_us("BM_VectorKnn");
  double scan = reporter.median_us("BM_ScanBaseline");
  if (knn) std::printf("vector KNN over %d x 384: median %.3f ms (target <= 5 ms)\n", kNotes, knn / 1e3);
  if (knn && scan)
    std::printf("in-memory scan of the same floats: %.3f ms; KNN / scan = %.2f\n", scan / 1e3, knn / scan);
  if (double us = reporter.median_us("BM_SearchCommand"))
    std::printf("search command body end to end: median %.1f ms\n", us / 1e3);
  std::error_code ec;
  fs::remove_all(w.dir, ec);
  return 0;
}
