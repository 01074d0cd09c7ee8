#include "app/app_state.h"

#include "calendar/calendar_sync_state.h"

namespace quelby::app {

struct WakeSender::Link {
  std::shared_ptr<WakeChannel> channel;
  // The last sender gone means nobody can wake the thread again.
  ~Link() {
    if (channel) channel->close();
  }
};

bool WakeSender::wake() const {
  if (!link_ || !link_->channel) return false;
  return link_->channel->try_send(Wake{}).has_value();
}

WakeChannelPair make_wake_channel() {
  WakeChannelPair pair;
  pair.receiver = std::make_shared<WakeChannel>(kWakeChannelCapacity);
  pair.sender.link_ = std::make_shared<WakeSender::Link>();
  pair.sender.link_->channel = pair.receiver;
  return pair;
}

bool WakeSlot::wake() const {
  std::lock_guard lock(mutex);
  return value && value->wake();
}

void WakeSlot::put(WakeSender sender) {
  std::lock_guard lock(mutex);
  value = std::move(sender);
}

AppState::AppState() : calendar_sync_state(std::make_shared<calendar::CalendarSyncState>()) {}

AppState::~AppState() = default;

std::shared_ptr<AppState> app_state_new(const settings::AppSettings& settings,
                                        std::shared_ptr<input::HotkeyBackend> hotkey_backend) {
  auto state = std::make_shared<AppState>();
  state->settings.value = settings;
  state->hotkey_backend = std::move(hotkey_backend);
  if (settings.overlay_pos_x && settings.overlay_pos_y) {
    state->overlay_position.value = std::make_pair(*settings.overlay_pos_x, *settings.overlay_pos_y);
  }
  state->dictation_hotkey.value = settings.hotkey;
  return state;
}

}  // namespace quelby::app
