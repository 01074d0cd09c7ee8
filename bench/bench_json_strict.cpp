// The strict JSON reader on the 6.5 MB boards.json of 5,000 cards (the
// boards benchmark's store), beside Python's json.loads of the same file in
// the same run (the system python3, timed in its own process on the bytes
// already read) and nlohmann's plain parse, the engine of the reader's
// refusal road; then the strict parse and json.loads in turns, by CPU time.
// Target: the strict parse at most 1.0x json.loads. And the tolerant
// reader (every tolerant JsonFile) on one object of 160,000 keys beside the
// strict reader on the same text: linear in the keys, level with the strict
// reader; with one key repeated (the tolerant reader keeps the last, the
// strict one refuses it after reading the whole text) on its other road.
// And a small MCP message (what a server reads per call), strict beside
// nlohmann's plain parse. And two hostile texts, each beside a bare
// baseline: the tolerant reader on 400,000 repeats of one key inside an
// object whose own key is 2 MB long (nlohmann's plain parse of the same
// text, which keeps the last repeat too; target: level with it), and the
// record reader on one object of 65,536 keys that FNV-1a sends to one slot
// of its table (the same reader on as many ordinary keys; target: level).
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.h"
#include "bench_boards_store.h"
#include "boards/boards_store.h"
#include "core/fs.h"
#include "core/json_io.h"
#include "core/json_strict.h"
#include "core/process.h"
#include "core/record.h"
#include "core/record_text.h"

namespace {

namespace fs = std::filesystem;

struct Fixture {
  quelby::bench::TempDir dir{"quelby-bench-json-strict"};
  std::string text;
  quelby::boards::BoardsFile file{dir.path() / "boards.json"};
  Fixture() {
    ::setenv("QUELBY_CONFIG_DIR", (dir.path() / "config").c_str(), 1);
    auto store = quelby::bench::generated_boards_store(50, 100);
    auto lock = quelby::boards::boards_lock(file);
    if (!lock.boards_store_save(store)) std::abort();
    auto read = quelby::core::read_file(file.path());
    if (!read) std::abort();
    text = std::move(*read);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

quelby::core::StrictJsonLimits wide_limits() {
  quelby::core::StrictJsonLimits limits;
  limits.max_bytes = std::size_t{1} << 30;
  return limits;
}

void BM_StrictParse(benchmark::State& state) {
  const auto& f = fixture();
  const auto limits = wide_limits();
  for (auto _ : state) {
    auto parsed = quelby::core::parse_strict(f.text, limits);
    if (!parsed) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed);
  }
}

void BM_NlohmannParse(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(quelby::core::Json::parse(f.text));
}

// A message as small as most a server reads: an MCP tools/call, strict
// (the MCP server's reader, plain tree) beside nlohmann's plain parse.
constexpr std::string_view kSmallMessage =
    R"({"jsonrpc":"2.0","id":17,"method":"tools/call","params":{"name":"get_note","arguments":{"id":"note-4711"}}})";

void BM_StrictSmallMessage(benchmark::State& state) {
  for (auto _ : state) {
    auto parsed = quelby::core::parse_strict_plain(kSmallMessage);
    if (!parsed) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed);
  }
}

void BM_NlohmannSmallMessage(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(kSmallMessage));
}

constexpr int kWideKeys = 160'000;

// {"key_000000":"value 0", ...}: `keys` members; with `repeat`, the first
// key once more at the end.
std::string wide_object(int keys, bool repeat) {
  std::string s = "{";
  for (int i = 0; i < keys; ++i) {
    const std::string n = std::to_string(i);
    s += (i ? ",\"key_" : "\"key_") + std::string(6 - std::min<std::size_t>(6, n.size()), '0') + n + "\":\"value " + n + "\"";
  }
  if (repeat) s += ",\"key_000000\":\"again\"";
  return s + "}";
}

