#pragma once
// Shorthands of the capture pipeline for the overlay operations: a pill
// state by its wire names ("error", "speech", ...), with the mode's label,
// and the error pills with a detail and an action (the pre-flight ones).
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
// Shown at once, reset after 8 s.
void show_overlay_error_with_detail(const host::AppHandle& app, std::string_view overlay_mode, std::string label,
                                    std::string detail, std::optional<OverlayAction> action = std::nullopt);
// The pre-flight reasons: 0 cloud recognition needs an account, 1 the cloud
// language model needs one, 2 no language model, 3 the session expired.
void show_preflight_error(const host::AppHandle& app, std::string_view overlay_mode, int reason);
// The pill mode of a capture mode, by its wire name.
std::string_view pill_mode_of(CaptureMode mode);

}  // namespace quelby::dictation
