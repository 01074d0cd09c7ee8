#pragma once
// The optional microphone processing chain: an 80 Hz high-pass, noise
// suppression at 48 kHz and loudness normalisation towards -23 LUFS, run in
// place on each mono block at the device rate.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/breadcrumb.h"

#include "core/result.h"

namespace quelby::audio {

// Read from the settings by the capture start.
struct MicDspSwitches {
  bool dsp_enabled = false, hpf_enabled = false, rnnoise_enabled = false, loudness_enabled = false;
};

// One second-order section in direct form I; a0 is normalised to 1.
struct BiquadSection {
  float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
};

struct HighPass {
  bool enabled = false;
  std::array<BiquadSection, 4> sections{};
};

// Four identical 80 Hz Butterworth sections for `sample_rate` (0 counts as 1),
// states zero, not enabled.
HighPass high_pass_80hz(std::uint32_t sample_rate);
void high_pass_run(HighPass& filter, std::span<float> block);

class NoiseSuppressor;
class LoudnessNormalizer;

// One chain, shared between capture start and the capture thread behind the
// caller's mutex.
class MicDsp {
public:
  MicDsp();
  ~MicDsp();
  MicDsp(const MicDsp&) = delete;
  MicDsp& operator=(const MicDsp&) = delete;

  HighPass high_pass;
  std::unique_ptr<NoiseSuppressor> noise_suppressor;  // only when switched on at build
  std::unique_ptr<LoudnessNormalizer> loudness;       // only when switched on at build
  std::atomic<bool> regression_reported{false};
  // The crash reporter's, for the silence-regression guard's one report per
  // built chain (category "mic_dsp.regression"). Kept across rebuilds.
  core::BreadcrumbSink breadcrumb_sink;
};

// Rebuilds `dsp` for the device rate (caller holds the MicDsp mutex); sets
// `chain_active` true only when a stage was built. Never fails the capture: a
// build error is logged and leaves the chain empty and inactive.
void mic_dsp_build(MicDsp& dsp, std::uint32_t device_rate, const MicDspSwitches& switches,
                   std::atomic<bool>& chain_active);
// In place, same length. Samples leave within [-1, 1], also after an error.
core::Status mic_dsp_process(MicDsp& dsp, std::span<float> block);
// Hands out what the suppressor still holds at the end of a capture (empty
// when nothing): as many samples as it handed out zeros in their place, so
// the take ends with the input's last sample.
std::vector<float> mic_dsp_flush(MicDsp& dsp);

}  // namespace quelby::audio
