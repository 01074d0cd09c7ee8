#include "dictation/overlay/overlay_commands.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <utility>

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "core/log.h"
#include "dictation/capture_session.h"
#include "dictation/dictation_state.h"
#include "dictation/overlay/overlay.h"
#include "dictation/overlay/overlay_meeting.h"
#include "dictation/overlay/overlay_placement.h"
#include "host/shell.h"
#include "host/win32.h"
#include "input/app_classifier.h"
#include "input/hotkey_bindings.h"
#include "input/input_state.h"
#include "meeting/meeting_state.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_update.h"

namespace quelby::dictation {
namespace {

constexpr std::string_view kOverlayCommandsLog = "quelby::dictation::overlay";

bool meeting_running(const host::AppHandle& app) {
  auto meeting = app.state<meeting::MeetingState>();
  return meeting && meeting->lifecycle.active();
}

void hide_overlay_window(const host::AppHandle& app) {
  if (auto overlay = app.window(kOverlayWindowLabel)) (void)overlay->hide();
}

void save_overlay_position_cmd(commands::CommandCall call) {
  auto x = call.arg<std::int32_t>("x");
  if (!x) return call.reject(x.error());
  auto y = call.arg<std::int32_t>("y");
  if (!y) return call.reject(y.error());
  call.answer(save_overlay_position(call.app(), *x, *y));
}

void overlay_run_action(commands::CommandCall call) {
  auto kind = call.arg<std::string>("kind");
  if (!kind) return call.reject(kind.error());
  const host::AppHandle& app = call.app();
  if (auto main = app.window("main")) {
    (void)main->unminimize();
    (void)main->show();
    (void)main->set_focus();
  }
  (void)app.emit(kOverlayActionEvent, nlohmann::json(*kind).dump());
  // Off the command thread, so the answer goes back at once.
  auto started = call.start_thread(
      [app = app]() {
        if (!capture_running(app)) set_overlay_state(app, overlay_idle_state());
      },
      std::string("overlay-action-reset"));
  if (!started) return;
  call.resolve_null();
}

void overlay_secondary_action(commands::CommandCall call) {
  const host::AppHandle& app = call.app();
  if (capture_running(app) || meeting_running(app)) {
    // Directly: hide_overlay keeps the pill while show_overlay is on.
    hide_overlay_window(app);
  } else if (meeting_suggestion_pending(app)) {
    dismiss_meeting_suggestion(app);
  } else if (auto main = app.window("main")) {
    (void)main->show();
    (void)main->set_focus();
  }
  call.resolve_null();
}

void get_overlay_backend_status(commands::CommandCall call) {
  nlohmann::ordered_json status = {{"backend", kOverlayBackendName},
                                   {"active", false},
                                   {"reason", kOverlayBackendReason}};
  call.resolve_json(status.dump());
}

void hide_overlay_temporarily(commands::CommandCall call) {
  const host::AppHandle& app = call.app();
  // Ends pending show follow-ups and hides; a pending reset still runs.
  if (auto d = app.state<DictationState>()) d->overlay_show_generation.fetch_add(1);
  hide_overlay_window(app);
  call.resolve_null();
}

void prime_overlay_focus_target(commands::CommandCall call) {
  const host::AppHandle& app = call.app();
  auto d = app.state<DictationState>();
  auto input = app.state<input::InputState>();
  if (d && input && input->desktop) {
    auto record = std::make_shared<OverlayFocusTarget>();
    record->hwnd = input->desktop->GetForegroundWindow();
    if (record->hwnd != 0) (void)input->desktop->GetWindowThreadProcessId(record->hwnd, &record->pid);
    record->present = record->pid != 0;
    d->overlay_focus_target.put(std::move(record));
  }
  auto name = refresh_remembered_target(app);
  if (!name) return call.resolve_null();
  call.resolve(*name);
}

}  // namespace

core::Status save_overlay_position(const host::AppHandle& app, std::int32_t x, std::int32_t y) {
  auto d = app.state<DictationState>();
  auto working = app.state<settings::SettingsState>();
  auto store = app.state<settings::SettingsStore>();
  if (!d || !working || !store) return core::fail(core::ErrorKind::Internal, "settings store unavailable");

  std::pair<std::int32_t, std::int32_t> position{x, y};
  if (x == 0 && y == 0) position = d->overlay_position.get().value_or(std::pair{0, 0});
  if (auto overlay = app.window(kOverlayWindowLabel)) {
    if (auto clamped = clamp_overlay_position(*overlay, position.first, position.second)) {
      position = {clamped->x, clamped->y};
    }
  }
  d->overlay_position.set(position);

  auto saved = settings::update(*working, *store, [&](settings::AppSettings& s) {
    s.overlay_pos_x = position.first;
    s.overlay_pos_y = position.second;
  });
  if (!saved) return core::fail(saved.error());
  (void)app.emit("settings-changed", "null");
  return {};
}

std::optional<std::string> refresh_remembered_target(const host::AppHandle& app) {
  auto d = app.state<DictationState>();
  if (!d) return std::nullopt;
  auto input = app.state<input::InputState>();
  if (input && input->app_context) {
    if (auto name = input->app_context->focused_app_name(); name && !input::is_self_app_identity(*name)) {
      d->pre_recording_app.set(*name);
      d->focus_target.set(FocusTarget{.platform_id = std::nullopt, .second_text = std::nullopt, .app_name = *name});
    }
  }
  return d->pre_recording_app.get();
}

void restore_overlay_click_focus(const host::AppHandle& app) {
  auto d = app.state<DictationState>();
  if (!d) return;
  auto record = d->overlay_focus_target.take();
  if (!record || !record->present) return;
  auto input = app.state<input::InputState>();
  if (!input || !input->desktop) return;
  (void)input->desktop->AllowSetForegroundWindow(record->pid);
  if (!input->desktop->SetForegroundWindow(record->hwnd)) {
    core::log::warn(kOverlayCommandsLog, "[Quelby] Failed to restore overlay-click focus: {}",
                    "SetForegroundWindow returned FALSE (foreground-lock denied or HWND stale)");
  }
}

void register_overlay_commands(commands::ArmRegistry& registry) {
  (void)registry.add("save_overlay_position", save_overlay_position_cmd);
  (void)registry.add("overlay_run_action", overlay_run_action);
  (void)registry.add("overlay_secondary_action", overlay_secondary_action);
  (void)registry.add("get_overlay_backend_status", get_overlay_backend_status, commands::ArmCost::Quick);
  (void)registry.add("hide_overlay_temporarily", hide_overlay_temporarily);
  (void)registry.add("prime_overlay_focus_target", prime_overlay_focus_target);
}

}  // namespace quelby::dictation
