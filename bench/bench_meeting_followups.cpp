// A Live meeting's microphone final 2 hours in against the same final 1
// minute in (the check reads only the final's window, so the history's
// length must not matter), and the reclustering job's own work on a 30
// minute system track with 3,000 segments (WAV write, relabelling; the
// diarizer answers at once) against a bare write of the same WAV bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "host/shell.h"
#include "meeting/meeting_state.h"
#include "meeting/record/meeting_audio_files.h"
#include "meeting/session/live_finals.h"
#include "meeting/session/session_followups.h"

namespace {

using namespace quelby;
namespace fs = std::filesystem;

// The microphone benchmark runs one handler on meetings of two lengths, while the reclustering job
// is set beside a plain file write of equal size. One host app, started at the first request for a
// handle, serves every benchmark that emits events, and main stops it at the end. The reclustering
// inputs are built once and copied into each job, and its files and the baseline's go to one
// temporary folder that main removes last.
constexpr std::size_t kRate = 16000;
constexpr std::size_t kReclusterSamples = std::size_t(30) * 60 * kRate;
constexpr std::size_t kReclusterSegments = 3000;

// The slow second sine moves the amplitude between 0.04 and 0.2 (0.2 times 0.2 to 1.0), so the
// samples stay well inside the range of -1 to 1.
std::vector<float> voice(std::size_t n, float a) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0.2f * std::sin(float(i) * a) * (0.6f + 0.4f * std::sin(float(i) * 0.0007f));
  return v;
}

struct Shell {
  std::unique_ptr<host::App> app;
  std::jthread loop;
  Shell() {
    auto built = host::ShellBuilder().build();
    if (!built) std::abort();
    app = std::make_unique<host::App>(std::move(*built));
    loop = std::jthread([this] { (void)app->run(); });
  }
  ~Shell() {
    app->handle().exit(0);
    loop.join();
  }
};

// Returning a reference to the slot lets handle() fill it and main empty it. Emptying it in main
// joins the loop's thread before static objects are destroyed.
std::unique_ptr<Shell>& shell_slot() {
  static std::unique_ptr<Shell> s;
  return s;
}
host::AppHandle handle() {
  if (!shell_slot()) shell_slot() = std::make_unique<Shell>();
  return shell_slot()->app->handle();
}

// One meeting `minutes` long: both tracks, its clock and one segment per 3.5 s.
std::shared_ptr<meeting::MeetingState> live_meeting(std::size_t minutes) {
  auto state = std::make_shared<meeting::MeetingState>();
  const std::size_t n = minutes * 60 * kRate;
  state->meeting_mic_track.set(voice(n, 0.021f));
  state->meeting_system_track.set(voice(n, 0.017f));
  // At 16 kHz there are 16 samples per millisecond, so one minute is 960,000 samples and a clock
  // of 60,000 ms.
  state->meeting_audio_clock_ms.set(n / 16);
  std::vector<meeting::TranscriptSegment> segments;
  // A segment is added only when its whole 3.5 s slot fits. One minute gives 17, the last from
  // 56,000 to 59,000 ms; 120 minutes give 2,057.
  for (std::uint64_t at = 0; at + 3500 <= n / 16; at += 3500) {
    meeting::TranscriptSegment s;
    s.start_ms = at;
    s.end_ms = at + 3000;
    s.channel = "system";
    s.text = "words";
    s.sequence_id = segments.size();
    segments.push_back(s);
  }
  state->meeting_segments.set(segments);
  state->current_meeting_id.set("01BENCH0000000000000000000");
  return state;
}

void mic_final(benchmark::State& st) {
  const auto state = live_meeting(std::size_t(st.range(0)));
  const std::uint64_t clock = state->meeting_audio_clock_ms.get();
  // The final lies at the same place against the last system segment in both meetings. At one
  // minute it spans 58,200 to 59,700 ms and overlaps that segment by 800 ms; at 120 minutes it
  // spans 7,198,200 to 7,199,700 and overlaps by 800 ms again. Only the length of the history
  // differs.
  const std::string payload =
      nlohmann::json{{"text", "we ship on friday"}, {"channel", "mic"}, {"start_ms", clock - 1800}, {"end_ms", clock - 300}}
          .dump();
  const host::AppHandle app = handle();
  for (auto _ : st) {
    meeting::on_meeting_realtime_final(*state, commands::app_emit(app), payload, "en");
    st.PauseTiming();
    {
      std::lock_guard lock(state->meeting_segments.mutex);
      auto& list = state->meeting_segments.value;
      // The history is all "system", so this removes just the microphone segments added by the
      // call. Left in place, they would pile up and later iterations would run against a different
      // list.
      list.erase(std::remove_if(list.begin(), list.end(), [](const auto& s) { return s.channel == "mic"; }), list.end());
    }
    state->meeting_transcript_lines.set({});
    st.ResumeTiming();
  }
}
BENCHMARK(mic_final)->Name("BM_MicFinal/minutes")->Arg(1)->Arg(120)->Unit(benchmark::kMicrosecond);

