#include "audio/sinc_resampler.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <numbers>
#include <string>
#include <string_view>

#include "audio/sinc_step.h"
#include "core/log.h"
#include "core/numeric.h"

namespace quelby::audio {
namespace {

constexpr std::uint32_t kTargetRate = 16000;
constexpr double kMaxRelativeRatio = 1.1;
// Beyond this ratio either way a chunk no longer covers the filter's reach.
constexpr double kMaxRatio = 256.0;
constexpr char kLogTarget[] = "audio.resample_with_sinc";

// Four floats; loads and stores go through memcpy, so any alignment will do.
typedef float Float4 __attribute__((vector_size(16)));

inline Float4 load4(const float* p) {
  Float4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// n is a multiple of 16 (every sinc length is a multiple of 128).
inline float dot(const float* a, const float* b, std::size_t n) {
  Float4 s0{}, s1{}, s2{}, s3{};
  for (std::size_t i = 0; i < n; i += 16) {
    s0 += load4(a + i) * load4(b + i);
    s1 += load4(a + i + 4) * load4(b + i + 4);
    s2 += load4(a + i + 8) * load4(b + i + 8);
    s3 += load4(a + i + 12) * load4(b + i + 12);
  }
  const Float4 s = (s0 + s1) + (s2 + s3);
  return (s[0] + s[1]) + (s[2] + s[3]);
}

// dot of a and of c with b, into out[0] and out[1].
void dot2(const float* a, const float* c, const float* b, std::size_t n, float* out) {
  out[0] = dot(a, b, n);
  out[1] = dot(c, b, n);
}

// Rows start on a cache line, so that no load of 8 coefficients straddles two.
constexpr std::size_t kRowAlign = 64 / sizeof(float);
// A phase row holds taps + 1 coefficients, padded to a whole cache line; the
// buffer carries as many zeros past its end for the padding to read.
constexpr std::size_t kPhasePad = 16;
// Phase rows are built only while they take at most this many floats (2 MiB):
// every ratio between the usual rates, 11,025 Hz to 16 kHz (640 phases) too.
constexpr std::size_t kMaxPhaseFloats = std::size_t{1} << 19;

// Where the rows begin in their storage (kRowAlign - 1 floats longer).
template <class T>
T* aligned_rows(T* storage) {
  const auto misfit = reinterpret_cast<std::uintptr_t>(storage) / sizeof(float) % kRowAlign;
  return storage + (misfit == 0 ? 0 : kRowAlign - misfit);
}

// Squared Blackman-Harris window times sinc, normalised to unit gain at DC
// and laid out as one row of taps per phase.
std::vector<float> make_rows(std::size_t taps, std::size_t oversampling, double cutoff) {
  constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
  const std::size_t n = taps * oversampling;
  const double pi = std::numbers::pi;
  std::vector<double> points(n);
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double u = static_cast<double>(i) / static_cast<double>(n);
    const double w = a0 - a1 * std::cos(2 * pi * u) + a2 * std::cos(4 * pi * u) - a3 * std::cos(6 * pi * u);
    const double x = (static_cast<double>(i) - static_cast<double>(n / 2)) * cutoff / static_cast<double>(oversampling);
    const double s = x == 0.0 ? 1.0 : std::sin(pi * x) / (pi * x);
    points[i] = w * w * s;
    sum += points[i];
  }
  const double gain = sum / static_cast<double>(oversampling);
  std::vector<float> storage(n + kRowAlign - 1);
  float* rows = aligned_rows(storage.data());
  for (std::size_t r = 0; r < oversampling; ++r)
    for (std::size_t p = 0; p < taps; ++p) rows[r * taps + p] = static_cast<float>(points[p * oversampling + r] / gain);
  return storage;
}

void log_warning(std::string_view message, std::initializer_list<core::log::Field> fields) {
  core::log::write(core::log::Level::Warn, kLogTarget, message, fields);
}

// Runs `convert` on the cache's converter for `source_rate` to 16 kHz,
// building (or replacing) it first. Logs and answers false on failure; a
// converter that fails while converting stays cached.
template <class Convert>
bool with_cached_converter(ResamplerCache& cache, std::uint32_t source_rate, Convert&& convert) {
  std::lock_guard lock(cache.mu);
  if (!cache.resampler || cache.resampler->source_rate() != source_rate ||
      cache.resampler->target_rate() != kTargetRate) {
    auto built = SincResampler::create(source_rate, kTargetRate);
    if (!built) {
      log_warning("SincResampler::new failed; caller will fall back to linear",
                  {{"error", built.error().message},
                   {"source_rate", std::to_string(source_rate)},
                   {"target_rate", std::to_string(kTargetRate)}});
      return false;
    }
    cache.resampler.reset();
    cache.resampler.emplace(std::move(*built));
  }
  core::Status done = convert(*cache.resampler);
  if (!done) {
    log_warning("SincResampler::process failed; caller will fall back to linear", {{"error", done.error().message}});
    return false;
  }
  return true;
}

}  // namespace

SincKernel best_sinc_kernel() { return sinc::wide_available() ? SincKernel::Avx2 : SincKernel::Portable; }

core::Result<SincResampler> SincResampler::create(std::uint32_t source_rate, std::uint32_t target_rate,
                                                  SincKernel kernel) {
  if (source_rate == 0) return core::fail(core::ErrorKind::Invalid, "source_rate must be > 0");
  if (target_rate == 0) return core::fail(core::ErrorKind::Invalid, "target_rate must be > 0");
  const double ratio = static_cast<double>(source_rate) / static_cast<double>(target_rate);
  if (ratio > kMaxRatio || ratio < 1.0 / kMaxRatio)
    return core::fail(core::ErrorKind::Invalid,
                      fmt::format("cannot convert {} Hz to {} Hz: the rates differ by more than a factor of {}",
                                  source_rate, target_rate, kMaxRatio));

  SincResampler r;
  r.source_rate_ = source_rate;
  r.target_rate_ = target_rate;
  r.ratio_ = ratio;
  r.kernel_ = kernel == SincKernel::Avx2 ? best_sinc_kernel() : SincKernel::Portable;
  // Longer filters and cubic interpolation where the ratio is far from 1.
  struct Choice {
    std::size_t taps;
    bool cubic;
  };
  const Choice choice = ratio >= 2.0   ? Choice{512, true}
                        : ratio >= 1.5 ? Choice{384, true}
                        : ratio > 1.0  ? Choice{256, false}
                        : ratio > 0.5  ? Choice{384, false}
                                       : Choice{512, true};
  r.sinc_len_ = choice.taps;
  r.cubic_ = choice.cubic;
  r.sinc_len_ = (r.sinc_len_ + 7) / 8 * 8;
  r.oversampling_ = r.sinc_len_;
  const double cutoff = target_rate >= source_rate ? 0.95 : 0.95 * static_cast<double>(target_rate) / source_rate;
  r.rows_ = make_rows(r.sinc_len_, r.oversampling_, cutoff);
  r.build_phase_rows(source_rate, target_rate);
  r.end_index_ = static_cast<std::int64_t>(kChunk) - static_cast<std::int64_t>(r.sinc_len_ + 1) -
                 static_cast<std::int64_t>(std::ceil(ratio));
  r.input_pending_.reserve(2 * kChunk);
  r.output_scratch_.reserve(
      std::max<std::size_t>(2 * kChunk, static_cast<std::size_t>(kChunk / ratio * kMaxRelativeRatio) + 16));
  r.reset();
  return r;
}

// The table points the interpolation mixes at each read phase k / den_,
// with their weights, summed into one row: one dot product per output.
// Whole ratios keep the 8-wide step's own road, which shares loads between
// outputs.
void SincResampler::build_phase_rows(std::uint32_t source_rate, std::uint32_t target_rate) {
  const std::uint32_t g = std::gcd(source_rate, target_rate);
  const std::int64_t num = source_rate / g, den = target_rate / g;
  const std::size_t len = sinc_len_ + kPhasePad;
  if (static_cast<std::size_t>(den) * len > kMaxPhaseFloats || (den == 1 && kernel_ == SincKernel::Avx2)) return;
  num_ = num;
  den_ = den;
  phase_len_ = len;
  phase_dot_ = kernel_ == SincKernel::Avx2 ? sinc::wide_dot : dot;
  phase_dot2_ = kernel_ == SincKernel::Avx2 ? sinc::wide_dot2 : dot2;
  const auto taps = static_cast<std::int64_t>(sinc_len_);
  const float* rows = aligned_rows(rows_.data());
  phase_rows_.assign(static_cast<std::size_t>(den) * len + kRowAlign - 1, 0.0f);
  float* out = aligned_rows(phase_rows_.data());
  phase_offset_.resize(static_cast<std::size_t>(den));
  std::vector<double> sum(len);
  for (std::int64_t k = 0; k < den; ++k) {
    // Read centre k / den: table time q + x, with q whole and 0 <= x < 1.
    const std::int64_t q = k * taps / den;
    const double x = static_cast<double>(k * taps % den) / static_cast<double>(den);
    std::int64_t points[4] = {q, 0, 0, 0};
    double weights[4] = {1.0, 0.0, 0.0, 0.0};
    int count = 1;
    if (x != 0.0 && !cubic_) {
      points[1] = q + 1;
      weights[0] = 1.0 - x;
      weights[1] = x;
      count = 2;
    } else if (x != 0.0) {
      for (int m = 0; m < 4; ++m) points[m] = q - 1 + m;
      sinc::cubic_weights(x, weights);
      count = 4;
    }
    // Later points start at the same sample or one later.
    const std::int64_t base = sinc::tap_of(points[0], taps).first;
    std::fill(sum.begin(), sum.end(), 0.0);
    for (int m = 0; m < count; ++m) {
      const sinc::Tap tap = sinc::tap_of(points[m], taps);
      const float* row = rows + tap.row * taps;
      double* into = sum.data() + (tap.first - base);
      for (std::int64_t j = 0; j < taps; ++j) into[j] += weights[m] * static_cast<double>(row[j]);
    }
    phase_offset_[static_cast<std::size_t>(k)] = base;
    float* dst = out + static_cast<std::size_t>(k) * len;
    for (std::size_t j = 0; j < len; ++j) dst[j] = static_cast<float>(sum[j]);
  }
}

void SincResampler::reset() {
  buffer_.assign(kChunk + 2 * sinc_len_ + kPhasePad, 0.0f);
  position_ = -static_cast<double>(sinc_len_ / 2);
  phase_position_ = -static_cast<std::int64_t>(sinc_len_ / 2) * den_;
  input_pending_.clear();
  fed_ = 0;
  produced_ = 0;
}

// Where in buffer_ the taps for table time q / oversampling_ (relative to
// the chunk start) begin, and which phase row they use.
std::int64_t SincResampler::first_tap(std::int64_t q, std::int64_t* row) const {
  const sinc::Tap tap = sinc::tap_of(q, static_cast<std::int64_t>(sinc_len_));
  if (row) *row = tap.row;
  return tap.first;
}

float SincResampler::table_point(std::int64_t q) const {
  std::int64_t row = 0;
  const std::int64_t first = first_tap(q, &row);
  return dot(buffer_.data() + first, aligned_rows(rows_.data()) + row * static_cast<std::int64_t>(sinc_len_),
             sinc_len_);
}

// Every point that interpolate(centre) reads lies inside buffer_.
bool SincResampler::reachable(double centre) const {
  const double t = std::floor(centre * static_cast<double>(oversampling_));
  if (!(std::abs(t) < 1e15)) return false;
  const auto q = static_cast<std::int64_t>(t);
  const sinc::Reach reach =
      sinc::reach_of(static_cast<std::int64_t>(sinc_len_), static_cast<std::int64_t>(kChunk + 2 * sinc_len_));
  return reach.lo <= q && q <= reach.hi;
}

float SincResampler::interpolate(double centre) const {
  const double t = centre * static_cast<double>(oversampling_);
  const double below = std::floor(t);
  const auto q = static_cast<std::int64_t>(below);
  const double x = t - below;
  if (x == 0.0) return table_point(q);
  if (!cubic_) {
    const float p[2] = {table_point(q), table_point(q + 1)};
    return sinc::linear_mix(x, p);
  }
  const float p[4] = {table_point(q - 1), table_point(q), table_point(q + 1), table_point(q + 2)};
  return sinc::cubic_mix(x, p);
}

core::Status SincResampler::step(const float* chunk) {
  const std::size_t history = 2 * sinc_len_;
  std::memmove(buffer_.data(), buffer_.data() + kChunk, history * sizeof(float));
  std::memcpy(buffer_.data() + history, chunk, kChunk * sizeof(float));
  output_scratch_.clear();
  if (den_ > 0) return phase_step();
  if (kernel_ == SincKernel::Avx2) {
    const sinc::StepView view{buffer_.data(), static_cast<std::int64_t>(kChunk + history), aligned_rows(rows_.data()),
                              sinc_len_, cubic_, ratio_, end_index_};
    double pos = position_;
    if (!sinc::wide_step(view, pos, output_scratch_))
      return core::fail(core::ErrorKind::Internal, "read position outside the buffer");
    position_ = pos - static_cast<double>(kChunk);
    return core::ok();
  }
  const double half = static_cast<double>(sinc_len_ / 2);
  double pos = position_;
  while (pos < static_cast<double>(end_index_)) {
    pos += ratio_;
    if (!reachable(pos + half)) return core::fail(core::ErrorKind::Internal, "read position outside the buffer");
    output_scratch_.push_back(interpolate(pos + half));
  }
  position_ = pos - static_cast<double>(kChunk);
  return core::ok();
}

core::Status SincResampler::phase_step() {
  const std::int64_t start = phase_position_;
  const std::int64_t end = end_index_ * den_;
  const std::int64_t count = start < end ? (end - start + num_ - 1) / num_ : 0;
  const std::int64_t half = static_cast<std::int64_t>(sinc_len_ / 2) * den_;
  const auto last_start = static_cast<std::int64_t>(buffer_.size() - phase_len_);
  const float* rows = aligned_rows(phase_rows_.data());
  output_scratch_.resize(static_cast<std::size_t>(count));
  // Outputs den_ apart share a phase row: they are made together, two at a
  // time, so that one load of a coefficient serves both.
  for (std::int64_t j = 0; j < std::min(count, den_); ++j) {
    // The read centre, whole samples rounded down (it may lie in the history) and phase.
    const std::int64_t centre = start + (j + 1) * num_ + half;
    const std::int64_t whole = centre / den_ - (centre % den_ < 0 ? 1 : 0);
    const auto phase = static_cast<std::size_t>(centre - whole * den_);
    const float* row = rows + phase * phase_len_;
    std::int64_t first = whole + phase_offset_[phase];
    for (std::int64_t n = j; n < count;) {
      const bool pair = n + den_ < count;
      if (first < 0 || first + (pair ? num_ : 0) > last_start)
        return core::fail(core::ErrorKind::Internal, "read position outside the buffer");
      if (pair) {
        float two[2];
        phase_dot2_(buffer_.data() + first, buffer_.data() + first + num_, row, phase_len_, two);
        output_scratch_[static_cast<std::size_t>(n)] = two[0];
        output_scratch_[static_cast<std::size_t>(n + den_)] = two[1];
        n += 2 * den_;
        first += 2 * num_;
      } else {
        output_scratch_[static_cast<std::size_t>(n)] = phase_dot_(buffer_.data() + first, row, phase_len_);
        n += den_;
        first += num_;
      }
    }
  }
  phase_position_ = start + count * num_ - static_cast<std::int64_t>(kChunk) * den_;
  return core::ok();
}

// One step, its output appended to `output`; the context names the caller.
core::Status SincResampler::step_into(const float* chunk, std::vector<float>& output, std::string_view context) {
  if (auto s = step(chunk); !s)
    return core::fail(core::ErrorKind::Internal, fmt::format("SincResampler {} step failed: {}", context, s.error().message));
  output.insert(output.end(), output_scratch_.begin(), output_scratch_.end());
  produced_ += output_scratch_.size();
  return core::ok();
}

core::Status SincResampler::process(std::span<const float> input, std::vector<float>& output) {
  fed_ += input.size();
  // The pending rest is topped up to a chunk first; whole chunks of the input
  // are then converted where they lie, and only the new rest is kept. After a
  // failed step that chunk and all after it stay pending.
  std::size_t used = 0;
  core::Status status = core::ok();
  if (!input_pending_.empty()) {
    used = std::min(input.size(), kChunk - input_pending_.size());
    input_pending_.insert(input_pending_.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(used));
    if (input_pending_.size() < kChunk) return status;
    status = step_into(input_pending_.data(), output, "process");
    if (status) input_pending_.clear();
  }
  while (status && input.size() - used >= kChunk) {
    status = step_into(input.data() + used, output, "process");
    if (status) used += kChunk;
  }
  input_pending_.insert(input_pending_.end(), input.begin() + static_cast<std::ptrdiff_t>(used), input.end());
  return status;
}

core::Status SincResampler::flush(std::vector<float>& output) {
  const std::uint64_t wanted = fed_ * target_rate_ / source_rate_;
  const std::size_t start = output.size();
  const std::uint64_t before = produced_;
  core::Status status = core::ok();
  if (produced_ < wanted) {
    // The pending rest zero-padded to a whole chunk, then zero chunks until
    // the filter has passed the last input sample.
    input_pending_.resize(kChunk, 0.0f);
    status = step_into(input_pending_.data(), output, "flush");
    std::fill(input_pending_.begin(), input_pending_.end(), 0.0f);
    while (status && produced_ < wanted) status = step_into(input_pending_.data(), output, "flush");
    if (status) output.resize(start + static_cast<std::size_t>(wanted - before));
  }
  reset();
  return status;
}

bool resample_with_sinc(ResamplerCache& cache, std::uint32_t source_rate, std::span<const float> input,
                        std::vector<float>& output) {
  return with_cached_converter(cache, source_rate,
                               [&](SincResampler& r) { return r.process(input, output); });
}

void resample_linear_to_16k(std::span<const float> input, std::uint32_t source_rate, std::vector<float>& output) {
  output.clear();
  if (input.empty() || source_rate == 0) return;
  const double step = static_cast<double>(source_rate) / 16000.0;
  const std::size_t n = input.size();
  const auto len = static_cast<std::size_t>(static_cast<double>(n) / step);
  output.reserve(len);
  for (std::size_t i = 0; i < len; ++i) {
    const double p = static_cast<double>(i) * step;
    const auto k = static_cast<std::size_t>(p);
    const double f = p - static_cast<double>(k);
    if (k + 1 < n) {
      output.push_back(static_cast<float>(static_cast<double>(input[k]) * (1.0 - f) +
                                          static_cast<double>(input[k + 1]) * f));
    } else {
      output.push_back(input[std::min(k, n - 1)]);
    }
  }
}

std::int16_t sample_to_i16_truncated(float x) { return core::saturating_cast<std::int16_t>(x * 32767.0f); }

void resample_to_16k(std::uint32_t source_rate, std::span<const float> input, ResamplerCache& cache,
                     std::vector<float>& output_f32, std::vector<std::int16_t>& output_i16) {
  output_f32.clear();
  if (source_rate == kTargetRate) {
    output_f32.assign(input.begin(), input.end());
  } else if (!resample_with_sinc(cache, source_rate, input, output_f32)) {
    resample_linear_to_16k(input, source_rate, output_f32);
  }
  output_i16.clear();
  output_i16.reserve(output_f32.size());
  for (float x : output_f32) output_i16.push_back(sample_to_i16_truncated(x));
}

std::vector<float> whole_buffer_to_16k(ResamplerCache& cache, std::uint32_t source_rate,
                                       std::span<const float> input) {
  if (source_rate == kTargetRate || input.empty()) return {input.begin(), input.end()};
  std::vector<float> output;
  output.reserve(input.size() * kTargetRate / std::max<std::uint32_t>(source_rate, 1) + 64);
  const bool converted = with_cached_converter(cache, source_rate, [&](SincResampler& r) -> core::Status {
    // A take of its own: no history from an earlier one, and its end flushed.
    r.reset();
    if (auto s = r.process(input, output); !s) {
      r.reset();
      return s;
    }
    return r.flush(output);
  });
  if (!converted) resample_linear_to_16k(input, source_rate, output);
  return output;
}

}  // namespace quelby::audio
