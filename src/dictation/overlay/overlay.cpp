#include "dictation/overlay/overlay.h"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <mutex>
#include <utility>

#include "core/log.h"
#include "dictation/capture_session.h"
#include "dictation/overlay/overlay_meeting.h"
#include "dictation/overlay/overlay_placement.h"
#include "host/shell.h"
#include "settings/settings_state.h"

namespace quelby::dictation {

namespace {

constexpr std::string_view kOverlayLog = "quelby::dictation::overlay";
constexpr std::array<std::string_view, 5> kKindWire{"idle", "recording", "processing", "success", "error"};
constexpr std::array<std::string_view, 6> kModeWire{"idle", "speech", "command", "agent", "instruction", "meeting"};
// The follow-up rounds of a show end 80, 300 and 780 ms after it.
constexpr std::array<std::chrono::milliseconds, 3> kFollowUpSleeps{std::chrono::milliseconds(80),
                                                                  std::chrono::milliseconds(220),
                                                                  std::chrono::milliseconds(480)};
constexpr std::chrono::milliseconds kFocusRepairDelay{50};
constexpr std::uint64_t kInstructionErrorResetMs = 3500;

struct Placement {
  std::optional<host::Position> saved;
  std::string start_position;
};

// show_overlay as the settings say; off when there are no settings.
bool show_overlay_setting(const host::AppHandle& app) {
  auto settings = app.state<settings::SettingsState>();
  if (!settings) return false;
  std::lock_guard lock(settings->mutex);
  return settings->value.show_overlay;
}

Placement placement_settings(const host::AppHandle& app) {
  Placement p{std::nullopt, "center"};
  auto settings = app.state<settings::SettingsState>();
  if (!settings) return p;
  std::lock_guard lock(settings->mutex);
  const auto& v = settings->value;
  if (v.overlay_pos_x && v.overlay_pos_y) p.saved = host::Position{*v.overlay_pos_x, *v.overlay_pos_y};
  p.start_position = v.overlay_start_position;
  return p;
}

void remember_position(const host::AppHandle& app, host::Position p) {
  if (auto state = app.state<DictationState>()) state->overlay_position.set(std::pair{p.x, p.y});
}

// Starts delayed work on the overlay's thread group: `work` runs after
// `delay` unless the group stops first.
template <class Work>
void after(const host::AppHandle& app, std::string name, std::chrono::milliseconds delay, Work work) {
  auto state = app.state<DictationState>();
  if (!state) return;
  auto timers = state->overlay_timers;
  auto sleep = timers->sleep;
  auto st = timers->threads.try_start(std::move(name), [sleep = std::move(sleep), delay,
                                                        work = std::move(work)](std::stop_token stop) mutable {
    if (sleep(delay, stop)) work();
  });
  if (!st) core::log::warn(kOverlayLog, "[Quelby] overlay timer not started: {}", st.error().message);
}

void show_follow_up(const host::AppHandle& app, std::uint64_t generation, Placement placement, bool place_again) {
  auto state = app.state<DictationState>();
  if (!state) return;
  auto timers = state->overlay_timers;
  auto sleep = timers->sleep;
  // The bodies fetch the state when they wake rather than hold it: once the
  // application is gone there is nothing left to do.
  auto st = timers->threads.try_start(
      "overlay-show-follow-up", [app, sleep = std::move(sleep), generation, placement = std::move(placement),
                                 place_again](std::stop_token stop) {
        for (std::size_t round = 0; round < kFollowUpSleeps.size(); ++round) {
          if (!sleep(kFollowUpSleeps[round], stop)) return;
          auto state = app.state<DictationState>();
          if (!state || state->overlay_show_generation.load() != generation) return;
          auto window = app.window(kOverlayWindowLabel);
          if (!window) continue;
          overlay_update_window(*window);
          if (round == 0 && place_again) {
            if (auto p = place_overlay(app, *window, placement.saved, placement.start_position)) {
              remember_position(app, *p);
            }
          }
        }
      });
  if (!st) core::log::warn(kOverlayLog, "[Quelby] overlay follow-up not started: {}", st.error().message);
}

}  // namespace

std::string_view overlay_kind_wire(OverlayKind kind) { return kKindWire.at(static_cast<std::size_t>(kind)); }
std::string_view overlay_mode_wire(OverlayMode mode) { return kModeWire.at(static_cast<std::size_t>(mode)); }

OverlayMode overlay_mode_for(CaptureMode mode) {
  switch (mode) {
    case CaptureMode::Dictation:
      return OverlayMode::Speech;
    case CaptureMode::Command:
      return OverlayMode::Command;
    case CaptureMode::AiInstruction:
      return OverlayMode::Instruction;
    case CaptureMode::Agent:
      return OverlayMode::Agent;
    case CaptureMode::Meeting:
      return OverlayMode::Meeting;
    case CaptureMode::Idle:
    case CaptureMode::Feedback:
      break;
  }
  return OverlayMode::Idle;
}

OverlayState overlay_idle_state() { return OverlayState{}; }

std::string overlay_state_json(const OverlayState& state) {
  nlohmann::ordered_json j;
  j["kind"] = overlay_kind_wire(state.kind);
  j["mode"] = overlay_mode_wire(state.mode);
  j["mode_label"] = state.mode_label;
  j["label"] = state.label;
  if (state.detail) j["detail"] = *state.detail;
  if (state.action) j["action"] = nlohmann::ordered_json{{"kind", state.action->kind}, {"label", state.action->label}};
  if (state.transcript) j["transcript"] = *state.transcript;
  return j.dump();
}

std::string capture_mode_label(OverlayMode mode, const host::AppHandle& app) {
  switch (mode) {
    case OverlayMode::Idle:
      return "";
    case OverlayMode::Speech:
      return "Speech";
    case OverlayMode::Command:
      return "Command";
    case OverlayMode::Agent:
      return "Agent";
    case OverlayMode::Instruction:
      return "Instruction";
    case OverlayMode::Meeting:
      return overlay_meeting_label(app);
  }
  return "";
}

void set_overlay_state(const host::AppHandle& app, const OverlayState& state) {
  // Before the emit: a reset sleeping across this call must see it.
  if (auto dictation = app.state<DictationState>()) dictation->overlay_state_generation.fetch_add(1);
  (void)app.emit(kOverlayStateEvent, overlay_state_json(state));
}

void emit_overlay_reset(const host::AppHandle& app) {
  set_overlay_state(app, overlay_idle_state());
  (void)app.emit(kOverlayResetEvent, "null");
  (void)app.emit(kInstructionHintEvent, "false");
}

void schedule_overlay_reset(const host::AppHandle& app, std::uint64_t delay_ms) {
  auto state = app.state<DictationState>();
  if (!state) return;
  const auto generation = state->overlay_state_generation.load();
  after(app, "overlay-reset", std::chrono::milliseconds(delay_ms), [app, generation] {
    auto state = app.state<DictationState>();
    if (!state || state->overlay_state_generation.load() != generation || capture_running(app)) return;
    if (show_overlay_setting(app)) {
      set_overlay_state(app, overlay_idle_state());
      show_overlay(app, false);
    } else {
      hide_overlay(app);
    }
  });
}

void hide_overlay(const host::AppHandle& app) {
  if (auto settings = app.state<settings::SettingsState>()) {
    std::lock_guard lock(settings->mutex);
    if (settings->value.show_overlay) return;
  }
  if (auto window = app.window(kOverlayWindowLabel)) (void)window->hide();
}

void schedule_overlay_hide(const host::AppHandle& app, std::uint64_t delay_ms) {
  auto state = app.state<DictationState>();
  if (!state) return;
  const auto generation = state->overlay_show_generation.load();
  after(app, "overlay-hide", std::chrono::milliseconds(delay_ms), [app, generation] {
    auto state = app.state<DictationState>();
    if (state && state->overlay_show_generation.load() == generation) hide_overlay(app);
  });
}

void show_overlay_status(const host::AppHandle& app, OverlayKind kind, OverlayMode mode, std::string label,
                         std::uint64_t reset_after_ms) {
  OverlayState state;
  state.kind = kind;
  state.mode = mode;
  state.mode_label = capture_mode_label(mode, app);
  state.label = std::move(label);
  set_overlay_state(app, state);
  schedule_overlay_reset(app, reset_after_ms);
}

void show_instruction_overlay_error(const host::AppHandle& app, std::string label) {
  OverlayState state;
  state.kind = OverlayKind::Error;
  state.mode = OverlayMode::Instruction;
  state.mode_label = "Instruction";
  state.label = std::move(label);
  set_overlay_state(app, state);
  schedule_overlay_reset(app, kInstructionErrorResetMs);
}

// ---- the window ----

void overlay_update_window(host::Window& window) {
  (void)window.set_focusable(false);
  (void)window.set_always_on_top(true);
  (void)window.set_shadow(false);
  (void)window.set_skip_taskbar(true);
  (void)window.set_visible_on_all_workspaces(true);
  if (window.native_handle()) (void)window.raise_topmost_without_activation();
}

void show_overlay(const host::AppHandle& app, bool force) {
  if (!force && !show_overlay_setting(app)) return;
  auto state = app.state<DictationState>();
  const std::uint64_t generation = state ? state->overlay_show_generation.fetch_add(1) + 1 : 0;
  auto placement = placement_settings(app);
  auto window = app.window(kOverlayWindowLabel);
  if (!window) {
    core::log::warn(kOverlayLog,
                    "[Quelby] show_overlay: overlay webview not available yet; will retry on frontend-ready/fallback");
    return;
  }
  const bool was_visible = window->is_visible().value_or(false);
  (void)window->show();
  overlay_update_window(*window);
  // A visible pill stays where it is (perhaps where the user dragged it).
  const bool place = force || !was_visible;
  if (place) {
    if (auto p = place_overlay(app, *window, placement.saved, placement.start_position)) remember_position(app, *p);
  }
  if (state) show_follow_up(app, generation, std::move(placement), place);
}

void overlay_window_event_handler(const host::AppHandle& app, const host::WindowEvent& event) {
  switch (event.kind) {
    case host::WindowEventKind::Moved: {
      // A minimised window reports about (-32000, -32000): not a place.
      if (event.position.x < -9999 || event.position.y < -9999) return;
      remember_position(app, event.position);
      auto window = event.window;
      if (window.is_visible().value_or(false)) overlay_update_window(window);
      return;
    }
    case host::WindowEventKind::Focused:
      if (event.focused) return;
      after(app, "overlay-focus-repair", kFocusRepairDelay, [app] {
        auto window = app.window(kOverlayWindowLabel);
        if (window && window->is_visible().value_or(false)) overlay_update_window(*window);
      });
      return;
    default:
      return;
  }
}

bool overlay_window_setup(const host::AppHandle& app) {
  auto window = app.window(kOverlayWindowLabel);
  if (!window) return false;
  overlay_update_window(*window);
  window->on_window_event([app](host::WindowEvent& event) { overlay_window_event_handler(app, event); });
  return true;
}

}  // namespace quelby::dictation
