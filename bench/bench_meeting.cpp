// The meeting hot paths, each beside its bare baseline in the same process:
// the system channel's take of a 3.5 s window at 48 kHz against a bare sinc
// conversion of the same samples; loading a 2-hour meeting (3,000 segments)
// against a bare parse of its file; reading a 2-hour 16 kHz track against a
// bare read of the file; and cleaning a 3.5 s block through the echo fake
// answering frames unchanged (its own time about nil), p99.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "audio/sinc_resampler.h"
#include "bench_support.h"
#include "core/fs.h"
#include "core/json_io.h"
#include "meeting/capture/aec_helper.h"
#include "meeting/capture/system_capture.h"
#include "meeting/record/meeting_audio_files.h"
#include "meeting/record/meeting_history.h"
#include "meeting/record/meeting_json.h"

namespace {

using namespace quelby;
namespace fs = std::filesystem;

// BM_TakeSamples and BM_BareSinc share this size, since their ratio only means something when both
// convert the same input.
constexpr std::size_t kWindow = 168000;  // 3.5 s at 48 kHz

// Two sines added, at most 0.4 in size, so every sample stays between -1 and 1. Nothing random
// goes in: the same n gives the same samples on each call.
std::vector<float> signal(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0.3f * std::sin(float(i) * 0.031f) + 0.1f * std::sin(float(i) * 0.17f);
  return v;
}

// One directory holds the meeting and the track. The process id in its name keeps two runs at once
// apart. dir has to stay declared above wav, which is built from it.
struct Files {
  fs::path dir = fs::temp_directory_path() / ("quelby-bench-meeting-" + std::to_string(::getpid()));
  fs::path wav = dir / "system.wav";
  std::string meeting_id = "01J8Z3Q4W5E6R7T8Y9V0A1B2C3";
  Files() {
    fs::create_directories(dir);
    meeting::Meeting m;
    m.id = meeting_id;
    m.title = "Two hours";
    m.started_at = "2026-01-01T10:00:00Z";
    m.duration_ms = 2 * 3600 * 1000;
    // 3,000 segments spaced 2,400 ms apart fill the 7,200,000 ms of duration_ms: the last one
    // starts at 7,197,600 and ends at 7,199,800.
    for (int i = 0; i < 3000; ++i) {
      meeting::TranscriptSegment s;
      s.text = "and then we looked at the numbers for the third quarter once more, segment " + std::to_string(i);
      s.speaker = "speaker_" + std::to_string(i % 4);
      s.start_ms = std::uint64_t(i) * 2400;
      s.end_ms = s.start_ms + 2200;
      s.channel = i % 2 ? "mic" : "system";
      s.wall_clock_iso = "2026-01-01T10:00:00Z";
      s.sequence_id = std::uint64_t(i);
      m.segments.push_back(s);
    }
    (void)meeting::MeetingStore(dir).save(m);
    (void)meeting::write_meeting_wav(wav, signal(std::size_t(2) * 3600 * 16000));
  }
  ~Files() {
    std::error_code ec;
    // With the error_code overload a failed removal is ignored; an exception leaving a destructor
    // would end the program.
    fs::remove_all(dir, ec);
  }
};

// Built at the first call and removed at normal exit. Callers take the reference before their
// timed loop, so writing the two-hour track is not measured, and a run that filters those
// benchmarks out does not write it.
Files& files() {
  static Files f;
  return f;
}

void BM_TakeSamples(benchmark::State& state) {
  meeting::NativeSystemCapture native;
  native.sample_rate = 48000;
  native.resampler = std::make_shared<audio::ResamplerCache>();
  native.samples->value = signal(kWindow);
  meeting::DualChannelSession session{native, 0};
  for (auto _ : state) {
    // Back at 0 in every iteration, so that each take covers the window from its first sample.
    std::uint64_t cursor = 0;
    benchmark::DoNotOptimize(meeting::meeting_capture_take_samples(session, cursor));
  }
}

void BM_BareSinc(benchmark::State& state) {
  audio::ResamplerCache cache;
  const auto in = signal(kWindow);
  for (auto _ : state) {
    std::vector<float> out;
    // Going from 48 kHz to 16 kHz leaves a third of the samples: 168,000 / 3 = 56,000, with 64 to
    // spare. The vector is new in each iteration, so its allocation is part of the time.
    out.reserve(kWindow / 3 + 64);
    audio::resample_with_sinc(cache, 48000, in, out);
    benchmark::DoNotOptimize(out);
  }
}

void BM_LoadMeeting(benchmark::State& state) {
  Files& f = files();
  const meeting::MeetingStore store(f.dir);
  for (auto _ : state) benchmark::DoNotOptimize(store.load(f.meeting_id));
}

void BM_BareParse(benchmark::State& state) {
  Files& f = files();
  // Repeats the store's layout, a directory per meeting id, so that both benchmarks read the same
  // file; a change of layout has to be made here too.
  const auto path = f.dir / f.meeting_id / "meeting.json";
  for (auto _ : state) {
    auto text = core::read_file(path);
    benchmark::DoNotOptimize(core::parse(*text));
  }
}

void BM_ReadWav(benchmark::State& state) {
  Files& f = files();
  for (auto _ : state) benchmark::DoNotOptimize(meeting::read_meeting_wav_16k(f.wav));
}

void BM_BareRead(benchmark::State& state) {
  Files& f = files();
  // size_t{4} widens the shift: 4 << 30 is 2^32, more than a 32-bit int holds.
  for (auto _ : state) benchmark::DoNotOptimize(core::read_file(f.wav, std::size_t{4} << 30));
}

constexpr int kRepetitions = 5;
BENCHMARK(BM_TakeSamples)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareSinc)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_LoadMeeting)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
// The iteration count is fixed because one pass reads two hours of audio; the library would
// otherwise choose the count itself.
BENCHMARK(BM_ReadWav)->Unit(benchmark::kMillisecond)->Repetitions(3)->Iterations(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareRead)->Unit(benchmark::kMillisecond)->Repetitions(3)->Iterations(3)->ReportAggregatesOnly(true);

