// Attachments: a 5 MB upload end to end against the loopback fake cloud
// service and object storage (the calling thread's CPU time, the fakes run
// on their own threads) next to one SHA-256 plus one file write of the same
// bytes; and list_attachments among 10,000 records next to a bare strict
// parse of the same attachments.json. The calling thread's CPU time of each
// step the baseline lacks (reading the file, the PUT, the two small
// exchanges with the cloud service, the new record) is printed beside the
// upload, with the sum of the baseline and those steps.
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/fs.h"
#include "core/hash.h"
#include "core/ids.h"
#include "core/json_strict.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_cloud_attachments.h"
#include "fakes/fake_storage.h"
#include "notes/attachments/attachment_upload.h"

namespace {

using namespace quelby;
using namespace quelby::notes;

// Decimal megabytes: main divides by 1e6 and prints 5.0 MB.
constexpr std::size_t kUploadBytes = 5'000'000;
constexpr int kRecords = 10'000;
constexpr int kOwnerRecords = 20;

// CPU time does not advance while the thread sleeps, so waiting for a fake's answer adds nothing
// to it.
double thread_cpu_ms() { return quelby::bench::thread_cpu_ns() / 1e6; }

// mkdtemp replaces the trailing XXXXXX in place, so `name` must end in those six characters and
// the path must be a writable string. Without a directory nothing can be measured, hence the
// abort.
std::filesystem::path fresh_dir(const char* name) {
  std::string tmpl = (std::filesystem::temp_directory_path() / name).string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// The order of the members matters: they are initialised from top to bottom, `file` uses `dir`,
// `service` uses both fakes, and `transfer` needs the cloud's base URL.
struct UploadFixture {
  std::filesystem::path dir = fresh_dir("quelby-bench-upload-XXXXXX");
  std::filesystem::path file = dir / "scan.pdf";
  std::string bytes;
  test::FakeCloud cloud;
  test::FakeStorage storage;
  test::FakeCloudAttachments service{cloud, storage};
  AttachmentTransfer transfer{CloudSyncEndpoint{*core::HttpClient::create(), cloud.base_url(), "tok"},
                              attachments_folder(dir / "attachments"), std::nullopt};

  UploadFixture() {
    bytes.resize(kUploadBytes);
    // Repeatable content without a random generator. The product alone would repeat every 256
    // bytes; the shifted term changes every 128 bytes and stretches the period to 32,768. For i =
    // 128: 16768 ^ 1 = 16769, whose low byte is 0x81.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 7));
    if (!core::write_file_atomic(file, bytes)) std::abort();
    // The token must equal the one given to `transfer` above and the one in the presign
    // benchmark's Authorization header.
    cloud.add_session("bench@example.com", "tok");
  }
  ~UploadFixture() {
    // The error_code overload reports a failed removal instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Built on the first call and shared by the upload benchmarks, so writing the file and starting
// the fakes happen once. It lives until the program exits, which lets main reach the servers after
// the run.
UploadFixture& upload_fixture() {
  static UploadFixture f;
  return f;
}

// Holds the saved store and, in `text`, the bytes read back from it, so the bare parse and the
// listing work on the same JSON.
struct ListFixture {
  std::filesystem::path dir = fresh_dir("quelby-bench-list-XXXXXX");
  AttachmentsFolder folder = attachments_folder(dir);
  std::string text;

  ListFixture() {
    AttachmentStore store;
    for (int i = 0; i < kRecords; ++i) {
      LocalAttachment a;
      a.client_id = core::new_uuid_v4();
      // Types alternate while the first 20 records share the owner id, so a listing for the note
      // "the-note" matches the even ones among them: 0, 2, up to 18, ten records in all.
      a.owner_type = i % 2 ? "card" : "note";
      a.owner_client_id = i < kOwnerRecords ? "the-note" : "note-" + std::to_string(i);
      a.filename = "Quarterly report " + std::to_string(i) + ".pdf";
      a.mime = "application/pdf";
      a.size_bytes = 123'456;
      // Hashing the id gives a digest of the right form that differs per record, with no file
      // content needed.
      a.sha256 = core::sha256_hex(a.client_id);
      a.status = "active";
      a.enc_algo = "none";
      a.attachment_id = "att-" + std::to_string(i);
      a.r2_key = "attachments/" + a.client_id;
      a.created_at = a.updated_at = "2025-03-01T09:30:00Z";
      // Only the path is recorded; no cached file is created for it here.
      a.local_cache_path = (folder.cache_root() / a.client_id / a.filename).string();
      store.attachments.push_back(std::move(a));
    }
    // Saving is a member of the lock object, so the lock has to be taken first.
    auto lock = attachments_lock(folder);
    if (!lock.attachments_store_save(store)) std::abort();
    text = *core::read_file(folder.store_path());
  }
  ~ListFixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

ListFixture& list_fixture() {
  static ListFixture f;
  return f;
}

// Takes the sum over all iterations; kAvgIterations divides it by their number, so 250 ms over 10
// iterations is reported as 25. main reads the counter back under the name "own_ms".
void own_time(benchmark::State& state, double total_ms) {
  state.counters["own_ms"] = benchmark::Counter(total_ms, benchmark::Counter::kAvgIterations);
}

// The baseline for the upload: one hash and one write of the same bytes, with the target file
// replaced in each iteration.
void BM_BareSha256AndWrite(benchmark::State& state) {
  UploadFixture& f = upload_fixture();
  const auto target = f.dir / "baseline.bin";
  double cpu = 0;
  for (auto _ : state) {
    const double start = thread_cpu_ms();
    benchmark::DoNotOptimize(core::sha256_hex(f.bytes));
    if (!core::write_file_atomic(target, f.bytes)) state.SkipWithError("write failed");
    cpu += thread_cpu_ms() - start;
  }
  own_time(state, cpu);
}

void BM_UploadEndToEnd(benchmark::State& state) {
  UploadFixture& f = upload_fixture();
  double cpu = 0;
  for (auto _ : state) {
    const double start = thread_cpu_ms();
    // The same file goes up each time, for the same owner.
    auto r = attachment_upload(f.transfer, "note", "n1", f.file);
    cpu += thread_cpu_ms() - start;
    if (!r) state.SkipWithError(r.error().message.c_str());
    // The CPU sum is already taken; the pause keeps the clean-up out of the library's own timings
    // as well.
    state.PauseTiming();
    std::error_code ec;
    // Clears the cached copies, so that they do not pile up over the iterations. The records in
    // attachments.json stay, and that store keeps growing.
    std::filesystem::remove_all(f.transfer.folder.cache_root(), ec);
    state.ResumeTiming();
  }
  own_time(state, cpu);
}

void BM_BareStrictParse(benchmark::State& state) {
  // Fetched before the loop, so building the 10,000 records is not timed; the text is already in
  // memory, so no file read is timed either.
  const std::string& text = list_fixture().text;
  for (auto _ : state) {
    auto parsed = core::parse_strict(text);
    if (!parsed) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed->size());
  }
}

// The store file is left alone between iterations, unlike in the next benchmark; comparing the two
// shows what a change on disk costs.
void BM_ListAttachments(benchmark::State& state) {
  ListFixture& f = list_fixture();
  for (auto _ : state) {
    auto answer = attachments_to_json(attachments_list_for_owner(f.folder, "note", "the-note"));
    // An empty JSON array is the two characters "[]", so a shorter answer than three means that no
    // record matched.
    if (answer.size() < 3) state.SkipWithError("nothing listed");
    benchmark::DoNotOptimize(answer.data());
  }
}

void BM_ListAttachmentsAfterOutsideChange(benchmark::State& state) {
  ListFixture& f = list_fixture();
  for (auto _ : state) {
    state.PauseTiming();
    // Touched while the timing is paused, so only the listing that follows the change is measured.
    quelby::bench::touch(f.folder.store_path());
    state.ResumeTiming();
    auto answer = attachments_to_json(attachments_list_for_owner(f.folder, "note", "the-note"));
    if (answer.size() < 3) state.SkipWithError("nothing listed");
    benchmark::DoNotOptimize(answer.data());
  }
}

// The two steps of an upload that the baseline has no part in.
void BM_ReadTheFile(benchmark::State& state) {
  UploadFixture& f = upload_fixture();
  double cpu = 0;
  for (auto _ : state) {
    const double start = thread_cpu_ms();
    auto r = core::read_file(f.file, kUploadBytes);
    cpu += thread_cpu_ms() - start;
    if (!r) state.SkipWithError("read failed");
  }
  own_time(state, cpu);
}

// The PUT of the bytes to the storage: through one client kept for every
// PUT, or (as the upload sends it) through a client made for it.
void run_put(benchmark::State& state, const std::string& id, bool client_per_put) {
  UploadFixture& f = upload_fixture();
  // Announced before the loop with the hash, size and type of what is sent below; the body and the
  // Content-Type header have to agree with it.
  f.storage.expect(id, core::sha256_hex(f.bytes), f.bytes.size(), "application/pdf");
  const auto kept = *core::HttpClient::create();
  double cpu = 0;
  for (auto _ : state) {
    core::HttpRequest put;
    put.method = "PUT";
    put.url = f.storage.upload_url(id);
    put.headers.set("Content-Type", "application/pdf");
    // The request with its 5 MB body is put together before the clock is read, so only the client
    // and the sending count.
    put.body = f.bytes;
    const double start = thread_cpu_ms();
    // Inside the measured span, so that making a client is charged to the variant that needs one;
    // the other variant takes a copy of `kept`.
    const auto client = client_per_put ? *core::HttpClient::create() : kept;
    auto r = client.send(put);
    cpu += thread_cpu_ms() - start;
    if (!r || r->status != 200) state.SkipWithError("PUT failed");
  }
  own_time(state, cpu);
}

// The two variants use different ids, so each has its own expectation in the storage.
void BM_PutToStorage(benchmark::State& state) { run_put(state, "bench-put", false); }
void BM_PutFreshClient(benchmark::State& state) { run_put(state, "bench-put-fresh", true); }

// One of the upload's two small exchanges with the cloud service: the
// presign request and its strictly read answer (the complete is alike).
void BM_PresignExchange(benchmark::State& state) {
  UploadFixture& f = upload_fixture();
  // Hashed once outside the loop: the baseline already counts the hash, and it would dwarf a small
  // exchange.
  const std::string sha = core::sha256_hex(f.bytes);
  double cpu = 0;
  for (auto _ : state) {
    const double start = thread_cpu_ms();
    core::HttpRequest req;
    req.method = "POST";
    req.url = f.cloud.base_url() + "/api/attachments/presign";
    req.headers.set("Authorization", "Bearer tok");
    req.headers.set("Content-Type", "application/json");
    // A new client_id in each iteration makes every request one for a new attachment.
    req.body = core::Json{{"client_id", core::new_uuid_v4()}, {"enc_algo", "none"}, {"enc_nonce", nullptr},
                          {"filename", "scan.pdf"},           {"mime", "application/pdf"},
                          {"owner_client_id", "n1"},           {"owner_type", "note"},
                          {"sha256", sha},                     {"size_bytes", f.bytes.size()}}
                   .dump();
    auto r = f.transfer.cloud.client.send(req);
    // The tests run left to right, so the body is parsed only after a 200. The parse belongs to
    // the measured span because the upload has to read the answer too.
    const bool read = r && r->status == 200 && core::parse_strict(r->body).has_value();
    cpu += thread_cpu_ms() - start;
    if (!read) state.SkipWithError("presign failed");
  }
  own_time(state, cpu);
}

// The new record into attachments.json, as the upload writes it (the store
// grows by one record per run, as the upload's does).
void BM_RecordSave(benchmark::State& state) {
  // Static, so the directory and its store outlast one call: the function runs once per
  // repetition, and 5 repetitions of 10 iterations leave 50 records.
  static const quelby::bench::TempDir dir("quelby-bench-record");
  const AttachmentsFolder folder = attachments_folder(dir.path());
  double cpu = 0;
  for (auto _ : state) {
    LocalAttachment a;
    a.client_id = core::new_uuid_v4();
    a.owner_type = "note";
    a.owner_client_id = "n1";
    a.filename = "scan.pdf";
    a.mime = "application/pdf";
    a.size_bytes = kUploadBytes;
    a.sha256 = core::sha256_hex(a.client_id);
    a.status = "active";
    a.enc_algo = "none";
    a.attachment_id = "att-1";
    a.r2_key = "attachments/" + a.client_id;
    a.created_at = a.updated_at = attachment_time_now();
    const double start = thread_cpu_ms();
    // One lock covers load, append and save, so that another holder of the lock cannot change the
    // store in between and lose a record. It is released at the end of the iteration, after the
    // CPU time is taken.
    auto lock = attachments_lock(folder);
    AttachmentStore store = lock.attachments_store_load();
    store.attachments.push_back(std::move(a));
    const bool saved = lock.attachments_store_save(store).has_value();
    cpu += thread_cpu_ms() - start;
    if (!saved) state.SkipWithError("save failed");
  }
  own_time(state, cpu);
}

constexpr int kRepetitions = 5;
// A fixed count of 10 iterations gives the upload and BM_RecordSave the same number of saves, so
// their stores grow alike.
BENCHMARK(BM_BareSha256AndWrite)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_UploadEndToEnd)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReadTheFile)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_PutToStorage)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_PutFreshClient)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_PresignExchange)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_RecordSave)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
// No fixed count from here on: these runs leave no growing store behind, and the library picks the
// iterations itself.
BENCHMARK(BM_BareStrictParse)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_ListAttachments)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_ListAttachmentsAfterOutsideChange)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  const double bare = reporter.median_counter("BM_BareSha256AndWrite", 1, "own_ms");
  const double upload = reporter.median_counter("BM_UploadEndToEnd", 1, "own_ms");
  // The ratios need both medians; this also prevents a division by zero.
  if (bare > 0 && upload > 0) {
    std::printf("upload of %.1f MB end to end: own CPU %.1f ms vs one SHA-256 + one file write %.1f ms: %.2fx "
                "(target <= 1.5x)\n",
                static_cast<double>(kUploadBytes) / 1e6, upload, bare, upload / bare);
    const double read = reporter.median_counter("BM_ReadTheFile", 1, "own_ms");
    const double put = reporter.median_counter("BM_PutToStorage", 1, "own_ms");
    const double fresh_put = reporter.median_counter("BM_PutFreshClient", 1, "own_ms");
    const double exchange = reporter.median_counter("BM_PresignExchange", 1, "own_ms");
    const double record = reporter.median_counter("BM_RecordSave", 1, "own_ms");
    std::printf("  the steps the baseline lacks: reading the file %.1f ms, the PUT over loopback %.1f ms (%.1f ms "
                "with the client made for it), two small exchanges 2 x %.1f ms, the record into attachments.json "
                "%.1f ms\n",
                read, put, fresh_put, exchange, record);
    // The upload has two small exchanges, presign and complete, and makes its own client, hence
    // the doubling and fresh_put. Example: 20 + 2 + 5 + 2 x 0.5 + 1 = 29 ms is 1.45x a baseline of
    // 20 ms, and an upload of 30 ms takes 1.03x that sum.
    const double steps = bare + read + fresh_put + 2 * exchange + record;
    std::printf("  the baseline and those steps: %.1f ms, %.2fx the baseline alone; the upload takes %.2fx their "
                "sum\n",
                steps, steps / bare, upload / steps);
  }
  // These medians are in microseconds and are divided by 1e3 for printing: 2,500 becomes 2.50 ms.
  const double parse = reporter.median_us("BM_BareStrictParse"), list = reporter.median_us("BM_ListAttachments"),
               changed = reporter.median_us("BM_ListAttachmentsAfterOutsideChange");
  if (parse > 0 && list > 0) {
    std::printf("list_attachments among %d records: median %.2f ms (target <= 10 ms) vs bare strict parse %.2f ms: "
                "%.2fx; after a change on disk %.2f ms\n",
                kRecords, list / 1e3, parse / 1e3, list / parse, changed / 1e3);
  }
  // Printed so that a reader can tell whether a busy machine disturbed the timings.
  std::printf("load average: %s\n", quelby::bench::load_average().c_str());
  std::fflush(stdout);
  // Stopped here, while the fixture is surely alive, rather than left to static destruction. If no
  // upload benchmark ran, this call builds the fixture first.
  upload_fixture().cloud.server().stop();
  upload_fixture().storage.server().stop();
  return 0;
}
