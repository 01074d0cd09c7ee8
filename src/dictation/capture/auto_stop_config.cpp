#include "dictation/capture/auto_stop_config.h"

namespace quelby::dictation {

audio::AutoStopConfig auto_stop_config_for(const settings::AppSettings& settings, bool hotkey_driven) {
  const bool in_force = settings.auto_stop_enabled && (!hotkey_driven || settings.hotkey_mode != "hold");
  if (in_force) {
    // The setting is 64-bit; the monitor takes its low 32 bits.
    return audio::AutoStopConfig{300, 2.5f, static_cast<std::uint32_t>(settings.auto_stop_silence_ms & 0xFFFFFFFFu),
                                 500, 5000};
  }
  return audio::AutoStopConfig{300, 2.5f, 600000, 300, 600000};
}

void leave_auto_stop_request(audio::CaptureState& capture, const audio::AutoStopConfig& config) {
  capture.auto_stop_request->set(config);
}

}  // namespace quelby::dictation
