// Meeting post-processing, each beside its bare baseline in the same process:
//  - one channel of 10 minutes of espeak-ng speech transcribed in process on
//    a generated Whisper model, voice-activity cut off (reading the file, the
//    silence gate, the decoding state), against a bare whisper_full_transcribe
//    of the same samples. Target: ratio at most 1.1;
//  - drop_mic_bleed_duplicates over a 2-hour meeting (1,500 segments per
//    channel, a third of the microphone ones echoes). Target: at most 50 ms,
//    printed beside a bare pass that only tokenizes the same texts.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/process.h"
#include "gen_whisper_model/gen_whisper_model.h"
#include "meeting/post/channel_merge.h"
#include "meeting/post/channel_transcribe.h"
#include "meeting/record/meeting_audio_files.h"
#include "stt_local/whisper_engine.h"
#include "stt_local/whisper_transcribe.h"

namespace {

using namespace quelby;
namespace fs = std::filesystem;

// Working folder for model.bin, clip.wav and mic.wav. main fills it in before the benchmarks run,
// because they and speech() build their paths from it.
fs::path g_dir;
// Carries the ratio out of BM_ChannelAgainstBare to main, which prints it after the run. It stays
// 0 when that benchmark is skipped or not selected, and main then prints no line for it.
double g_channel_ratio = 0;

// espeak-ng speech tiled to `seconds`; a modulated tone when espeak-ng fails.
std::vector<float> speech(double seconds) {
  const auto want = static_cast<std::size_t>(seconds * 16000);
  std::vector<float> clip;
  const auto wav = g_dir / "clip.wav";
  auto r = core::run_capture({"espeak-ng", "-w", wav.string(),
                              "The quarterly numbers are in and the team will meet again on Thursday to plan."},
                             std::chrono::seconds(30));
  // A failed run or an unreadable clip isn't reported; clip just stays empty and the tone below
  // takes its place.
  if (r && r->status.success()) {
    if (auto s = meeting::read_meeting_wav_16k(wav)) clip = std::move(*s);
  }
  // From here on clip must hold samples: the tiling loop grows out by one clip per pass and would
  // never end with an empty one.
  if (clip.empty()) {
    clip.resize(16000 * 4);
    for (std::size_t i = 0; i < clip.size(); ++i) {
      const double t = double(i) / 16000.0;
      // Four seconds of a 180 Hz tone whose loudness swings between 0 and 0.2 three times a
      // second, so the level rises and falls somewhat as speech does.
      clip[i] = float(0.2 * (0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * t)) * std::sin(2 * M_PI * 180.0 * t));
    }
  }
  std::vector<float> out;
  out.reserve(want);
  while (out.size() < want) out.insert(out.end(), clip.begin(), clip.end());
  // Whole clips overshoot the wanted length, so the tail is cut. For 600 s the result is exactly
  // 9,600,000 samples, the last clip usually ending partway.
  out.resize(want);
  return out;
}

