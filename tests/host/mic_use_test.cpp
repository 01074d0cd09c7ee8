#include "host/mic_use.h"

#include <gtest/gtest.h>

#include <optional>

namespace quelby::host {
namespace {

std::optional<core::Result<MicUseApps>> mic_use_ask(MicUseSignal& signal, std::uint32_t own_pid) {
  std::optional<core::Result<MicUseApps>> got;
  signal.query(own_pid, [&](core::Result<MicUseApps> r) { got = std::move(r); });
  return got;
}

TEST(MicUseSignal, AnswersTheWindowedApplicationsWhileAMicrophoneIsPresent) {
  MicUseSignal signal;
  signal.set_processes({{1, "zoom", "Zoom"}, {2, "svchost", ""}, {3, "quelby", "Quelby"}, {4, "locked", "Admin", false}});
  auto none = mic_use_ask(signal, 3);
  ASSERT_TRUE(none && *none);
  EXPECT_TRUE((*none)->empty()) << "no endpoint: nothing uses a microphone";

  signal.set_endpoints({"Speakers", "Headset Microphone (Jabra)"});
  auto some = mic_use_ask(signal, 3);
  ASSERT_TRUE(some && *some);
  EXPECT_EQ(**some, (MicUseApps{"zoom"}));

  EXPECT_TRUE(is_microphone_endpoint("MICROPHONE ARRAY"));
  EXPECT_TRUE(is_microphone_endpoint("Line Input"));
  EXPECT_FALSE(is_microphone_endpoint("Speakers (High Definition Audio)"));
}

TEST(MicUseSignal, FailingAndStuckQueries) {
  MicUseSignal signal;
  signal.set_endpoints({"Microphone"});
  signal.set_processes({{1, "teams", "Teams"}});
  signal.set_mode(MicUseQueryMode::Fail);
  auto failed = mic_use_ask(signal, 9);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(*failed);

  signal.set_mode(MicUseQueryMode::Hang);
  std::optional<core::Result<MicUseApps>> late;
  signal.query(9, [&](core::Result<MicUseApps> r) { late = std::move(r); });
  EXPECT_FALSE(late);
  signal.release_stuck();
  ASSERT_TRUE(late && *late);
  EXPECT_EQ(**late, (MicUseApps{"teams"}));
  EXPECT_EQ(signal.queries(), 2u);
}

}  // namespace
}  // namespace quelby::host
