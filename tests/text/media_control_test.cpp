/*
 * Drives pausing and resuming of media sessions against a simulated media system that keeps
 * statuses, counts requests and can be told to fail or hold back answers. The first group calls
 * the free functions directly: a pause returns the app ids it paused, and that list is what a
 * later resume works from. The second group uses the capture object, whose worker pauses in the
 * background after engage(), so a test waits for it to settle before reading the result. Release,
 * take and late answers then decide who resumes the players.
 */
#include "text/media_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "host/media.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace quelby::text {
namespace {

namespace m = host::media;
using m::PlaybackStatus;
using std::chrono::milliseconds;

// Polls cost no real time; the total asked for is kept.
struct MediaFixture : ::testing::Test {
  m::MediaSystem media;
  milliseconds slept{0};
  // Replaces the real sleep by a sum. The lambda captures this, so the options must not be used
  // after the fixture is gone.
  MediaControlOptions options{[this](milliseconds d) { slept += d; }};

  m::SessionId add(std::string app_id, PlaybackStatus status, m::Answer pause = m::Answer::Yes) {
    return media.add_session(m::SessionSpec{std::move(app_id), status, pause, m::Answer::Yes});
  }
  // Runs after each test of this fixture, the failing calls included, so an error path that leaves
  // an apartment open is noticed too.
  void TearDown() override { EXPECT_EQ(media.open_apartments(), 0); }
};

using MediaControl = MediaFixture;

TEST_F(MediaControl, PausesOnlyWhatPlaysAndResumesOnlyWhatItPaused) {
  const auto music = add("Spotify.exe", PlaybackStatus::Playing);
  const auto video = add("Chrome", PlaybackStatus::Paused);
  const auto stopped = add("Vlc", PlaybackStatus::Stopped);

  auto paused = media_pause_sessions(media, options);
  EXPECT_EQ(paused.app_ids, std::vector<std::string>{"Spotify.exe"});
  EXPECT_EQ(media.status(music), PlaybackStatus::Paused);
  EXPECT_EQ(media.pause_requests(video), 0u);

  media_resume_sessions(media, paused, options);
  EXPECT_EQ(media.status(music), PlaybackStatus::Playing);
  EXPECT_EQ(media.status(video), PlaybackStatus::Paused);
  EXPECT_EQ(media.play_requests(video), 0u);
  EXPECT_EQ(media.play_requests(stopped), 0u);

  // What the user had paused before is what resume-any finds.
  EXPECT_EQ(media_resume_any(media, options), 1u);
  // The count of 1 covers the paused video only: the stopped session is not taken for a paused
  // one, and the music already plays.
  EXPECT_EQ(media.status(video), PlaybackStatus::Playing);
}

TEST_F(MediaControl, TwoSessionsOfOneAppAreListedTwiceAndEachResumedOnce) {
  const auto a = add("Browser", PlaybackStatus::Playing);
  const auto b = add("Browser", PlaybackStatus::Playing);
  auto paused = media_pause_sessions(media, options);
  EXPECT_EQ(paused.app_ids, (std::vector<std::string>{"Browser", "Browser"}));
  EXPECT_EQ(paused.players(), 2u);
  // The two entries are equal, so each may be used up by one session only. Matching each entry
  // against both sessions would send 2 x 2 = 4 play requests instead of 2.
  media_resume_sessions(media, paused, options);
  EXPECT_EQ(media.play_requests(a), 1u);
  EXPECT_EQ(media.play_requests(b), 1u);
  EXPECT_EQ(media.status(a), PlaybackStatus::Playing);
  EXPECT_EQ(media.status(b), PlaybackStatus::Playing);
}

TEST_F(MediaControl, SessionsThatCannotBeFoundAgainAreNotListed) {
  const auto refuses = add("Refuses", PlaybackStatus::Playing, m::Answer::No);
  const auto no_id = add("", PlaybackStatus::Playing);
  const auto unreadable = add("Unreadable", PlaybackStatus::Playing);
  // The last argument is the number of calls let through first, so the third id read fails, the
  // one for "Unreadable". This relies on the sessions being walked in the order added and on the
  // id being read even for the session that refuses.
  media.fail_next(m::Call::SourceAppUserModelId, "access denied", 2);
  EXPECT_TRUE(media_pause_sessions(media, options).empty());
  EXPECT_EQ(media.status(refuses), PlaybackStatus::Playing);
  // Paused, but never resumed by id.
  EXPECT_EQ(media.status(no_id), PlaybackStatus::Paused);
  EXPECT_EQ(media.status(unreadable), PlaybackStatus::Paused);
}

TEST_F(MediaControl, AFailureMidWalkGivesNothingAndLogsOnce) {
  test::LogCapture logs;
  const auto first = add("First", PlaybackStatus::Playing);
  add("Second", PlaybackStatus::Playing);
  // Lets the status read of "First" through and fails that of "Second". By then "First" is paused,
  // but the empty result means that no later resume by id will start it.
  media.fail_next(m::Call::PlaybackInfo, "RPC server unavailable", 1);
  EXPECT_TRUE(media_pause_sessions(media, options).empty());
  EXPECT_EQ(logs.count("[Quelby] GSMTC pause failed: RPC server unavailable"), 1u);
  // What was paused before the failure stays paused.
  EXPECT_EQ(media.status(first), PlaybackStatus::Paused);
}

// Each operation's platform failures, as a table: what it answers and logs.
TEST_F(MediaControl, PlatformFailuresAreLoggedAndNeverReachTheCaller) {
  struct Case {
    m::Call call;
    std::string line;
  };
  const std::vector<Case> cases = {
      {m::Call::ApartmentInit, "GSMTC resume-any failed: boom"},
      {m::Call::RequestManager, "GSMTC resume-any failed: boom"},
      {m::Call::ManagerResult, "GSMTC resume-any failed: boom"},
      {m::Call::GetSessions, "GSMTC resume-any failed: boom"},
      {m::Call::GetAt, "GSMTC resume-any failed: boom"},
      {m::Call::TryPlay, "GSMTC resume-any failed: boom"},
  };
  // One paused session is needed for the walk to reach GetAt and TryPlay. As each case fails
  // before the session starts to play, it is still paused for the next one.
  add("Paused", PlaybackStatus::Paused);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.call));
    test::LogCapture logs;
    media.fail_next(c.call, "boom");
    EXPECT_EQ(media_resume_any(media, options), 0u);
    EXPECT_EQ(logs.count(c.line), 1u);
  }
  test::LogCapture logs;
  media.fail_next(m::Call::GetSessions, "boom");
  // The list is filled by hand because an empty one returns before the platform is asked, and the
  // planted failure would not be met.
  media_resume_sessions(media, PausedMedia{{"Paused"}}, options);
  EXPECT_EQ(logs.count("GSMTC resume failed: boom"), 1u);
}

