// The notes store with 10,000 notes of 2 KB: loading notes.json from disk
// (read, parse, repair and link check), one edit with its revision and the
// atomic save (fsync included), and the backlinks of one note. The file's
// text alone: written from the store beside the generic tree's dump of the
// same document, read into the store beside the strict parse of the same
// text into a tree. And the read of a file with many keys the records do
// not name, against the same size of known keys: in one object, and 16 or
// 32 in every note (a later version's fields; target <= 1.5x the same bytes
// of known keys at 32).
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/fs.h"
#include "core/json_io.h"
#include "core/json_strict.h"
#include "notes/store/note_links.h"
#include "notes/store/notebook_ops.h"
#include "notes/store/note_ops.h"
#include "notes/store/notes_json.h"
#include "notes/store/notes_store.h"

namespace {

using namespace quelby::notes;

constexpr int kNotes = 10'000;

std::string body_of(int i) {
  std::string s = "Note " + std::to_string(i) + " links to [[Note " + std::to_string((i + 1) % kNotes) + "]]";
  if (i % 2000 == 0) s += " and [[Note 42]]";
  s += ".\n";
  while (s.size() < 2048) s += "Lorem ipsum dolor sit amet, consectetur adipiscing elit. ";
  s.resize(2048);
  return s;
}

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<NotesFile> file;
  std::string target_id;

  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quelby-bench-notes-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    file = std::make_unique<NotesFile>(dir / "notes.json");
    NotesStore store;
    store.notebooks.push_back({"default", "Notes", "1700000000", "1700000000", std::nullopt});
    for (int i = 0; i < kNotes; ++i) {
      Note n;
      n.id = new_uuid_text();
      n.notebook_id = "default";
      n.title = "Note " + std::to_string(i);
      n.content = body_of(i);
      n.created_at = n.updated_at = "1700000000";
      n.tags = {"bench"};
      store.notes.push_back(std::move(n));
    }
    notes_store_reindex_titles(store.notes);
    target_id = store.notes[42].id;
    if (!file->save(store)) std::abort();
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_LoadFromDisk(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    quelby::bench::touch(f.file->path());
    state.ResumeTiming();
    f.file->read([](const NotesStore& s) { benchmark::DoNotOptimize(s.notes.size()); });
  }
}

void BM_EditWithRevisionAndSave(benchmark::State& state) {
  Fixture& f = fixture();
  auto ids = [&] {
    std::vector<std::string> out;
    f.file->read([&](const NotesStore& s) {
      for (int i = 0; i < 64; ++i) out.push_back(s.notes[static_cast<std::size_t>(i * 97)].id);
    });
    return out;
  }();
  static std::uint64_t n = 0;  // across repetitions: every edit changes the text
  for (auto _ : state) {
    ++n;
    const std::string& id = ids[n % ids.size()];
    auto r = notes_update_note(*f.file, id, std::nullopt, body_of(static_cast<int>(n)) + std::to_string(n),
                               std::nullopt, RevisionSource::user_edit());
    if (!r) state.SkipWithError("edit failed");
  }
}

void BM_Backlinks(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(notes_backlinks(*f.file, f.target_id));
}

// The text of the fixture's file, and the store it holds.
struct TextFixture {
  std::string text;
  NotesStore store;
  quelby::core::Json tree;
  TextFixture() {
    text = quelby::core::read_file(fixture().file->path()).value();
    store = notes_store_from_json(text).value();
    tree = quelby::core::parse_strict(text).value();
  }
};

TextFixture& text_fixture() {
  static TextFixture f;
  return f;
}

void BM_WriteStoreText(benchmark::State& state) {
  TextFixture& f = text_fixture();
  std::string out;
  for (auto _ : state) {
    notes_store_write_json(out, f.store);
    benchmark::DoNotOptimize(out.data());
  }
}

// The bare baseline of the writer: the generic tree of the same document dumped.
void BM_TreeDumpOnly(benchmark::State& state) {
  TextFixture& f = text_fixture();
  for (auto _ : state) benchmark::DoNotOptimize(quelby::core::dump_pretty(f.tree));
}

void BM_ReadStoreText(benchmark::State& state) {
  TextFixture& f = text_fixture();
  for (auto _ : state) benchmark::DoNotOptimize(notes_store_from_json(f.text));
}

// The bare baseline of the reader: the strict parse of the same text into a tree.
void BM_StrictParseOnly(benchmark::State& state) {
  TextFixture& f = text_fixture();
  for (auto _ : state) benchmark::DoNotOptimize(quelby::core::parse_strict(f.text));
}

// notes.json texts of about 2 MB: one whose top-level object holds `n`
// keys no field names (a file a later version wrote), beside one of the
// same size made of notes with known keys only. Reading either is linear in
// its size; the counter is MB/s.
std::string unknown_keys_text(std::int64_t n) {
  std::string s = R"({"notebooks":[],"notes":[])";
  const std::string pad(16 - std::to_string(n).size(), 'x');  // about 12 bytes per key
  for (std::int64_t i = 0; i < n; ++i) s += ",\"" + pad + std::to_string(i) + "\":0";
  return s + "}";
}

