/*
 * Builds wake channels and sends wakes through them, closing a channel once its last sender is
 * gone. Senders share a Link that owns the channel; the receiver holds the channel itself, so
 * keeping a receiver does not delay the close.
 */
#include "core/wake_channel.h"

namespace quelby::core {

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
  // Replacing a sender that was the last copy closes its old channel while the lock is held.
  std::lock_guard lock(mutex);
  value = std::move(sender);
}

}  // namespace quelby::core