struct ReclusterInputs {
  std::vector<float> audio = voice(kReclusterSamples, 0.017f);
  std::vector<meeting::TranscriptSegment> segments;
  std::vector<meeting::DiarizationTurn> turns;
  ReclusterInputs() {
    // 28,800,000 samples are 1,800,000 ms, so each of the 3,000 segments gets a 600 ms slot: 500
    // ms of speech and a 100 ms gap. Segment 7 runs from 4,200 to 4,700 ms.
    const std::uint64_t span = kReclusterSamples / 16 / kReclusterSegments;
    for (std::size_t i = 0; i < kReclusterSegments; ++i) {
      meeting::TranscriptSegment s;
      s.start_ms = i * span;
      s.end_ms = i * span + span - 100;
      // Every third segment is the microphone's, which leaves 2,000 on the system channel.
      s.channel = i % 3 == 0 ? "mic" : "system";
      s.speaker = s.channel == "mic" ? "You" : "Others";
      s.text = "a few words here.";
      segments.push_back(s);
    }
    // Turns of 20 s follow each other without a gap and alternate between two speakers: 90 turns
    // over the 30 minutes.
    for (std::uint64_t at = 0, k = 0; at < kReclusterSamples / 16; at += 20000, ++k) {
      turns.push_back({k % 2 ? "speaker_1" : "speaker_0", at, 20000});
    }
  }
};
const ReclusterInputs& recluster_inputs() {
  static ReclusterInputs r;
  return r;
}

fs::path bench_dir() {
  static const fs::path dir = [] {
    // The process id in the name keeps two runs at the same time out of each other's folder.
    auto d = fs::temp_directory_path() / ("quelby-bench-followups-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

void BM_ReclusterOwnWork(benchmark::State& st) {
  const auto& in = recluster_inputs();
  const host::AppHandle app = handle();
  auto state = std::make_shared<meeting::MeetingState>();
  for (auto _ : st) {
    st.PauseTiming();
    // The job is moved away on each iteration, so its inputs are copied afresh here, and the
    // shared state gets its original labels back. The clock is stopped because copying the audio
    // alone moves about 115 MB.
    state->meeting_segments.set(in.segments);
    meeting::MeetingReclusterJob job;
    job.state = state;
    job.system_audio = in.audio;
    job.segments = in.segments;
    job.count_prior = 2;
    job.temp_root = bench_dir();
    // The reference capture stays valid because the inputs are static. The turns are returned as a
    // copy, so a job can't alter them for the next one.
    job.diarize = [&in](const fs::path&, std::uint8_t) -> core::Result<std::vector<meeting::DiarizationTurn>> {
      return in.turns;
    };
    st.ResumeTiming();
    meeting::meeting_recluster_job(commands::app_emit(app), std::move(job));
  }
}
BENCHMARK(BM_ReclusterOwnWork)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_BareWavWrite(benchmark::State& st) {
  const auto& in = recluster_inputs();
  // The 44 header bytes stay zero, since only the file's size matters here: 57,600,044 bytes. The
  // conversion to 16 bits is done before the loop and isn't timed.
  std::string bytes(44 + in.audio.size() * 2, '\0');
  for (std::size_t i = 0; i < in.audio.size(); ++i) {
    // Going through an unsigned value makes the shift well defined for negative samples. The low
    // byte goes first, so -2 becomes FE FF.
    const auto v = std::uint16_t(meeting::meeting_wav_sample(in.audio[i]));
    bytes[44 + 2 * i] = char(v & 0xff);
    bytes[44 + 2 * i + 1] = char(v >> 8);
  }
  const fs::path path = bench_dir() / "bare.wav";
  for (auto _ : st) {
    // Written and synced, as the job's own file is.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) std::abort();
    // A write may take only part of the buffer, so the loop goes on from where it stopped. An
    // error or a zero count aborts the run.
    for (std::size_t at = 0; at < bytes.size();) {
      const auto n = ::write(fd, bytes.data() + at, bytes.size() - at);
      if (n <= 0) std::abort();
      at += std::size_t(n);
    }
    ::fsync(fd);
    ::close(fd);
    fs::remove(path);
  }
}
BENCHMARK(BM_BareWavWrite)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  if (const double own = reporter.median_ns("BM_ReclusterOwnWork"), bare = reporter.median_ns("BM_BareWavWrite");
      own > 0 && bare > 0)
    std::printf("reclustering's own work %.0f ms vs a bare synced write of its WAV %.0f ms: %.2fx\n", own / 1e6,
                bare / 1e6, own / bare);
  // The app's thread is joined before the folder is deleted. The error code overload keeps a
  // failed removal from throwing, and its result is ignored.
  shell_slot().reset();
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
