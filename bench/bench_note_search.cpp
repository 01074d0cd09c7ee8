// Note search over 10,000 notes (QUELBY_BENCH_NOTES sets another count): a
// full-text query and a vector KNN query over the notes' 384 floats each, each next to the bare SQLite query on the same file in
// the same run (FTS5 MATCH ... ORDER BY bm25() LIMIT 20; the sqlite-vec query
// on a connection with the program's settings, and one with SQLite's
// defaults), a plain in-memory scan of the same floats (the memory-bandwidth
// bound), indexing throughput with the generated embedding model, and the
// search command's body end to end.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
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
int note_count() {
  static const int n = [] {
    const char* env = std::getenv("QUELBY_BENCH_NOTES");
    const long v = env ? std::strtol(env, nullptr, 10) : 0;
    return v > 0 ? static_cast<int>(v) : 10000;
  }();
  return n;
}
// One note in a hundred holds it: a text whose full-text matches are few.
constexpr const char* kRareWord = "kiwi";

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

std::string fmt_pragma(const char* name, long long value) {
  return std::string("PRAGMA ") + name + " = " + std::to_string(value);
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
    for (int i = 0; i < note_count(); ++i) {
      notes::Note n;
      n.id = "note-" + std::to_string(i);
      n.notebook_id = i % 2 ? "nb1" : "nb2";
      n.title = note_text(rng, 4);
      n.content = note_text(rng, 60);
      if (i % 100 == 0) n.content += std::string(" ") + kRareWord;
      n.created_at = n.updated_at = std::to_string(1700000000 + i);
      store.notes.push_back(std::move(n));
    }
    if (!w.file->save(store)) bench_fail("notes.json");
    // Each upsert is its own transaction, as in the program, with the
    // program's settings.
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

constexpr const char* kFtsText = "budget review -paris";
constexpr const char* kKnnText = "quarterly budget review";

void BM_FtsQuery(benchmark::State& st) {
  auto& w = world();
  auto db = w.state->search_db.get();
  for (auto _ : st) benchmark::DoNotOptimize(notes::fts_search(*db, kFtsText, std::nullopt, 20));
}
BENCHMARK(BM_FtsQuery)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The bare queries, on connections of their own to the same file.
struct BareQuery {
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  BareQuery(const fs::path& path, const std::vector<std::string>& pragmas, const char* sql) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
      bench_fail("bare open");
    for (const auto& p : pragmas)
      if (sqlite3_exec(db, p.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) bench_fail("bare pragma");
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) bench_fail(sqlite3_errmsg(db));
  }
  ~BareQuery() {
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
  }
  // Rows of one run with text (or blob) parameter 1 and integer parameter 2.
  int run(const std::string& param, bool blob, int limit = 20) {
    sqlite3_reset(st);
    if (blob)
      sqlite3_bind_blob(st, 1, param.data(), static_cast<int>(param.size()), SQLITE_STATIC);
    else
      sqlite3_bind_text(st, 1, param.data(), static_cast<int>(param.size()), SQLITE_STATIC);
    sqlite3_bind_int(st, 2, limit);
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) ++rows;
    return rows;
  }
};

// The program connection's settings as pragmas, so the bare connection runs
// with exactly the same ones.
std::vector<std::string> program_settings(sqlite3* db) {
  std::vector<std::string> out;
  for (const char* name : {"cache_size", "mmap_size", "synchronous", "temp_store"}) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, (std::string("PRAGMA ") + name).c_str(), -1, &st, nullptr);
    if (sqlite3_step(st) == SQLITE_ROW) out.push_back(fmt_pragma(name, sqlite3_column_int64(st, 0)));
    sqlite3_finalize(st);
  }
  return out;
}

const char* const kBareFts = "SELECT note_id FROM fts_notes WHERE fts_notes MATCH ? ORDER BY bm25(fts_notes) LIMIT ?";
const char* const kBareKnn =
    "SELECT note_id, distance FROM vec_notes WHERE embedding MATCH ? AND k = ? ORDER BY distance";

std::string knn_blob() {
  auto& w = world();
  auto q = notes::local_embed_text(*w.state->embedder.get(), kKnnText);
  if (!q) bench_fail("embed");
  return notes::vector_blob(*q);
}

