// Notes cloud sync against the loopback fake cloud service: one cycle over
// 10,000 unchanged notes (synced: each with what the cloud holds of it)
// whose pulls answer [], next to one bare load plus
// one save of the same store through NotesFile; and the gzip of a 5 MB push
// body next to bare zlib at level 1 on the same bytes.
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/compress.h"
#include "core/ids.h"
#include "fakes/fake_cloud.h"
#include "notes/store/notes_store.h"
#include "notes/sync/cloud_sync_protocol.h"
#include "notes/sync/notes_cloud_sync.h"

namespace {

using namespace quelby;
using namespace quelby::notes;

// The number of notes in the store and the count printed in the report, so one constant keeps the
// two in step.
constexpr int kNotes = 10'000;
constexpr std::size_t kPushBytes = 5'000'000;

// Every body is cut to exactly 2048 bytes whatever the digits of `i`. The text is plain ASCII, so
// the cut cannot split a character, and the number at the start keeps the bodies distinct.
std::string body_of(int i) {
  std::string s = "Note " + std::to_string(i) + " about the quarterly plan.\n";
  while (s.size() < 2048) s += "Lorem ipsum dolor sit amet, consectetur adipiscing elit. ";
  s.resize(2048);
  return s;
}

// One store on disk, one fake cloud and one push body, shared by the benchmarks. The destructor's
// body runs before the members are destroyed, so the folder goes while `cloud` still exists; main
// stops the server before that.
struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<NotesFile> file;
  test::FakeCloud cloud;
  std::string push_body;

  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quelby-bench-sync-XXXXXX").string();
    // mkdtemp writes the generated name over the X's in place, which is why it gets the string's
    // own buffer and `dir` is taken from it afterwards.
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    file = std::make_unique<NotesFile>(dir / "notes.json");
    NotesStore store;
    store.notebooks.push_back({"default", "Notes", "1700000000", "1700000000", std::nullopt});
    nlohmann::json rows = nlohmann::json::array();
    std::size_t row_bytes = 0;
    for (int i = 0; i < kNotes; ++i) {
      Note n;
      n.id = core::new_uuid_v4();
      n.notebook_id = "default";
      n.title = "Note " + std::to_string(i);
      n.content = body_of(i);
      n.created_at = n.updated_at = "1700000000";
      // Rows are collected only until their summed size reaches kPushBytes. The added 1 stands for
      // the comma between two rows.
      if (row_bytes < kPushBytes) {
        rows.push_back(note_push_row(n));
        row_bytes += rows.back().dump().size() + 1;
      }
      // This has to come before the move below, because both the id and the row are taken from
      // `n`.
      store.cloud_versions.push_back({"note", n.id, core::cloud_version_of(note_push_row(n))});
      store.notes.push_back(std::move(n));
    }
    // A synced store notes what the cloud holds of every record.
    store.cloud_versions = core::CloudVersions(store.cloud_versions).list();
    if (!file->save(store)) std::abort();
    // The cut can end in the middle of a row. That does no harm here, since the body is only
    // compressed and never parsed.
    push_body = compact_json({{"notes", rows}}).substr(0, kPushBytes);
    cloud.add_session("bench@example.com", "tok");
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Built on the first call, which the benchmarks make before their timed loops, so creating the
// store is not measured.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_BareLoadAndSave(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    quelby::bench::touch(f.file->path());
    state.ResumeTiming();
    NotesStore store = f.file->load();
    if (!f.file->save(store)) state.SkipWithError("save failed");
  }
}

// The notes' time, 1700000000, falls in November 2023 and so before the cursor of 2024-01-01.
// Giving notes a time after the cursor would change what is measured. The file is touched with the
// timer paused, as in the bare load and save, to keep the two comparable.
void BM_NotesCycleUnchanged(benchmark::State& state) {
  Fixture& f = fixture();
  const CloudSyncEndpoint to{*core::HttpClient::create(), f.cloud.base_url(), "tok"};
  for (auto _ : state) {
    state.PauseTiming();
    quelby::bench::touch(f.file->path());
    state.ResumeTiming();
    // Every note is older than the cursor: nothing to push but the notebook.
    auto out = notes_cloud_sync(*f.file, to, "2024-01-01T00:00:00Z");
    // A cycle that pushed a note did other work than the unchanged case, so its time must not be
    // reported.
    if (!out || out->notes_pushed != 0) state.SkipWithError("cycle failed");
  }
}

void BM_BareZlibLevel1(benchmark::State& state) {
  const std::string& body = fixture().push_body;
  std::string out;
  for (auto _ : state) {
    z_stream zs{};
    // The 15 is zlib's largest window, and adding 16 asks for a gzip header and trailer instead of
    // the zlib ones.
    deflateInit2(&zs, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case size for this stream's settings, so it needs the
    // initialised stream. With that much room a single deflate call with Z_FINISH can reach
    // Z_STREAM_END.
    out.resize(deflateBound(&zs, static_cast<uLong>(body.size())));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    zs.avail_in = static_cast<uInt>(body.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) state.SkipWithError("deflate failed");
    out.resize(zs.total_out);
    deflateEnd(&zs);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// Only builds the request and reads its body; nothing is sent to the address. Throughput counts
// the uncompressed bytes, as in the bare zlib case.
void BM_PushBodyGzip(benchmark::State& state) {
  const std::string& body = fixture().push_body;
  for (auto _ : state) {
    auto request = cloud_gzip_json_request("http://127.0.0.1:1/api/notes", "tok", body);
    benchmark::DoNotOptimize(request.body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

constexpr int kRepetitions = 5;
BENCHMARK(BM_BareLoadAndSave)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_NotesCycleUnchanged)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareZlibLevel1)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_PushBodyGzip)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  // Medians are looked up by the benchmark function's name, so renaming a function means changing
  // its string here too. A benchmark left out by a filter fails the check for > 0, and its
  // comparison is not printed.
  const double bare = reporter.median_us("BM_BareLoadAndSave"), cycle = reporter.median_us("BM_NotesCycleUnchanged");
  if (bare > 0 && cycle > 0) {
    // The medians are in microseconds, so dividing by 1e3 gives milliseconds: 260,000 against
    // 200,000 prints 260.0 ms, 200.0 ms and 1.30x.
    std::printf("notes cycle, %d unchanged notes: median %.1f ms vs bare load + save %.1f ms: %.2fx (target <= 1.3x)\n",
                kNotes, cycle / 1e3, bare / 1e3, cycle / bare);
  }
  const double zlib = reporter.median_us("BM_BareZlibLevel1"), gzip = reporter.median_us("BM_PushBodyGzip");
  if (zlib > 0 && gzip > 0) {
    std::printf("gzip of a %.1f MB push body: median %.1f ms vs bare zlib level 1 %.1f ms: %.2fx (target <= 1.1x)\n",
                static_cast<double>(fixture().push_body.size()) / 1e6, gzip / 1e3, zlib / 1e3, gzip / zlib);
  }
  // Gets the figures out before the server is stopped, even when stdout is a pipe and therefore
  // buffered.
  std::fflush(stdout);
  // The fake's threads end before the statics go.
  fixture().cloud.server().stop();
  return 0;
}
