// The meeting session's hot paths, each beside its bare baseline in the same
// process: one 3.5 s window at 48 kHz (take both channels, convert, commit;
// no helper) against a bare sinc conversion of the same two windows;
// finalising a 2-hour meeting's audio (mic.wav and system.wav) against a
// bare write and sync of those bytes; and the final check of 2,000 microphone finals
// over the 2-hour tracks, read back from their files, against one bare pass
// over their windows in memory.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/audio_state.h"
#include "audio/sinc_resampler.h"
#include "bench_support.h"
#include "meeting/meeting_state.h"
#include "meeting/record/meeting_audio_files.h"
#include "meeting/session/chunk_commit.h"
#include "meeting/session/meeting_finalize.h"
#include "meeting/session/meeting_processor.h"
#include "meeting/session/meeting_tracks.h"

namespace {

using namespace quelby;
namespace fs = std::filesystem;

constexpr std::size_t kWindow48k = 168000;                 // 3.5 s at 48 kHz
// 115,200,000 samples, about 461 MB per track as floats, which is why the tracks are built once
// and shared.
constexpr std::size_t kTwoHours = std::size_t(2) * 3600 * 16000;  // 16 kHz samples
constexpr std::size_t kFinals = 2000;

// a and b are radians per sample, so the pitch depends on the rate: 0.021 is about 53 Hz at 16
// kHz. The peak stays within 0.35, which lets BM_BareWrite convert to 16 bits without clamping.
std::vector<float> tone(std::size_t n, float a, float b) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0.3f * std::sin(float(i) * a) + 0.05f * std::sin(float(i) * b);
  return v;
}

