// The sinc converter's step with 8-wide vectors and fused multiply-adds,
// compiled for AVX2 and FMA function by function; the rest of the program
// stays plain x86-64 and calls it only where the processor has both.
#include "audio/sinc_step.h"

#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quelby::audio::sinc {

#if defined(__x86_64__)

bool wide_available() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

namespace {

#define QUELBY_SINC_WIDE __attribute__((target("avx2,fma")))

// The lane sums of a, b, c and d, in that order.
QUELBY_SINC_WIDE inline __m128 wide_lane_sums(__m256 a, __m256 b, __m256 c, __m256 d) {
  const __m256 abcd = _mm256_hadd_ps(_mm256_hadd_ps(a, b), _mm256_hadd_ps(c, d));
  return _mm_add_ps(_mm256_castps256_ps128(abcd), _mm256_extractf128_ps(abcd, 1));
}

// Lane r: the dot product of L samples from x with row r of the N rows that
// follow one another from `rows` (N = 1, 2 or 4). The rows share each load of
// x; eight sums in flight hide the latency of the multiply-adds. The loops
// unroll whole, so the sums stay in registers.
template <std::size_t L, int N>
QUELBY_SINC_WIDE inline __m128 wide_dot_rows(const float* x, const float* rows) {
  constexpr int kSums = 8 / N;
  static_assert(L % (8 * kSums) == 0);
  __m256 sums[N][kSums];
#pragma GCC unroll 8
  for (int r = 0; r < N; ++r)
#pragma GCC unroll 8
    for (int a = 0; a < kSums; ++a) sums[r][a] = _mm256_setzero_ps();
  for (std::size_t i = 0; i < L; i += 8 * kSums) {
#pragma GCC unroll 8
    for (int a = 0; a < kSums; ++a) {
      const __m256 v = _mm256_loadu_ps(x + i + 8 * a);
#pragma GCC unroll 4
      for (int r = 0; r < N; ++r)
        sums[r][a] = _mm256_fmadd_ps(v, _mm256_loadu_ps(rows + r * L + i + 8 * a), sums[r][a]);
    }
  }
  __m256 total[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
#pragma GCC unroll 4
  for (int r = 0; r < N; ++r) {
    total[r] = sums[r][0];
#pragma GCC unroll 8
    for (int a = 1; a < kSums; ++a) total[r] = _mm256_add_ps(total[r], sums[r][a]);
  }
  return wide_lane_sums(total[0], total[1], total[2], total[3]);
}

// out[k]: the dot product of L samples from x + k * stride with one row,
// for k < 8. The eight windows share each load of the row.
template <std::size_t L>
QUELBY_SINC_WIDE inline void wide_dot_windows(const float* x, std::int64_t stride, const float* row, float* out) {
  __m256 sums[8];
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) sums[k] = _mm256_setzero_ps();
  for (std::size_t i = 0; i < L; i += 8) {
    const __m256 h = _mm256_loadu_ps(row + i);
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) sums[k] = _mm256_fmadd_ps(_mm256_loadu_ps(x + k * stride + i), h, sums[k]);
  }
  _mm_storeu_ps(out, wide_lane_sums(sums[0], sums[1], sums[2], sums[3]));
  _mm_storeu_ps(out + 4, wide_lane_sums(sums[4], sums[5], sums[6], sums[7]));
}

// The table points q, q + 1, ..., q + N - 1 into p. While the rows do not
// wrap round, point q + k reads the same samples as q with row - k: one pass
// over the samples for all N, whose rows lie in ascending order from the last
// point's.
template <std::size_t L, int N>
QUELBY_SINC_WIDE inline void wide_points(const StepView& v, std::int64_t q, float* p) {
  constexpr auto taps = static_cast<std::int64_t>(L);
  const Tap at = tap_of(q, taps);
  alignas(16) float lanes[4];
  if (at.row >= N - 1) {
    _mm_store_ps(lanes, wide_dot_rows<L, N>(v.buffer + at.first, v.rows + (at.row - (N - 1)) * taps));
    for (int k = 0; k < N; ++k) p[k] = lanes[N - 1 - k];
    return;
  }
  for (int k = 0; k < N; ++k) {
    const Tap each = tap_of(q + k, taps);
    _mm_store_ps(lanes, wide_dot_rows<L, 1>(v.buffer + each.first, v.rows + each.row * taps));
    p[k] = lanes[0];
  }
}

