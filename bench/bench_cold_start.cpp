// Cold start of the real quelby program: from starting the process until the
// bridge answers an invoke, with an empty configuration folder, with a full
// settings.json and with a 50 MB held_deletions.json (what a mass deletion
// held back from the cloud leaves; read after the start, not before it).
// Prints the medians, the last as a ratio to the empty folder's, and the
// set-up step's own share (its logged duration). Target: at most 150 ms.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/process.h"
#include "settings/app_settings.h"
#include "settings/settings_writer.h"
#include "support/program_env.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quelby::bench::median_of;

// start_ms runs from just before the spawn until the invoke's whole answer is read. setup_ms comes
// from the program's own log, so it stays empty when no such line was found, and the start time
// still counts.
struct Sample {
  double start_ms = 0;
  std::optional<double> setup_ms;
};

// The benchmarks leave their samples in these globals, because main prints its own report after
// the library's runs are over.
std::vector<Sample> g_empty;
std::vector<Sample> g_full;
std::vector<Sample> g_held;

// An unset member means its file is not written at all, so a default ConfigFiles gives the empty
// folder.
struct ConfigFiles {
  std::optional<std::string> settings_json;
  std::optional<std::string> held_deletions_json;
};

fs::path make_root() {
  std::random_device rd;
  auto root = fs::temp_directory_path() / ("quelby-bench-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  fs::create_directories(root / "run");
  // create_directories leaves the mode to the umask; replacing it gives access to the owner alone.
  fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
  return root;
}

// One POST /invoke over a fresh connection; true on an HTTP 200 answer.
bool invoke(std::uint16_t port, const std::string& token) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    // Content-Length 2 is the body "{}". Connection: close matters to the loop below, which reads
    // until the peer closes and would otherwise wait on an open connection.
    const std::string req = "POST /invoke/get_settings HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                            "\r\nOrigin: " + origin +
                            "\r\nX-Quelby-Window: main\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                            "Connection: close\r\n\r\n{}";
    // A partial send counts as a failure. MSG_NOSIGNAL turns a connection the peer has closed into
    // an error return instead of a SIGPIPE that would end the bench.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      std::string got;
      char buf[4096];
      ssize_t n = 0;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
      ok = got.rfind("HTTP/1.1 200", 0) == 0;
    }
  }
  ::close(fd);
  return ok;
}

// strtod skips leading blanks and stops at the first character that is not part of a number, so
// "duration: 42.5ms" gives 42.5. The unit is not looked at: the number is taken as milliseconds.
std::optional<double> setup_share(const std::string& err) {
  for (const char* marker : {"setup() synchronous duration: ", "setup() synchronous duration "}) {
    auto at = err.find(marker);
    if (at == std::string::npos) continue;
    return std::strtod(err.c_str() + at + std::string(marker).size(), nullptr);
  }
  return std::nullopt;
}

// Starts quelby once; the time to the first answered invoke.
std::optional<Sample> one_start(const ConfigFiles& files) {
  auto root = make_root();
  fs::create_directories(root / "config");
  if (files.settings_json) std::ofstream(root / "config" / "settings.json") << *files.settings_json;
  if (files.held_deletions_json) std::ofstream(root / "config" / "held_deletions.json") << *files.held_deletions_json;
  quelby::core::ProcessOptions opts;
  opts.argv = {QUELBY_EXE};
  opts.env = quelby::test::private_program_env(root);
  // The configuration files are already written here, so the clock does not cover them.
  const auto t0 = Clock::now();
  auto proc = quelby::core::Process::spawn(opts);
  if (!proc) return std::nullopt;
  auto line = proc->read_line(quelby::core::Stream::Stdout, std::chrono::seconds(30));
  std::optional<Sample> out;
  if (line && *line) {
    const std::string& l = **line;
    const std::string prefix = "bridge: http://127.0.0.1:";
    // The prefix is 25 characters long, so with port 40123 the slash sits at index 30 and the
    // substr below takes the 5 characters between.
    auto slash = l.find('/', prefix.size());
    auto tok = l.find("token=");
    if (l.rfind(prefix, 0) == 0 && slash != std::string::npos && tok != std::string::npos) {
      auto port = static_cast<std::uint16_t>(std::stoi(l.substr(prefix.size(), slash - prefix.size())));
      std::string token = l.substr(tok + 6);
      while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
      if (invoke(port, token)) {
        out = Sample{std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), std::nullopt};
      }
    }
  }
  ::kill(proc->pid(), SIGTERM);
  (void)proc->wait_for(std::chrono::seconds(30));
  // The log is read only after the signal and the wait, when the start time is already fixed. A
  // failed read or an empty result ends the loop.
  std::string err;
  while (auto chunk = proc->read_some(quelby::core::Stream::Stderr, std::chrono::milliseconds(500))) {
    if (!*chunk) break;
    err += **chunk;
  }
  if (out) out->setup_ms = setup_share(err);
  std::error_code ec;
  fs::remove_all(root, ec);
  return out;
}

