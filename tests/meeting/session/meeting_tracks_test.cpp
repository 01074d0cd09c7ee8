#include "meeting/session/meeting_tracks.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "core/fs.h"
#include "meeting/meeting_state.h"
#include "meeting/record/meeting_audio_files.h"
#include "meeting/record/meeting_history.h"
#include "meeting/record/meeting_track_file.h"
#include "meeting/session/chunk_commit.h"
#include "support/test_support.h"

namespace quelby::meeting {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kWindow = 56000;  // 3.5 s at 16 kHz

// One window of a channel: a sweep across the whole range and past it,
// with values that do not fit a sample.
std::vector<float> window(std::size_t index, std::size_t n, float scale) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = scale * float(std::sin(double(index * n + i) * 0.0123)) * 1.3f;
  }
  v[n / 3] = std::numeric_limits<float>::quiet_NaN();
  v[n / 2] = -std::numeric_limits<float>::infinity();
  return v;
}

std::vector<std::int16_t> as_stored(std::span<const float> samples) {
  std::vector<std::int16_t> out;
  for (float x : samples) out.push_back(meeting_wav_sample(x));
  return out;
}

// What the files' size limit makes of a write past it: an error, not a signal.
class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t bytes) {
    previous_signal_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() { lift(); }
  void lift() {
    if (lifted_) return;
    lifted_ = true;
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    ::signal(SIGXFSZ, previous_signal_);
  }

private:
  rlimit previous_{};
  void (*previous_signal_)(int) = nullptr;
  bool lifted_ = false;
};

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(MeetingTracks, EachChannelLivesInItsFileAndBecomesTheWavWrittenFromTheSamples) {
  enum class Place { Kept, Nameless, FileFailsMidway };
  for (Place place : {Place::Kept, Place::Nameless, Place::FileFailsMidway}) {
    SCOPED_TRACE(int(place));
    test::TempDir tmp;
    const fs::path folder = tmp / "meeting";
    fs::create_directories(folder);
    MeetingState state(MeetingStore(tmp / "meetings"));
    open_meeting_tracks(state, folder, place != Place::Nameless);
    if (place == Place::Nameless) {
      EXPECT_TRUE(names_in(folder).empty());  // nothing with a name, not even hidden
    } else {
      EXPECT_EQ(names_in(folder), (std::vector<std::string>{"mic.wav.part", "system.wav.part"}));
    }

    // Ten windows; the system channel a little shorter in each. With the
    // limit, the files fail in the fifth window.
    std::optional<FileSizeLimit> limit;
    if (place == Place::FileFailsMidway) limit.emplace(kMeetingWavHeaderBytes + 4 * kWindow * 2 + 1000);
    std::vector<float> mic_all, system_all;
    for (std::size_t w = 0; w < 10; ++w) {
      auto mic = window(w, kWindow, 1.0f);
      auto system = window(w, kWindow - 160, 0.6f);
      // As committed: a sample that is no number is silence.
      for (float x : mic) mic_all.push_back(std::isfinite(x) ? x : 0.0f);
      for (float x : system) system_all.push_back(std::isfinite(x) ? x : 0.0f);
      commit_meeting_chunk(state, ChunkCommitOptions{false}, std::move(mic), std::move(system));
    }
    if (limit) limit->lift();

    // Only a channel whose file failed is held in memory, all of it.
    const bool in_memory = place == Place::FileFailsMidway;
    EXPECT_EQ(state.meeting_mic_track.get().size(), in_memory ? mic_all.size() : 0u);
    EXPECT_EQ(state.meeting_system_track.get().size(), in_memory ? system_all.size() : 0u);
    EXPECT_EQ(meeting_track_length(state, TrackChannel::Mic), mic_all.size());
    EXPECT_EQ(meeting_track_length(state, TrackChannel::System), system_all.size());
    // Read back, a range is what was committed, as the file stores it.
    const std::uint64_t from = 3 * kWindow + 17;
    EXPECT_EQ(as_stored(read_meeting_track(state, TrackChannel::Mic, from, from + 2 * kWindow)),
              as_stored(std::span<const float>(mic_all).subspan(from, 2 * kWindow)));
    EXPECT_EQ(read_meeting_track(state, TrackChannel::System, system_all.size() - 5, system_all.size() + 100).size(), 5u);

    // The WAVs hold exactly the bytes the samples written in one go give.
    TakenTracks taken = take_meeting_tracks(state);
    EXPECT_TRUE(state.meeting_mic_track.get().empty());
    EXPECT_EQ(meeting_track_length(state, TrackChannel::Mic), 0u);
    for (auto [channel, name, all] : {std::tuple{TrackChannel::Mic, "mic.wav", &mic_all},
                                      std::tuple{TrackChannel::System, "system.wav", &system_all}}) {
      auto kept = keep_meeting_track(*taken.files, channel, folder / name, taken.held(channel));
      ASSERT_TRUE(kept && *kept) << name;
      ASSERT_TRUE(write_meeting_wav(tmp / name, *all));
      const std::string got = core::read_file(folder / name).value();
      const std::string want = core::read_file(tmp / name).value();
      EXPECT_TRUE(got == want) << name << ": " << got.size() << " bytes, " << want.size() << " expected, first difference at "
                               << std::distance(got.begin(), std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first);
    }
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"mic.wav", "system.wav"}));
  }
}

TEST(MeetingTracks, EverySampleReadsBackAsTheValueItIsStoredAs) {
  for (int v = -32767; v <= 32767; ++v) {
    ASSERT_EQ(meeting_wav_sample(meeting_wav_sample_value(std::int16_t(v))), v);
  }
}

}  // namespace
}  // namespace quelby::meeting
