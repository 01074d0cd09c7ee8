/*
 * Checks how one captured chunk of microphone and system audio is added to a meeting's tracks. A
 * commit cleans the microphone with the echo helper if one is attached and enabled, replaces
 * samples that are not finite, appends to both tracks and advances the audio clock by the longer
 * channel. The helper is a separate process that may answer late, so the tests also check that the
 * microphone track keeps its length and alignment when answers are missing. Each test that uses a
 * helper releases the state's reference before shutting it down.
 */
#include "meeting/session/chunk_commit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "meeting/capture/aec_helper.h"
#include "meeting/meeting_state.h"
#include "meeting/session/meeting_shell.h"
#include "support/test_support.h"
#include "test_paths.h"

namespace quelby::meeting {
namespace {

// The mode reaches the helper through the environment, so the variable has to be set while the
// process is spawned. It is scoped to this call and does not carry over to the next helper.
std::shared_ptr<AecProcessor> commit_helper(const char* mode) {
  test::ScopedEnvVar m("QUELBY_FAKE_AEC_MODE", std::string(mode));
  return meeting_aec_spawn(QUELBY_FAKE_AEC_HELPER);
}

TEST(ChunkCommit, AppendsWhatCameZeroesNonFiniteSamplesAndAdvancesTheClock) {
  MeetingState state;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  commit_meeting_chunk(state, {}, {0.5f, nan, -inf, 0.25f}, {});
  EXPECT_EQ(state.meeting_mic_track.get(), (std::vector<float>{0.5f, 0.0f, 0.0f, 0.25f}));
  EXPECT_TRUE(state.meeting_system_track.get().empty());
  EXPECT_EQ(state.meeting_audio_clock_ms.get(), 0u);  // 4 samples: under a millisecond
  // The microphone brings 1000 ms and the system 1500 ms, so the clock moves by 1500. The 16004
  // samples show that the microphone track was appended to and not replaced.
  commit_meeting_chunk(state, {}, std::vector<float>(16000, 0.1f), std::vector<float>(24000, nan));
  EXPECT_EQ(state.meeting_mic_track.get().size(), 16004u);
  EXPECT_EQ(state.meeting_system_track.get(), std::vector<float>(24000, 0.0f));
  EXPECT_EQ(state.meeting_audio_clock_ms.get(), 1500u);  // the longer channel
  commit_meeting_chunk(state, {}, {}, {});
  EXPECT_EQ(state.meeting_audio_clock_ms.get(), 1500u);
  // Ten below the maximum, a chunk of 1000 ms would wrap the clock to a small value; it must stop
  // at the maximum instead.
  state.meeting_audio_clock_ms.set(std::numeric_limits<std::uint64_t>::max() - 10);
  commit_meeting_chunk(state, {}, std::vector<float>(16000), {});
  EXPECT_EQ(state.meeting_audio_clock_ms.get(), std::numeric_limits<std::uint64_t>::max());
  // Durations come from the longer channel at 16 samples per millisecond, rounded down: 56000
  // gives 3500 and 15 gives 0.
  EXPECT_EQ(chunk_duration_ms(56000, 55999), 3500u);
  EXPECT_EQ(chunk_duration_ms(15, 0), 0u);
}

TEST(ChunkCommit, TheHelperCleansThePlaybackOutOfTheMicrophone) {
  MeetingState state;
  auto helper = commit_helper("");
  ASSERT_TRUE(helper);
  state.meeting_aec.get()->value = helper;
  const auto system = test_session::repeated(
      test_session::spoken("The quarterly numbers look good and we ship on Friday."), 14.0);
  constexpr std::size_t kWindow = 56000;
  for (std::size_t at = 0; at + kWindow <= system.size(); at += kWindow) {
    std::vector<float> sys(system.begin() + std::ptrdiff_t(at), system.begin() + std::ptrdiff_t(at + kWindow));
    std::vector<float> mic(sys);
    for (float& x : mic) x *= 0.5f;  // the loudspeakers, heard by the microphone
    commit_meeting_chunk(state, {}, std::move(mic), std::move(sys));
  }
  const auto mic = state.meeting_mic_track.get();
  ASSERT_EQ(mic.size(), 4 * kWindow);
  // Once the canceller has settled, little of the echo is left.
  const std::span<const float> late(mic.data() + 2 * kWindow, 2 * kWindow);
  // The same second half of the recording as in the microphone track, so both levels are measured
  // over the same stretch of speech.
  const std::span<const float> played(system.data() + 2 * kWindow, 2 * kWindow);
  // Uncleaned, the echo would have half the level of the playback. The limit is a quarter of that,
  // or one eighth of the playback's level.
  EXPECT_LT(test_session::rms_of(late), 0.25 * 0.5 * test_session::rms_of(played));
  // Off: the microphone as it came.
  MeetingState off;
  // The helper is attached here too, so only the disabled option can account for the untouched
  // microphone.
  off.meeting_aec.get()->value = helper;
  commit_meeting_chunk(off, {.aec_enabled = false}, std::vector<float>(1600, 0.2f), std::vector<float>(1600, 0.2f));
  EXPECT_EQ(off.meeting_mic_track.get(), std::vector<float>(1600, 0.2f));
  // Both states give up their shared reference first, which leaves the shutdown below with the
  // last one.
  off.meeting_aec.get()->value.reset();
  state.meeting_aec.get()->value.reset();
  (void)meeting_aec_shutdown(std::move(helper));
}

// Each sample carries its position, so a shifted or doubled stretch shows.
float marked(std::size_t i) { return float((i / 50) % 250 + 1) / 512.0f; }

TEST(ChunkCommit, AnswersLateForTheirWindowAreDroppedAndTheTrackStaysAligned) {
  MeetingState state;
  // 50 ms per frame: a window of about 20 frames gets some 14 in time.
  auto helper = commit_helper("copy:50");
  ASSERT_TRUE(helper);
  state.meeting_aec.get()->value = helper;
  constexpr std::size_t kWindow = 3250;  // not whole frames: a tail is carried
  constexpr std::size_t kWindows = 4;
  for (std::size_t w = 0; w < kWindows; ++w) {
    std::vector<float> mic(kWindow);
    // The mark uses the position in the whole track, not in the window, so a window's samples put
    // into another window's place do not match.
    for (std::size_t i = 0; i < kWindow; ++i) mic[i] = marked(w * kWindow + i);
    commit_meeting_chunk(state, {}, std::move(mic), std::vector<float>(kWindow, 0.0f));
  }
  // Without this the test could pass with every answer in time and prove nothing about late ones.
  EXPECT_GT(helper->mic_frames_sent, helper->cleaned_frames_received);  // some did come late
  const auto track = state.meeting_mic_track.get();
  // The length must equal the input's even though answers were dropped: each missing frame still
  // has to fill its place.
  ASSERT_EQ(track.size(), kWindows * kWindow);
  std::size_t misplaced = 0;
  for (std::size_t i = 0; i < track.size(); ++i) {
    // The microphone's own signal is expected throughout, whether a place was filled from an
    // answer or from the input. A late answer put into a later window would show up here.
    if (std::fabs(track[i] - marked(i)) > 2e-3f) ++misplaced;
  }
  EXPECT_EQ(misplaced, 0u);
  state.meeting_aec.get()->value.reset();
  (void)meeting_aec_shutdown(std::move(helper));
}

}  // namespace
}  // namespace quelby::meeting
