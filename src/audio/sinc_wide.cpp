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

namespace {

QUELBY_SINC_WIDE inline float wide_total(__m256 s0, __m256 s1, __m256 s2, __m256 s3) {
  const __m256 s = _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3));
  __m128 v = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  v = _mm_add_ps(v, _mm_movehl_ps(v, v));
  v = _mm_add_ss(v, _mm_movehdup_ps(v));
  return _mm_cvtss_f32(v);
}

}  // namespace

QUELBY_SINC_WIDE float wide_dot(const float* x, const float* h, std::size_t n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), _mm256_load_ps(h + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 8), _mm256_load_ps(h + i + 8), s1);
    s2 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 16), _mm256_load_ps(h + i + 16), s2);
    s3 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 24), _mm256_load_ps(h + i + 24), s3);
  }
  for (; i < n; i += 16) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), _mm256_load_ps(h + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 8), _mm256_load_ps(h + i + 8), s1);
  }
  return wide_total(s0, s1, s2, s3);
}

// The sums of wide_dot, in its order, for two sample runs under one row: a
// coefficient loaded once serves both.
QUELBY_SINC_WIDE void wide_dot2(const float* x, const float* y, const float* h, std::size_t n, float* out) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
  __m256 t0 = _mm256_setzero_ps(), t1 = _mm256_setzero_ps(), t2 = _mm256_setzero_ps(), t3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256 h0 = _mm256_load_ps(h + i), h1 = _mm256_load_ps(h + i + 8);
    const __m256 h2 = _mm256_load_ps(h + i + 16), h3 = _mm256_load_ps(h + i + 24);
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), h0, s0);
    t0 = _mm256_fmadd_ps(_mm256_loadu_ps(y + i), h0, t0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 8), h1, s1);
    t1 = _mm256_fmadd_ps(_mm256_loadu_ps(y + i + 8), h1, t1);
    s2 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 16), h2, s2);
    t2 = _mm256_fmadd_ps(_mm256_loadu_ps(y + i + 16), h2, t2);
    s3 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 24), h3, s3);
    t3 = _mm256_fmadd_ps(_mm256_loadu_ps(y + i + 24), h3, t3);
  }
  for (; i < n; i += 16) {
    const __m256 h0 = _mm256_load_ps(h + i), h1 = _mm256_load_ps(h + i + 8);
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), h0, s0);
    t0 = _mm256_fmadd_ps(_mm256_loadu_ps(y + i), h0, t0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 8), h1, s1);
    t1 = _mm256_fmadd_ps(_mm256_loadu_ps(y + i + 8), h1, t1);
  }
  out[0] = wide_total(s0, s1, s2, s3);
  out[1] = wide_total(t0, t1, t2, t3);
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
float wide_dot(const float*, const float*, std::size_t) { return 0.0f; }
void wide_dot2(const float*, const float*, const float*, std::size_t, float*) {}
bool wide_step(const StepView&, double&, std::vector<float>&) { return false; }

#endif

}  // namespace quelby::audio::sinc
