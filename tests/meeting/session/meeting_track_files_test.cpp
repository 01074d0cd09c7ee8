// The running meeting's channel files: what the stop keeps of them, and
// appends that come from several threads or meet the stop.
#include "meeting/session/meeting_track_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "meeting/meeting_state.h"
#include "meeting/record/meeting_audio_files.h"
#include "meeting/session/chunk_commit.h"
#include "support/test_support.h"

namespace quelby::meeting {
namespace {

namespace fs = std::filesystem;

// A WAV's samples as stored, after checking its header declares exactly
// the bytes that follow it.
std::vector<std::int16_t> whole_wav_samples(const fs::path& wav) {
  auto header = read_meeting_wav_header(wav);
  EXPECT_TRUE(header) << wav;
  if (!header) return {};
  const std::string bytes = test::read_file(wav);
  EXPECT_EQ(std::uint64_t(header->declared_data_bytes), bytes.size() - header->data_offset) << wav;
  std::vector<std::int16_t> out((bytes.size() - header->data_offset) / 2);
  std::memcpy(out.data(), bytes.data() + header->data_offset, out.size() * 2);
  return out;
}

std::vector<std::int16_t> in_16_bit(std::span<const float> samples) {
  std::vector<std::int16_t> out;
  for (float x : samples) out.push_back(meeting_wav_sample(x));
  return out;
}

// Sample i of a track: its place shows in its value.
float placed_sample(std::size_t i) { return float(int(i % 20000) - 10000) / 16384.0f; }
std::vector<float> placed_track(std::size_t n, std::size_t from = 0) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = placed_sample(from + i);
  return v;
}

ino_t file_inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(MeetingTrackFiles, TheStopKeepsTheRecordedFileOnlyWhenItHoldsTheTrack) {
  constexpr std::size_t kTrack = 20000;
  struct Case {
    const char* name;
    std::size_t in_file;  // samples the file took while recording
    std::size_t in_track;
    bool file_made = true;
    bool part_removed = false;  // the .part gone from the folder while recording
    bool same_file = false;     // the WAV is the file written while recording
  };
  const std::vector<Case> cases = {
      {"the file holds the track", kTrack, kTrack, true, false, true},
      {"the file missed the last window", kTrack - 3000, kTrack},
      {"the file holds more than the track", kTrack + 500, kTrack},
      {"the file was taken away while recording", kTrack, kTrack, true, true},
      {"no file could be made", 0, kTrack, false},
      {"the track is empty", kTrack, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const fs::path wav = tmp / "mic.wav";
    const fs::path part = meeting_track_part_path(wav);
    MeetingTrackFiles files;
    if (c.file_made) {
      auto made = MeetingTrackFile::create(wav);
      ASSERT_TRUE(made);
      files.mic.emplace(std::move(*made));
      ASSERT_TRUE(files.mic->append(placed_track(c.in_file)));
    }
    if (c.part_removed) fs::remove(part);
    const ino_t recorded = file_inode(part);
    const std::vector<float> track = placed_track(c.in_track);

    ASSERT_TRUE(keep_meeting_track(files, TrackChannel::Mic, wav, track));
    EXPECT_FALSE(fs::exists(part));
    if (track.empty()) {
      EXPECT_FALSE(fs::exists(wav));
      continue;
    }
    EXPECT_EQ(whole_wav_samples(wav), in_16_bit(track));
    if (c.same_file) {
      EXPECT_EQ(file_inode(wav), recorded);
    }
  }
}

// Markers that survive the 16-bit form exactly: k / 32767.
float block_marker(int k) { return float(k) / 32767.0f; }

TEST(MeetingTrackFiles, AppendsFromManyThreadsReachBothFilesWholeAndInOneOrder) {
  test::TempDir tmp;
  MeetingState state;
  open_meeting_track_files(state, tmp.path());
  constexpr int kThreads = 4;
  constexpr int kBlocks = 40;
  constexpr std::size_t kBlock = 700;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kBlocks; ++i) {
          const std::vector<float> block(kBlock, block_marker(t * kBlocks + i + 1));
          append_meeting_track_files(state, block, block);
        }
      });
    }
  }
  auto files = take_meeting_track_files(state);
  ASSERT_TRUE(files && files->mic && files->system);
  ASSERT_TRUE(files->mic->finish());
  ASSERT_TRUE(files->system->finish());

  std::vector<std::vector<std::int16_t>> order;  // each channel's blocks, as markers
  for (const char* name : {"mic.wav", "system.wav"}) {
    SCOPED_TRACE(name);
    const auto samples = whole_wav_samples(tmp / name);
    ASSERT_EQ(samples.size(), std::size_t(kThreads * kBlocks) * kBlock);
    std::vector<std::int16_t> markers;
    for (std::size_t at = 0; at < samples.size(); at += kBlock) {
      const std::int16_t k = samples[at];
      for (std::size_t i = at; i < at + kBlock; ++i) ASSERT_EQ(samples[i], k) << "a block cut by another at " << i;
      markers.push_back(k);
    }
    // Every block once.
    EXPECT_EQ(std::set<std::int16_t>(markers.begin(), markers.end()).size(), markers.size());
    order.push_back(std::move(markers));
  }
  // One append puts a window on both channels before the next one comes.
  EXPECT_EQ(order[0], order[1]);
}

