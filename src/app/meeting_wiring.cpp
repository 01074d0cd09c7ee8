#include "app/meeting_wiring.h"

#include "dictation/capture/media_auto_pause.h"
#include "dictation/capture_session.h"
#include "dictation/dictation_services.h"
#include "dictation/dictation_state.h"
#include "dictation/overlay/overlay.h"
#include "input/app_classifier.h"
#include "input/input_state.h"
#include "meeting/meeting_hooks.h"
#include "meeting/session/meeting_stop.h"
#include "meeting/session/session_start.h"

namespace quelby::app {

namespace {

dictation::OverlayKind pill_kind(meeting::MeetingPillKind kind) {
  switch (kind) {
    case meeting::MeetingPillKind::Idle: return dictation::OverlayKind::Idle;
    case meeting::MeetingPillKind::Recording: return dictation::OverlayKind::Recording;
    case meeting::MeetingPillKind::Processing: return dictation::OverlayKind::Processing;
    case meeting::MeetingPillKind::Error: return dictation::OverlayKind::Error;
  }
  return dictation::OverlayKind::Idle;
}

std::shared_ptr<input::AppContext> app_context(const host::AppHandle& app) {
  auto input = app.state<input::InputState>();
  return input ? input->app_context : nullptr;
}

}  // namespace

meeting::MeetingHooks meeting_hooks() {
  using App = const host::AppHandle&;
  meeting::MeetingHooks h;
  h.claim_meeting_mode = [](App app) { return dictation::claim_capture(app, dictation::CaptureMode::Meeting); };
  h.meeting_mode_recording = [](App app) {
    if (auto d = app.state<dictation::DictationState>()) d->capture->recording();
  };
  h.release_meeting_mode = [](App app) {
    // Only the meeting's own claim: a capture that holds the recorder is never a meeting's to end.
    if (dictation::current_capture_mode(app) == dictation::CaptureMode::Meeting) dictation::release_capture(app);
  };
  h.take_last_external_app = [](App app) -> std::optional<std::string> {
    auto d = app.state<dictation::DictationState>();
    if (!d) return std::nullopt;
    std::lock_guard lock(d->pre_recording_app.mutex);
    return std::exchange(d->pre_recording_app.value, std::nullopt);
  };
  h.focused_app = [](App app) -> std::optional<std::string> {
    auto context = app_context(app);
    return context ? context->focused_app_name() : std::nullopt;
  };
  h.is_meeting_app = [](App app, std::string_view name) {
    auto context = app_context(app);
    return context && context->is_meeting_app(name);
  };
  h.overlay_reset_and_show = [](App app) {
    dictation::emit_overlay_reset(app);
    dictation::show_overlay(app, false);
  };
  h.set_overlay = [](App app, meeting::MeetingPillKind kind, const std::string& label) {
    dictation::OverlayState state;
    state.kind = pill_kind(kind);
    if (kind != meeting::MeetingPillKind::Idle) {
      state.mode = dictation::OverlayMode::Meeting;
      state.mode_label = dictation::capture_mode_label(dictation::OverlayMode::Meeting, app);
    }
    state.label = label;
    dictation::set_overlay_state(app, state);
  };
  h.schedule_overlay_reset = [](App app, std::uint64_t delay_ms) { dictation::schedule_overlay_reset(app, delay_ms); };
  h.hide_overlay = [](App app) { dictation::hide_overlay(app); };
  h.media_auto_pause = [](App app, bool enabled) { dictation::spawn_media_auto_pause(app, enabled); };
  h.media_auto_pause_release = [](App app) { dictation::media_auto_pause_release(app); };
  return h;
}

void connect_meeting_hotkeys(dictation::DictationServices& services) {
  services.meeting_session_start = [](const host::AppHandle& app) -> core::Status {
    auto started = meeting::meeting_session_start_from_settings(app);
    if (!started) return core::fail(std::move(started.error()));
    return core::ok();
  };
  services.handle_meeting_stop = [](const host::AppHandle& app) { meeting::handle_meeting_stop(app); };
}

}  // namespace quelby::app
