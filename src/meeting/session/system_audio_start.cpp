/*
 * Opens the system channel and then, if that worked and the settings ask for it, starts the echo
 * cancellation helper. The order matters because the helper is only of use with playback to
 * compare against. Each way out of the start sends exactly one "meeting-aec-status" event, and
 * none returns an error, so the caller simply goes on. The capture and the helper are left in
 * `MeetingState`, each guarded by its own mutex.
 */
#include "meeting/session/system_audio_start.h"

#include <variant>

#include <nlohmann/json.hpp>

#include "commands/events.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "host/shell.h"
#include "meeting/capture/aec_helper.h"
#include "meeting/capture/system_capture.h"

namespace quelby::meeting {

namespace {

constexpr std::string_view kSystemAudioStartLog = "quelby_lib::meeting::session";

// Asks the stored session which source it holds, so it is only meaningful after a successful open.
// A null session counts as not bound to the browser.
bool bound_to_browser(MeetingState& state) {
  std::lock_guard lock(state.meeting_capture.mutex);
  const auto& session = state.meeting_capture.value;
  return session && std::holds_alternative<BrowserPortalCapture>(session->system);
}

}  // namespace

// Serves the outcomes without a running helper, hence the fixed false. The ordered json type keeps
// the keys in the order they are inserted.
void emit_meeting_aec_status(const commands::EventEmit& emit, std::string_view status, std::string_view detail) {
  nlohmann::ordered_json payload;
  payload["status"] = std::string(status);
  payload["detail"] = std::string(detail);
  payload["active"] = false;
  commands::emit_ordered_json(emit, kMeetingAecStatusEvent, payload);
}

std::string_view system_audio_backend_event_word(SystemAudioBackend backend) {
  switch (backend) {
    case SystemAudioBackend::Endpoint: return "Endpoint";
    case SystemAudioBackend::Process: return "Process";
    case SystemAudioBackend::InputDevice: return "Cpal";
    case SystemAudioBackend::Unknown: return "Unknown";
  }
  // Reached only by a value outside the enumerators, which a cast could produce.
  return "Unknown";
}

void start_meeting_system_audio(MeetingState& state, const commands::EventEmit& emit, host::AudioSystem& audio,
                                const MeetingSessionOptions& options) {
  core::log::debug(kSystemAudioStartLog, "[MEET-DBG 20] DualChannelSession::start() - calling");
  SystemCaptureOptions capture_options;
  capture_options.system_audio_method = options.system_audio_method;
  capture_options.breadcrumb = state.crash_breadcrumb;
  auto backend = meeting_capture_open(state, audio, capture_options);
  if (!backend) {
    // The redacted reason goes to the log only; the front end gets a fixed sentence.
    const std::string why = core::redact_for_log(backend.error().message);
    core::log::debug(kSystemAudioStartLog, "[MEET-DBG 28] DualChannelSession::start() Err: {}", why);
    core::log::info(kSystemAudioStartLog, "[Quelby] Meeting: system audio unavailable, mic-only mode. Reason: {}", why);
    emit_meeting_aec_status(emit, "unavailable", "System audio is unavailable; AEC and acoustic gating are inactive.");
    return;
  }
  // The backend value alone isn't used for this: the word comes from the stored session, and it
  // reappears in the final status detail.
  const std::string_view method = bound_to_browser(state) ? "browser-portal" : "loopback";
  core::log::debug(kSystemAudioStartLog, "[MEET-DBG 21] DualChannelSession::start() OK (method={})", method);
  core::log::info(kSystemAudioStartLog, "[Quelby] Meeting: dual-channel recording started (system audio available)");
  // `dump()` turns the word into a JSON string with its quotes, such as "Process". A failed send
  // is only logged, since the capture is already running.
  if (auto sent = emit(kSystemAudioBackendChangedEvent,
                           nlohmann::json(std::string(system_audio_backend_event_word(*backend))).dump());
      !sent) {
    core::log::warn(kSystemAudioStartLog, "[Quelby] failed to emit system-audio-backend-changed: {}", sent.error().message);
  }

  if (!options.aec_enabled) {
    core::log::debug(kSystemAudioStartLog, "[MEET-DBG 27] AEC disabled in settings");
    emit_meeting_aec_status(emit, "disabled", "Echo cancellation is disabled in Settings.");
    return;
  }
  core::log::debug(kSystemAudioStartLog, "[MEET-DBG 22] AEC enabled, looking for binary");
  // The path provider may be unset, which is treated like a helper that was not found.
  const auto path = state.aec_helper_path ? state.aec_helper_path() : std::nullopt;
  if (!path) {
    core::log::debug(kSystemAudioStartLog, "[MEET-DBG 26] AEC binary NOT found");
    emit_meeting_aec_status(emit, "unavailable", "AEC helper binary is not installed; using raw mic audio.");
    return;
  }
  core::log::debug(kSystemAudioStartLog, "[MEET-DBG 23] AEC binary found, spawning");
  auto helper = meeting_aec_spawn(*path);
  if (!helper) {
    core::log::debug(kSystemAudioStartLog, "[MEET-DBG 25] AEC processor spawn returned None");
    emit_meeting_aec_status(emit, "fallback", "AEC helper failed to start; using raw mic audio.");
    return;
  }
  core::log::debug(kSystemAudioStartLog, "[MEET-DBG 24] AEC processor spawned OK");
  {
    const std::shared_ptr<AecSlot> slot = state.meeting_aec.get();
    std::lock_guard lock(slot->mutex);
    // Puts the new helper in place and shuts down one that was still there, all under the lock, so
    // the slot never loses track of a running helper.
    if (auto old = std::exchange(slot->value, helper)) (void)meeting_aec_shutdown(std::move(old));
  }
  // Built by hand because the shared function always reports inactive; the keys keep the same
  // order. It is sent after the helper is in the slot.
  nlohmann::ordered_json payload;
  payload["status"] = "active";
  payload["detail"] = fmt::format("AEC helper active with {} system audio.", method);
  payload["active"] = true;
  commands::emit_ordered_json(emit, kMeetingAecStatusEvent, payload);
}

}  // namespace quelby::meeting
