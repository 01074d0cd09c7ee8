#include "input/mouse_hook.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "core/log.h"
#include "host/win32.h"
#include "input/binding_parse.h"
#include "input/hook_thread.h"
#include "input/input_marker.h"
#include "input/trigger_dispatch.h"

namespace quelby::input {

namespace w = host::win32;

namespace {
constexpr std::string_view kMouseHookLog = "quelby::input";

// Which bound button a hook message is about, if any.
struct ButtonEvent {
  MouseButton button;
  bool down;
};
std::optional<ButtonEvent> classify(w::WPARAM message, std::uint32_t mouse_data) {
  switch (message) {
    case w::WM_MBUTTONDOWN: return ButtonEvent{MouseButton::MouseMiddle, true};
    case w::WM_MBUTTONUP: return ButtonEvent{MouseButton::MouseMiddle, false};
    case w::WM_XBUTTONDOWN:
    case w::WM_XBUTTONUP: {
      const bool down = message == w::WM_XBUTTONDOWN;
      switch (w::hiword(mouse_data)) {
        case w::XBUTTON1: return ButtonEvent{MouseButton::Mouse4, down};
        case w::XBUTTON2: return ButtonEvent{MouseButton::Mouse5, down};
        default: return std::nullopt;
      }
    }
    default: return std::nullopt;
  }
}
}  // namespace

std::string_view mouse_button_name(MouseButton button) {
  switch (button) {
    case MouseButton::MouseMiddle: return "MouseMiddle";
    case MouseButton::Mouse4: return "Mouse4";
    case MouseButton::Mouse5: return "Mouse5";
  }
  return "MouseMiddle";
}

std::optional<MouseCombo> mouse_hook_parse_binding(std::string_view binding, std::string_view slot) {
  const auto pieces = binding_pieces(binding);
  MouseCombo combo;
  const auto& last = pieces.back();
  if (last == "mousemiddle") {
    combo.button = MouseButton::MouseMiddle;
  } else if (last == "mouse4") {
    combo.button = MouseButton::Mouse4;
  } else if (last == "mouse5") {
    combo.button = MouseButton::Mouse5;
  } else {
    return std::nullopt;
  }
  combo.slot = std::string(slot);
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    const auto& p = pieces[i];
    if (p == "alt") {
      combo.modifiers.push_back(w::VK_MENU);
    } else if (p == "ctrl" || p == "control") {
      combo.modifiers.push_back(w::VK_CONTROL);
    } else if (p == "shift") {
      combo.modifiers.push_back(w::VK_SHIFT);
    } else if (p == "win" || p == "meta" || p == "super") {
      combo.modifiers.push_back(w::VK_LWIN);
    }
  }
  return combo;
}

// ---- MouseTriggers ---------------------------------------------------------

MouseTriggers::MouseTriggers(std::vector<MouseCombo> combos, std::shared_ptr<MouseTriggerHandler> handler)
    : combos_(std::move(combos)), handler_(std::move(handler)) {}

MouseReport MouseTriggers::release_hold() {
  MouseReport r{MouseReport::Kind::Release, held_slot_.value_or(std::string()), handler_};
  held_ = false;
  held_button_.reset();
  held_slot_.reset();
  held_since_.reset();
  return r;
}

std::optional<MouseReport> MouseTriggers::reconfigure(std::vector<MouseCombo> combos,
                                                      std::shared_ptr<MouseTriggerHandler> handler) {
  std::optional<MouseReport> ended;
  if (held_) {
    const bool survives = held_button_ && held_slot_ && std::ranges::any_of(combos, [&](const MouseCombo& c) {
                            return c.button == *held_button_ && c.slot == *held_slot_;
                          });
    if (!survives) ended = release_hold();
  }
  combos_ = std::move(combos);
  handler_ = std::move(handler);
  return ended;
}

std::optional<MouseReport> MouseTriggers::on_button(MouseButton button, bool down, MonoTime now,
                                                    const KeyDownFn& key_down) {
  if (capture_armed_ && down) {
    // The captured press neither fires nor ends a hold.
    capture_armed_ = false;
    return MouseReport{MouseReport::Kind::Captured, std::string(mouse_button_name(button)), handler_};
  }
  if (held_) {
    if (held_since_ && now > *held_since_ && now - *held_since_ > kHoldLimit) {
      core::log::warn(kMouseHookLog, "[Quelby] Mouse trigger held >60s; forcing release");
      return release_hold();
    }
    if (held_button_ && !key_down(mouse_button_vk(*held_button_))) {
      core::log::warn(kMouseHookLog, "[Quelby] Mouse trigger button-up was missed; forcing release");
      return release_hold();
    }
  }
  if (down) {
    if (held_) return std::nullopt;
    for (const auto& c : combos_) {
      if (c.button != button) continue;
      if (!std::ranges::all_of(c.modifiers, [&](std::uint32_t m) { return key_down(m); })) continue;
      held_ = true;
      held_button_ = button;
      held_slot_ = c.slot;
      held_since_ = now;
      return MouseReport{MouseReport::Kind::Push, c.slot, handler_};
    }
    return std::nullopt;
  }
  if (held_ && held_button_ == button) return release_hold();
  return std::nullopt;
}

