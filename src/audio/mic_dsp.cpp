/*
 * Filters, denoises and levels each captured mono block in place, in that order, then clamps it to
 * full scale. mic_dsp_build makes the enabled stages for one device rate, mic_dsp_process runs
 * them block by block, and mic_dsp_flush fetches the audio still queued in the suppressor at the
 * end. Filter histories, suppressor queues and the loudness meter carry over between blocks, so
 * blocks must arrive in order and at the rate given to the build. A block that goes in audible and
 * comes out silent is reported once per build.
 */
#include "audio/mic_dsp.h"

#include <ebur128.h>
#include <fmt/format.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "audio/sinc_resampler.h"
#include "core/log.h"

namespace quelby::audio {
namespace {

constexpr std::string_view kMicDspLog = "quelby";
constexpr std::string_view kDspTarget = "quelby::mic_dsp";
constexpr std::uint32_t kSuppressorRate = 48000;
constexpr std::size_t kFrame = 480;  // 10 ms at 48 kHz

// Keeps the cause's kind, so only the message grows on the way up, as in "MicDsp::build noise
// suppressor: NoiseSuppressor: source_rate must be > 0".
core::Error wrap(std::string outer, const core::Error& cause) {
  return core::Error(cause.kind, outer + ": " + cause.message);
}

// Sums in double so that many small squares are not lost to float rounding. An empty block gives 0
// instead of dividing by zero.
double block_rms(std::span<const float> block) {
  if (block.empty()) return 0.0;
  double sum = 0.0;
  for (float x : block) sum += static_cast<double>(x) * x;
  return std::sqrt(sum / static_cast<double>(block.size()));
}

// The loudness gain can reach +20 dB and the filters overshoot: nothing may
// leave [-1, 1] before the samples become integers downstream.
void clamp_unit(std::span<float> block) {
  for (float& x : block) x = std::clamp(x, -1.0f, 1.0f);
}

}  // namespace

// ---- High-pass -------------------------------------------------------------

HighPass high_pass_80hz(std::uint32_t sample_rate) {
  const float r = sample_rate == 0 ? 1.0f : static_cast<float>(sample_rate);
  // At 48000 Hz, w0 is about 0.01047 and alpha about 0.0074, which gives b0 = b2 of about 0.9926
  // and b1 of about -1.9852. The three b values sum to zero, so a constant offset in the input is
  // removed completely.
  const float w0 = 502.65484619140625f / r;  // 2*pi*80
  const float s = std::sin(w0);
  const float c = std::cos(w0);
  const float alpha = s / 1.4142135f;  // Q = 1/sqrt(2)
  const float a0 = 1.0f + alpha;
  BiquadSection section;
  section.b0 = (1.0f + c) / 2.0f / a0;
  section.b1 = -(1.0f + c) / a0;
  section.b2 = section.b0;
  section.a1 = -2.0f * c / a0;
  section.a2 = (1.0f - alpha) / a0;
  HighPass filter;
  // Every section gets the same coefficients but its own copy of the history, which starts at
  // zero.
  filter.sections.fill(section);
  return filter;
}

void high_pass_run(HighPass& filter, std::span<float> block) {
  for (float& sample : block) {
    float x = sample;
    // The sections form a cascade: the output of one is the input of the next. Each keeps its last
    // two inputs and outputs between calls, so cutting the stream into different block sizes does
    // not change the result.
    for (auto& s : filter.sections) {
      const float y = s.b0 * x + s.b1 * s.x1 + s.b2 * s.x2 - s.a1 * s.y1 - s.a2 * s.y2;
      // The older value must move before the newer one overwrites it, and both only after y was
      // computed from them.
      s.x2 = s.x1;
      s.x1 = x;
      s.y2 = s.y1;
      s.y1 = y;
      x = y;
    }
    sample = x;
  }
}

// ---- Noise suppressor ------------------------------------------------------

class NoiseSuppressor {
public:
  // Builds the resamplers only when the device does not already run at 48 kHz; the empty optionals
  // are what the other methods test to choose the direct path. On a failure the half-built object
  // is released by its unique_ptr.
  static core::Result<std::unique_ptr<NoiseSuppressor>> create(std::uint32_t source_rate) {
    if (source_rate == 0) return core::fail(core::ErrorKind::Invalid, "NoiseSuppressor: source_rate must be > 0");
    auto ns = std::unique_ptr<NoiseSuppressor>(new NoiseSuppressor(source_rate));
    if (source_rate != kSuppressorRate) {
      auto to = SincResampler::create(source_rate, kSuppressorRate);
      if (!to) return core::fail(wrap("NoiseSuppressor: build source→48k resampler", to.error()));
      ns->to_48k_.emplace(std::move(*to));
      auto from = SincResampler::create(kSuppressorRate, source_rate);
      if (!from) return core::fail(wrap("NoiseSuppressor: build 48k→source resampler", from.error()));
      ns->from_48k_.emplace(std::move(*from));
    }
    ns->denoiser_.reset(webrtc::AudioProcessing::Create());
    if (!ns->denoiser_) return core::fail(core::ErrorKind::Unavailable, "NoiseSuppressor: create the denoiser");
    auto* suppression = ns->denoiser_->noise_suppression();
    if (suppression->set_level(webrtc::NoiseSuppression::kHigh) != webrtc::AudioProcessing::kNoError ||
        suppression->Enable(true) != webrtc::AudioProcessing::kNoError)
      return core::fail(core::ErrorKind::Unavailable, "NoiseSuppressor: enable noise suppression");
    return ns;
  }