// An integer ratio from an integral read position: every output is one
// table point on row 0, `ratio` samples after the one before, so eight at a
// time share each load of the row. The same outputs, read positions and
// failure as the general loop below.
template <std::size_t L>
QUELBY_SINC_WIDE bool wide_step_integer(const StepView& v, std::int64_t ratio, double& position,
                                        std::vector<float>& out) {
  constexpr auto taps = static_cast<std::int64_t>(L);
  constexpr std::int64_t half = taps / 2;
  const auto start = static_cast<std::int64_t>(position);
  const std::int64_t n = start < v.end_index ? (v.end_index - start + ratio - 1) / ratio : 0;
  if (n == 0) return true;
  // Output k (from 1) is read at start + k * ratio, table time (that + half) * taps.
  const std::int64_t first_q = (start + ratio + half) * taps;
  const std::int64_t last_q = (start + n * ratio + half) * taps;
  const Reach reach = reach_of(taps, v.buffer_size);
  if (first_q < reach.lo || last_q > reach.hi) return false;
  const float* x = v.buffer + tap_of(first_q, taps).first;
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(n));
  float* o = out.data() + at;
  std::int64_t k = 0;
  for (; k + 8 <= n; k += 8) wide_dot_windows<L>(x + k * ratio, ratio, v.rows, o + k);
  alignas(16) float lanes[4];
  for (; k < n; ++k) {
    _mm_store_ps(lanes, wide_dot_rows<L, 1>(x + k * ratio, v.rows));
    o[k] = lanes[0];
  }
  position = static_cast<double>(start + n * ratio);
  return true;
}

template <std::size_t L>
QUELBY_SINC_WIDE bool wide_step_for(const StepView& v, double& position, std::vector<float>& out) {
  // Whole read positions stay whole when the ratio is: every step of such a
  // stream takes the integer road.
  if (v.ratio == std::floor(v.ratio) && position == std::floor(position))
    return wide_step_integer<L>(v, static_cast<std::int64_t>(v.ratio), position, out);
  constexpr auto taps = static_cast<std::int64_t>(L);
  const double half = static_cast<double>(L / 2);
  const Reach reach = reach_of(taps, v.buffer_size);
  double pos = position;
  while (pos < static_cast<double>(v.end_index)) {
    pos += v.ratio;
    const double t = (pos + half) * static_cast<double>(taps);
    const double below = std::floor(t);
    if (!(std::abs(below) < 1e15)) return false;
    const auto q = static_cast<std::int64_t>(below);
    if (q < reach.lo || q > reach.hi) return false;
    const double x = t - below;
    float p[4];
    if (x == 0.0) {
      wide_points<L, 1>(v, q, p);
      out.push_back(p[0]);
    } else if (!v.cubic) {
      wide_points<L, 2>(v, q, p);
      out.push_back(linear_mix(x, p));
    } else {
      wide_points<L, 4>(v, q - 1, p);
      out.push_back(cubic_mix(x, p));
    }
  }
  position = pos;
  return true;
}

}  // namespace