struct Folder {
  fs::path dir = fs::temp_directory_path() / ("quelby-bench-session-" + std::to_string(::getpid()));
  Folder() { fs::create_directories(dir); }
  ~Folder() {
    // The error_code form is used because an exception leaving a destructor would end the program.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Created on first use and removed at normal exit, so a run filtered to benchmarks that need no
// files makes no folder.
Folder& folder() {
  static Folder f;
  return f;
}

struct Tracks {
  std::vector<float> mic = tone(kTwoHours, 0.021f, 0.13f);
  std::vector<float> system = tone(kTwoHours, 0.017f, 0.11f);
};

// Callers fetch this before their timed loop, so the first one's cost of generating both tones
// stays out of its result.
const Tracks& tracks() {
  static Tracks t;
  return t;
}

void BM_SessionWindow(benchmark::State& state) {
  meeting::MeetingState s;
  audio::CaptureState recorder;
  recorder.sample_rate->store(48000);
  meeting::NativeSystemCapture native;
  native.sample_rate = 48000;
  native.resampler = std::make_shared<audio::ResamplerCache>();
  // The session holds its own copy of native. The loop fills the buffer through the local
  // native.samples, which works because the copied pointer leads to the same buffer.
  s.meeting_capture.set(meeting::DualChannelSession{native, 0});
  const auto mic_window = tone(kWindow48k, 0.031f, 0.17f);
  const auto system_window = tone(kWindow48k, 0.023f, 0.19f);
  const meeting::ChunkCommitOptions options{false};
  // A minute and more of the meeting's buffers, started again after that,
  // so the run's memory stays bounded.
  constexpr std::size_t kWindowsKept = 32;
  // Room for 32 windows, 5,376,000 samples or 112 s per channel. clear() keeps the capacity, so
  // appending never has to reallocate, even after a restart.
  recorder.buffer->value.reserve(kWindowsKept * kWindow48k);
  native.samples->value.reserve(kWindowsKept * kWindow48k);
  std::size_t windows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // True for windows 0, 32, 64 and so on. Buffers, cursors and tracks go back together: a cursor
    // left at its old place would lie past the end of an emptied buffer.
    if (windows++ % kWindowsKept == 0) {
      recorder.buffer->value.clear();
      native.samples->value.clear();
      s.meeting_mic_cursor.value = 0;
      s.meeting_system_cursor.value = 0;
      s.meeting_mic_track.value.clear();
      s.meeting_system_track.value.clear();
    }
    // The capture's new window.
    recorder.buffer->value.insert(recorder.buffer->value.end(), mic_window.begin(), mic_window.end());
    native.samples->value.insert(native.samples->value.end(), system_window.begin(), system_window.end());
    state.ResumeTiming();
    // Only the two takes and the commit are timed; the appending above stands for the capture's
    // work. Both channels are taken before the commit, which receives them by move.
    auto mic = meeting::meeting_take_mic_samples(s, recorder, false);
    auto system = meeting::meeting_take_system_samples(s);
    meeting::commit_meeting_chunk(s, options, std::move(mic), std::move(system));
  }
  benchmark::DoNotOptimize(s.meeting_mic_track.value.data());
}

void BM_BareWindowSinc(benchmark::State& state) {
  // One cache per channel, kept outside the loop so that later iterations can reuse what it holds,
  // as the session does with native.resampler.
  audio::ResamplerCache mic_cache;
  audio::ResamplerCache system_cache;
  const auto mic_window = tone(kWindow48k, 0.031f, 0.17f);
  const auto system_window = tone(kWindow48k, 0.023f, 0.19f);
  for (auto _ : state) {
    std::vector<float> a, b;
    audio::resample_with_sinc(mic_cache, 48000, mic_window, a);
    audio::resample_with_sinc(system_cache, 48000, system_window, b);
    benchmark::DoNotOptimize(a.data());
    benchmark::DoNotOptimize(b.data());
  }
}

void BM_FinaliseAudio(benchmark::State& state) {
  const Tracks& t = tracks();
  const fs::path dir = folder().dir;
  for (auto _ : state) {
    (void)meeting::write_meeting_wav(dir / "mic.wav", t.mic);
    (void)meeting::write_meeting_wav(dir / "system.wav", t.system);
  }
}

// The same bytes (header and 16-bit samples) written as they are, and synced
// as the meeting's files are (they must survive a crash right after).
void BM_BareWrite(benchmark::State& state) {
  const Tracks& t = tracks();
  auto bytes = [](const std::vector<float>& samples) {
    // 22 values of 16 bits take the place of the 44-byte header and stay zero, as only the size
    // matters here. Each file comes to 230,400,044 bytes.
    std::vector<std::int16_t> pcm(samples.size() + 22);
    for (std::size_t i = 0; i < samples.size(); ++i) pcm[22 + i] = std::int16_t(samples[i] * 32767.0f);
    return pcm;
  };
  // The conversion to 16 bits is done before the loop, so the bare side times only open, write,
  // fsync and close, while BM_FinaliseAudio starts from floats.
  const auto mic = bytes(t.mic);
  const auto system = bytes(t.system);
  const fs::path dir = folder().dir;
  for (auto _ : state) {
    for (auto [data, name] : {std::pair{&mic, "bare-mic.wav"}, std::pair{&system, "bare-system.wav"}}) {
      const int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      const char* p = reinterpret_cast<const char*>(data->data());
      std::size_t left = data->size() * sizeof(std::int16_t);
      // write may take fewer bytes than asked, so the loop moves on by what was taken until
      // nothing is left. It is skipped when the open failed.
      while (fd >= 0 && left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n <= 0) break;
        p += n;
        left -= std::size_t(n);
      }
      if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
      }
    }
  }
}

std::vector<meeting::TranscriptSegment> finals() {
  std::vector<meeting::TranscriptSegment> out;
  // 7,200,000 ms over 2,000 finals gives 3,600 ms. The last one runs from 7,196,400 to 7,199,400
  // ms, still inside the tracks.
  const std::uint64_t step = 2 * 3600 * 1000 / kFinals;  // 3.6 s apart, 3 s long
  for (std::size_t i = 0; i < kFinals; ++i) {
    meeting::TranscriptSegment s;
    s.text = "we will go through the numbers for the quarter once more";
    s.channel = "mic";
    s.start_ms = i * step;
    s.end_ms = s.start_ms + 3000;
    out.push_back(std::move(s));
  }
  return out;
}