void BM_ChannelAgainstBare(benchmark::State& state) {
  auto context = stt_local::whisper_context_from_file(g_dir / "model.bin", stt_local::HardwareProfile{});
  if (!context) return state.SkipWithError(context.error().message.c_str());
  // The same samples feed both sides: the meeting code gets them through mic.wav, the bare call
  // straight from memory. Making them and writing the file happen before the timed loop.
  const auto samples = speech(600.0);
  const auto path = g_dir / "mic.wav";
  if (!meeting::write_meeting_wav(path, samples)) return state.SkipWithError("write failed");
  stt_local::CachedAutoLanguage cache;
  const stt_local::WhisperDecodeEnv env{cache, std::nullopt};
  meeting::ChannelRecognizers recognizers{&env, *context, nullptr};
  meeting::ChannelOptions options;
  options.silero_vad_enabled = false;
  const auto cancel = std::make_shared<std::atomic<bool>>(false);
  using Clock = std::chrono::steady_clock;
  // Both sides run in every iteration and are timed by hand, so load on the machine falls on the
  // two about equally. The time the library reports covers their sum.
  Clock::duration ours{}, bare{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto pieces = meeting::transcribe_meeting_channel_local(path, recognizers, "en", std::nullopt, cancel, options);
    const auto t1 = Clock::now();
    // The bare side creates a new decoding state each time, within its own timed span, so no state
    // is carried from one iteration to the next.
    auto ws = stt_local::whisper_state_new(*context);
    auto bare_pieces = ws ? stt_local::whisper_full_transcribe(env, *context, *ws, samples, "en", std::nullopt)
                          : core::Result<std::vector<stt_local::WhisperSegment>>(std::vector<stt_local::WhisperSegment>{});
    const auto t2 = Clock::now();
    if (!pieces || pieces->empty() || !bare_pieces) return state.SkipWithError("decode failed");
    ours += t1 - t0;
    bare += t2 - t1;
  }
  // Average milliseconds per iteration. The iteration count cancels out in the ratio, which is the
  // total of one side over the total of the other.
  const auto ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / double(state.iterations());
  };
  state.counters["ours_ms"] = ms(ours);
  state.counters["bare_ms"] = ms(bare);
  state.counters["ratio"] = ms(ours) / ms(bare);
  g_channel_ratio = ms(ours) / ms(bare);
}
// A decode of 10 minutes is slow, so the count is fixed at three instead of being left to the
// library. Real time is used because CPU time of the calling thread would miss work done on other
// threads.
BENCHMARK(BM_ChannelAgainstBare)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Two hours, a segment every 4.8 s per channel; every third microphone
// segment repeats the system segment beside it.
std::vector<meeting::TranscriptSegment> two_hour_meeting() {
  const char* words[] = {"budget", "release", "customer", "planning", "numbers", "quarter", "support", "design",
                         "contract", "meeting", "schedule", "review", "team", "launch", "feedback", "roadmap"};
  std::vector<meeting::TranscriptSegment> out;
  for (std::size_t i = 0; i < 1500; ++i) {
    auto sentence = [&](std::size_t seed) {
      std::string s;
      // Steps of 3 through 16 words don't repeat within 12, so no word comes twice in a sentence.
      // Seed 0 gives "budget planning support" and so on, and the last word ends with a full stop.
      for (std::size_t w = 0; w < 12; ++w) s += std::string(words[(seed * 7 + w * 3) % 16]) + (w + 1 < 12 ? " " : ".");
      return s;
    };
    const std::uint64_t start = i * 4800;
    meeting::TranscriptSegment system{sentence(i), "Others", start, start + 4000, "system", {}, {}, {}};
    // Adding 5000 to the seed moves every word index by 8, as 35,000 mod 16 is 8, so the text
    // differs from the system one at every position. For i = 1 the system sentence starts with
    // "design" and the microphone one with "roadmap". The 200 ms offset makes the microphone
    // segment trail its neighbour.
    meeting::TranscriptSegment mic{i % 3 == 0 ? sentence(i) : sentence(i + 5000), "You", start + 200, start + 4200,
                                   "mic", {}, {}, {}};
    out.push_back(std::move(mic));
    out.push_back(std::move(system));
  }
  return out;
}

void BM_DropMicBleed(benchmark::State& state) {
  const auto meeting = two_hour_meeting();
  for (auto _ : state) {
    state.PauseTiming();
    // Each call gets a new copy, made while the clock is stopped, so every iteration starts from
    // the full 3,000 segments whatever the last call did to its argument.
    auto copy = meeting;
    state.ResumeTiming();
    benchmark::DoNotOptimize(meeting::drop_mic_bleed_duplicates(copy));
  }
}
BENCHMARK(BM_DropMicBleed)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_BareTokenize(benchmark::State& state) {
  const auto meeting = two_hour_meeting();
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& s : meeting) n += meeting::segment_word_tokens(s.text).size();
    // Handing over the total keeps the compiler from removing the tokenizing as unused work.
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_BareTokenize)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  // The process id keeps two runs at the same time out of each other's files.
  g_dir = fs::temp_directory_path() / ("quelby-bench-meeting-post-" + std::to_string(::getpid()));
  fs::create_directories(g_dir);
  tools::WhisperModelSpec spec;
  spec.script = tools::WhisperScript{"the meeting went well", "en"};
  if (auto written = tools::write_whisper_test_model(g_dir / "model.bin", spec); !written) {
    std::fprintf(stderr, "bench_meeting_post: %s\n", written.error().message.c_str());
    return 1;
  }
  bench::MedianReporter reporter;
  bench::run_with(reporter, argc, argv);
  if (g_channel_ratio > 0)
    std::printf("channel transcription / bare whisper_full_transcribe (10 min): %.3f target <= 1.1\n", g_channel_ratio);
  // Medians in microseconds over the repetitions, hence the division by 1e3 for milliseconds. Both
  // must be above zero, so a run that filters out either benchmark prints no comparison.
  const double drop = reporter.median_us("BM_DropMicBleed"), bare = reporter.median_us("BM_BareTokenize");
  if (drop > 0 && bare > 0)
    std::printf("drop_mic_bleed_duplicates (2 h, 3,000 segments): %.2f ms target <= 50 ms; %.3f against tokenizing "
                "alone (%.2f ms)\n",
                drop / 1e3, drop / bare, bare / 1e3);
  std::error_code ec;
  // The error_code overload doesn't throw on a filesystem error, so a failed clean-up doesn't
  // change the exit code.
  fs::remove_all(g_dir, ec);
  return 0;
}
