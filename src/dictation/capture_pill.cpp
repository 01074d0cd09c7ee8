/*
 * Publishes the overlay pill's state to the front end and puts it back to idle after a delay. Each
 * change goes through one pill_set, which stores the state, advances a generation counter and
 * emits the JSON. A delayed reset remembers the counter and acts only if it is unchanged, so an
 * old timer cannot wipe a newer message.
 */
#include "dictation/capture_pill.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <mutex>

#include "audio/audio_state.h"
#include "core/thread.h"
#include "dictation/dictation_services.h"
#include "dictation/overlay.h"
#include "dictation/overlay_hide.h"
#include "host/shell.h"
#include "settings/settings_state.h"

namespace quelby::dictation {

// Keys keep the order they are added in. Optional parts are left out when unset, not written as
// null.
std::string overlay_state_json(const OverlayState& state) {
  nlohmann::ordered_json j;
  j["kind"] = state.kind;
  j["mode"] = state.mode;
  j["mode_label"] = state.mode_label;
  j["label"] = state.label;
  if (state.detail) j["detail"] = *state.detail;
  if (state.action) j["action"] = nlohmann::ordered_json{{"kind", state.action->kind}, {"label", state.action->label}};
  if (state.transcript) j["transcript"] = *state.transcript;
  return j.dump();
}

void pill_set(const host::AppHandle& app, OverlayState state) {
  // Serialised first, because the state is moved into the shared store just below. Without a
  // dictation state the event is still sent.
  const std::string payload = overlay_state_json(state);
  if (auto d = app.state<DictationState>()) {
    d->overlay_state.set(std::move(state));
    // Before the emit, so a reset sleeping across this call sees it.
    d->overlay_state_generation.fetch_add(1, std::memory_order_seq_cst);
  }
  (void)app.emit("overlay-state", payload);
}

void pill_set(const host::AppHandle& app, std::string_view kind, std::string_view mode, std::string label,
              std::optional<std::string> detail, std::optional<OverlayAction> action) {
  OverlayState s;
  s.kind = std::string(kind);
  s.mode = std::string(mode);
  s.mode_label = overlay_mode_label(mode);
  s.label = std::move(label);
  s.detail = std::move(detail);
  s.action = std::move(action);
  pill_set(app, std::move(s));
}

void pill_reset_at_start(const host::AppHandle& app) {
  pill_set(app, OverlayState{});
  (void)app.emit("overlay-reset", "null");
  (void)app.emit("instruction-hint", "false");
}

void pill_schedule_reset(const host::AppHandle& app, std::uint64_t delay_ms) {
  auto d = app.state<DictationState>();
  if (!d) return;
  // Read on the calling thread, before the sleep, so any pill_set from here on cancels this reset.
  const std::uint64_t generation = d->overlay_state_generation.load();
  const double scaled = static_cast<double>(delay_ms) * dictation_services(app)->overlay_delay_scale;
  // Rounded to whole milliseconds and never negative: 1800 at a scale of 0.5 waits 900.
  const auto delay = std::chrono::milliseconds(static_cast<std::int64_t>(std::max(0.0, std::round(scaled))));
  auto thread = core::try_spawn_with_stack("overlay-reset", 0, [app, generation, delay](std::stop_token stop) {
    // A stop request during the sleep ends the thread without touching the pill.
    if (!core::sleep_or_stop(delay, stop)) return;
    auto d = app.state<DictationState>();
    if (!d || d->overlay_state_generation.load() != generation) return;
    // A capture that is recording owns the pill, so the reset leaves it alone.
    if (auto audio = app.state<audio::AudioState>(); audio && audio->capture.recording->load()) return;
    bool show = true;
    if (auto s = app.state<settings::SettingsState>()) {
      // The lock covers just the read and is released before the overlay calls. Without settings
      // the overlay counts as shown.
      std::lock_guard lock(s->mutex);
      show = s->value.show_overlay;
    }
    if (show) {
      pill_set(app, OverlayState{});
      show_overlay(app, false);
    } else {
      hide_overlay(app);
    }
  });
  // The thread is handed over to be reaped, so the caller never waits. If it could not be started,
  // no reset takes place.
  if (thread) core::reap_when_done(std::move(*thread));
}

void pill_flash(const host::AppHandle& app, std::string_view kind, std::string_view mode, std::string label,
                std::uint64_t reset_after_ms) {
  // Set first, then schedule: the reset must remember the generation that this message produced.
  pill_set(app, kind, mode, std::move(label));
  pill_schedule_reset(app, reset_after_ms);
}

}  // namespace quelby::dictation
