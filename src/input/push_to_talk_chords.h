#pragma once
// The push-to-talk hook's chord logic: which key events fire or release a
// slot and which are swallowed. No threads and no platform calls: the hook
// procedure feeds it the key events it sees, the clock and a way to ask
// whether a key is down, under its own lock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "input/binding_parse.h"
#include "input/hotkey_handlers.h"

namespace quelby::input {

using MonoTime = std::chrono::steady_clock::time_point;
// Asks the desktop whether a key is down (GetAsyncKeyState's high bit).
using KeyDownFn = std::function<bool(std::uint32_t vk)>;

inline constexpr std::chrono::milliseconds kRolledChordWindow{250};
inline constexpr std::chrono::seconds kHoldLimit{60};

// One slot event for the dispatch worker; it keeps its own handler reference,
// so a later reconfiguration does not change who receives it.
struct PttEvent {
  enum class Kind { Push, Release } kind;
  std::shared_ptr<PttHandler> handler;
  std::string slot;  // may be empty for a release whose slot was unknown
};

struct PttDecision {
  bool swallow = false;
  std::optional<PttEvent> event;
  // A bound main key went down without its modifiers (the caller logs it once).
  bool modifiers_missing = false;
};

class PttChords {
public:
  PttChords(std::vector<PttCombo> combos, std::shared_ptr<PttHandler> handler);

  // One key event that passed the injected-input check. `now` comes from the
  // monotonic clock when the event is processed.
  PttDecision on_key(std::uint32_t vk, bool key_down, MonoTime now, const KeyDownFn& async_down);

  // New combos and handler. A held chord the new combos no longer bind ends:
  // its slot name (empty when unknown) is answered for a Release.
  std::optional<std::string> reconfigure(std::vector<PttCombo> combos, std::shared_ptr<PttHandler> handler,
                                         const KeyDownFn& async_down);

  // Ends a held chord (the hook is going away): its slot name, if one was held.
  std::optional<std::string> end_hold();

  const std::vector<PttCombo>& combos() const { return combos_; }
  const std::shared_ptr<PttHandler>& handler() const { return handler_; }
  bool fired() const { return fired_; }
  // True when `vk` is the main key or a modifier of a configured combo
  // (generic modifiers cover their sided keys).
  bool is_bound_key(std::uint32_t vk) const;

private:
  // How the desktop last saw a key the hook has seen go down and not up.
  enum class Seen { Passed, Swallowed };

  bool key_is_down(std::uint32_t vk, const KeyDownFn& async_down) const;
  bool modifier_held(std::uint32_t m, const KeyDownFn& async_down) const;
  bool all_modifiers_held(const PttCombo& combo, const KeyDownFn& async_down) const;
  void start_hold(const PttCombo& combo, MonoTime now, bool passed_through);
  std::string clear_hold();
  PttDecision pass(std::uint32_t vk, bool key_down, std::optional<PttEvent> event = std::nullopt);
  PttDecision swallow(std::uint32_t vk, bool key_down, std::optional<PttEvent> event = std::nullopt);
  PttEvent event(PttEvent::Kind kind, std::string slot) const { return {kind, handler_, std::move(slot)}; }

  std::vector<PttCombo> combos_;
  std::optional<std::string> held_slot_;
  std::optional<std::uint32_t> held_vk_;
  std::optional<MonoTime> held_since_;
  std::map<std::uint32_t, MonoTime> main_key_down_times_;
  std::set<std::uint32_t> held_modifiers_;
  std::shared_ptr<PttHandler> handler_;
  bool fired_ = false;
  bool main_key_passed_through_ = false;
  // Keys seen down and not yet up, by whether their key-down reached the
  // desktop. A swallowed key-down leaves the desktop's key state up, so for
  // those the hook's own record is the truth; and a key whose key-down
  // reached the desktop gets its key-up too, or it would stay down there.
  std::map<std::uint32_t, Seen> down_keys_;
};

}  // namespace quelby::input
