#pragma once
// Shorthands of the capture pipeline for the overlay operations: a pill
// state by its wire names ("error", "speech", ...), with the mode's label.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dictation/dictation_state.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::dictation {

// A state of `kind` in the pill mode `mode` (wire names; unknown ones read
// as idle), with that mode's label.
void pill_set(const host::AppHandle& app, std::string_view kind, std::string_view mode, std::string label,
              std::optional<std::string> detail = std::nullopt, std::optional<OverlayAction> action = std::nullopt);
void pill_set(const host::AppHandle& app, OverlayState state);
// The reset at a capture's start (emit_overlay_reset).
void pill_reset_at_start(const host::AppHandle& app);
// schedule_overlay_reset.
void pill_schedule_reset(const host::AppHandle& app, std::uint64_t delay_ms);
// A short message and its reset (show_overlay_status).
void pill_flash(const host::AppHandle& app, std::string_view kind, std::string_view mode, std::string label,
                std::uint64_t reset_after_ms);
// The pill mode of a capture mode, by its wire name.
std::string_view pill_mode_of(CaptureMode mode);

}  // namespace quelby::dictation