const std::string& wide_text(bool repeat) {
  static const std::string distinct = wide_object(kWideKeys, false);
  static const std::string repeated = wide_object(kWideKeys, true);
  return repeat ? repeated : distinct;
}

void tolerant_wide(benchmark::State& state, bool repeat) {
  const std::string& text = wide_text(repeat);
  for (auto _ : state) {
    auto parsed = quelby::core::parse(text);
    if (!parsed || parsed->size() != kWideKeys) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed);
  }
}

void strict_wide(benchmark::State& state, bool repeat) {
  const std::string& text = wide_text(repeat);
  const auto limits = wide_limits();
  for (auto _ : state) {
    auto parsed = quelby::core::parse_strict(text, limits);
    if (parsed.has_value() == repeat) state.SkipWithError("unexpected answer");
    benchmark::DoNotOptimize(parsed);
  }
}

void BM_TolerantWideObject(benchmark::State& state) { tolerant_wide(state, false); }
void BM_StrictWideObject(benchmark::State& state) { strict_wide(state, false); }
void BM_TolerantWideObjectRepeat(benchmark::State& state) { tolerant_wide(state, true); }
void BM_StrictWideObjectRepeat(benchmark::State& state) { strict_wide(state, true); }

BENCHMARK(BM_TolerantWideObject)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_StrictWideObject)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_TolerantWideObjectRepeat)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_StrictWideObjectRepeat)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_StrictParse)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_StrictSmallMessage)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_NlohmannSmallMessage)->Repetitions(5)->ReportAggregatesOnly(true);

// {"<2 MB key>":{"a":0,"a":1,...}}: every repeat is asked about with the
// pointer of an object whose token is 2 MB long.
constexpr int kRepeats = 400'000;
const std::string& repeat_text() {
  static const std::string text = [] {
    std::string s = "{\"" + std::string(std::size_t{2} << 20, 'k') + "\":{";
    for (int i = 0; i < kRepeats; ++i) s += (i ? ",\"a\":" : "\"a\":") + std::to_string(i % 10);
    return s + "}}";
  }();
  return text;
}

void BM_TolerantRepeatsUnderLongKey(benchmark::State& state) {
  for (auto _ : state) {
    auto parsed = quelby::core::parse(repeat_text());
    if (!parsed || parsed->size() != 1) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed);
  }
}

void BM_NlohmannRepeatsUnderLongKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quelby::core::Json::parse(repeat_text()));
}

// A record of one field: every other key is skipped, but checked for repeats.
struct OneField {
  std::string id;
};
auto record_fields(quelby::core::RecordTag<OneField>) {
  return quelby::core::record_table<OneField>("one field", quelby::core::field("id", &OneField::id));
}

constexpr std::size_t kCollidingKeys = 65'536;

// Keys of printable ASCII whose 32-bit FNV-1a hashes agree in their low 17
// bits (the mask of the record reader's table at this many keys), found by
// meeting in the middle: the low bits of FNV-1a depend only on the low bits
// of its state, and each step can be run backwards.
std::vector<std::string> fnv_colliding_keys(std::size_t count) {
  constexpr std::uint32_t kPrime = 16777619u;
  constexpr std::uint32_t kMask = (1u << 17) - 1;
  std::uint32_t inverse = kPrime;  // Newton's iteration for the inverse mod 2^32
  for (int i = 0; i < 5; ++i) inverse *= 2u - kPrime * inverse;
  std::string alphabet;
  for (char c = ' '; c <= '~'; ++c)
    if (c != '"' && c != '\\') alphabet += c;
  const auto step = [](std::uint32_t h, unsigned char c) { return (h ^ c) * kPrime; };
  std::uint32_t target = 2166136261u;
  for (unsigned char c : std::string_view("target")) target = step(target, c);
  target &= kMask;
  // For each state, the two-byte endings that lead from it to the target.
  std::vector<std::vector<std::string>> endings(kMask + 1);
  for (char a : alphabet)
    for (char b : alphabet) {
      const std::uint32_t before_b = ((target * inverse) & kMask) ^ static_cast<unsigned char>(b);
      const std::uint32_t before_a = ((before_b * inverse) & kMask) ^ static_cast<unsigned char>(a);
      endings[before_a & kMask].push_back(std::string{a, b});
    }
  std::vector<std::string> keys;
  std::string prefix = "k....";
  for (char a : alphabet)
    for (char b : alphabet)
      for (char c : alphabet)
        for (char d : alphabet) {
          prefix[1] = a, prefix[2] = b, prefix[3] = c, prefix[4] = d;
          std::uint32_t h = 2166136261u;
          for (unsigned char x : prefix) h = step(h, x);
          for (const auto& end : endings[h & kMask]) {
            keys.push_back(prefix + end);
            if (keys.size() == count) return keys;
          }
        }
  return keys;
}

