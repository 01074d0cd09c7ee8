// The meeting commands' hot paths: exporting a 2-hour transcript (3,000
// segments) in each format (target at most 20 ms each); building replay.wav
// for 2 hours against a bare write (and flush) of the same bytes (target
// within 1.5x); listing 200 one-hour meetings against bare parses of the
// same files (target within 1.5x).
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/fs.h"
#include "core/json_io.h"
#include "meeting/record/meeting_audio_files.h"
#include "meeting/record/meeting_history.h"
#include "meeting/commands/transcript_export.h"

namespace {

using namespace quelby;
namespace fs = std::filesystem;

// 115,200,000 samples per channel at 16 kHz. As floats that is about 461 MB, and ReplayFiles holds
// two such channels.
constexpr std::size_t kTwoHours = std::size_t(2) * 3600 * 16000;

// Segments follow each other every step_ms with a 200 ms gap, so step_ms must be at least 200 or
// the unsigned end of the first one wraps. With 2,400, segment 1 runs from 2,400 to 4,600 ms.
std::vector<meeting::TranscriptSegment> transcript(int count, std::uint64_t step_ms) {
  std::vector<meeting::TranscriptSegment> out;
  for (int i = 0; i < count; ++i) {
    meeting::TranscriptSegment s;
    s.text = "and then we looked at the numbers for the third quarter once more, segment " + std::to_string(i);
    s.speaker = "speaker_" + std::to_string(i % 4);
    s.start_ms = std::uint64_t(i) * step_ms;
    s.end_ms = s.start_ms + step_ms - 200;
    // Parity also ties speakers to channels: speaker_1 and speaker_3 are on "mic", speaker_0 and
    // speaker_2 on "system".
    s.channel = i % 2 ? "mic" : "system";
    s.wall_clock_iso = "2026-01-01T10:00:00Z";
    s.sequence_id = std::uint64_t(i);
    out.push_back(std::move(s));
  }
  return out;
}

const std::vector<meeting::TranscriptSegment>& two_hours() {
  static const auto segments = transcript(3000, 2400);
  return segments;
}

// speaker_3 is left out, so a quarter of the segments are rendered without a name given for their
// speaker.
const meeting::SpeakerPairs& pairs() {
  static const meeting::SpeakerPairs p = {{"speaker_0", "Ana"}, {"speaker_1", "Ben"}, {"speaker_2", "Cleo"}};
  return p;
}

// BENCHMARK_CAPTURE supplies the format and appends its own label to the name, as in
// "BM_Export/srt"; main puts that name together again to find the median.
void BM_Export(benchmark::State& state, const char* format) {
  for (auto _ : state) benchmark::DoNotOptimize(meeting::meeting_export_render(format, two_hours(), pairs()));
}

struct ReplayFiles {
  fs::path dir = fs::temp_directory_path() / ("quelby-bench-replay-" + std::to_string(::getpid()));
  std::vector<float> mic;
  std::vector<float> system;
  ReplayFiles() : mic(kTwoHours), system(kTwoHours) {
    fs::create_directories(dir);
    for (std::size_t i = 0; i < kTwoHours; ++i) {
      // The index wraps at 100,000 to keep its conversion to float exact: a float holds every
      // integer only up to 2^24 = 16,777,216, far below kTwoHours.
      mic[i] = 0.3f * std::sin(float(i % 100000) * 0.031f);
      system[i] = 0.2f * std::sin(float(i % 100000) * 0.017f);
    }
  }
  ~ReplayFiles() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Made on first use, ahead of the timed loops, so filling both channels is not measured. The
// directory goes away at normal exit.
ReplayFiles& replay_files() {
  static ReplayFiles f;
  return f;
}

void BM_ReplayWav(benchmark::State& state) {
  ReplayFiles& f = replay_files();
  for (auto _ : state) benchmark::DoNotOptimize(meeting::write_meeting_stereo_wav(f.mic, f.system, f.dir / "replay.wav"));
}

// The same number of bytes, already converted, written and flushed to disk.
void BM_BareWrite(benchmark::State& state) {
  ReplayFiles& f = replay_files();
  // A 44-byte WAV header plus two channels of 2 bytes per sample: 44 + 115,200,000 x 4 =
  // 460,800,044 bytes.
  const std::string bytes(44 + kTwoHours * 4, '\x11');
  for (auto _ : state) {
    const fs::path p = f.dir / "bare.wav";
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::size_t at = 0;
    while (fd >= 0 && at < bytes.size()) {
      // write may take fewer bytes than asked, so the position moves by what it returned. With
      // full writes of 64 KiB this makes 7,032 calls, the last of 16,428 bytes.
      const auto n = ::write(fd, bytes.data() + at, std::min<std::size_t>(1 << 16, bytes.size() - at));
      if (n <= 0) break;
      at += std::size_t(n);
    }
    // The flush belongs inside the timed loop: without it the baseline could end with the data
    // still in the page cache.
    if (fd >= 0) {
      (void)::fsync(fd);
      ::close(fd);
    }
  }
}

// 200 saved meetings and the path of each one's file. BM_ListMeetings goes through the store,
// BM_BareParses through the paths, so both cover the same set.
struct Library {
  fs::path root = fs::temp_directory_path() / ("quelby-bench-library-" + std::to_string(::getpid()));
  std::vector<fs::path> files;
  Library() {
    const auto segments = transcript(1500, 2400);  // one hour each
    for (int i = 0; i < 200; ++i) {
      meeting::Meeting m;
      m.id = meeting::new_meeting_id();
      m.title = "Meeting " + std::to_string(i);
      // Days run from 1 to 28, valid in any month, and are padded to two digits: i = 8 gives "09",
      // i = 9 gives "10", i = 28 starts again at "01".
      m.started_at = "2026-01-" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1) + "T10:00:00Z";
      m.duration_ms = 3600 * 1000;
      m.segments = segments;
      (void)meeting::MeetingStore(root).save(m);
      // Must match where the store puts the file, since BM_BareParses opens these paths directly.
      files.push_back(root / m.id / "meeting.json");
    }
  }
  ~Library() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Library& library() {
  static Library l;
  return l;
}

void BM_ListMeetings(benchmark::State& state) {
  Library& l = library();
  const meeting::MeetingStore store(l.root);
  for (auto _ : state) benchmark::DoNotOptimize(store.scan());
}

void BM_BareParses(benchmark::State& state) {
  Library& l = library();
  for (auto _ : state) {
    // Files are read and parsed one after another and each result is dropped, so the time is that
    // of 200 plain parses.
    for (const auto& f : l.files) {
      auto text = core::read_file(f);
      benchmark::DoNotOptimize(core::parse(*text));
    }
  }
}

constexpr int kRepetitions = 5;
BENCHMARK_CAPTURE(BM_Export, md, "md")->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_Export, srt, "srt")->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_Export, txt, "txt")->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_Export, json, "json")->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
// One iteration per repetition, as each writes about 461 MB; the median then comes from three
// writes.
BENCHMARK(BM_ReplayWav)->Unit(benchmark::kMillisecond)->Repetitions(3)->Iterations(1)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareWrite)->Unit(benchmark::kMillisecond)->Repetitions(3)->Iterations(1)->ReportAggregatesOnly(true);
BENCHMARK(BM_ListMeetings)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareParses)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  for (const char* format : {"md", "srt", "txt", "json"}) {
    const double ns = reporter.median_ns(std::string("BM_Export/") + format);
    // A format without a positive median, such as one filtered out of the run, gets no line.
    if (ns > 0) std::printf("export 3,000 segments as %s: %.2f ms (target <= 20 ms)\n", format, ns / 1e6);
  }
  bench::print_ratio_ms(reporter, "replay.wav for 2 hours", "BM_ReplayWav", "BM_BareWrite", 1.5);
  bench::print_ratio_ms(reporter, "list 200 one-hour meetings", "BM_ListMeetings", "BM_BareParses", 1.5);
  return 0;
}
