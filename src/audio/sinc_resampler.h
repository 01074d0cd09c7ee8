#pragma once
// Sample-rate conversion: a streaming windowed-sinc converter between any two
// rates, and the 16 kHz conversions built on it (with a linear fallback).
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quelby::audio {

// How the converter computes its dot products: 4-wide vectors (any x86-64),
// or 8-wide with fused multiply-adds where the processor has AVX2 and FMA.
// The two differ in rounding only, well below 1e-6.
enum class SincKernel { Portable, Avx2 };

// The widest kernel this processor runs.
SincKernel best_sinc_kernel();

// An asynchronous windowed-sinc converter for one channel. It converts fixed
// chunks of 1024 input samples; output sample j lies at input position
// (j + 1) * source_rate / target_rate, without a leading delay. Each chunk
// stops about half a sinc length short of its end and finishes those samples
// with the next chunk. Not thread-safe: one user at a time.
class SincResampler {
 public:
  static constexpr std::size_t kChunk = 1024;

  // A kernel the processor lacks gives the portable one.
  static core::Result<SincResampler> create(std::uint32_t source_rate, std::uint32_t target_rate,
                                            SincKernel kernel = best_sinc_kernel());

  // Appends what the completed 1024-sample chunks produce; never clears `output`.
  // Fewer than 1024 samples stay pending for the next call.
  core::Status process(std::span<const float> input, std::vector<float>& output);
  // Converts what is still pending (zero-padded) so nothing is lost at the end
  // of a take: after it the stream has given floor(n * target / source)
  // samples for the n samples it was fed. Then starts a new stream (reset).
  core::Status flush(std::vector<float>& output);
  // Forgets the stream: filter history, pending input and read position.
  void reset();

  std::uint32_t source_rate() const { return source_rate_; }
  std::uint32_t target_rate() const { return target_rate_; }

 private:
  SincResampler() = default;
  void build_phase_rows(std::uint32_t source_rate, std::uint32_t target_rate);
  core::Status step(const float* chunks, std::size_t count);
  core::Status phase_step(std::size_t chunks);
  core::Status step_into(const float* chunks, std::size_t count, std::vector<float>& output, std::string_view context);
  std::size_t chunks_per_step(std::size_t available) const;
  float interpolate(double centre) const;
  std::int64_t first_tap(std::int64_t q, std::int64_t* row) const;
  float table_point(std::int64_t q) const;
  bool reachable(double centre) const;

  std::uint32_t source_rate_ = 0;
  std::uint32_t target_rate_ = 0;
  std::size_t sinc_len_ = 0;      // taps
  std::size_t oversampling_ = 0;  // table points per tap interval
  bool cubic_ = false;            // interpolation between table points: cubic, else linear
  SincKernel kernel_ = SincKernel::Portable;
  double ratio_ = 1.0;            // source / target: input samples per output sample
  std::int64_t end_index_ = 0;    // a step yields samples while the read position is below this
  std::vector<float> rows_;       // oversampling_ rows of sinc_len_ coefficients, one per phase, from a cache line on
  // 2 * sinc_len_ samples of history, then room for the chunks of one step
  // and zero padding.
  std::vector<float> buffer_;
  double position_ = 0.0;         // fractional read position relative to the current chunk
  // A ratio of small whole numbers num / den has den read phases: each
  // output's table points are folded into one row per phase ahead of time,
  // and the read position is counted exactly, in 1/den of a sample.
  // Consecutive outputs step through the phases in one fixed cycle; the rows
  // are stored in that order, in groups of group_ that read the same
  // samples (each row shifted by zeros in front), so a group's outputs share
  // every load of the samples, and its outputs one cycle (num_ samples)
  // later share every load of its rows.
  std::int64_t num_ = 0;
  std::int64_t den_ = 0;          // 0: no phase rows; the table is interpolated per output
  std::int64_t group_ = 1;        // rows of a group: 4, or 1 where den_ is no multiple of 4
  std::size_t phase_len_ = 0;     // coefficients per phase row, padded
  std::vector<float> phase_rows_;  // den_ rows in cycle order, from a cache line on
  std::vector<std::int64_t> cycle_of_phase_;  // the place of each phase in the cycle
  std::vector<std::int64_t> row_start_;  // per place: where its row starts in buffer_, for read centre 0
  std::int64_t phase_position_ = 0;  // position_ in 1/den_ of a sample
  std::size_t max_chunks_ = 1;    // chunks one phase step may take
  std::vector<float> input_pending_;
  std::vector<float> output_scratch_;
  std::uint64_t fed_ = 0;         // samples given to process since the stream began
  std::uint64_t produced_ = 0;    // samples appended since the stream began
};

// The 16 kHz converter cache: a mutex around an optional converter.
struct ResamplerCache {
  std::mutex mu;
  std::optional<SincResampler> resampler;
};

// Converts to 16 kHz through the cached converter (built or replaced when its
// rate differs), continuing its stream. Appends to `output`. False (logged)
// when the caller is to throw `output`'s new samples away and fall back to
// resample_linear_to_16k.
bool resample_with_sinc(ResamplerCache& cache, std::uint32_t source_rate, std::span<const float> input,
                        std::vector<float>& output);

// Linear interpolation, no anti-alias filter. Clears and fills `output`;
// floor(n * 16000 / source_rate) samples. A rate of 0 gives nothing.
void resample_linear_to_16k(std::span<const float> input, std::uint32_t source_rate, std::vector<float>& output);

// For streaming: clears and fills both outputs (sinc through `cache`, linear
// when that fails, a copy at 16 kHz). The 16-bit samples are truncated.
void resample_to_16k(std::uint32_t source_rate, std::span<const float> input, ResamplerCache& cache,
                     std::vector<float>& output_f32, std::vector<std::int16_t>& output_i16);

// A whole buffer at `source_rate` to 16 kHz: the cached sinc converter, the
// linear conversion when it fails. Each call is a stream of its own (the
// converter is reset, then flushed), so the result is
// floor(n * 16000 / source_rate) samples and the same for the same input.
std::vector<float> whole_buffer_to_16k(ResamplerCache& cache, std::uint32_t source_rate,
                                       std::span<const float> input);

// The truncating 16-bit form of one sample (NaN gives 0).
std::int16_t sample_to_i16_truncated(float x);

}  // namespace quelby::audio
