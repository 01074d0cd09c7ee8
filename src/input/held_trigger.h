#pragma once
// The trigger key the user is holding at this moment through the registered
// hotkey path or the key poller (0 when none). The key poller and the
// hotkey handler write it; the text injector reads it so that releasing the
// modifiers before a paste never sends a key-up for that key.
#include <atomic>
#include <cstdint>

namespace quelby::input {

using HeldTriggerVk = std::atomic<std::uint32_t>;

}  // namespace quelby::input