TEST_F(MediaControl, NoSessionsMeansNothingAndNoLogLine) {
  test::LogCapture logs;
  EXPECT_TRUE(media_pause_sessions(media, options).empty());
  EXPECT_EQ(media_resume_any(media, options), 0u);
  // Matches the tag shared by the failure messages, so none of them may appear.
  EXPECT_EQ(logs.count("GSMTC"), 0u);
}

TEST_F(MediaControl, ResumingNothingTouchesNoPlatform) {
  media_resume_sessions(media, PausedMedia{}, options);
  EXPECT_EQ(media.manager_requests(), 0u);
}

TEST_F(MediaControl, ARequestThatNeverAnswersIsGivenUpAfterThreeSeconds) {
  test::LogCapture logs;
  add("Stuck", PlaybackStatus::Playing, m::Answer::Never);
  EXPECT_TRUE(media_pause_sessions(media, options).empty());
  // The limit is measured by the sleep time asked for, so the sum is exact and the test does not
  // really wait.
  EXPECT_EQ(slept, milliseconds(3000));
  EXPECT_EQ(logs.count("GSMTC pause failed"), 1u);

  slept = {};
  // Now the wait is for the manager itself, before any session is seen; the same limit has to hold
  // there.
  media.hang_manager_request(true);
  EXPECT_EQ(media_resume_any(media, options), 0u);
  EXPECT_EQ(slept, milliseconds(3000));
}

// ---- the capture side ----

struct AutoPauseFixture : ::testing::Test {
  std::shared_ptr<m::MediaSystem> media = std::make_shared<m::MediaSystem>();
  // Real polls: a held request is answered by the test while the worker polls.
  MediaAutoPause pause{media, MediaControlOptions{{}, milliseconds(1), std::chrono::minutes(1)}};

