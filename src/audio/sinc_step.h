#pragma once
// The pieces of the sinc converter's step that its portable and its 8-wide
// forms share: where a table point's taps lie, how points are mixed, and the
// 8-wide step itself (sinc_wide.cpp). Used by sinc_resampler.cpp only.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quelby::audio::sinc {

// The taps of table time q / taps (relative to the chunk start) begin at
// `first` in the step's buffer (2 * taps samples of history, then the chunk)
// and use phase row `row`; the table has as many rows as taps.
struct Tap {
  std::int64_t first;
  std::int64_t row;
};

inline Tap tap_of(std::int64_t q, std::int64_t taps) {
  std::int64_t whole = (q - 1) / taps;
  if ((q - 1) % taps != 0 && q - 1 < 0) --whole;
  return {whole - taps / 2 + 1 + 2 * taps, taps - 1 - ((q - 1) - whole * taps)};
}

// The table times q whose interpolation (points q - 1 to q + 2) reads
// inside a buffer of `size` samples: lo <= q <= hi.
struct Reach {
  std::int64_t lo;
  std::int64_t hi;
};

inline Reach reach_of(std::int64_t taps, std::int64_t size) {
  const std::int64_t first_whole = taps / 2 - 1 - 2 * taps;       // tap_of(q - 1).first >= 0
  const std::int64_t last_whole = size - 3 * taps + taps / 2 - 1;  // tap_of(q + 2).first + taps <= size
  return {first_whole * taps + 2, (last_whole + 1) * taps - 2};
}

// Between the points at q and q + 1, x along.
inline float linear_mix(double x, const float* p) { return static_cast<float>((1.0 - x) * p[0] + x * p[1]); }

// The weights of the cubic through the points at q - 1, q, q + 1 and q + 2,
// x along from q.
inline void cubic_weights(double x, double* w) {
  const double x2 = x * x, x3 = x2 * x;
  w[0] = -x / 3 + x2 / 2 - x3 / 6;
  w[1] = 1 - x / 2 - x2 + x3 / 2;
  w[2] = x + x2 / 2 - x3 / 2;
  w[3] = (x3 - x) / 6;
}

inline float cubic_mix(double x, const float* p) {
  double w[4];
  cubic_weights(x, w);
  return static_cast<float>(w[0] * p[0] + w[1] * p[1] + w[2] * p[2] + w[3] * p[3]);
}

// What one step reads.
struct StepView {
  const float* buffer;
  std::int64_t buffer_size;
  const float* rows;  // taps rows of taps coefficients, one per phase
  std::size_t taps;   // 256, 384 or 512
  bool cubic;
  double ratio;
  std::int64_t end_index;
};

// The phase rows' dot products with 8-wide fused multiply-adds; only where
// wide_available(). Every output is summed in one order, whichever of these
// makes it: one 8-wide sum over n coefficients (a multiple of 8) taken in
// turn, then its lanes added as wide_lane_sums does. So a stream gives the
// same samples however its outputs fall into groups.
//
// out[w * 4 + g]: row g of the 4 rows (n each, one after another) from
// `rows` with the n samples from x + w * stride, for w < windows (1 or 2).
void wide_group_dot(const float* x, std::int64_t stride, int windows, const float* rows, std::size_t n, float* out);
// out[k]: the n samples from x[k] with the n coefficients from h[k], k < count (at most 4).
void wide_any_dot(const float* const* x, const float* const* h, int count, std::size_t n, float* out);

// Whether this processor runs the 8-wide step (AVX2 and FMA).
bool wide_available();

// One step with 8-wide vectors: from read position `position` on, appends
// the samples the step yields to `out` and leaves `position` where the last
// one was read. False when a read position falls outside the buffer.
bool wide_step(const StepView& view, double& position, std::vector<float>& out);

}  // namespace quelby::audio::sinc