  // Queues the block at 48 kHz, denoises what fills whole frames, and overwrites the block with as
  // much finished audio as is ready. On an error it returns before writing to the block, which
  // then still holds the samples it came with.
  core::Status process(std::span<float> block) {
    if (to_48k_) {
      if (auto st = to_48k_->process(block, input_48k_); !st)
        return core::fail(wrap("NoiseSuppressor: source→48k resample", st.error()));
    } else {
      input_48k_.insert(input_48k_.end(), block.begin(), block.end());
    }
    if (auto st = denoise_whole_frames(); !st) return st;
    if (auto st = drain_output_48k(); !st) return st;

    // The length must not change, so a shortfall is filled with zeros and counted in owed_. At 48
    // kHz, a first block of 512 samples completes one frame: 480 denoised samples and 32 zeros go
    // out, 32 input samples stay queued and owed_ becomes 32. A first block of 256 completes none
    // and goes out as zeros.
    const std::size_t k = std::min(pending_.size(), block.size());
    std::copy_n(pending_.begin(), k, block.begin());
    std::fill(block.begin() + static_cast<std::ptrdiff_t>(k), block.end(), 0.0f);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(k));
    // Each successful call adds exactly the block's length to handed_out_ and owed_ together,
    // which is why flush can restore the full length by returning owed_ samples.
    owed_ += block.size() - k;
    handed_out_ += k;
    last_handed_out_ = k;
    return core::ok();
  }

  // Everything still held back, converted with zero padding, cut to the
  // number of zeros handed out in its place: the take loses no audio.
  std::vector<float> flush() {
    // The resampler's remainder has to join the queue before the padding below, or it would end up
    // behind the padding zeros.
    if (to_48k_) {
      if (auto st = to_48k_->flush(input_48k_); !st)
        core::log::warn(kMicDspLog, "[Quelby] mic DSP flush: source→48k resample: {}", st.error().message);
    }
    // Pads the last partial frame, since the denoiser takes only whole ones. With 32 samples
    // queued, 448 zeros are added to reach 480.
    if (const auto partial = input_48k_.size() % kFrame; partial != 0) input_48k_.resize(input_48k_.size() + kFrame - partial, 0.0f);
    if (auto st = denoise_whole_frames(); !st)
      core::log::warn(kMicDspLog, "[Quelby] mic DSP flush: {}", st.error().message);
    if (auto st = drain_output_48k(); !st)
      core::log::warn(kMicDspLog, "[Quelby] mic DSP flush: {}", st.error().message);
    if (from_48k_) {
      if (auto st = from_48k_->flush(pending_); !st)
        core::log::warn(kMicDspLog, "[Quelby] mic DSP flush: 48k→source resample: {}", st.error().message);
    }
    // The length is owed_ even if a step above failed; whatever is missing stays zero. With owed_
    // at 32 and 480 samples pending, the first 32 are returned and the 448 that came from padding
    // are dropped.
    std::vector<float> out(owed_, 0.0f);
    std::copy_n(pending_.begin(), std::min(owed_, pending_.size()), out.begin());
    pending_.clear();
    input_48k_.clear();
    owed_ = 0;
    return out;
  }

