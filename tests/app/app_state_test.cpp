#include "app/app_state.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "calendar/calendar_sync_state.h"

namespace quelby::app {
namespace {

constexpr auto kWaitLimit = std::chrono::seconds(10);

TEST(AppStateNew, NonZeroInitialValues) {
  auto s = app_state_new(settings::app_settings_default());
  EXPECT_EQ(s->recording_sample_rate->load(), 16000u);
  {
    std::lock_guard lock(s->realtime_stop_gate->mutex);
    EXPECT_TRUE(s->realtime_stop_gate->stopped);
  }
  const auto gate = s->meeting_gate_levels.get();
  EXPECT_FLOAT_EQ(gate.low, 0.018f);
  EXPECT_FLOAT_EQ(gate.high, 0.07f);
  EXPECT_EQ(gate.hold_ms, 500u);
  ASSERT_NE(s->calendar_sync_state, nullptr);
  EXPECT_EQ(s->calendar_sync_state->sync_interval(), std::chrono::seconds(120));
  const auto overlay = s->overlay_state.get();
  EXPECT_EQ(overlay.label, "Click to record");
  EXPECT_EQ(overlay.mode_label, "");
  EXPECT_FALSE(overlay.detail || overlay.action || overlay.transcript);
  EXPECT_EQ(static_cast<int>(s->recording_mode.get()), 5);
  EXPECT_EQ(s->recording_mode.get(), RecordingMode::Idle);
  EXPECT_EQ(s->meeting_processor_state.get(), 2);
  EXPECT_EQ(s->meeting_audio_backend.get(), 3);
}

TEST(AppStateNew, EverythingElseStartsEmptyFalseOrZero) {
  auto s = app_state_new(settings::app_settings_default());
  EXPECT_FALSE(s->recorder_busy->load());
  EXPECT_EQ(s->auto_stop->get().enabled, 0u);
  EXPECT_EQ(s->auto_stop->get().max_wait_ms, 0u);
  EXPECT_FALSE(s->overlay_timer_started.load());
  EXPECT_FALSE(s->meeting_active.load());
  EXPECT_EQ(s->transcription_generation.load(), 0u);
  EXPECT_EQ(s->overlay_state_generation.load(), 0u);
  EXPECT_TRUE(s->recording_buffer->get().empty());
  EXPECT_FALSE(s->tray_overlay_item.get().has_value());
  EXPECT_FALSE(s->notes_sync_wake.wake());
  EXPECT_EQ(s->mcp_server.get(), nullptr);
  EXPECT_EQ(s->cuda_server.get(), nullptr);
  EXPECT_FALSE(s->active_meeting_id.get().has_value());
}

TEST(AppStateNew, TakesTheStartupSettingsAndTheHotkey) {
  auto settings = settings::app_settings_default();
  settings.hotkey = "Ctrl+Shift+Space";
  settings.show_overlay = false;
  auto s = app_state_new(settings);
  EXPECT_EQ(s->dictation_hotkey.get(), "Ctrl+Shift+Space");
  std::lock_guard lock(s->settings.mutex);
  EXPECT_EQ(s->settings.value.hotkey, "Ctrl+Shift+Space");
  EXPECT_FALSE(s->settings.value.show_overlay);
}

TEST(AppStateNew, OverlayPositionNeedsBothCoordinates) {
  struct Case {
    std::optional<std::int32_t> x, y;
    std::optional<std::pair<std::int32_t, std::int32_t>> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {10, std::nullopt, std::nullopt},
      {std::nullopt, 20, std::nullopt},
      {-5, 20, std::pair{-5, 20}},
      {0, 0, std::pair{0, 0}},
  };
  for (const auto& c : cases) {
    auto settings = settings::app_settings_default();
    settings.overlay_pos_x = c.x;
    settings.overlay_pos_y = c.y;
    EXPECT_EQ(app_state_new(settings)->overlay_position.get(), c.expected)
        << "x=" << c.x.value_or(-1) << " y=" << c.y.value_or(-1);
  }
}

TEST(AppStateLocks, FieldsDoNotShareTheSettingsLock) {
  auto s = app_state_new(settings::app_settings_default());
  std::lock_guard held(s->settings.mutex);
  // Another thread changes other fields while the settings lock is held.
  auto done = std::async(std::launch::async, [&] {
    OverlayState recording;
    recording.label = "Recording";
    s->overlay_state.set(recording);
    s->dictation_hotkey.set("F9");
    s->meeting_segments.set({});
  });
  ASSERT_EQ(done.wait_for(kWaitLimit), std::future_status::ready);
  EXPECT_EQ(s->overlay_state.get().label, "Recording");
}

TEST(WakeChannel, HoldsEightAndDropsTheNinth) {
  auto pair = make_wake_channel();
  EXPECT_EQ(pair.receiver->capacity(), kWakeChannelCapacity);
  int accepted = 0;
  for (int i = 0; i < 9; ++i) accepted += pair.sender.wake();
  EXPECT_EQ(accepted, 8);
  EXPECT_EQ(pair.receiver->size(), 8u);
  ASSERT_TRUE(pair.receiver->try_recv());
  EXPECT_TRUE(pair.sender.wake());  // room again after one is taken
}

TEST(WakeChannel, ClosesWhenTheLastSenderGoes) {
  auto pair = make_wake_channel();
  std::optional<WakeSender> copy = pair.sender;
  ASSERT_TRUE(copy->wake());
  pair.sender = WakeSender{};
  EXPECT_FALSE(pair.receiver->is_closed());  // a copy still holds the link
  copy.reset();
  EXPECT_TRUE(pair.receiver->is_closed());
  // What was queued is still delivered, then the closed state.
  EXPECT_TRUE(pair.receiver->try_recv());
  auto end = pair.receiver->try_recv();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), core::ChannelError::Closed);
}

TEST(WakeSlot, SendsThroughTheStoredSenderAndDropsWhenClosed) {
  AppState state;
  EXPECT_FALSE(state.settings_sync_wake.wake());  // empty slot
  auto pair = make_wake_channel();
  state.settings_sync_wake.put(pair.sender);
  EXPECT_TRUE(state.settings_sync_wake.wake());
  EXPECT_EQ(pair.receiver->size(), 1u);
  pair.receiver->close();
  EXPECT_FALSE(state.settings_sync_wake.wake());
}

}  // namespace
}  // namespace quelby::app
