#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "host/win32.h"
#include "input/foreground_elevation.h"

namespace quelby::input {
namespace {

namespace w = host::win32;
using std::chrono::milliseconds;

class ElevationTest : public ::testing::Test {
protected:
  std::shared_ptr<w::VirtualClock> clock = std::make_shared<w::VirtualClock>(w::VirtualClock::Mode::Manual);
  std::shared_ptr<w::Desktop> desktop = std::make_shared<w::Desktop>(w::DesktopOptions{.clock = clock});
  ForegroundElevation check{desktop};

  w::HWND app(bool elevated) {
    return desktop->open_app(w::AppSpec{.image_path = "C:\\Apps\\app.exe", .elevated = elevated});
  }
  std::uint64_t system_calls() const { return desktop->process_opens() + desktop->token_opens(); }
};

TEST_F(ElevationTest, AnswersFromTheTokenAndClosesItsHandles) {
  app(true);
  EXPECT_EQ(check.foreground_window_elevation(), Elevation::Elevated);
  app(false);
  EXPECT_EQ(check.foreground_window_elevation(), Elevation::NotElevated);
  EXPECT_FALSE(check.foreground_window_elevated());
  EXPECT_EQ(desktop->open_handles(), 0u);
}

TEST_F(ElevationTest, WhatCannotBeFoundOutCountsAsElevatedAndIsAskedAgain) {
  EXPECT_EQ(check.foreground_window_elevation(), Elevation::Unknown);  // no foreground window
  EXPECT_TRUE(check.foreground_window_elevated());
  EXPECT_EQ(system_calls(), 0u);

  const w::HWND protected_app = app(false);
  std::uint32_t pid = 0;
  desktop->GetWindowThreadProcessId(protected_app, &pid);
  desktop->update_process(pid, [](w::ProcessSpec& p) { p.open_refused = true; });
  EXPECT_EQ(check.foreground_window_elevation(), Elevation::Unknown);
  EXPECT_EQ(check.foreground_window_elevation(), Elevation::Unknown);
  EXPECT_EQ(desktop->process_opens(), 2u);  // failures are not remembered
  desktop->update_process(pid, [](w::ProcessSpec& p) {
    p.open_refused = false;
    p.token_refused = true;
  });
  EXPECT_EQ(check.foreground_window_elevation(), Elevation::Unknown);
  EXPECT_EQ(desktop->open_handles(), 0u);
}

TEST_F(ElevationTest, OneLookUpServesTheSameWindowForLessThanASecond) {
  const w::HWND first = app(false);
  EXPECT_EQ(check.foreground_window_elevation(), Elevation::NotElevated);
  const auto calls = system_calls();
  std::uint32_t pid = 0;
  desktop->GetWindowThreadProcessId(first, &pid);
  desktop->update_process(pid, [](w::ProcessSpec& p) { p.elevated = true; });
  clock->advance(milliseconds(999));
  EXPECT_EQ(check.foreground_window_elevation(), Elevation::NotElevated);
  EXPECT_EQ(system_calls(), calls);
  clock->advance(milliseconds(1));
  EXPECT_EQ(check.foreground_window_elevation(), Elevation::Elevated);
  EXPECT_GT(system_calls(), calls);

  // Another window within the second is looked up afresh.
  const auto before_other = system_calls();
  app(false);
  EXPECT_EQ(check.foreground_window_elevation(), Elevation::NotElevated);
  EXPECT_GT(system_calls(), before_other);
}

}  // namespace
}  // namespace quelby::input