  // Whether the last block carries the suppressor's own output, past its
  // start: before that (and in a block it only zero-filled while a frame
  // fills) silence is buffering, not a regression.
  bool output_in_last_block() const { return last_handed_out_ > 0 && handed_out_ >= start_samples_; }

private:
  explicit NoiseSuppressor(std::uint32_t source_rate)
      : source_rate_(source_rate),
        // One frame at the device rate: the denoiser's own delay lies within it.
        start_samples_((std::uint64_t{kFrame} * source_rate + kSuppressorRate - 1) / kSuppressorRate) {
    input_48k_.reserve(1920);
    output_48k_.reserve(1920);
    pending_.reserve(1024);
  }

  // Denoises in 480-sample steps and removes the consumed input once, after the loop. A remainder
  // below one frame waits for the next block. If a frame fails, it and the input behind it stay
  // queued, while the frames finished before it remain in output_48k_.
  core::Status denoise_whole_frames() {
    std::size_t done = 0;
    core::Status status = core::ok();
    // The float interface takes [-1, 1] and moves to the 16-bit sample scale
    // itself, without rounding the suppressed output to integers.
    const webrtc::StreamConfig config(static_cast<int>(kSuppressorRate), 1, false);
    while (input_48k_.size() - done >= kFrame) {
      const float* src = input_48k_.data() + done;
      float* dst = frame_out_.data();
      if (const int code = denoiser_->ProcessStream(&src, config, config, &dst);
          code != webrtc::AudioProcessing::kNoError) {
        status = core::fail(core::ErrorKind::Internal, fmt::format("NoiseSuppressor: denoise frame (error {})", code));
        break;
      }
      output_48k_.insert(output_48k_.end(), frame_out_.begin(), frame_out_.end());
      done += kFrame;
    }
    input_48k_.erase(input_48k_.begin(), input_48k_.begin() + static_cast<std::ptrdiff_t>(done));
    return status;
  }

  // Moves the denoised audio to pending_ at the device rate. output_48k_ is cleared even on
  // failure, so no sample is converted twice.
  core::Status drain_output_48k() {
    core::Status status = core::ok();
    if (from_48k_) {
      if (auto st = from_48k_->process(output_48k_, pending_); !st)
        status = core::fail(wrap("NoiseSuppressor: 48k→source resample", st.error()));
    } else {
      pending_.insert(pending_.end(), output_48k_.begin(), output_48k_.end());
    }
    output_48k_.clear();
    return status;
  }

  std::uint32_t source_rate_;
  // Both resamplers are empty when the device rate is 48 kHz.
  std::optional<SincResampler> to_48k_;
  std::optional<SincResampler> from_48k_;
  // Input waiting for a whole frame; less than 480 samples remain after a successful denoise pass.
  std::vector<float> input_48k_;
  std::vector<float> output_48k_;
  std::array<float, kFrame> frame_out_{};
  // Finished audio at the device rate that has not been handed out yet, oldest first.
  std::vector<float> pending_;
  std::unique_ptr<webrtc::AudioProcessing> denoiser_;
  std::uint64_t start_samples_;
  std::size_t owed_ = 0;  // zeros handed out so far in place of suppressed audio
  std::uint64_t handed_out_ = 0;
  std::size_t last_handed_out_ = 0;
};

// ---- Loudness normaliser ---------------------------------------------------

class LoudnessNormalizer {
public:
  // The meter is mono, so a frame is one sample and block sizes can be passed as frame counts.
  static core::Result<std::unique_ptr<LoudnessNormalizer>> create(std::uint32_t sample_rate) {
    ebur128_state* meter = ebur128_init(1, sample_rate, EBUR128_MODE_I);
    if (meter == nullptr)
      return core::fail(core::ErrorKind::Invalid,
                        fmt::format("ebur128_init failed for sample_rate={} (the meter accepts 16 to 2822400 Hz)",
                                    sample_rate));
    auto out = std::unique_ptr<LoudnessNormalizer>(new LoudnessNormalizer());
    out->meter_ = meter;
    return out;
  }
  ~LoudnessNormalizer() {
    if (meter_ != nullptr) ebur128_destroy(&meter_);
  }
  // The object owns the raw meter handle; a copy would destroy it a second time.
  LoudnessNormalizer(const LoudnessNormalizer&) = delete;
  LoudnessNormalizer& operator=(const LoudnessNormalizer&) = delete;

