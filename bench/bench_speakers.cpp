// Our side of diarizing a 2-hour system channel, step by step: the run of
// the fake program answering 4,000 turns at once, the WAV read, the
// auto-merge guard over 8 labels on the generated embedding model, and 3,000
// segments relabelled (apply_diarization_turns, then renumbering). Targets:
// the whole at most 2 s, apply_diarization_turns at most 20 ms. And the
// filterbank of 30 s of speech against a bare kissfft pass over the same
// frames (target: within 1.5×).
#include <kiss_fftr.h>
#include <unistd.h>

#include <cmath>
#include <numbers>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "core/process.h"
#include "meeting/record/meeting_audio_files.h"
#include "meeting/speakers/diarization_run.h"
#include "meeting/speakers/speaker_embeddings.h"
#include "meeting/speakers/speaker_merge.h"
#include "meeting/speakers/turn_labels.h"
#include "stt_local/diarization_models.h"

namespace {

using namespace quelby;
namespace fs = std::filesystem;

// Builds one synthetic two-hour meeting and times each step of turning diarizer output into
// labelled segments, first alone and then in sequence. The meeting lives in a single Setup object
// that main() creates before the benchmarks start, so its cost stays outside every timing. The
// benchmarks treat it as read-only: those that relabel segments or merge turns work on copies. The
// filterbank and bare FFT pair uses its own 30 s signal. main() then looks up each median by
// function name and prints it against its target.
constexpr std::uint64_t kMeetingMs = 2 * 3600 * 1000;
constexpr std::size_t kTurns = 4000;
constexpr std::size_t kSegments = 3000;
constexpr int kLabels = 8;

// Speech-like audio: each label's stretch a mix of its own partials.
std::vector<float> channel(const std::vector<meeting::DiarizationTurn>& turns) {
  // 7,200,000 ms at 16 samples per ms makes 115,200,000 floats, about 461 MB. Samples outside a
  // turn stay at zero.
  std::vector<float> v(std::size_t(kMeetingMs) * 16, 0.0f);
  for (const auto& t : turns) {
    // Skips the four characters of "spk_", so "spk_7" gives label 7 and f0 = 110 + 7 × 37 = 369
    // Hz. Labels of another form would break this.
    const int label = std::atoi(t.speaker.c_str() + 4);
    const double f0 = 110.0 + 37.0 * label;
    for (std::uint64_t i = t.start_ms * 16; i < (t.start_ms + t.duration_ms) * 16 && i < v.size(); ++i) {
      const double x = double(i) / 16000.0;
      // The phase comes from absolute time, so a label keeps one continuous tone across its turns.
      // For label 7 the second partial is 4.6 × 369 = 1697.4 Hz. The sum stays within ±0.3.
      v[i] = float(0.2 * std::sin(2 * std::numbers::pi * f0 * x) + 0.1 * std::sin(2 * std::numbers::pi * f0 * (2.5 + 0.3 * label) * x));
    }
  }
  return v;
}

struct Setup {
  // The process id keeps two runs at the same time apart. The next member is built from this one,
  // so the declaration order matters.
  fs::path dir = fs::temp_directory_path() / ("quelby-bench-speakers-" + std::to_string(::getpid()));
  fs::path wav = dir / "system.wav";
  std::vector<meeting::DiarizationTurn> turns;
  std::vector<meeting::TranscriptSegment> segments;
  std::vector<float> samples;