QUELBY_SINC_WIDE void wide_group_dot(const float* x, std::int64_t stride, int windows, const float* rows,
                                     std::size_t n, float* out) {
  const float* y = x + stride;
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
  if (windows == 2) {
    // Eight sums in flight, six loads for eight multiply-adds.
    __m256 b0 = _mm256_setzero_ps(), b1 = _mm256_setzero_ps(), b2 = _mm256_setzero_ps(), b3 = _mm256_setzero_ps();
    for (std::size_t i = 0; i < n; i += 8) {
      __m256 h0 = _mm256_load_ps(rows + i), h1 = _mm256_load_ps(rows + n + i);
      __m256 h2 = _mm256_load_ps(rows + 2 * n + i), h3 = _mm256_load_ps(rows + 3 * n + i);
      // Kept in registers: folded into each multiply-add, a row would be loaded twice.
      asm("" : "+x"(h0), "+x"(h1), "+x"(h2), "+x"(h3));
      const __m256 u = _mm256_loadu_ps(x + i), v = _mm256_loadu_ps(y + i);
      a0 = _mm256_fmadd_ps(u, h0, a0);
      a1 = _mm256_fmadd_ps(u, h1, a1);
      a2 = _mm256_fmadd_ps(u, h2, a2);
      a3 = _mm256_fmadd_ps(u, h3, a3);
      b0 = _mm256_fmadd_ps(v, h0, b0);
      b1 = _mm256_fmadd_ps(v, h1, b1);
      b2 = _mm256_fmadd_ps(v, h2, b2);
      b3 = _mm256_fmadd_ps(v, h3, b3);
    }
    _mm_storeu_ps(out + 4, wide_lane_sums(b0, b1, b2, b3));
  } else {
    for (std::size_t i = 0; i < n; i += 8) {
      const __m256 u = _mm256_loadu_ps(x + i);
      a0 = _mm256_fmadd_ps(u, _mm256_load_ps(rows + i), a0);
      a1 = _mm256_fmadd_ps(u, _mm256_load_ps(rows + n + i), a1);
      a2 = _mm256_fmadd_ps(u, _mm256_load_ps(rows + 2 * n + i), a2);
      a3 = _mm256_fmadd_ps(u, _mm256_load_ps(rows + 3 * n + i), a3);
    }
  }
  _mm_storeu_ps(out, wide_lane_sums(a0, a1, a2, a3));
}

QUELBY_SINC_WIDE void wide_any_dot(const float* const* x, const float* const* h, int count, std::size_t n,
                                   float* out) {
  // Missing outputs repeat the first; their sums are not kept.
  const float* xs[4] = {x[0], x[0], x[0], x[0]};
  const float* hs[4] = {h[0], h[0], h[0], h[0]};
  for (int k = 1; k < count; ++k) {
    xs[k] = x[k];
    hs[k] = h[k];
  }
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
  for (std::size_t i = 0; i < n; i += 8) {
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(xs[0] + i), _mm256_load_ps(hs[0] + i), a0);
    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(xs[1] + i), _mm256_load_ps(hs[1] + i), a1);
    a2 = _mm256_fmadd_ps(_mm256_loadu_ps(xs[2] + i), _mm256_load_ps(hs[2] + i), a2);
    a3 = _mm256_fmadd_ps(_mm256_loadu_ps(xs[3] + i), _mm256_load_ps(hs[3] + i), a3);
  }
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, wide_lane_sums(a0, a1, a2, a3));
  for (int k = 0; k < count; ++k) out[k] = lanes[k];
}

bool wide_step(const StepView& view, double& position, std::vector<float>& out) {
  switch (view.taps) {
    case 256: return wide_step_for<256>(view, position, out);
    case 384: return wide_step_for<384>(view, position, out);
    case 512: return wide_step_for<512>(view, position, out);
    default: return false;
  }
}

#else

bool wide_available() { return false; }
void wide_group_dot(const float*, std::int64_t, int, const float*, std::size_t, float*) {}
void wide_any_dot(const float* const*, const float* const*, int, std::size_t, float*) {}
bool wide_step(const StepView&, double&, std::vector<float>&) { return false; }

#endif

}  // namespace quelby::audio::sinc