// The last 12 hex digits of a UUID.
std::string fmt_id(int i) {
  // Twelve digits and the closing zero byte take 13 of the 16 bytes. A 32-bit value has at most 8
  // hex digits, so the padding always gives exactly 12: 255 becomes "0000000000ff".
  char buf[16];
  std::snprintf(buf, sizeof buf, "%012x", static_cast<unsigned>(i));
  return buf;
}

std::string full_settings() {
  auto text = quelby::settings::app_settings_to_file_json(quelby::settings::app_settings_default());
  return text ? *text : std::string("{}");
}

// 50 MB of held deletions: two guards' batches of notes and folders.
std::string held_deletions_50mb() {
  std::string out = "[";
  for (const char* guard : {"notes:pull", "folders:pull"}) {
    if (out.size() > 1) out += ",";
    out += std::string(R"({"guard":")") + guard + R"(","deletions":[)";
    const std::string kind = std::string(guard).substr(0, std::string(guard).find(':'));
    // An entry with its comma is 97 bytes for notes and 99 for folders, so 265,000 of each make
    // about 51.9 million bytes. A change to the count or to the entry's text also changes the size
    // that the benchmark's name and label promise.
    for (int i = 0; i < 265'000; ++i) {
      if (i) out += ",";
      out += R"({"kind":")" + kind + R"(","id":"00000000-0000-4000-8000-)" + fmt_id(i) +
             R"(","deleted_at":"2030-01-01T00:00:00Z"})";
    }
    out += "]}";
  }
  return out + "]";
}

void run(benchmark::State& state, const ConfigFiles& files, std::vector<Sample>& into) {
  for (auto _ : state) {
    auto s = one_start(files);
    if (!s) {
      state.SkipWithError("quelby did not answer");
      return;
    }
    // With UseManualTime this value, in seconds, is the iteration's time; making the folder,
    // stopping the program and reading its log stay out of it.
    state.SetIterationTime(s->start_ms / 1e3);
    into.push_back(*s);
  }
}

void BM_ColdStartEmptyConfig(benchmark::State& state) { run(state, {}, g_empty); }
void BM_ColdStartFullSettings(benchmark::State& state) {
  static const ConfigFiles files{full_settings(), std::nullopt};
  run(state, files, g_full);
}
void BM_ColdStartHeldDeletions50MB(benchmark::State& state) {
  // Static, so the large text is built once, before the first loop, and reused if the function is
  // called again.
  static const ConfigFiles files{std::nullopt, held_deletions_50mb()};
  run(state, files, g_held);
}

// A fixed count keeps the library from searching for one with trial runs, whose samples would also
// land in the vectors.
BENCHMARK(BM_ColdStartEmptyConfig)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_ColdStartFullSettings)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_ColdStartHeldDeletions50MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

// The set-up median may rest on fewer runs than the printed count, which is that of the start
// times: samples without a logged duration are left out of it.
void report(const char* what, const std::vector<Sample>& samples) {
  std::vector<double> start, setup;
  for (const auto& s : samples) {
    start.push_back(s.start_ms);
    if (s.setup_ms) setup.push_back(*s.setup_ms);
  }
  std::printf("%-34s median %7.1f ms over %zu runs (target <= 150 ms: %s); set-up step median %.0f ms\n", what,
              median_of(start), start.size(), median_of(start) <= 150 ? "met" : "MISSED", median_of(setup));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // With exceptions off, text that does not parse gives a discarded value, which is no object, and
  // the label then says 0 keys.
  auto keys = nlohmann::json::parse(full_settings(), nullptr, false);
  report("cold start, empty config folder", g_empty);
  std::string label = "cold start, " + std::to_string(keys.is_object() ? keys.size() : 0) + "-key settings.json";
  report(label.c_str(), g_full);
  report("cold start, 50 MB held_deletions.json", g_held);
  std::vector<double> empty, held;
  for (const auto& s : g_empty) empty.push_back(s.start_ms);
  for (const auto& s : g_held) held.push_back(s.start_ms);
  // Start times of 120 ms against 100 ms print as 1.20x; near 1 means the large file does not
  // delay the first answer.
  std::printf("%-34s %.2fx the empty folder's median\n", "held deletions start", median_of(held) / median_of(empty));
  return 0;
}