// The stop takes the tracks and the files while the capture still commits:
// whatever it catches, each WAV is a whole file holding exactly its track.
TEST(MeetingTrackFiles, AStopDuringTheCaptureKeepsExactlyTheTrackItTook) {
  constexpr std::size_t kWindow = 56000;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    test::TempDir tmp;
    MeetingState state;
    open_meeting_track_files(state, tmp.path());
    std::atomic<bool> stopped{false};
    std::atomic<std::size_t> committed{0};
    std::jthread capture([&] {
      // Until the stop has taken the files: what comes later reaches neither.
      for (std::size_t at = 0; !stopped.load() && state.meeting_track_files.get(); at += kWindow) {
        commit_meeting_chunk(state, {.aec_enabled = false}, placed_track(kWindow, at), placed_track(kWindow, at));
        committed.store(at + kWindow);
      }
    });
    struct EndsTheCapture {
      std::atomic<bool>& stopped;
      ~EndsTheCapture() { stopped = true; }
    } ends{stopped};
    // Past a few windows, a little later each round.
    const std::size_t until = kWindow * std::size_t(1 + round % 4);
    ASSERT_TRUE(test::eventually([&] { return committed.load() >= until; }));
    // As the finalisation does it: the tracks first, then the files, here
    // just as the next window has reached the track and is on its way to
    // the files.
    const std::vector<float> system = state.meeting_system_track.get();
    const std::vector<float> mic = state.meeting_mic_track.get();
    ASSERT_TRUE(test::eventually([&] {
      std::lock_guard lock(state.meeting_mic_track.mutex);
      return state.meeting_mic_track.value.size() > mic.size();
    }));
    auto files = take_meeting_track_files(state);
    ASSERT_TRUE(files);
    ASSERT_TRUE(keep_meeting_track(*files, TrackChannel::Mic, tmp / "mic.wav", mic));
    ASSERT_TRUE(keep_meeting_track(*files, TrackChannel::System, tmp / "system.wav", system));
    EXPECT_EQ(whole_wav_samples(tmp / "mic.wav"), in_16_bit(mic));
    EXPECT_EQ(whole_wav_samples(tmp / "system.wav"), in_16_bit(system));
    EXPECT_FALSE(fs::exists(tmp / "mic.wav.part"));
    EXPECT_FALSE(fs::exists(tmp / "system.wav.part"));
  }
}

}  // namespace
}  // namespace quelby::meeting
