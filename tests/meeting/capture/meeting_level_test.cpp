#include <gtest/gtest.h>

#include "meeting/capture/meeting_level.h"

namespace quelby::meeting {
namespace {

TEST(MeetingLevelSource, ReadsFlagsAndTheSystemChannelsLast50ms) {
  auto meeting = std::make_shared<MeetingState>();
  auto source = meeting_level_source(meeting);
  EXPECT_FALSE(source.active());
  (void)meeting->lifecycle.begin_start();
  meeting->meeting_mic_muted = true;
  EXPECT_TRUE(source.active());
  EXPECT_TRUE(source.mic_muted());
  EXPECT_FALSE(source.paused());
  EXPECT_EQ(source.system_level(), 0.0f);  // no system channel

  NativeSystemCapture native;
  native.sample_rate = 400;  // a window of 20 samples
  // Loud early samples fall outside the window; the last 20 alternate +-0.1.
  std::vector<float> samples(100, 0.9f);
  for (int i = 0; i < 20; ++i) samples.push_back(i % 2 ? 0.1f : -0.1f);
  native.samples->set(samples);
  meeting->meeting_capture.set(DualChannelSession{native, 0});
  EXPECT_FLOAT_EQ(source.system_level(), 0.1f);
  // The browser bridge's samples count as 16 kHz: a window of 800, every sample counts.
  BrowserPortalCapture browser{native.samples, std::make_shared<std::atomic<bool>>(true)};
  meeting->meeting_capture.set(DualChannelSession{browser, 0});
  EXPECT_GT(source.system_level(), 0.3f);
}

}  // namespace
}  // namespace quelby::meeting
