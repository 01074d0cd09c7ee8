#include "input/push_to_talk.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/environment.h"
#include "core/log.h"
#include "host/folders.h"
#include "host/win32.h"
#include "input/binding_parse.h"
#include "input/hook_thread.h"
#include "input/input_marker.h"
#include "input/push_to_talk_chords.h"
#include "input/trigger_dispatch.h"

namespace quelby::input {

namespace w = host::win32;

namespace {
constexpr std::string_view kPushToTalkLog = "quelby::input";

bool is_key_message(w::WPARAM m) {
  return m == w::WM_KEYDOWN || m == w::WM_SYSKEYDOWN || m == w::WM_KEYUP || m == w::WM_SYSKEYUP;
}
}  // namespace

bool hook_trace_enabled_from_environment() {
  if (core::env_value("QUELBY_HOOK_TRACE") != nullptr) return true;
  auto dir = host::roaming_app_data_dir();
  if (!dir) return false;
  std::error_code ec;
  return std::filesystem::exists(*dir / "quelby-hook-trace.on", ec);
}

struct PushToTalkHook::Shared : std::enable_shared_from_this<Shared> {
  Shared(std::shared_ptr<w::Desktop> d, std::function<bool()> trace)
      : desktop(std::move(d)),
        trace_source(std::move(trace)),
        dispatcher({"ptt-dispatch", "[Quelby] PTT dispatch worker started", "[Quelby] PTT dispatch worker exited"}),
        hook(desktop, w::WH_KEYBOARD_LL,
             {"ptt-hook", "[Quelby] Push-to-talk keyboard hook installed",
              "[Quelby] Failed to install push-to-talk hook: "}) {}

  std::shared_ptr<w::Desktop> desktop;
  std::function<bool()> trace_source;
  std::once_flag trace_once;
  bool trace = false;
  std::atomic<bool> alive{true};
  std::atomic<bool> injected_line_logged{false};
  std::atomic<bool> main_key_line_logged{false};

  // The chord state; absent until the first configure and after remove.
  mutable std::mutex state_mutex;
  std::optional<PttChords> state;

  SerialDispatcher dispatcher;
  HookThread hook;

  bool trace_enabled() {
    std::call_once(trace_once, [&] { trace = trace_source && trace_source(); });
    return trace;
  }

  void dispatch(PttEvent ev) {
    const bool push = ev.kind == PttEvent::Kind::Push;
    dispatcher.post([ev = std::move(ev), push]() mutable {
      const auto start = std::chrono::steady_clock::now();
      const std::string_view op = push ? "on_push" : "on_release";
      core::log::info(kPushToTalkLog, "[Quelby] PTT worker: running {}('{}')", op, ev.slot);
      if (ev.handler) {
        if (push) {
          ev.handler->on_push(ev.slot);
        } else {
          ev.handler->on_release(ev.slot);
        }
      }
      ev.handler.reset();
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      core::log::info(kPushToTalkLog, "[Quelby] PTT worker: {}('{}') done in {}ms", op, ev.slot, ms.count());
    });
  }

  bool async_down(std::uint32_t vk) const {
    return (static_cast<std::uint16_t>(desktop->GetAsyncKeyState(static_cast<int>(vk))) & 0x8000u) != 0;
  }

  w::LRESULT proc(int code, w::WPARAM wparam, w::LPARAM lparam) {
    if (code < 0 || lparam == 0 || !alive.load(std::memory_order_acquire)) {
      return desktop->CallNextHookEx(0, code, wparam, lparam);
    }
    const auto& kb = *reinterpret_cast<const w::KBDLLHOOKSTRUCT*>(lparam);
    if (trace_enabled()) trace_line(kb, wparam);
    if ((kb.flags & w::LLKHF_INJECTED) != 0) {
      if (kb.dwExtraInfo == kInputMarker) return desktop->CallNextHookEx(0, code, wparam, lparam);
      if (!injected_line_logged.exchange(true)) {
        core::log::info(kPushToTalkLog,
                        "[Quelby] Keyboard input is injected by another tool (remapper / KVM / RDP / VM); passing "
                        "it through so hotkeys still fire.");
      }
    }
    if (!is_key_message(wparam)) return desktop->CallNextHookEx(0, code, wparam, lparam);
    const bool down = wparam == w::WM_KEYDOWN || wparam == w::WM_SYSKEYDOWN;
    PttDecision decision;
    {
      std::lock_guard lock(state_mutex);
      if (!state) return desktop->CallNextHookEx(0, code, wparam, lparam);
      decision = state->on_key(kb.vkCode, down, desktop->clock().now(),
                               [this](std::uint32_t vk) { return async_down(vk); });
    }
    if (decision.modifiers_missing && !main_key_line_logged.exchange(true)) {
      core::log::info(kPushToTalkLog,
                      "[Quelby] Push-to-talk: main key {:#04x} reached the hook but its required modifiers were not "
                      "detected as held — combo did not fire.",
                      kb.vkCode);
    }
    if (decision.event) dispatch(std::move(*decision.event));
    if (decision.swallow) return 1;
    return desktop->CallNextHookEx(0, code, wparam, lparam);
  }

