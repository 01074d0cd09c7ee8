#pragma once
// The key poller: in hold mode, samples the keyboard every 30 ms for the
// bindings RegisterHotKey cannot express (a lone "Right Ctrl", F13-F24, Caps
// Lock) and for the slots whose registration was refused; reports a press
// when a main key goes down with its modifiers down, and its release when it
// comes up or after 60 s. Keys are never swallowed. Also the release watcher
// of the registered-hotkey path, which RegisterHotKey gives no key-up for.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "input/binding_parse.h"
#include "input/held_trigger.h"
#include "input/hotkey_bindings.h"
#include "input/hotkey_handlers.h"
#include "input/push_to_talk_chords.h"

namespace quelby::input {

inline constexpr std::chrono::milliseconds kPollInterval{30};

// What the poller needs of the desktop.
struct PollerPlatform {
  KeyDownFn key_down;
  std::function<MonoTime()> now;
  // Waits one poller interval (a high-resolution timer); false when the
  // caller is to end.
  std::function<bool(std::chrono::milliseconds, std::stop_token)> wait;
  // A plain sleep, as the release watcher makes; false when it is to end.
  std::function<bool(std::chrono::milliseconds, std::stop_token)> sleep;
};

// A press or release to report, with the handler it goes to.
struct SlotReport {
  enum class Kind { Push, Release } kind;
  std::string slot;
  std::shared_ptr<PttHandler> handler;
};

// The poller's state and one sampling pass, without the thread.
class KeyPollerLogic {
public:
  KeyPollerLogic(std::vector<PttCombo> combos, std::shared_ptr<PttHandler> handler);

  // A held slot the new combos no longer bind ends: reported to the previous handler.
  std::optional<SlotReport> reconfigure(std::vector<PttCombo> combos, std::shared_ptr<PttHandler> handler);
  // Replaces the slot's combos with this one, at the end.
  void add(PttCombo combo);
  // Drops the slot's combos (its registered hotkey serves it again); a hold goes on.
  void remove_slot(std::string_view slot);
  // No combos, nothing held; a held slot is reported released.
  std::optional<SlotReport> clear();
  // One sampling pass at `now`. Writes `held` as holds begin and end.
  std::optional<SlotReport> tick(MonoTime now, const KeyDownFn& key_down, HeldTriggerVk& held);

  const std::vector<PttCombo>& combos() const { return combos_; }
  std::optional<std::string> held_slot() const { return held_slot_; }

private:
  std::vector<PttCombo> combos_;
  std::optional<std::string> held_slot_;
  std::uint32_t held_vk_ = 0;
  std::optional<MonoTime> held_since_;
  std::map<std::uint32_t, bool> key_down_;
  std::shared_ptr<PttHandler> handler_;
};

// The combos the poller serves: every binding RegisterHotKey cannot express,
// and every binding of a slot whose registration was refused.
std::vector<PttCombo> key_poller_combos(const std::vector<HotkeyBinding>& bindings,
                                        const std::set<std::string, std::less<>>& registration_failed);

class KeyPoller {
public:
  KeyPoller(PollerPlatform platform, std::shared_ptr<HeldTriggerVk> held);
  ~KeyPoller();  // stops the thread
  KeyPoller(const KeyPoller&) = delete;
  KeyPoller& operator=(const KeyPoller&) = delete;

  void configure(const std::vector<HotkeyBinding>& bindings, std::shared_ptr<PttHandler> handler);
  // A slot whose RegisterHotKey call was refused: the poller serves it from
  // now on, through every later configure, until its registration succeeds.
  void add_binding(PttCombo combo);
  // The slot's hotkey is registered: the poller leaves it to the hotkey.
  void registration_succeeded(std::string_view slot);
  void clear();

  // Body of one release watcher: sleeps until `vk` is up or more than 60 s
  // have passed, then clears the held trigger key and reports the release.
  void watch_key_release(std::uint32_t vk, const std::string& slot, const std::shared_ptr<PttHandler>& handler,
                         std::stop_token stop);

  // Ends the thread (the poller then does nothing).
  void stop();

  std::vector<PttCombo> combos() const;
  std::optional<std::string> held_slot() const;
  // Sampling passes done so far (tests wait on it).
  std::uint64_t ticks() const;

private:
  void thread_main(std::stop_token stop);
  static void report(const SlotReport& r);

  PollerPlatform platform_;
  std::shared_ptr<HeldTriggerVk> held_;
  mutable std::mutex mutex_;
  std::optional<KeyPollerLogic> state_;
  std::set<std::string, std::less<>> registration_failed_;
  std::uint64_t ticks_ = 0;
  std::mutex thread_mutex_;
  std::jthread thread_;
  bool stopped_ = false;
};

}  // namespace quelby::input