void BM_FtsBare(benchmark::State& st) {
  auto& w = world();
  BareQuery bare(w.dir / "quelby_notes.db", program_settings(w.state->search_db.get()->handle()), kBareFts);
  const std::string match = notes::fts_parse_query(kFtsText)->match;
  for (auto _ : st) benchmark::DoNotOptimize(bare.run(match, false));
}
BENCHMARK(BM_FtsBare)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The program's vector search: the query text embedded (generated model),
// the KNN query, the ranking.
void BM_VectorSearch(benchmark::State& st) {
  auto& w = world();
  auto db = w.state->search_db.get();
  auto e = w.state->embedder.get();
  for (auto _ : st) benchmark::DoNotOptimize(notes::vector_search_notes({}, *db, *e, kKnnText, 20));
}
BENCHMARK(BM_VectorSearch)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_VectorKnnBare(benchmark::State& st) {
  auto& w = world();
  BareQuery bare(w.dir / "quelby_notes.db", program_settings(w.state->search_db.get()->handle()), kBareKnn);
  const std::string blob = knn_blob();
  for (auto _ : st) benchmark::DoNotOptimize(bare.run(blob, true));
}
BENCHMARK(BM_VectorKnnBare)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Every distance of the same 10,000 x 384 floats, in memory: the bound set
// by reading them once.
void BM_ScanBaseline(benchmark::State& st) {
  auto& w = world();
  const float* q = w.floats.data() + 384 * 17;
  for (auto _ : st) {
    float best = 1e30f;
    for (int i = 0; i < note_count(); ++i) {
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

template <class F>
double time_us(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(f());
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// The p50 of single queries of `a` and of `b`, run alternately (each first
// in every other round) so both see the same load.
template <class A, class B>
std::pair<double, double> p50_pair(A&& a, B&& b, int rounds) {
  for (int i = 0; i < 20; ++i) {
    (void)a();
    (void)b();
  }
  std::vector<double> ta, tb;
  for (int i = 0; i < rounds; ++i) {
    if (i % 2) {
      ta.push_back(time_us(a));
      tb.push_back(time_us(b));
    } else {
      tb.push_back(time_us(b));
      ta.push_back(time_us(a));
    }
  }
  return {median(ta), median(tb)};
}

void print_side_by_side() {
  auto& w = world();
  auto db = w.state->search_db.get();
  auto e = w.state->embedder.get();
  const fs::path file = w.dir / "quelby_notes.db";
  const auto settings = program_settings(db->handle());
  std::string joined;
  for (const auto& p : settings) joined += (joined.empty() ? "" : "; ") + p;
  std::printf("program connection settings (the bare one copies them): %s\n", joined.c_str());

  BareQuery fts(file, settings, kBareFts);
  const std::string match = notes::fts_parse_query(kFtsText)->match;
  auto [fts_prog, fts_bare] =
      p50_pair([&] { return notes::fts_search(*db, kFtsText, std::nullopt, 20).has_value(); },
               [&] { return fts.run(match, false); }, 400);
  std::printf("full-text p50: program %.3f ms, bare FTS5 %.3f ms, ratio %.2f (goal <= 1.20)\n", fts_prog / 1e3,
              fts_bare / 1e3, fts_prog / fts_bare);

  const std::string blob = knn_blob();
  BareQuery knn(file, settings, kBareKnn);
  BareQuery knn_default(file, {}, kBareKnn);
  auto [knn_prog, knn_bare] = p50_pair([&] { return notes::vector_search_notes({}, *db, *e, kKnnText, 20).size(); },
                                       [&] { return knn.run(blob, true); }, 200);
  auto [embed, knn_plain] = p50_pair([&] { return notes::local_embed_text(*e, kKnnText).has_value(); },
                                     [&] { return knn_default.run(blob, true); }, 100);
  std::printf("vector KNN p50: program %.3f ms (goal <= 5 ms), bare sqlite-vec same settings %.3f ms, ratio %.2f "
              "(goal <= 1.20)\n",
              knn_prog / 1e3, knn_bare / 1e3, knn_prog / knn_bare);
  std::printf("  of the program's time, embedding the query text (generated model): %.3f ms; bare sqlite-vec at "
              "SQLite's defaults: %.3f ms (%.2fx the tuned one)\n",
              embed / 1e3, knn_plain / 1e3, knn_plain / knn_bare);

  // The whole command body against what it cannot do without: embedding the
  // text and the bare KNN query, one after the other. It also ranks the
  // full-text candidates of its text, which it asks of a second connection
  // while the KNN query runs: the same bare query, after embed plus KNN and
  // on a thread beside them. The first text holds words found in most notes
  // of this corpus (FTS5 scores nearly every note for bm25), the second one
  // found in one note in a hundred.
  const int k = static_cast<int>(notes::fts_candidate_limit(notes::kSearchDefaultLimit));
  const std::string rare_text = std::string(kRareWord) + " review";
  for (const std::string& text : {std::string(kKnnText), rare_text}) {
    const std::string words = notes::fts_parse_query(text)->match;
    auto command = [&] {
      return notes::semantic_search_notes(*w.state, *w.file, text, std::nullopt, notes::kSearchDefaultLimit).size();
    };
    auto embed_knn = [&] {
      auto q = notes::local_embed_text(*e, text);
      return q ? knn.run(notes::vector_blob(*q), true, k) : 0;
    };
    auto [command1, floor] = p50_pair(command, embed_knn, 100);
    auto [command2, after] = p50_pair(command, [&] { return fts.run(words, false, k) + embed_knn(); }, 100);
    auto [command3, beside] = p50_pair(command,
                                       [&] {
                                         int found = 0;
                                         std::thread other([&] { found = fts.run(words, false, k); });
                                         const int near = embed_knn();
                                         other.join();
                                         return found + near;
                                       },
                                       100);
    // Once the vectors outgrow a connection's page cache (some 40,000 notes)
    // a KNN query alternated with one on another connection took twice its
    // time alternated with the command, so the same query on the program's
    // own connection is a floor too.
    auto [command4, own] = p50_pair(command,
                                    [&] {
                                      auto r = notes::vector_nearest(*db, *e, text, static_cast<std::size_t>(k));
                                      return r ? r->size() : std::size_t{0};
                                    },
                                    50);
    std::vector<double> alone;
    for (int i = 0; i < 50; ++i) alone.push_back(time_us([&] { return fts.run(words, false, k); }));
    const double fts_alone = median(alone);
    std::printf("semantic_search_notes \"%s\" p50 %.3f ms, embed plus bare KNN %.3f ms: %.2fx (target <= 1.3x); "
                "its bare full-text candidates alone %.3f ms\n",
                text.c_str(), command1 / 1e3, floor / 1e3, command1 / floor, fts_alone / 1e3);
    std::printf("  the command %.3f ms, bare full-text then embed plus KNN %.3f ms: %.2fx; the command %.3f ms, the "
                "bare full text on a thread beside embed plus KNN %.3f ms: %.2fx\n",
                command2 / 1e3, after / 1e3, command2 / after, command3 / 1e3, beside / 1e3, command3 / beside);
    std::printf("  the command %.3f ms, embed plus KNN on the program's own connection %.3f ms: %.2fx\n",
                command4 / 1e3, own / 1e3, command4 / own);
  }
}

}  // namespace

int main(int argc, char** argv) {
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  auto& w = world();
  std::printf("indexing %d notes (full text + vector, generated model): %.0f notes/s\n", note_count(),
              note_count() / w.index_seconds);
  if (double us = reporter.median_us("BM_FtsQuery"))
    std::printf("full-text query: median %.3f ms (target <= 2 ms)\n", us / 1e3);
  double scan = reporter.median_us("BM_ScanBaseline");
  double knn = reporter.median_us("BM_VectorKnnBare");
  if (knn && scan)
    std::printf("in-memory scan of the same floats: %.3f ms; bare KNN / scan = %.2f\n", scan / 1e3, knn / scan);
  if (double us = reporter.median_us("BM_SearchCommand"))
    std::printf("search command body end to end: median %.1f ms\n", us / 1e3);
  print_side_by_side();
  std::error_code ec;
  fs::remove_all(w.dir, ec);
  return 0;
}