  Setup() {
    fs::create_directories(dir / "roaming");
    ::setenv("XDG_CONFIG_HOME", (dir / "roaming").c_str(), 1);
    // Asked for only after XDG_CONFIG_HOME has been set, so that a path derived from that variable
    // lands in the temporary folder.
    const fs::path models = stt_local::diarization_models_dir();
    fs::create_directories(models / stt_local::kSegmentationFolder);
    // The stream is a temporary, so the file is flushed and closed by the end of the statement.
    std::ofstream(models / stt_local::kSegmentationFolder / stt_local::kSegmentationModelFile) << "segmentation";
    auto gen = core::run_capture({"/usr/bin/python3", std::string(QUELBY_SOURCE_DIR) + "/tests/fixtures/gen_speaker_model.py",
                                  stt_local::diarization_embedding_model_path().string()},
                                 std::chrono::seconds(120));
    if (!gen || !gen->status.success()) std::fprintf(stderr, "model generator failed\n");
    fs::create_directories(stt_local::diarization_binary_dir());
    fs::copy_file(QUELBY_BENCH_DIARIZATION, stt_local::diarization_binary_dir() / stt_local::kDiarizationNames.program,
                  fs::copy_options::overwrite_existing);

    // 4,000 turns of 1.8 s every 1.8 s, labels cycling in runs.
    std::string rttm;
    // 7,200,000 / 4,000 = 1,800 ms per turn. Each turn lasts 1,750 ms, which leaves 50 ms of
    // silence before the next.
    const std::uint64_t step = kMeetingMs / kTurns;
    for (std::size_t i = 0; i < kTurns; ++i) {
      // Three turns in a row share a label: 0 to 2 get label 0, 3 to 5 get label 1, and turn 24
      // starts again at 0.
      const int label = int((i / 3) % kLabels);
      turns.push_back({fmt::format("spk_{}", label), i * step, step - 50});
      // The same turns in RTTM form, in seconds. Three decimals hold whole milliseconds exactly:
      // turn 1 becomes "1.800 1.750".
      rttm += fmt::format("SPEAKER system 1 {:.3f} {:.3f} <NA> <NA> spk_{} <NA> <NA>\n", double(i * step) / 1000.0,
                          double(step - 50) / 1000.0, label);
    }
    std::ofstream(dir / "rttm.txt") << rttm;
    ::setenv("QUELBY_FAKE_DIARIZATION_STDOUT_FILE", (dir / "rttm.txt").c_str(), 1);
    // Needs the finished turns. The WAV below is written from these same samples, so file and
    // memory describe one signal.
    samples = channel(turns);
    (void)meeting::write_meeting_wav(wav, samples);
    // 2,400 ms per segment, out of step with the 1,800 ms turns, so some segments straddle two
    // speakers: segment 2 (4,800 to 7,100 ms) meets turn 2 of spk_0 and turn 3 of spk_1.
    const std::uint64_t seg_step = kMeetingMs / kSegments;
    for (std::size_t i = 0; i < kSegments; ++i) {
      meeting::TranscriptSegment s;
      s.text = "and then we looked at the numbers. For the third quarter once more, segment " + std::to_string(i);
      s.speaker = "Speaker";
      s.start_ms = i * seg_step;
      s.end_ms = s.start_ms + seg_step - 100;
      s.channel = "system";
      segments.push_back(std::move(s));
    }
  }
  ~Setup() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// A function-local static: built on the first call, shared by later ones, and destroyed at normal
// exit, which removes the folder.
Setup& setup() {
  static Setup s;
  return s;
}

void BM_DiarizationRun(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    auto turns = meeting::run_speaker_diarization(s.wav, 0);
    // A wrong number of turns counts as a failure too. MedianReporter passes over failed runs, and
    // a step without a median prints as 0.0 ms.
    if (!turns || turns->size() != kTurns) state.SkipWithError("run failed");
    benchmark::DoNotOptimize(turns);
  }
}
// The repetitions are what produce the "median" aggregate. MedianReporter fills median_ns() from
// that aggregate alone.
BENCHMARK(BM_DiarizationRun)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_WavRead(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    auto samples = meeting::read_meeting_wav_16k(s.wav);
    benchmark::DoNotOptimize(samples);
  }
}
BENCHMARK(BM_WavRead)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_MergeGuard(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    // A fresh copy for each iteration, so labels merged in one cannot lighten the next. The copy
    // is part of the measured time.
    auto turns = s.turns;
    meeting::diarization_auto_merge_guard(turns, s.samples);
    benchmark::DoNotOptimize(turns);
  }
}
BENCHMARK(BM_MergeGuard)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_ApplyTurns(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    // Copying 3,000 segments is kept off the clock, so the 20 ms target is held against the call
    // alone.
    state.PauseTiming();
    auto segments = s.segments;
    state.ResumeTiming();
    meeting::apply_diarization_turns(segments, s.turns);
    benchmark::DoNotOptimize(segments);
  }
}
BENCHMARK(BM_ApplyTurns)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Relabel(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    // Here the copy is timed, unlike in BM_ApplyTurns, so the difference between the two is not
    // renumbering alone.
    auto segments = s.segments;
    meeting::apply_diarization_turns(segments, s.turns);
    meeting::renumber_speaker_labels(segments);
    benchmark::DoNotOptimize(segments);
  }
}
BENCHMARK(BM_Relabel)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The whole road, as post-processing takes it.
void BM_Pipeline(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    auto turns = meeting::run_speaker_diarization(s.wav, 0);
    auto samples = meeting::read_meeting_wav_16k(s.wav);
    if (!turns || !samples) {
      state.SkipWithError("run failed");
      // SkipWithError only marks the run and returns. Without the break, the lines below would
      // dereference an empty result.
      break;
    }
    meeting::diarization_auto_merge_guard(*turns, *samples);
    auto segments = s.segments;
    meeting::apply_diarization_turns(segments, *turns);
    meeting::renumber_speaker_labels(segments);
    benchmark::DoNotOptimize(segments);
  }
}
BENCHMARK(BM_Pipeline)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

