#include "input/hotkey_backend.h"

#include "core/log.h"

namespace quelby::input {
namespace {
constexpr std::string_view kTarget = "quelby::input";
}

HotkeyBackend::HotkeyBackend() { table_[0].enabled = true; }

void HotkeyBackend::record(HotkeyBackendCall call) { calls_.push_back(std::move(call)); }

void HotkeyBackend::hotkey_post_update(std::uint8_t slot, std::string_view text) {
  if (slot >= kHotkeySlotCount) return;
  std::lock_guard lock(mutex_);
  table_[slot].binding = std::string(text);
  record({HotkeyBackendCall::Kind::PostUpdate, slot, std::string(text), false});
  // With a hotkey thread running, kReRegisterMessage would be posted here.
}

void HotkeyBackend::hotkey_backend_post_command(std::uint8_t slot, bool enabled) {
  if (slot >= kHotkeySlotCount) return;
  std::lock_guard lock(mutex_);
  table_[slot].enabled = enabled;
  record({HotkeyBackendCall::Kind::PostCommand, slot, {}, enabled});
}

void HotkeyBackend::hotkey_backend_start(std::shared_ptr<HotkeyHandler> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
  record({HotkeyBackendCall::Kind::Start, 0, {}, false});
  core::log::debug(kTarget, "[hotkeys] no platform hotkey thread on this build");
}

void HotkeyBackend::push_to_talk_configure(const std::vector<HotkeyBinding>& bindings, std::shared_ptr<PttHandler>) {
  std::lock_guard lock(mutex_);
  record({HotkeyBackendCall::Kind::PushToTalk, static_cast<std::uint8_t>(bindings.size()), {}, false});
}

void HotkeyBackend::push_to_talk_disable() {
  std::lock_guard lock(mutex_);
  record({HotkeyBackendCall::Kind::PushToTalkDisable, 0, {}, false});
}

void HotkeyBackend::key_poller_disable() {
  std::lock_guard lock(mutex_);
  record({HotkeyBackendCall::Kind::KeyPollerDisable, 0, {}, false});
}

void HotkeyBackend::key_poller_configure(const KeyPollerOptions& options, std::shared_ptr<PttHandler>) {
  std::lock_guard lock(mutex_);
  record({HotkeyBackendCall::Kind::KeyPoller, static_cast<std::uint8_t>(options.bindings.size()), {}, false});
}

void HotkeyBackend::mouse_hook_configure(const std::vector<HotkeyBinding>& bindings,
                                         std::shared_ptr<MouseTriggerHandler>) {
  std::lock_guard lock(mutex_);
  record({HotkeyBackendCall::Kind::MouseHook, static_cast<std::uint8_t>(bindings.size()), {}, false});
}

std::array<HotkeyEntry, kHotkeySlotCount> HotkeyBackend::table() const {
  std::lock_guard lock(mutex_);
  return table_;
}

std::uint64_t HotkeyBackend::thread_id() const {
  std::lock_guard lock(mutex_);
  return thread_id_;
}

std::vector<HotkeyBackendCall> HotkeyBackend::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace quelby::input