std::string known_keys_text(std::size_t bytes) {
  NotesStore store;
  store.notebooks.push_back({"default", "Notes", "1700000000", "1700000000", std::nullopt});
  std::string text;
  while (text.size() < bytes) {
    for (int i = 0; i < 256; ++i) {
      Note n;
      n.id = new_uuid_text();
      n.notebook_id = "default";
      n.title = "Note " + std::to_string(store.notes.size());
      n.content = "short";
      n.created_at = n.updated_at = "1700000000";
      store.notes.push_back(std::move(n));
    }
    notes_store_write_json(text, store);
  }
  return text;
}

void read_text_of(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto store = notes_store_from_json(text);
    if (!store) state.SkipWithError(store.error().message.c_str());
    benchmark::DoNotOptimize(store);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}

void BM_ReadUnknownKeys(benchmark::State& state) { read_text_of(state, unknown_keys_text(state.range(0))); }

// About 2 MB of notes, each with `extra` keys no field names ("later_00":
// "value 0", …) beside its own.
std::string unknown_per_note_text(int extra) {
  const std::string known = known_keys_text(std::size_t{1} << 20);
  auto tree = quelby::core::parse_strict(known).value();
  for (auto& note : tree["notes"]) {
    for (int k = 0; k < extra; ++k) note[(k < 10 ? "later_0" : "later_") + std::to_string(k)] = "value " + std::to_string(k);
  }
  return quelby::core::dump_pretty(tree).value();
}

const std::string& unknown_per_note(int extra) {
  static const std::string sixteen = unknown_per_note_text(16);
  static const std::string thirty_two = unknown_per_note_text(32);
  return extra == 16 ? sixteen : thirty_two;
}

void BM_ReadUnknownKeysPerNote16(benchmark::State& state) { read_text_of(state, unknown_per_note(16)); }
void BM_ReadUnknownKeysPerNote32(benchmark::State& state) { read_text_of(state, unknown_per_note(32)); }
// The baselines: as many bytes of notes with known keys only.
void BM_ReadKnownKeysPerNote16(benchmark::State& state) {
  static const std::string text = known_keys_text(unknown_per_note(16).size());
  read_text_of(state, text);
}
void BM_ReadKnownKeysPerNote32(benchmark::State& state) {
  static const std::string text = known_keys_text(unknown_per_note(32).size());
  read_text_of(state, text);
}

// The baseline: as many bytes of known keys as the largest case above.
void BM_ReadKnownKeysSameSize(benchmark::State& state) {
  static const std::string text = known_keys_text(unknown_keys_text(160'000).size());
  read_text_of(state, text);
}

constexpr int kRepetitions = 5;
BENCHMARK(BM_LoadFromDisk)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_EditWithRevisionAndSave)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Backlinks)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_WriteStoreText)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_TreeDumpOnly)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReadStoreText)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_StrictParseOnly)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReadUnknownKeys)->Arg(10'000)->Arg(160'000)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReadKnownKeysSameSize)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReadUnknownKeysPerNote16)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReadKnownKeysPerNote16)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReadUnknownKeysPerNote32)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReadKnownKeysPerNote32)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  std::error_code ec;
  auto size = std::filesystem::file_size(fixture().file->path(), ec);
  std::printf("notes.json with %d notes of 2 KB: %.1f MB\n", kNotes, static_cast<double>(size) / 1e6);
  if (double us = reporter.median_us("BM_LoadFromDisk"); us > 0)
    std::printf("load from disk: median %.1f ms (target <= 100 ms)\n", us / 1e3);
  if (double us = reporter.median_us("BM_EditWithRevisionAndSave"); us > 0)
    std::printf("edit with revision and atomic save: median %.1f ms (target <= 20 ms)\n", us / 1e3);
  if (double us = reporter.median_us("BM_Backlinks"); us > 0)
    std::printf("backlinks of a note: median %.1f us (target <= 1000 us)\n", us);
  const double write = reporter.median_us("BM_WriteStoreText"), dump = reporter.median_us("BM_TreeDumpOnly");
  if (write > 0 && dump > 0)
    std::printf("notes.json text written from the store: median %.1f ms, the tree's dump of it %.1f ms: %.2fx\n",
                write / 1e3, dump / 1e3, write / dump);
  const double read = reporter.median_us("BM_ReadStoreText"), parse = reporter.median_us("BM_StrictParseOnly");
  if (read > 0 && parse > 0)
    std::printf("notes.json text read into the store: median %.1f ms, the strict parse into a tree %.1f ms: %.2fx\n",
                read / 1e3, parse / 1e3, read / parse);
  for (int extra : {16, 32}) {
    const std::string n = std::to_string(extra);
    const double unknown = reporter.median_us("BM_ReadUnknownKeysPerNote" + n);
    const double known = reporter.median_us("BM_ReadKnownKeysPerNote" + n);
    if (unknown > 0 && known > 0)
      std::printf("notes with %d keys no field names each (%.1f MB): median %.2f ms, the same bytes of known keys "
                  "%.2f ms: %.2fx%s\n",
                  extra, static_cast<double>(unknown_per_note(extra).size()) / 1e6, unknown / 1e3, known / 1e3,
                  unknown / known, extra == 32 ? " (target <= 1.5x)" : "");
  }
  return 0;
}
