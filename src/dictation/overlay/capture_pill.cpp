#include "dictation/overlay/capture_pill.h"

#include <array>

#include "dictation/overlay/overlay.h"

namespace quelby::dictation {
namespace {

OverlayKind kind_of(std::string_view wire) {
  for (auto k : {OverlayKind::Idle, OverlayKind::Recording, OverlayKind::Processing, OverlayKind::Success,
                 OverlayKind::Error}) {
    if (overlay_kind_wire(k) == wire) return k;
  }
  return OverlayKind::Idle;
}

OverlayMode mode_of(std::string_view wire) {
  for (auto m : {OverlayMode::Idle, OverlayMode::Speech, OverlayMode::Command, OverlayMode::Agent,
                 OverlayMode::Instruction, OverlayMode::Meeting}) {
    if (overlay_mode_wire(m) == wire) return m;
  }
  return OverlayMode::Idle;
}

}  // namespace

void pill_set(const host::AppHandle& app, std::string_view kind, std::string_view mode, std::string label,
              std::optional<std::string> detail, std::optional<OverlayAction> action) {
  OverlayState s;
  s.kind = kind_of(kind);
  s.mode = mode_of(mode);
  s.mode_label = capture_mode_label(s.mode, app);
  s.label = std::move(label);
  s.detail = std::move(detail);
  s.action = std::move(action);
  set_overlay_state(app, s);
}

void pill_set(const host::AppHandle& app, OverlayState state) { set_overlay_state(app, state); }

void pill_reset_at_start(const host::AppHandle& app) { emit_overlay_reset(app); }

void pill_schedule_reset(const host::AppHandle& app, std::uint64_t delay_ms) { schedule_overlay_reset(app, delay_ms); }

void pill_flash(const host::AppHandle& app, std::string_view kind, std::string_view mode, std::string label,
                std::uint64_t reset_after_ms) {
  show_overlay_status(app, kind_of(kind), mode_of(mode), std::move(label), reset_after_ms);
}

void show_overlay_error_with_detail(const host::AppHandle& app, std::string_view overlay_mode, std::string label,
                                    std::string detail, std::optional<OverlayAction> action) {
  pill_set(app, "error", overlay_mode, std::move(label), std::move(detail), std::move(action));
  show_overlay(app, false);
  pill_schedule_reset(app, 8000);
}

void show_preflight_error(const host::AppHandle& app, std::string_view overlay_mode, int reason) {
  switch (reason) {
    case 1:
      return show_overlay_error_with_detail(
          app, overlay_mode, "Sign in required",
          "Quelby Cloud powers this AI feature. Sign in or pick another provider.", OverlayAction{"open-account", "Sign in"});
    case 2:
      return show_overlay_error_with_detail(
          app, overlay_mode, "AI not configured",
          "Pick an AI provider (OpenRouter, OpenAI, Anthropic, Groq, or local) to use this mode.",
          OverlayAction{"open-ai", "Set up AI"});
    case 3:
      return show_overlay_error_with_detail(
          app, overlay_mode, "Session expired",
          "Your Quelby sign-in expired. Sign in again to keep using cloud transcription.", OverlayAction{"open-account", "Sign in"});
    default:
      return show_overlay_error_with_detail(
          app, overlay_mode, "Sign in required",
          "Cloud transcription needs a Quelby account. Sign in or switch to a local engine.",
          OverlayAction{"open-account", "Sign in"});
  }
}

std::string_view pill_mode_of(CaptureMode mode) { return overlay_mode_wire(overlay_mode_for(mode)); }

}  // namespace quelby::dictation
