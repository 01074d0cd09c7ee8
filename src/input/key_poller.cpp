#include "input/key_poller.h"

#include <algorithm>
#include <utility>

#include "core/log.h"
#include "core/panic.h"
#include "core/thread.h"

namespace quelby::input {
namespace {
constexpr std::string_view kKeyPollerLog = "quelby::input";
}

KeyPollerLogic::KeyPollerLogic(std::vector<PttCombo> combos, std::shared_ptr<PttHandler> handler)
    : combos_(std::move(combos)), handler_(std::move(handler)) {}

std::optional<SlotReport> KeyPollerLogic::reconfigure(std::vector<PttCombo> combos,
                                                      std::shared_ptr<PttHandler> handler) {
  std::optional<SlotReport> ended;
  if (held_slot_) {
    const bool survives = std::ranges::any_of(
        combos, [&](const PttCombo& c) { return c.vk == held_vk_ && c.slot == *held_slot_; });
    if (!survives) {
      ended = SlotReport{SlotReport::Kind::Release, std::move(*held_slot_), handler_};
      held_slot_.reset();
      held_since_.reset();
    }
  }
  combos_ = std::move(combos);
  handler_ = std::move(handler);
  key_down_.clear();
  return ended;
}

void KeyPollerLogic::add(PttCombo combo) {
  std::erase_if(combos_, [&](const PttCombo& c) { return c.slot == combo.slot; });
  combos_.push_back(std::move(combo));
}

void KeyPollerLogic::remove_slot(std::string_view slot) {
  std::erase_if(combos_, [&](const PttCombo& c) { return c.slot == slot; });
}

std::optional<SlotReport> KeyPollerLogic::clear() {
  combos_.clear();
  key_down_.clear();
  if (!held_slot_) return std::nullopt;
  SlotReport r{SlotReport::Kind::Release, std::move(*held_slot_), handler_};
  held_slot_.reset();
  held_since_.reset();
  return r;
}

std::optional<SlotReport> KeyPollerLogic::tick(MonoTime now, const KeyDownFn& key_down, HeldTriggerVk& held) {
  if (held_slot_) {
    const bool within = held_since_ && now - *held_since_ <= kHoldLimit;
    if (within && key_down(held_vk_)) return std::nullopt;
    key_down_[held_vk_] = key_down(held_vk_);
    SlotReport r{SlotReport::Kind::Release, std::move(*held_slot_), handler_};
    held_slot_.reset();
    held_since_.reset();
    held.exchange(0);
    return r;
  }
  const PttCombo* chosen = nullptr;
  for (const auto& combo : combos_) {
    const bool down = key_down(combo.vk);
    const auto it = key_down_.find(combo.vk);
    if (it == key_down_.end()) {
      // A key's first sample only records it: one already down never fires.
      key_down_.emplace(combo.vk, down);
      continue;
    }
    const bool was = std::exchange(it->second, down);
    if (down && !was && !chosen &&
        std::ranges::all_of(combo.modifiers, [&](std::uint32_t m) { return key_down(m); })) {
      chosen = &combo;
    }
  }
  if (!chosen) return std::nullopt;
  held_slot_ = chosen->slot;
  held_vk_ = chosen->vk;
  held_since_ = now;
  held.exchange(chosen->vk);
  return SlotReport{SlotReport::Kind::Push, chosen->slot, handler_};
}

std::vector<PttCombo> key_poller_combos(const std::vector<HotkeyBinding>& bindings,
                                        const std::set<std::string, std::less<>>& registration_failed) {
  std::vector<PttCombo> out;
  for (const auto& b : bindings) {
    const auto name = slot_name(b.slot);
    // The registered-hotkey thread serves what it can express, unless it was refused.
    if (parse_hotkey_accelerator(b.accelerator) && !registration_failed.contains(name)) continue;
    if (auto combo = push_to_talk_parse_binding(b.accelerator, name)) out.push_back(std::move(*combo));
  }
  return out;
}

KeyPoller::KeyPoller(PollerPlatform platform, std::shared_ptr<HeldTriggerVk> held)
    : platform_(std::move(platform)), held_(std::move(held)) {}

KeyPoller::~KeyPoller() { stop(); }

void KeyPoller::stop() {
  std::jthread thread;
  {
    std::lock_guard lock(thread_mutex_);
    stopped_ = true;
    thread = std::move(thread_);
  }
  // Joined on leaving: the thread's wait ends on its stop token.
}

void KeyPoller::report(const SlotReport& r) {
  if (!r.handler) return;
  // A failing handler must not end the poller.
  try {
    if (r.kind == SlotReport::Kind::Push) {
      r.handler->on_push(r.slot);
    } else {
      r.handler->on_release(r.slot);
    }
  } catch (...) {
    core::log::error(kKeyPollerLog, "[Quelby] key poller: handler for '{}' failed: {}", r.slot,
                     core::describe_current_exception("unknown error"));
  }
}

void KeyPoller::configure(const std::vector<HotkeyBinding>& bindings, std::shared_ptr<PttHandler> handler) {
  std::optional<SlotReport> ended;
  std::size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    auto combos = key_poller_combos(bindings, registration_failed_);
    if (!state_) {
      state_.emplace(std::move(combos), std::move(handler));
    } else {
      ended = state_->reconfigure(std::move(combos), std::move(handler));
    }
    count = state_->combos().size();
  }
  if (ended) {
    core::log::info(kKeyPollerLog, "[Quelby] key poller: held slot '{}' was unbound mid-hold; releasing it", ended->slot);
    held_->exchange(0);
    report(*ended);
  }
  {
    std::lock_guard lock(thread_mutex_);
    if (!thread_.joinable() && !stopped_) {
      thread_ = core::spawn_named("key-poller", [this](std::stop_token stop) { thread_main(std::move(stop)); });
      core::log::info(kKeyPollerLog, "[Quelby] key poller thread started");
    }
  }
  core::log::info(kKeyPollerLog, "[Quelby] key poller configured: {} polled binding(s)", count);
}