  // Needed after engage() before statuses are read, since the pause is made by a worker. A failed
  // ASSERT here ends only this function, not the test.
  void settle() { ASSERT_TRUE(pause.wait_settled(test::kWaitLimit)); }
};

using MediaAutoPauseTest = AutoPauseFixture;

TEST_F(MediaAutoPauseTest, ACaptureResumesOnlyWhatWasPlaying) {
  test::LogCapture logs;
  const auto music = media->add_session({"Music", PlaybackStatus::Playing});
  const auto podcast = media->add_session({"Podcast", PlaybackStatus::Paused});
  pause.engage();
  settle();
  EXPECT_EQ(media->status(music), PlaybackStatus::Paused);
  EXPECT_EQ(logs.count("[Quelby] Media auto-pause engaged for 1 player(s)"), 1u);

  // The status is read next without settle(), so release() has to finish the resume before it
  // returns.
  pause.release();
  EXPECT_EQ(media->status(music), PlaybackStatus::Playing);
  EXPECT_EQ(media->status(podcast), PlaybackStatus::Paused);
  EXPECT_EQ(media->play_requests(podcast), 0u);
  EXPECT_EQ(logs.count("[Quelby] Media auto-pause released for 1 player(s)"), 1u);
  EXPECT_EQ(pause.kept_players(), 0u);
}

TEST_F(MediaAutoPauseTest, ASecondStartWhileHoldingPausesNothingMore) {
  const auto music = media->add_session({"Music", PlaybackStatus::Playing});
  pause.engage();
  settle();
  // The second start finds nothing playing. If its empty result replaced the kept list, the music
  // would stay paused at the release; the kept count of 1 rules that out.
  pause.engage();
  settle();
  EXPECT_EQ(media->pause_requests(music), 1u);
  EXPECT_EQ(pause.kept_players(), 1u);
}

TEST_F(MediaAutoPauseTest, APauseThatReturnsAfterTheStopResumesWhatItPaused) {
  test::LogCapture logs;
  logs.clear();  // lines of earlier tests
  const auto music = media->add_session({"Music", PlaybackStatus::Playing, m::Answer::Held});
  pause.engage();
  // Waits until the request is really out. Without this, release() could come before the worker
  // has asked for anything, and the race would not be tested.
  ASSERT_TRUE(test::eventually([&] { return media->pause_requests(music) == 1u; }));
  // The capture ends while the pause request is still out.
  pause.release();
  // release() had no finished pause to undo, so the worker has to find out, once its answer
  // arrives, that the capture is over and resume the player itself.
  media->answer_held();
  settle();
  EXPECT_EQ(media->status(music), PlaybackStatus::Playing);
  EXPECT_EQ(pause.kept_players(), 0u);
  EXPECT_EQ(logs.count("[Quelby] Media auto-pause raced a stop; resumed 1 player(s)"), 1u);
  EXPECT_EQ(logs.count("engaged"), 0u);
}

TEST_F(MediaAutoPauseTest, ANewCaptureDuringALatePauseStillPauses) {
  const auto music = media->add_session({"Music", PlaybackStatus::Playing, m::Answer::Held});
  pause.engage();
  ASSERT_TRUE(test::eventually([&] { return media->pause_requests(music) == 1u; }));
  pause.release();
  pause.engage();  // the next capture starts before the late pause returns
  media->answer_held();
  // The late worker resumes; then the new capture's pause runs, in that order.
  ASSERT_TRUE(test::eventually([&] { return media->pause_requests(music) == 2u; }));
  // The second pause request is held as well and needs an answer of its own.
  media->answer_held();
  settle();
  // The order shows here: had the late resume come after the new pause, the music would be playing
  // during the second capture.
  EXPECT_EQ(media->status(music), PlaybackStatus::Paused);
  EXPECT_EQ(pause.kept_players(), 1u);
  pause.release();
  EXPECT_EQ(media->status(music), PlaybackStatus::Playing);
}

TEST_F(MediaAutoPauseTest, TakenMediaIsNotResumedAtTheEnd) {
  const auto music = media->add_session({"Music", PlaybackStatus::Playing});
  pause.engage();
  settle();
  // Hands the list over to the caller; the release that follows has nothing left to resume.
  auto taken = pause.take();
  EXPECT_EQ(taken.app_ids, std::vector<std::string>{"Music"});
  pause.release();
  EXPECT_EQ(media->status(music), PlaybackStatus::Paused);
}

}  // namespace
}  // namespace quelby::text