std::string object_of(const std::vector<std::string>& keys) {
  std::string s = "{";
  for (std::size_t i = 0; i < keys.size(); ++i) s += (i ? ",\"" : "\"") + keys[i] + "\":0";
  return s + "}";
}

const std::string& colliding_text() {
  static const std::string text = object_of(fnv_colliding_keys(kCollidingKeys));
  return text;
}

const std::string& ordinary_keys_text() {
  static const std::string text = [] {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < kCollidingKeys; ++i) keys.push_back(fmt::format("k{:06}", i));
    return object_of(keys);
  }();
  return text;
}

void record_read(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto read = quelby::core::read_json_text<OneField>(text);
    if (!read) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(read);
  }
}

void BM_RecordReaderCollidingKeys(benchmark::State& state) { record_read(state, colliding_text()); }
void BM_RecordReaderOrdinaryKeys(benchmark::State& state) { record_read(state, ordinary_keys_text()); }

BENCHMARK(BM_TolerantRepeatsUnderLongKey)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_NlohmannRepeatsUnderLongKey)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RecordReaderCollidingKeys)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RecordReaderOrdinaryKeys)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The median of 15 json.loads of the file's bytes, in ms; 0 when python3
// could not run.
double python_loads_ms(const fs::path& file) {
  const char* script =
      "import json,sys,time\n"
      "b=open(sys.argv[1],'rb').read()\n"
      "t=[]\n"
      "for _ in range(15):\n"
      "  s=time.perf_counter(); json.loads(b); t.append(time.perf_counter()-s)\n"
      "t.sort(); print(t[len(t)//2]*1000)\n";
  auto run = quelby::core::run_capture({"/usr/bin/python3", "-c", script, file.string()}, std::chrono::seconds(120));
  if (!run || !run->status.success()) return 0;
  return std::strtod(run->out.c_str(), nullptr);
}

struct InTurns {
  double ratio = 0;      // median of the rounds' ratios, ours over Python's
  double ours_ms = 0;    // medians of the rounds: the strict parse,
  double tree_ms = 0;    // of which freeing its tree,
  double python_ms = 0;  // and json.loads
};

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Python's json.loads in a child that waits on its standard input and
// answers each line with the CPU time of one json.loads of the file (the
// answer freed, as a caller's would be), and the strict parse here, in
// turns: the machine's load falls on both alike. Nothing when python3
// could not run.
std::optional<InTurns> in_turns(const std::string& text, const fs::path& file, int rounds) {
  const char* script =
      "import json,sys,time\n"
      "b=open(sys.argv[1],'rb').read()\n"
      "for line in sys.stdin:\n"
      "  s=time.thread_time_ns(); json.loads(b); e=time.thread_time_ns()\n"
      "  print(e-s, flush=True)\n";
  quelby::core::ProcessOptions options;
  options.argv = {"/usr/bin/python3", "-c", script, file.string()};
  options.stdin_mode = quelby::core::Stdio::Pipe;
  auto python = quelby::core::Process::spawn(options);
  if (!python) return std::nullopt;
  const auto limits = wide_limits();
  std::vector<double> ratios, ours, tree, theirs;
  for (int round = 0; round < rounds; ++round) {
    const double start = quelby::bench::thread_cpu_ns();
    double parsed_at = 0;
    {
      auto parsed = quelby::core::parse_strict(text, limits);
      if (!parsed) return std::nullopt;
      benchmark::DoNotOptimize(parsed);
      parsed_at = quelby::bench::thread_cpu_ns();
    }
    const double end = quelby::bench::thread_cpu_ns();
    if (!python->write_stdin("\n")) return std::nullopt;
    auto line = python->read_line(quelby::core::Stream::Stdout, std::chrono::seconds(60));
    if (!line || !*line) return std::nullopt;
    const double python_ns = std::strtod((*line)->c_str(), nullptr);
    if (python_ns <= 0) return std::nullopt;
    ratios.push_back((end - start) / python_ns);
    ours.push_back((end - start) / 1e6);
    tree.push_back((end - parsed_at) / 1e6);
    theirs.push_back(python_ns / 1e6);
  }
  python->close_stdin();
  (void)python->wait_for(std::chrono::seconds(10));
  return InTurns{median_of(ratios), median_of(ours), median_of(tree), median_of(theirs)};
}

}  // namespace