  // Measures the block before applying gain, so the gain never feeds back into the measurement.
  // Success with the block unchanged is the answer while no usable loudness exists.
  core::Status process(std::span<float> block) {
    if (const int err = ebur128_add_frames_float(meter_, block.data(), block.size()); err != EBUR128_SUCCESS)
      return core::fail(core::ErrorKind::Internal, fmt::format("ebur128_add_frames_float failed (error {})", err));
    double loudness = -HUGE_VAL;
    if (ebur128_loudness_global(meter_, &loudness) != EBUR128_SUCCESS || !std::isfinite(loudness)) {
      // The integrated loudness is not finite until enough audio has passed its gate, so the
      // momentary value stands in early in a capture.
      if (ebur128_loudness_momentary(meter_, &loudness) != EBUR128_SUCCESS || !std::isfinite(loudness))
        return core::ok();
    }
    // At or below -70 LUFS the block counts as silence and is not amplified.
    if (!(loudness > -70.0)) return core::ok();
    // A loudness of -33 needs +10 dB, a factor of about 3.16; -60 would need +37 dB and is held to
    // +20 dB, a factor of 10.
    const double gain_db = std::min(20.0, std::max(-20.0, -23.0 - loudness));
    auto gain = static_cast<float>(std::pow(10.0, gain_db / 20.0));
    // Block-wise limiter: never push the block's peak past full scale.
    float peak = 0.0f;
    for (float x : block) peak = std::max(peak, std::fabs(x));
    // With that factor of 3.16 and a peak of 0.5 the result would be 1.58, so the gain drops to 1
    // / 0.5 = 2.
    if (peak > 0.0f && peak * gain > 1.0f) gain = std::min(gain, 1.0f / peak);
    for (float& x : block) x *= gain;
    return core::ok();
  }

private:
  LoudnessNormalizer() = default;
  ebur128_state* meter_ = nullptr;
};

// ---- The chain ---------------------------------------------------------------

MicDsp::MicDsp() = default;
MicDsp::~MicDsp() = default;

namespace {

// Fresh filters also drop the old history and the enabled flag. The breadcrumb sink is left in
// place.
void reset_chain(MicDsp& dsp, std::atomic<bool>& chain_active) {
  dsp.high_pass = HighPass{};
  dsp.noise_suppressor.reset();
  dsp.loudness.reset();
  dsp.regression_reported.store(false);
  chain_active.store(false);
}

struct BuiltStages {
  std::unique_ptr<NoiseSuppressor> ns;
  std::unique_ptr<LoudnessNormalizer> ln;
};

// Builds into a local result, so a failure in the second stage releases the first and the live
// chain is not touched here.
core::Result<BuiltStages> build_stages(std::uint32_t rate, const MicDspSwitches& sw) {
  BuiltStages out;
  if (sw.rnnoise_enabled) {
    auto ns = NoiseSuppressor::create(rate);
    if (!ns) return core::fail(wrap("MicDsp::build noise suppressor", ns.error()));
    out.ns = std::move(*ns);
  }
  if (sw.loudness_enabled) {
    auto ln = LoudnessNormalizer::create(rate);
    if (!ln) return core::fail(wrap("MicDsp::build loudness normalizer", ln.error()));
    out.ln = std::move(*ln);
  }
  return out;
}

void report_regression(MicDsp& dsp, double in_rms, double out_rms) {
  // The exchange lets only the first caller after a build go on; later silent blocks return here.
  if (dsp.regression_reported.exchange(true)) return;
  const bool hpf = dsp.high_pass.enabled;
  const bool rnnoise = dsp.noise_suppressor != nullptr;
  const bool loudness = dsp.loudness != nullptr;
  if (dsp.breadcrumb_sink) {
    core::Breadcrumb crumb;
    crumb.category = "mic_dsp.regression";
    crumb.level = "warning";
    crumb.message = "mic_dsp produced silence from non-silent input";
    crumb.data = {{"hpf_enabled", hpf},
                  {"rnnoise_enabled", rnnoise},
                  {"loudness_enabled", loudness},
                  {"input_rms", std::isfinite(in_rms) ? core::BreadcrumbValue(in_rms) : core::BreadcrumbValue(nullptr)},
                  {"output_rms", out_rms}};
    dsp.breadcrumb_sink(std::move(crumb));
  }
  core::log::write(core::log::Level::Warn, kDspTarget, "mic_dsp regression: non-silent input produced silent output",
                   {{"hpf_enabled", hpf ? "true" : "false"},
                    {"rnnoise_enabled", rnnoise ? "true" : "false"},
                    {"loudness_enabled", loudness ? "true" : "false"},
                    {"input_rms", std::isfinite(in_rms) ? fmt::format("{}", in_rms) : std::string("null")},
                    {"output_rms", fmt::format("{}", out_rms)}});
}

// Stops at the first failing stage and leaves the earlier stages' changes in the block. Loudness
// comes last so that it measures the filtered and denoised signal.
core::Status run_stages(MicDsp& dsp, std::span<float> block) {
  if (dsp.high_pass.enabled) high_pass_run(dsp.high_pass, block);
  if (block.empty()) return core::ok();
  if (dsp.noise_suppressor) {
    if (auto st = dsp.noise_suppressor->process(block); !st) return st;
  }
  if (dsp.loudness) {
    if (auto st = dsp.loudness->process(block); !st) return st;
  }
  return core::ok();
}

}  // namespace

