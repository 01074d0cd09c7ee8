#include "dictation/capture/auto_stop_config.h"

namespace quelby::dictation {

audio::AutoStopConfig auto_stop_config_for(const AutoStopOptions& options, bool hotkey_driven) {
  const bool in_force = options.enabled && (!hotkey_driven || options.hotkey_mode != "hold");
  if (in_force) {
    // The setting is 64-bit; the monitor takes its low 32 bits.
    return audio::AutoStopConfig{300, 2.5f, static_cast<std::uint32_t>(options.silence_ms & 0xFFFFFFFFu),
                                 500, 5000};
  }
  return audio::AutoStopConfig{300, 2.5f, 600000, 300, 600000};
}

void leave_auto_stop_request(audio::CaptureState& capture, const audio::AutoStopConfig& config) {
  capture.auto_stop_request->set(config);
}

}  // namespace quelby::dictation