// The 2-hour tracks as a meeting holds them: in their files, read back.
struct TrackFiles {
  meeting::MeetingState state;
  TrackFiles() {
    // Calling tracks() and folder() in here means both statics are complete before this object is,
    // so they are destroyed after it, and the folder is removed only once this object is gone.
    const Tracks& t = tracks();
    auto files = std::make_shared<meeting::MeetingTrackFiles>();
    const meeting::MeetingTrackFileOptions no_sync{std::uint64_t(-1), {}};
    files->mic.emplace(meeting::MeetingTrackFile::create(folder().dir / "mic.wav", no_sync).value());
    files->system.emplace(meeting::MeetingTrackFile::create(folder().dir / "system.wav", no_sync).value());
    // The files go into the state before the first append, because append_meeting_tracks is given
    // only the state and the samples.
    state.meeting_track_files.put(files);
    constexpr std::size_t kMinute = 60 * 16000;
    // 120 steps of 960,000 samples. The track length must stay a whole number of minutes, or the
    // last subspan would reach past the end.
    for (std::size_t at = 0; at < kTwoHours; at += kMinute) {
      meeting::append_meeting_tracks(state, std::span<const float>(t.mic).subspan(at, kMinute),
                                     std::span<const float>(t.system).subspan(at, kMinute));
    }
  }
};

void BM_CheckFinals(benchmark::State& state) {
  // Static, so the 2-hour files are written once, outside the timed loop, and serve all
  // repetitions.
  static TrackFiles files;
  const auto segments = finals();
  for (auto _ : state) {
    // The track reader is made anew in every iteration, so its set-up is part of the measured
    // time.
    benchmark::DoNotOptimize(meeting::drop_suspect_mic_finals(segments, meeting::meeting_track_reader(files.state), "en"));
  }
}

// One pass of sums over each final's ±250 ms window of both tracks.
void BM_BareFinalWindows(benchmark::State& state) {
  const Tracks& t = tracks();
  const auto segments = finals();
  for (auto _ : state) {
    double sum = 0.0;
    for (const auto& s : segments) {
      // The test keeps the unsigned subtraction from wrapping for the final that starts at 0.
      // There are 16 samples per ms: the second final, 3,600 to 6,600 ms, covers samples 53,600 to
      // 109,600, which is 3.5 s.
      const std::size_t from = (s.start_ms > 250 ? s.start_ms - 250 : 0) * 16;
      // The cap guards against reading past the track. With the present numbers the last window
      // ends at sample 115,194,400, just short of it.
      const std::size_t to = std::min<std::size_t>((s.end_ms + 250) * 16, t.mic.size());
      // Multiplying the two tracks makes the pass read both, and the sum passed on below keeps the
      // loop from being optimised away.
      for (std::size_t i = from; i < to; ++i) sum += double(t.mic[i]) * t.system[i];
    }
    benchmark::DoNotOptimize(sum);
  }
}

constexpr int kRepetitions = 5;
BENCHMARK(BM_SessionWindow)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareWindowSinc)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
// Every iteration writes about 461 MB, so the counts are fixed and small, and equal to those of
// BM_BareWrite.
BENCHMARK(BM_FinaliseAudio)->Unit(benchmark::kMillisecond)->Repetitions(3)->Iterations(2)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareWrite)->Unit(benchmark::kMillisecond)->Repetitions(3)->Iterations(2)->ReportAggregatesOnly(true);
BENCHMARK(BM_CheckFinals)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareFinalWindows)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

// Takes medians in nanoseconds and prints milliseconds: 3,000,000 against 2,000,000 gives 3.00,
// 2.00 and a ratio of 1.50. A median of zero on either side prints nothing and avoids dividing by
// zero. The target is only text and isn't compared with the result.
void ratio(const bench::MedianReporter& r, const char* what, const char* a, const char* b, const char* target) {
  const double x = r.median_ns(a), y = r.median_ns(b);
  if (x > 0 && y > 0) {
    std::printf("%s: %.2f ms vs bare %.2f ms, ratio %.2f (target %s)\n", what, x / 1e6, y / 1e6, x / y, target);
  }
}

}  // namespace

int main(int argc, char** argv) {
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  // Printed beside the results so that a reader can tell whether other work on the machine may
  // have disturbed them.
  std::printf("load average %s\n", quelby::bench::load_average().c_str());
  ratio(reporter, "one 3.5 s window at 48 kHz (take, resample, commit)", "BM_SessionWindow", "BM_BareWindowSinc",
        "at most 3 ms");
  ratio(reporter, "write a 2-hour meeting's mic.wav and system.wav", "BM_FinaliseAudio", "BM_BareWrite",
        "ratio at most 1.3");
  // These names must match the registered functions exactly, since they are the keys for looking
  // up the medians.
  ratio(reporter, "check 2,000 microphone finals over 2-hour tracks read back from their files", "BM_CheckFinals", "BM_BareFinalWindows",
        "at most 200 ms");
  return 0;
}
