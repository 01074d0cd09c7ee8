#pragma once
// How the capture pipeline changes the overlay pill: one state at a time,
// each sent as "overlay-state", with timed returns to idle that a newer state
// cancels.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dictation/dictation_state.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::dictation {

// The JSON of a pill state: kind, mode, mode_label, label, then detail,
// action and transcript only when present.
std::string overlay_state_json(const OverlayState& state);

// Records the state, moves the state generation on, then emits it.
void pill_set(const host::AppHandle& app, OverlayState state);
// A state of `kind` in the pill mode `mode`, with that mode's label.
void pill_set(const host::AppHandle& app, std::string_view kind, std::string_view mode, std::string label,
              std::optional<std::string> detail = std::nullopt, std::optional<OverlayAction> action = std::nullopt);
// The idle pill, "overlay-reset" and the instruction hint withdrawn.
void pill_reset_at_start(const host::AppHandle& app);
// After `delay_ms` (scaled by the services), back to idle unless a newer
// state was set or a capture runs: the idle pill when show_overlay is on,
// otherwise the window is hidden.
void pill_schedule_reset(const host::AppHandle& app, std::uint64_t delay_ms);
// A short message: the state, then its reset.
void pill_flash(const host::AppHandle& app, std::string_view kind, std::string_view mode, std::string label,
                std::uint64_t reset_after_ms);

}  // namespace quelby::dictation
