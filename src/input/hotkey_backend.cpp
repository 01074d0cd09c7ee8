#include "input/hotkey_backend.h"

#include <utility>

#include "core/log.h"
#include "core/panic.h"
#include "host/win32.h"
#include "input/key_poller.h"
#include "input/mouse_hook.h"
#include "input/push_to_talk.h"

namespace quelby::input {

namespace w = host::win32;

namespace {
constexpr std::string_view kHotkeyBackendLog = "quelby::input";

bool key_is_down(const w::Desktop& d, std::uint32_t vk) {
  return (static_cast<std::uint16_t>(d.GetAsyncKeyState(static_cast<int>(vk))) & 0x8000u) != 0;
}

// One poller interval on a high-resolution waitable timer, a new one each
// time; if the timer cannot be made, set or waited on, Sleep instead.
void timer_wait(w::Desktop& d, std::chrono::milliseconds interval) {
  const w::HANDLE timer = d.CreateWaitableTimerExW(nullptr, nullptr, w::CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                                    w::TIMER_ALL_ACCESS);
  if (timer != 0 && timer != w::INVALID_HANDLE_VALUE) {
    const std::int64_t due = -static_cast<std::int64_t>(interval.count()) * 10'000;
    const bool ok = d.SetWaitableTimer(timer, due, 0) && d.WaitForSingleObject(timer, w::INFINITE) == w::WAIT_OBJECT_0;
    d.CloseHandle(timer);
    if (ok) return;
  }
  const auto noted = d.clock().now();
  d.Sleep(static_cast<std::uint32_t>(interval.count()));
  if (d.clock().now() - noted < interval) d.Sleep(1);
}

PollerPlatform poller_platform(const std::shared_ptr<w::Desktop>& desktop) {
  w::Desktop* d = desktop.get();  // the backend keeps the desktop alive longer than the poller
  auto go_on = [d](const std::stop_token& stop) { return !stop.stop_requested() && !d->clock().is_shut_down(); };
  return PollerPlatform{
      .key_down = [d](std::uint32_t vk) { return key_is_down(*d, vk); },
      .now = [d] { return d->clock().now(); },
      .wait =
          [d, go_on](std::chrono::milliseconds interval, std::stop_token stop) {
            if (!go_on(stop)) return false;
            timer_wait(*d, interval);
            return go_on(stop);
          },
      .sleep =
          [d, go_on](std::chrono::milliseconds interval, std::stop_token stop) {
            if (!go_on(stop)) return false;
            d->Sleep(static_cast<std::uint32_t>(interval.count()));
            return go_on(stop);
          },
  };
}

core::ThreadGroupOptions group_options() {
  core::ThreadGroupOptions o;
  o.log_target = std::string(kHotkeyBackendLog);
  o.names_kept = 16;
  return o;
}
}  // namespace

HotkeyBackend::HotkeyBackend(std::shared_ptr<w::Desktop> desktop, std::shared_ptr<HeldTriggerVk> held_trigger_vk,
                             HotkeyBackendOptions options)
    : desktop_(std::move(desktop)),
      held_(held_trigger_vk ? std::move(held_trigger_vk) : std::make_shared<HeldTriggerVk>(0)),
      ptt_(options.hook_trace_enabled ? std::make_unique<PushToTalkHook>(desktop_, std::move(options.hook_trace_enabled))
                                      : std::make_unique<PushToTalkHook>(desktop_)),
      poller_(std::make_unique<KeyPoller>(poller_platform(desktop_), held_)),
      mouse_(std::make_unique<MouseHook>(desktop_)),
      hotkey_thread_(group_options()),
      watchers_(group_options()) {
  table_[0].enabled = true;
}

HotkeyBackend::~HotkeyBackend() { shutdown(); }

void HotkeyBackend::shutdown() {
  {
    std::lock_guard lock(lifecycle_mutex_);
    if (shut_down_) return;
    shut_down_ = true;
  }
  // The thread checks the flag once its id is out, so either it sees the
  // flag or this sees the id.
  stopping_.store(true);
  if (const auto tid = thread_id(); tid != 0) desktop_->PostThreadMessageW(tid, w::WM_QUIT, 0, 0);
  hotkey_thread_.stop_all();
  ptt_->shutdown();
  mouse_->shutdown();
  poller_->stop();
  watchers_.stop_all();
}

core::Status HotkeyBackend::post_reregister() {
  const auto tid = thread_id();
  // Before the thread runs nothing is posted: it reads the table when it starts.
  if (tid == 0) return {};
  if (!desktop_->PostThreadMessageW(tid, kReRegisterMessage, 0, 0)) {
    return core::fail(core::ErrorKind::Unavailable, fmt::format("PostThreadMessageW failed: {}", desktop_->GetLastError()));
  }
  return {};
}

core::Status HotkeyBackend::hotkey_post_update(std::uint8_t slot, std::string_view binding) {
  {
    std::lock_guard lock(table_mutex_);
    if (slot < kHotkeySlotCount) table_[slot].binding = parse_hotkey_accelerator(binding);
  }
  return post_reregister();
}

core::Status HotkeyBackend::hotkey_set_slot_enabled(std::uint8_t slot, bool enabled) {
  {
    std::lock_guard lock(table_mutex_);
    if (slot < kHotkeySlotCount) table_[slot].enabled = enabled;
  }
  return post_reregister();
}

void HotkeyBackend::hotkey_backend_start(std::shared_ptr<HotkeyHandler> handler) {
  {
    std::lock_guard lock(lifecycle_mutex_);
    if (started_ || shut_down_) return;
    started_ = true;
  }
  hotkey_thread_.start("hotkey-thread", [this, handler = std::move(handler)](std::stop_token) { thread_main(handler); });
}

void HotkeyBackend::thread_main(const std::shared_ptr<HotkeyHandler>& handler) {
  // The queue exists before anyone learns the id, so a post cannot fail for
  // want of it.
  w::MSG msg;
  desktop_->PeekMessageW(&msg, 0, 0, 0, w::PM_NOREMOVE);
  thread_id_.store(desktop_->GetCurrentThreadId());
  if (stopping_.load()) return;
  register_all(*handler);
  while (desktop_->GetMessageW(&msg, 0, 0, 0) > 0) {
    if (msg.message == w::WM_HOTKEY) {
      const auto id = static_cast<std::uint32_t>(msg.wParam & 0xFFFFFFFFu);
      if (id < 1 || id > kHotkeySlotCount) continue;
      try {
        handler->on_hotkey(static_cast<std::uint8_t>(id - 1));
      } catch (...) {
        core::log::error(kHotkeyBackendLog, "[Quelby] hotkey handler failed: {}", core::describe_current_exception("unknown error"));
      }
    } else if (msg.message == kReRegisterMessage) {
      unregister_all();
      register_all(*handler);
    }
  }
  unregister_all();
}

void HotkeyBackend::unregister_all() {
  for (int id = 1; id <= static_cast<int>(kHotkeySlotCount); ++id) desktop_->UnregisterHotKey(0, id);
}

void HotkeyBackend::register_all(HotkeyHandler& handler) {
  if (!handler.should_register_keyboard_hotkeys()) {
    core::log::info(kHotkeyBackendLog,
                    "[Quelby] legacy hold-hook mode — skipping RegisterHotKey; the push-to-talk hook owns keyboard "
                    "combos");
    return;
  }
  std::lock_guard lock(table_mutex_);
  for (std::size_t i = 0; i < kHotkeySlotCount; ++i) {
    const auto& entry = table_[i];
    if (!entry.enabled || !entry.binding) continue;
    const auto slot = static_cast<HotkeySlot>(i);
    if (desktop_->RegisterHotKey(0, static_cast<int>(i + 1), entry.binding->modifiers, entry.binding->vk)) {
      // A slot the poller took over while its chord was refused goes back to the hotkey.
      poller_->registration_succeeded(slot_name(slot));
      continue;
    }
    core::log::warn(kHotkeyBackendLog, "[Quelby] RegisterHotKey failed for slot {} — combo likely taken by another app",
                    slot_variant_name(slot));
    // Still under the table lock: the handler must not change the table.
    try {
      handler.on_register_failed(static_cast<std::uint8_t>(i));
    } catch (...) {
      core::log::error(kHotkeyBackendLog, "[Quelby] registration-failure handler failed: {}",
                       core::describe_current_exception("unknown error"));
    }
  }
}

void HotkeyBackend::mouse_capture_mode_set(bool active) { mouse_->set_capture_mode(active); }

void HotkeyBackend::push_to_talk_configure(const std::vector<HotkeyBinding>& bindings,
                                           std::shared_ptr<PttHandler> handler) {
  ptt_->configure(bindings, std::move(handler));
}

void HotkeyBackend::push_to_talk_remove() { ptt_->remove(); }

void HotkeyBackend::key_poller_configure(const KeyPollerOptions& options, std::shared_ptr<PttHandler> handler) {
  poller_->configure(options.bindings, std::move(handler));
}

void HotkeyBackend::key_poller_add_binding(PttCombo combo) { poller_->add_binding(std::move(combo)); }

void HotkeyBackend::key_poller_clear() { poller_->clear(); }

void HotkeyBackend::mouse_hook_configure(const std::vector<HotkeyBinding>& bindings,
                                         std::shared_ptr<MouseTriggerHandler> handler) {
  mouse_->configure(bindings, std::move(handler));
}

void HotkeyBackend::start_release_watcher(std::uint32_t vk, std::string slot, std::shared_ptr<PttHandler> handler) {
  (void)watchers_.try_start("key-release-watch",
                            [this, vk, slot = std::move(slot), handler = std::move(handler)](std::stop_token stop) {
                              poller_->watch_key_release(vk, slot, handler, std::move(stop));
                            });
}

std::array<HotkeyEntry, kHotkeySlotCount> HotkeyBackend::table() const {
  std::lock_guard lock(table_mutex_);
  return table_;
}

}  // namespace quelby::input
