#include "input/push_to_talk_chords.h"

#include <algorithm>
#include <utility>

#include "core/log.h"

namespace quelby::input {
namespace {
constexpr std::string_view kPushToTalkChordsLog = "quelby::input";
}

PttChords::PttChords(std::vector<PttCombo> combos, std::shared_ptr<PttHandler> handler)
    : combos_(std::move(combos)), handler_(std::move(handler)) {}

bool PttChords::is_bound_key(std::uint32_t vk) const {
  for (const auto& c : combos_) {
    if (c.vk == vk) return true;
    for (auto m : c.modifiers)
      if (modifier_covers(m, vk)) return true;
  }
  return false;
}

bool PttChords::key_is_down(std::uint32_t vk, const KeyDownFn& async_down) const {
  const auto it = down_keys_.find(vk);
  if (it != down_keys_.end() && it->second == Seen::Swallowed) return true;
  return async_down(vk);
}

bool PttChords::modifier_held(std::uint32_t m, const KeyDownFn& async_down) const {
  if (key_is_down(m, async_down)) return true;
  return std::ranges::any_of(held_modifiers_, [m](std::uint32_t k) { return modifier_covers(m, k); });
}

bool PttChords::all_modifiers_held(const PttCombo& combo, const KeyDownFn& async_down) const {
  return std::ranges::all_of(combo.modifiers, [&](std::uint32_t m) { return modifier_held(m, async_down); });
}

void PttChords::start_hold(const PttCombo& combo, MonoTime now, bool passed_through) {
  fired_ = true;
  held_vk_ = combo.vk;
  held_slot_ = combo.slot;
  held_since_ = now;
  main_key_passed_through_ = passed_through;
}

std::string PttChords::clear_hold() {
  std::string slot = held_slot_.value_or(std::string());
  fired_ = false;
  held_vk_.reset();
  held_slot_.reset();
  held_since_.reset();
  main_key_passed_through_ = false;
  return slot;
}

PttDecision PttChords::pass(std::uint32_t vk, bool key_down, std::optional<PttEvent> ev) {
  if (key_down) {
    down_keys_[vk] = Seen::Passed;
  } else {
    down_keys_.erase(vk);
  }
  return {false, std::move(ev)};
}

PttDecision PttChords::swallow(std::uint32_t vk, bool key_down, std::optional<PttEvent> ev) {
  if (key_down) {
    // A repeat of a key the desktop already has down keeps it marked so.
    down_keys_.try_emplace(vk, Seen::Swallowed);
    return {true, std::move(ev)};
  }
  const auto it = down_keys_.find(vk);
  const bool desktop_has_it_down = it != down_keys_.end() && it->second == Seen::Passed;
  if (it != down_keys_.end()) down_keys_.erase(it);
  // Swallowing this key-up would leave the key down on the desktop for good.
  return {!desktop_has_it_down, std::move(ev)};
}

PttDecision PttChords::on_key(std::uint32_t vk, bool key_down, MonoTime now, const KeyDownFn& async_down) {
  // Bookkeeping.
  if (is_modifier_vk(vk)) {
    if (key_down) {
      held_modifiers_.insert(vk);
    } else {
      held_modifiers_.erase(vk);
    }
  }
  if (!key_down) main_key_down_times_.erase(vk);

  // Rolled chord: the main key went down first, the last modifier completes it.
  if (key_down && is_modifier_vk(vk) && !fired_) {
    for (const auto& combo : combos_) {
      if (combo.modifiers.empty()) continue;
      const auto it = main_key_down_times_.find(combo.vk);
      if (it == main_key_down_times_.end()) continue;
      const auto elapsed = now > it->second ? now - it->second : MonoTime::duration::zero();
      if (elapsed > kRolledChordWindow) continue;
      if (!key_is_down(combo.vk, async_down)) continue;
      if (!all_modifiers_held(combo, async_down)) continue;
      main_key_down_times_.erase(it);
      start_hold(combo, now, true);
      core::log::info(kPushToTalkChordsLog, "[Quelby] Push-to-talk fired (rolled chord): slot '{}' (vk {:#04x})", combo.slot,
                      combo.vk);
      return swallow(vk, key_down, event(PttEvent::Kind::Push, combo.slot));
    }
  }

  // Watchdog: a lost key-up or an endless hold cannot keep a slot running.
  if (key_down && fired_) {
    bool force = false;
    if (held_since_ && now > *held_since_ && now - *held_since_ > kHoldLimit) {
      core::log::warn(kPushToTalkChordsLog, "[Quelby] Push-to-talk held for >60s; forcing release");
      force = true;
    } else if (!held_vk_) {
      force = true;
    } else if (vk != *held_vk_ && !key_is_down(*held_vk_, async_down)) {
      core::log::warn(kPushToTalkChordsLog, "[Quelby] Push-to-talk key-up was missed; forcing release");
      force = true;
    }
    if (force) return pass(vk, key_down, event(PttEvent::Kind::Release, clear_hold()));
  }

  // The held chord.
  if (fired_ && held_vk_) {
    if (vk == *held_vk_) {
      if (key_down) return swallow(vk, key_down);  // auto-repeat
      std::string slot;
      if (held_slot_) {
        slot = *held_slot_;
      } else {
        for (const auto& c : combos_)
          if (c.vk == vk) {
            slot = c.slot;
            break;
          }
      }
      const bool passed_through = main_key_passed_through_;
      clear_hold();
      auto ev = event(PttEvent::Kind::Release, std::move(slot));
      return passed_through ? pass(vk, key_down, std::move(ev)) : swallow(vk, key_down, std::move(ev));
    }
    for (const auto& c : combos_) {
      if (c.vk != *held_vk_) continue;
      // Exact codes: a generic 0x11 in the combo does not match the sided key.
      if (std::ranges::find(c.modifiers, vk) != c.modifiers.end()) return swallow(vk, key_down);
    }
  }

  // Exact chord, and the main keys that went down too early.
  if (!key_down || fired_) return pass(vk, key_down);
  for (const auto& combo : combos_) {
    if (combo.vk != vk || !all_modifiers_held(combo, async_down)) continue;
    start_hold(combo, now, false);
    core::log::info(kPushToTalkChordsLog, "[Quelby] Push-to-talk fired: slot '{}' (vk {:#04x})", combo.slot, combo.vk);
    return swallow(vk, key_down, event(PttEvent::Kind::Push, combo.slot));
  }
  if (std::ranges::any_of(combos_, [vk](const PttCombo& c) { return c.vk == vk; })) {
    main_key_down_times_[vk] = now;
    auto d = pass(vk, key_down);
    d.modifiers_missing = true;
    return d;
  }
  return pass(vk, key_down);
}

std::optional<std::string> PttChords::reconfigure(std::vector<PttCombo> combos, std::shared_ptr<PttHandler> handler,
                                                  const KeyDownFn& async_down) {
  std::optional<std::string> ended;
  if (fired_) {
    const bool survives = held_slot_ && held_vk_ && std::ranges::any_of(combos, [&](const PttCombo& c) {
                            return c.vk == *held_vk_ && c.slot == *held_slot_;
                          });
    if (!survives) ended = clear_hold();
  }
  std::erase_if(held_modifiers_, [&](std::uint32_t k) { return !key_is_down(k, async_down); });
  combos_ = std::move(combos);
  handler_ = std::move(handler);
  return ended;
}

std::optional<std::string> PttChords::end_hold() {
  if (!fired_) return std::nullopt;
  return clear_hold();
}

}  // namespace quelby::input