// p99 of cleaning 3.5 s blocks (350 frames) through the copying fake.
void aec_p99() {
  ::setenv("QUELBY_FAKE_AEC_MODE", "copy", 1);
  // The mode is in the environment only while the helper is started, so nothing spawned later
  // inherits it.
  auto aec = meeting::meeting_aec_spawn(QUELBY_BENCH_AEC_HELPER);
  ::unsetenv("QUELBY_FAKE_AEC_MODE");
  if (!aec) {
    std::printf("echo fake did not start\n");
    return;
  }
  // 56,000 samples are 3.5 s at 16 kHz, or 350 frames of 160.
  const auto block = signal(56000);
  std::vector<double> ms;
  for (int i = 0; i < 200; ++i) {
    // Pushed before the clock starts: only the batch call is timed, and each batch has a reference
    // block of its own length.
    meeting::meeting_aec_push_reference(*aec, block);
    const auto t0 = std::chrono::steady_clock::now();
    auto out = meeting::meeting_aec_process_batch(*aec, block);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(out);
  }
  (void)meeting::meeting_aec_shutdown(std::move(aec));
  // The percentiles are read by index, so the times must be in order: of 200, p50 is ms[100] and
  // p99 is ms[198], the second largest.
  std::sort(ms.begin(), ms.end());
  std::printf("clean a 3.5 s block through the copying echo fake: p50 %.2f ms, p99 %.2f ms (target p99 <= 5 ms)\n",
              ms[ms.size() / 2], ms[ms.size() * 99 / 100]);
}

}  // namespace

int main(int argc, char** argv) {
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  // Medians are looked up by these strings, so renaming a benchmark function means renaming it
  // here as well.
  bench::print_ratio_ms(reporter, "take a 3.5 s window at 48 kHz", "BM_TakeSamples", "BM_BareSinc", 1.1);
  bench::print_ratio_ms(reporter, "load a 2-hour meeting (3,000 segments)", "BM_LoadMeeting", "BM_BareParse", 2.0);
  bench::print_ratio_ms(reporter, "read a 2-hour 16 kHz track", "BM_ReadWav", "BM_BareRead", 1.2);
  aec_p99();
  return 0;
}
