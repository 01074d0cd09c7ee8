#include "meeting/commands/meeting_audio_status.h"

#include <utility>

#include "meeting/capture/loopback_device.h"

namespace quelby::meeting {

SystemAudioProbes system_audio_probes(std::shared_ptr<host::AudioSystem> audio, std::chrono::milliseconds loopback_wait) {
  SystemAudioProbes probes;
  if (!audio) {
    probes.endpoint_available = [] { return false; };
    probes.process_loopback_available = [] { return false; };
    probes.loopback_input_found = [] { return false; };
    return probes;
  }
  // The endpoint is released at once: only whether it could be had counts.
  probes.endpoint_available = [audio] { return audio->default_render_endpoint().has_value(); };
  probes.process_loopback_available = [audio, loopback_wait] {
    return host::process_loopback_available(*audio, loopback_wait);
  };
  probes.loopback_input_found = [audio] { return find_loopback_input_device(*audio).has_value(); };
  return probes;
}

bool probe_system_audio_available(const SystemAudioProbes& probes) {
  for (const auto* probe : {&probes.endpoint_available, &probes.process_loopback_available, &probes.loopback_input_found}) {
    if (*probe && (*probe)()) return true;
  }
  return false;
}

MeetingAudioHealth meeting_audio_health(const MeetingAudioHealthInputs& in) {
  static constexpr std::string_view kReady = "Meeting audio quality controls are ready for the next system-audio meeting.";
  MeetingAudioHealth h;
  h.system_audio_available = in.system_audio_available;
  h.system_audio_method = in.system_audio_method;
  h.aec_enabled = in.aec_enabled;
  h.aec_available = in.helper_found;
  h.aec_active = in.helper_attached;
  h.vad_gate_enabled = in.vad_gate_enabled;
  auto set = [&](std::string_view status, std::string_view detail) {
    h.status = std::string(status);
    h.detail = std::string(detail);
  };
  if (!in.system_audio_available) {
    set("unavailable", "System audio is unavailable, so AEC and acoustic gating are inactive.");
  } else if (in.aec_enabled && !in.helper_found) {
    set("degraded", "System audio is available, but the AEC helper binary is missing. Mic audio falls back to raw capture.");
  } else if (in.aec_enabled || in.vad_gate_enabled) {
    set("ready", kReady);
  } else {
    set("degraded", "System audio is available, but AEC and the acoustic VAD gate are disabled.");
  }
  return h;
}

}  // namespace quelby::meeting