void mic_dsp_build(MicDsp& dsp, std::uint32_t device_rate, const MicDspSwitches& switches,
                   std::atomic<bool>& chain_active) {
  const bool any_stage = switches.hpf_enabled || switches.rnnoise_enabled || switches.loudness_enabled;
  if (!switches.dsp_enabled || !any_stage) {
    reset_chain(dsp, chain_active);
    return;
  }
  // Both stages are built before the chain is changed, so a new stage is never mixed with an old
  // one.
  auto stages = build_stages(device_rate, switches);
  if (!stages) {
    core::log::warn(kMicDspLog,
                    "[Quelby] MicDsp::build failed at sample_rate={} hpf={} ns={} ln={}: {}; disabling chain for this "
                    "session",
                    device_rate, switches.hpf_enabled, switches.rnnoise_enabled, switches.loudness_enabled,
                    stages.error().message);
    reset_chain(dsp, chain_active);
    return;
  }
  dsp.high_pass = high_pass_80hz(device_rate);
  // high_pass_80hz returns a disabled filter, so the switch has to be applied after the
  // assignment.
  dsp.high_pass.enabled = switches.hpf_enabled;
  dsp.noise_suppressor = std::move(stages->ns);
  dsp.loudness = std::move(stages->ln);
  dsp.regression_reported.store(false);
  // Set last, once every stage is in place.
  chain_active.store(true);
}

core::Status mic_dsp_process(MicDsp& dsp, std::span<float> block) {
  // The stages overwrite the block, so the input level must be taken first.
  const double in_rms = block_rms(block);
  auto status = run_stages(dsp, block);
  clamp_unit(block);
  if (!status) return status;

  // The suppressor's priming zeros are not a regression.
  const bool guard_armed = !dsp.noise_suppressor || dsp.noise_suppressor->output_in_last_block();
  if (guard_armed && !block.empty()) {
    const double out_rms = block_rms(block);
    // The limits are about -80 dBFS in and -120 dBFS out. An input RMS of 0.01 with an all-zero
    // output is reported; one of 0.00005 is too quiet to count.
    if (in_rms > 1e-4 && out_rms < 1e-6) report_regression(dsp, in_rms, out_rms);
  }
  return core::ok();
}

// Only the suppressor holds audio back, so without it there is no tail. The queued samples were
// high-passed before they entered it but have not met the loudness stage, so only that stage runs
// here. If it fails, the tail is still returned.
std::vector<float> mic_dsp_flush(MicDsp& dsp) {
  if (!dsp.noise_suppressor) return {};
  auto tail = dsp.noise_suppressor->flush();
  if (dsp.loudness && !tail.empty()) {
    if (auto st = dsp.loudness->process(tail); !st)
      core::log::warn(kMicDspLog, "[Quelby] mic DSP flush: {}", st.error().message);
  }
  clamp_unit(tail);
  return tail;
}

}  // namespace quelby::audio
