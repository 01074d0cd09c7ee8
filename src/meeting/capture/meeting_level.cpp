/*
 * Bundles callbacks that read the meeting anew at each call and share ownership of it, so they
 * stay valid after the caller drops its pointer.
 */
#include "meeting/capture/meeting_level.h"

#include <variant>

namespace quelby::meeting {

audio::MeetingLevelSource meeting_level_source(std::shared_ptr<MeetingState> meeting) {
  audio::MeetingLevelSource source;
  source.active = [meeting] { return meeting->lifecycle.active(); };
  source.paused = [meeting] { return meeting->meeting_paused.load(); };
  source.mic_muted = [meeting] { return meeting->meeting_mic_muted.load(); };
  source.system_level = [meeting] {
    std::lock_guard capture(meeting->meeting_capture.mutex);
    const auto& session = meeting->meeting_capture.value;
    // With no session open the level reads as silence.
    if (!session) return 0.0f;
    std::shared_ptr<SampleList> samples;
    std::uint32_t rate = 16000;  // the browser bridge's samples count as 16 kHz
    // The rate goes along with the samples because 50 ms is 2400 samples at 48 kHz but 800 at 16
    // kHz.
    if (const auto* native = std::get_if<NativeSystemCapture>(&session->system)) {
      samples = native->samples;
      rate = native->sample_rate;
    } else {
      samples = std::get<BrowserPortalCapture>(session->system).samples;
    }
    if (!samples) return 0.0f;
    std::lock_guard lock(samples->mutex);
    return audio::tail_level(samples->value, rate);
  };
  return source;
}

}  // namespace quelby::meeting
