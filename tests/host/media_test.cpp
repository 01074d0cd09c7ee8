// The simulated media sessions: what a request does to a session.
#include "host/media.h"

#include <gtest/gtest.h>

namespace quelby::host::media {
namespace {

bool answered(const AsyncOperation<bool>& op) { return op.status().value() != AsyncStatus::Started; }

TEST(MediaSessions, RequestsChangeTheSessionAsItsApplicationAnswers) {
  MediaSystem media;
  const auto id = media.add_session({"Player", PlaybackStatus::Playing});
  auto manager = media.request_session_manager().value().get_results().value();
  auto list = manager.get_sessions().value();
  ASSERT_EQ(list.size(), 1u);
  auto s = list.get_at(0).value();
  EXPECT_EQ(s.source_app_user_model_id().value(), "Player");

  auto pause = s.try_pause_async().value();
  EXPECT_TRUE(pause.get_results().value());
  EXPECT_EQ(s.playback_status().value(), PlaybackStatus::Paused);

  media.set_answers(id, Answer::Held, Answer::No);
  auto play = s.try_play_async().value();
  EXPECT_FALSE(play.get_results().value());
  EXPECT_EQ(media.status(id), PlaybackStatus::Paused);

  media.set_status(id, PlaybackStatus::Playing);
  auto held = s.try_pause_async().value();
  EXPECT_FALSE(answered(held));
  EXPECT_FALSE(held.get_results());  // still running
  media.answer_held();
  EXPECT_TRUE(held.get_results().value());
  EXPECT_EQ(media.status(id), PlaybackStatus::Paused);

  media.end_session(id);
  EXPECT_EQ(manager.get_sessions().value().size(), 0u);
  EXPECT_EQ(s.playback_status().value(), PlaybackStatus::Closed);
}

TEST(MediaSessions, AnInjectedFaultFailsOneCallOnce) {
  MediaSystem media;
  media.add_session({"A", PlaybackStatus::Playing});
  media.add_session({"B", PlaybackStatus::Playing});
  media.fail_next(Call::SourceAppUserModelId, "denied", 1);
  auto list = media.request_session_manager().value().get_results().value().get_sessions().value();
  EXPECT_TRUE(list.get_at(0).value().source_app_user_model_id());
  EXPECT_EQ(list.get_at(1).value().source_app_user_model_id().error().message, "denied");
  EXPECT_TRUE(list.get_at(1).value().source_app_user_model_id());
  EXPECT_FALSE(list.get_at(2));
}

}  // namespace
}  // namespace quelby::host::media