int main(int argc, char** argv) {
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  const auto& f = fixture();
  const double python = python_loads_ms(f.file.path());
  const double strict = reporter.median_ns("BM_StrictParse") / 1e6;
  const double plain = reporter.median_ns("BM_NlohmannParse") / 1e6;
  std::printf("boards.json: %.2f MB\n", static_cast<double>(f.text.size()) / 1e6);
  if (strict > 0 && python > 0)
    std::printf("strict parse %.1f ms, Python json.loads %.1f ms: %.2fx (target <= 1.0x); nlohmann's plain parse %.1f ms "
                "(%.2fx json.loads)\n",
                strict, python, strict / python, plain, plain / python);
  if (const auto t = in_turns(f.text, f.file.path(), 31))
    std::printf("in turns with json.loads (medians of 31 rounds, CPU time): the strict parse %.1f ms (of which "
                "freeing its tree %.1f ms), json.loads %.1f ms: %.2fx (target <= 1.0x)\n",
                t->ours_ms, t->tree_ms, t->python_ms, t->ratio);
  for (int repeat : {0, 1}) {
    const std::string suffix = repeat ? "Repeat" : "";
    const double tolerant = reporter.median_ns("BM_TolerantWideObject" + suffix) / 1e6;
    const double strict_wide = reporter.median_ns("BM_StrictWideObject" + suffix) / 1e6;
    if (tolerant > 0 && strict_wide > 0)
      std::printf("one object of %d keys (%.1f MB)%s: tolerant parse %.1f ms, strict parse %.1f ms: %.2fx "
                  "(target: linear, level with the strict reader)\n",
                  kWideKeys, static_cast<double>(wide_text(repeat).size()) / 1e6,
                  repeat ? ", its first key repeated at the end" : "", tolerant, strict_wide, tolerant / strict_wide);
  }
  const double small = reporter.median_ns("BM_StrictSmallMessage");
  const double small_plain = reporter.median_ns("BM_NlohmannSmallMessage");
  if (small > 0 && small_plain > 0)
    std::printf("a %zu-byte MCP message: strict parse %.0f ns, nlohmann's plain parse %.0f ns: %.2fx\n",
                kSmallMessage.size(), small, small_plain, small / small_plain);
  quelby::bench::print_ratio_ms(reporter, "400,000 repeats of one key under a 2 MB key: tolerant parse",
                                "BM_TolerantRepeatsUnderLongKey", "BM_NlohmannRepeatsUnderLongKey", 2.0);
  quelby::bench::print_ratio_ms(reporter, "65,536 keys FNV-1a sends to one slot: record reader",
                                "BM_RecordReaderCollidingKeys", "BM_RecordReaderOrdinaryKeys", 2.0);
  std::printf("load average: %s\n", quelby::bench::load_average().c_str());
  return 0;
}
