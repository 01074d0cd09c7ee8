#pragma once
// What the front end asks about meeting audio on this machine: whether the
// playback mix can be captured (the availability probe), and the health
// report that says whether echo cancellation and the acoustic gate will work
// in the next meeting.
#include <chrono>
#include <memory>
#include <string>

#include "core/record.h"
#include "host/audio.h"
#include "meeting/session/meeting_config.h"

namespace quelby::meeting {

// The three probes on the audio system: the default playback endpoint, a
// process-loopback client (within `loopback_wait`), a loopback input
// device. No audio system: every probe false.
SystemAudioProbes system_audio_probes(std::shared_ptr<host::AudioSystem> audio,
                                      std::chrono::milliseconds loopback_wait = host::kLoopbackActivationTimeout);

// The first probe that succeeds, in the order endpoint, process loopback,
// loopback input device.
bool probe_system_audio_available(const SystemAudioProbes& probes);

struct MeetingAudioHealth {
  bool system_audio_available = false;
  std::string system_audio_method;
  bool aec_enabled = false;
  bool aec_available = false;
  bool aec_active = false;
  bool vad_gate_enabled = false;
  std::string status;
  std::string detail;
};

inline auto record_fields(core::RecordTag<MeetingAudioHealth>) {
  using H = MeetingAudioHealth;
  return core::record_table<H>(
      "MeetingAudioHealth", core::field("system_audio_available", &H::system_audio_available),
      core::field("system_audio_method", &H::system_audio_method), core::field("aec_enabled", &H::aec_enabled),
      core::field("aec_available", &H::aec_available), core::field("aec_active", &H::aec_active),
      core::field("vad_gate_enabled", &H::vad_gate_enabled), core::field("status", &H::status),
      core::field("detail", &H::detail));
}

struct MeetingAudioHealthInputs {
  bool system_audio_available = false;
  std::string system_audio_method;
  bool aec_enabled = false;       // meeting_aec_enabled
  bool helper_found = false;      // the echo-cancellation helper program
  bool helper_attached = false;   // a helper runs with the meeting session now
  bool vad_gate_enabled = false;  // meeting_vad_gate_enabled
};

// Status and detail by the first matching row: no system audio; echo
// cancellation wanted without its helper; wanted with it; not wanted but
// the gate on; neither. Whether a helper is attached only reports.
MeetingAudioHealth meeting_audio_health(const MeetingAudioHealthInputs& inputs);

}  // namespace quelby::meeting