void KeyPoller::add_binding(PttCombo combo) {
  std::lock_guard lock(mutex_);
  // Remembered even before the first configure, which then honours it.
  registration_failed_.insert(combo.slot);
  if (state_) state_->add(std::move(combo));
}

void KeyPoller::registration_succeeded(std::string_view slot) {
  std::lock_guard lock(mutex_);
  const auto it = registration_failed_.find(slot);
  if (it == registration_failed_.end()) return;
  registration_failed_.erase(it);
  if (state_) state_->remove_slot(slot);
}

void KeyPoller::clear() {
  std::optional<SlotReport> ended;
  {
    std::lock_guard lock(mutex_);
    if (!state_) return;
    ended = state_->clear();
  }
  if (ended) {
    held_->exchange(0);
    report(*ended);
  }
}

void KeyPoller::thread_main(std::stop_token stop) {
  while (platform_.wait(kPollInterval, stop)) {
    std::optional<SlotReport> r;
    {
      std::lock_guard lock(mutex_);
      if (state_) r = state_->tick(platform_.now(), platform_.key_down, *held_);
    }
    if (r) {
      if (r->kind == SlotReport::Kind::Push) {
        core::log::info(kKeyPollerLog, "[Quelby] key poller: fired '{}'", r->slot);
      } else {
        core::log::info(kKeyPollerLog, "[Quelby] key poller: release '{}'", r->slot);
      }
      report(*r);
    }
    std::lock_guard lock(mutex_);
    ++ticks_;
  }
}

void KeyPoller::watch_key_release(std::uint32_t vk, const std::string& slot,
                                  const std::shared_ptr<PttHandler>& handler, std::stop_token stop) {
  const MonoTime start = platform_.now();
  while (true) {
    if (!platform_.sleep(kPollInterval, stop)) {
      held_->exchange(0);  // the program is ending: report nothing
      return;
    }
    if (!platform_.key_down(vk)) break;
    if (platform_.now() - start > kHoldLimit) break;
  }
  held_->exchange(0);
  if (handler) handler->on_release(slot);
}

std::vector<PttCombo> KeyPoller::combos() const {
  std::lock_guard lock(mutex_);
  return state_ ? state_->combos() : std::vector<PttCombo>{};
}

std::optional<std::string> KeyPoller::held_slot() const {
  std::lock_guard lock(mutex_);
  return state_ ? state_->held_slot() : std::nullopt;
}

std::uint64_t KeyPoller::ticks() const {
  std::lock_guard lock(mutex_);
  return ticks_;
}

}  // namespace quelby::input
