#pragma once
// A simulated microphone that plays a sentence espeak-ng spoke.
#include <filesystem>
#include <string>

#include "core/process.h"
#include "host/audio.h"
#include "support/test_support.h"

namespace quelby::dictation::test_speech {

// The sentence as a WAV file in `dir`, made once per name.
inline std::filesystem::path espeak_wav(const std::filesystem::path& dir, const std::string& name,
                                        const std::string& sentence) {
  const auto p = dir / (name + ".wav");
  if (std::filesystem::exists(p)) return p;
  core::ProcessOptions o;
  o.argv = {"espeak-ng", "-w", p.string(), sentence};
  auto espeak = core::Process::spawn(o);
  if (espeak) (void)espeak->wait();
  return p;
}

// The default 48 kHz input device, playing `wav` at `pace` times real time.
inline std::shared_ptr<host::AudioSystem> speech_microphone(const std::filesystem::path& wav, double pace = 4.0) {
  host::AudioDevice mic;
  mic.id = mic.name = "Desk Mic";
  mic.is_default = true;
  mic.config = {1, 48000, host::SampleFormat::F32};
  mic.block_frames = 480;
  mic.signal = host::AudioSignal::wav(wav);
  host::AudioSystemOptions o;
  o.capture_devices = {mic};
  o.pace = pace;
  return std::make_shared<host::AudioSystem>(std::move(o));
}

}  // namespace quelby::dictation::test_speech