std::vector<float> speech_30s() {
  std::vector<float> v(30 * 16000);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double x = double(i) / 16000.0;
    // A 140 Hz tone whose strength swings between 0.5 and 1.5 three times a second, plus a weak
    // 1,700 Hz tone. The peak is at most 0.2 × 1.5 + 0.05 = 0.35.
    v[i] = float(0.2 * std::sin(2 * std::numbers::pi * 140 * x) * (1 + 0.5 * std::sin(2 * std::numbers::pi * 3 * x)) +
                 0.05 * std::sin(2 * std::numbers::pi * 1700 * x));
  }
  return v;
}

void BM_Fbank30s(benchmark::State& state) {
  const auto v = speech_30s();
  for (auto _ : state) {
    auto f = meeting::speaker_fbank_features(v);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_Fbank30s)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);

// The baseline: kissfft's real 512-point transform over the same 400-sample
// frames every 160 samples, nothing else.
void BM_KissFft30s(benchmark::State& state) {
  const auto v = speech_30s();
  // 0 selects the forward transform. With no memory passed in, kissfft allocates the state itself,
  // hence the free at the end.
  kiss_fftr_cfg cfg = kiss_fftr_alloc(512, 0, nullptr, nullptr);
  // Only the first 400 values are overwritten for each frame. The other 112 stay zero and pad the
  // frame to 512.
  std::vector<float> in(512, 0.0f);
  // A real transform of 512 points yields 512 / 2 + 1 = 257 bins.
  std::vector<kiss_fft_cpx> out(257);
  // 480,000 samples give 479,600 / 160 + 1 = 2,998 frames. The last ends at sample 479,920, inside
  // the buffer. The subtraction is unsigned, so the signal must hold at least 400 samples.
  const std::size_t frames = (v.size() - 400) / 160 + 1;
  for (auto _ : state) {
    for (std::size_t f = 0; f < frames; ++f) {
      std::copy_n(v.data() + f * 160, 400, in.data());
      kiss_fftr(cfg, in.data(), out.data());
      benchmark::DoNotOptimize(out.data());
    }
  }
  kiss_fftr_free(cfg);
}
BENCHMARK(BM_KissFft30s)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Builds the meeting now. Otherwise the first benchmark to call setup() would do it.
  setup();
  quelby::bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Names must match the benchmark functions exactly. An unknown or filtered-out one gives 0.
  const auto ms = [&](const char* name) { return reporter.median_ns(name) / 1e6; };
  std::printf("\nDiarizing a 2-hour system channel (4,000 turns, 8 labels, 3,000 segments), our side:\n");
  std::printf("  run of the fake program   %8.1f ms\n", ms("BM_DiarizationRun"));
  std::printf("  WAV read                  %8.1f ms\n", ms("BM_WavRead"));
  std::printf("  auto-merge guard          %8.1f ms\n", ms("BM_MergeGuard"));
  std::printf("  apply + renumber          %8.1f ms\n", ms("BM_Relabel"));
  std::printf("  whole road                %8.1f ms  (target at most 2000 ms: %.2f of it)\n", ms("BM_Pipeline"),
              ms("BM_Pipeline") / 2000.0);
  std::printf("apply_diarization_turns alone %6.2f ms  (target at most 20 ms: %.2f of it)\n", ms("BM_ApplyTurns"),
              ms("BM_ApplyTurns") / 20.0);
  const double fbank = ms("BM_Fbank30s"), fft = ms("BM_KissFft30s");
  std::printf("filterbank of 30 s %.2f ms, bare kissfft pass %.2f ms: %.2fx (target at most 1.5x)\n", fbank, fft,
              fft > 0 ? fbank / fft : 0.0);
  benchmark::Shutdown();
  return 0;
}