  // Only keys some binding uses are traced: tracing every key would log what
  // the user types in every application, passwords included.
  void trace_line(const w::KBDLLHOOKSTRUCT& kb, w::WPARAM wparam) {
    {
      std::lock_guard lock(state_mutex);
      if (!state || !state->is_bound_key(kb.vkCode)) return;
    }
    std::uint32_t pid = 0;
    if (const auto fg = desktop->GetForegroundWindow(); fg != 0) desktop->GetWindowThreadProcessId(fg, &pid);
    core::log::info(kPushToTalkLog, "[Quelby] HOOK_TRACE vk={:#04x} msg={:#x} flags={:#x} extra={:#x} fg_pid={}", kb.vkCode,
                    wparam, kb.flags, kb.dwExtraInfo, pid);
  }

  w::HOOKPROC procedure() {
    // The desktop may call it after this object is gone: it then passes.
    return [weak = weak_from_this(), d = desktop](int code, w::WPARAM wp, w::LPARAM lp) -> w::LRESULT {
      if (auto self = weak.lock()) return self->proc(code, wp, lp);
      return d->CallNextHookEx(0, code, wp, lp);
    };
  }
};

PushToTalkHook::PushToTalkHook(std::shared_ptr<w::Desktop> desktop, std::function<bool()> trace_enabled)
    : shared_(std::make_shared<Shared>(std::move(desktop), std::move(trace_enabled))) {}

PushToTalkHook::~PushToTalkHook() { shutdown(); }

void PushToTalkHook::configure(const std::vector<HotkeyBinding>& bindings, std::shared_ptr<PttHandler> handler) {
  auto& s = *shared_;
  if (!s.alive) return;
  std::vector<PttCombo> combos;
  std::string listed;
  for (const auto& b : bindings) {
    const auto name = slot_name(b.slot);
    if (auto c = push_to_talk_parse_binding(b.accelerator, name)) combos.push_back(std::move(*c));
    if (!listed.empty()) listed += ", ";
    listed += b.accelerator + "→" + std::string(name);
  }
  core::log::info(kPushToTalkLog, "[Quelby] Push-to-talk configured: {} of {} hold combo(s) parsed [{}]", combos.size(),
                  bindings.size(), listed);
  std::optional<std::string> ended;
  {
    std::lock_guard lock(s.state_mutex);
    if (!s.state) {
      s.state.emplace(std::move(combos), handler);
    } else {
      ended = s.state->reconfigure(std::move(combos), handler, [&s](std::uint32_t vk) { return s.async_down(vk); });
    }
  }
  if (ended) {
    core::log::info(kPushToTalkLog, "[Quelby] Push-to-talk: held slot '{}' was unbound mid-hold; releasing it", *ended);
    s.dispatch(PttEvent{PttEvent::Kind::Release, handler, std::move(*ended)});
  }
  // A hook thread that has not installed its hook yet counts as installed:
  // a second hook would see every key twice.
  if (!s.hook.ensure_installed(s.procedure())) {
    core::log::info(kPushToTalkLog, "[Quelby] Push-to-talk hook already installed; swapped combos only");
  }
}

void PushToTalkHook::remove() {
  auto& s = *shared_;
  std::optional<std::string> ended;
  std::shared_ptr<PttHandler> handler;
  {
    std::lock_guard lock(s.state_mutex);
    if (s.state) {
      ended = s.state->end_hold();
      handler = s.state->handler();
      s.state.reset();
    }
  }
  // Leaving hold mode mid-hold must stop the capture the chord started.
  if (ended) s.dispatch(PttEvent{PttEvent::Kind::Release, std::move(handler), std::move(*ended)});
  if (s.hook.take_down()) core::log::info(kPushToTalkLog, "[Quelby] Push-to-talk keyboard hook removed");
}

w::LRESULT PushToTalkHook::hook_proc(int nCode, w::WPARAM wParam, w::LPARAM lParam) {
  return shared_->proc(nCode, wParam, lParam);
}

bool PushToTalkHook::hook_installed() const { return shared_->hook.installed(); }

bool PushToTalkHook::configured() const {
  std::lock_guard lock(shared_->state_mutex);
  return shared_->state.has_value();
}

void PushToTalkHook::shutdown() {
  auto& s = *shared_;
  if (s.alive.exchange(false) == false) return;
  {
    std::lock_guard lock(s.state_mutex);
    s.state.reset();
  }
  s.hook.shutdown();
  s.dispatcher.close();
}

}  // namespace quelby::input
