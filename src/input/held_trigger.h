#pragma once
// The trigger key the user is holding at this moment through the registered
// hotkeys or the key poller (0 when none). The key poller, its release
// watchers and the dictation handler write it; the text injector reads it so
// that releasing the modifiers before a paste never lifts the key the user
// still holds.
#include <atomic>
#include <cstdint>

namespace quelby::input {

class HeldTriggerKey {
public:
  std::uint32_t load() const { return vk_.load(std::memory_order_acquire); }
  // Answers the previous value.
  std::uint32_t exchange(std::uint32_t vk) { return vk_.exchange(vk, std::memory_order_acq_rel); }

private:
  std::atomic<std::uint32_t> vk_{0};
};

}  // namespace quelby::input
