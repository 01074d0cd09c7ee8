#pragma once
// Wake channels of the sync threads: a bounded channel of empty wakes whose
// senders never block, and the lock-guarded slot a sender is kept in.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "core/channel.h"

namespace quelby::core {

struct Wake {};
using WakeChannel = Channel<Wake>;
inline constexpr std::size_t kWakeChannelCapacity = 8;

struct WakeChannelPair;

// The sending end of a wake channel. Copies share one link; when the last
// copy goes, the channel is closed and its thread ends.
class WakeSender {
public:
  WakeSender() = default;
  // Never blocks; false when the wake was dropped (full, closed or no channel).
  bool wake() const;
  bool valid() const { return link_ != nullptr; }

private:
  friend WakeChannelPair make_wake_channel();
  struct Link;
  std::shared_ptr<Link> link_;
};

struct WakeChannelPair {
  WakeSender sender;
  std::shared_ptr<WakeChannel> receiver;
};

// A bounded channel of kWakeChannelCapacity.
WakeChannelPair make_wake_channel();

// A lock-guarded optional sender.
struct WakeSlot {
  mutable std::mutex mutex;
  std::optional<WakeSender> value;

  // Sends one wake if a sender is there; a full or closed channel drops it.
  bool wake() const;
  void put(WakeSender sender);
};

}  // namespace quelby::core