// ---- MouseHook -------------------------------------------------------------

struct MouseHook::Shared : std::enable_shared_from_this<Shared> {
  explicit Shared(std::shared_ptr<w::Desktop> d)
      : desktop(std::move(d)),
        dispatcher({"mouse-dispatch", "[Quelby] mouse dispatch worker started", "[Quelby] mouse dispatch worker exited"}),
        hook(desktop, w::WH_MOUSE_LL,
             {"mouse-hook", "[Quelby] Mouse-button hook installed", "[Quelby] Failed to install mouse-button hook: "}) {}

  std::shared_ptr<w::Desktop> desktop;
  std::atomic<bool> alive{true};
  mutable std::mutex state_mutex;
  std::optional<MouseTriggers> state;
  SerialDispatcher dispatcher;
  HookThread hook;

  void report(MouseReport r) {
    dispatcher.post([r = std::move(r)]() mutable {
      if (!r.handler) return;
      switch (r.kind) {
        case MouseReport::Kind::Push: r.handler->on_push(r.text); break;
        case MouseReport::Kind::Release: r.handler->on_release(r.text); break;
        case MouseReport::Kind::Captured: r.handler->on_mouse_button_captured(r.text); break;
      }
    });
  }

  w::LRESULT proc(int code, w::WPARAM wparam, w::LPARAM lparam) {
    const auto pass = [&] { return desktop->CallNextHookEx(0, code, wparam, lparam); };
    if (code < 0 || lparam == 0 || !alive.load(std::memory_order_acquire)) return pass();
    const auto& ms = *reinterpret_cast<const w::MSLLHOOKSTRUCT*>(lparam);
    // Moves, the wheel and the left and right buttons pass without a lock.
    const auto ev = classify(wparam, ms.mouseData);
    if (!ev) return pass();
    if ((ms.flags & w::LLMHF_INJECTED) != 0 && ms.dwExtraInfo == kInputMarker) return pass();
    std::optional<MouseReport> r;
    {
      std::lock_guard lock(state_mutex);
      if (!state) return pass();
      r = state->on_button(ev->button, ev->down, desktop->clock().now(), [this](std::uint32_t vk) {
        return (static_cast<std::uint16_t>(desktop->GetAsyncKeyState(static_cast<int>(vk))) & 0x8000u) != 0;
      });
    }
    if (r) report(std::move(*r));
    return pass();
  }

  w::HOOKPROC procedure() {
    return [weak = weak_from_this(), d = desktop](int code, w::WPARAM wp, w::LPARAM lp) -> w::LRESULT {
      if (auto self = weak.lock()) return self->proc(code, wp, lp);
      return d->CallNextHookEx(0, code, wp, lp);
    };
  }
};

MouseHook::MouseHook(std::shared_ptr<w::Desktop> desktop) : shared_(std::make_shared<Shared>(std::move(desktop))) {}

MouseHook::~MouseHook() { shutdown(); }

void MouseHook::configure(const std::vector<HotkeyBinding>& bindings, std::shared_ptr<MouseTriggerHandler> handler) {
  auto& s = *shared_;
  if (!s.alive) return;
  std::vector<MouseCombo> combos;
  for (const auto& b : bindings) {
    if (auto c = mouse_hook_parse_binding(b.accelerator, slot_name(b.slot))) combos.push_back(std::move(*c));
  }
  std::optional<MouseReport> ended;
  {
    std::lock_guard lock(s.state_mutex);
    if (!s.state) {
      s.state.emplace(std::move(combos), std::move(handler));
    } else {
      ended = s.state->reconfigure(std::move(combos), std::move(handler));
    }
  }
  if (ended) {
    core::log::info(kMouseHookLog, "[Quelby] Mouse hook: held slot '{}' was unbound mid-hold; releasing it", ended->text);
    // Through the worker: the settings save calls this with the settings
    // lock held, which the handler may need.
    s.report(std::move(*ended));
  }
  s.hook.ensure_installed(s.procedure());
}

void MouseHook::set_capture_mode(bool active) {
  {
    std::lock_guard lock(shared_->state_mutex);
    if (shared_->state) shared_->state->set_capture_armed(active);
  }
  core::log::info(kMouseHookLog, "[Quelby] mouse-button capture mode: {}", active);
}

w::LRESULT MouseHook::hook_proc(int nCode, w::WPARAM wParam, w::LPARAM lParam) {
  return shared_->proc(nCode, wParam, lParam);
}

bool MouseHook::hook_installed() const { return shared_->hook.installed(); }

bool MouseHook::capture_armed() const {
  std::lock_guard lock(shared_->state_mutex);
  return shared_->state && shared_->state->capture_armed();
}

void MouseHook::shutdown() {
  auto& s = *shared_;
  if (!s.alive.exchange(false)) return;
  s.hook.shutdown();
  s.dispatcher.close();
}

}  // namespace quelby::input
