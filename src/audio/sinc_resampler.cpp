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

// Rows start on a cache line, so that no load of 8 coefficients straddles two.
constexpr std::size_t kRowAlign = 64 / sizeof(float);
// A phase row holds taps + 1 coefficients after its leading zeros, padded
// to a multiple of 16; the buffer carries as many zeros past its end for the
// padding to read.
constexpr std::size_t kPhasePad = 16;
// Phase rows are built only while they take at most this many floats (2 MiB):
// every ratio between the usual rates, 11,025 Hz to 16 kHz (640 phases) too.
constexpr std::size_t kMaxPhaseFloats = std::size_t{1} << 19;
// A phase step takes up to this many chunks, so that each row serves many
// outputs while it is in the cache...
constexpr std::size_t kMaxStepChunks = 16;
// ...about this many outputs a step (fewer chunks for up-sampling).
constexpr double kStepOutputs = 6144;
// A group's rows serve the outputs of this many cycles before the next
// group's rows are read: their samples stay in the first-level cache.
constexpr std::int64_t kTileCycles = 8;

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
      std::max<std::size_t>(2 * kChunk,
                            static_cast<std::size_t>(r.max_chunks_ * kChunk / ratio * kMaxRelativeRatio) + 16));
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
  if (den == 1 && kernel_ == SincKernel::Avx2) return;
  const auto taps = static_cast<std::int64_t>(sinc_len_);
  const float* rows = aligned_rows(rows_.data());
  const std::size_t reach = sinc_len_ + 1;  // coefficients of a phase row
  std::vector<double> folded(static_cast<std::size_t>(den) * reach, 0.0);
  std::vector<std::int64_t> offset(static_cast<std::size_t>(den));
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
    double* sum = folded.data() + static_cast<std::size_t>(k) * reach;
    for (int m = 0; m < count; ++m) {
      const sinc::Tap tap = sinc::tap_of(points[m], taps);
      const float* row = rows + tap.row * taps;
      double* into = sum + (tap.first - base);
      for (std::int64_t j = 0; j < taps; ++j) into[j] += weights[m] * static_cast<double>(row[j]);
    }
    offset[static_cast<std::size_t>(k)] = base;
  }
  // The cycle: the output after one at phase p reads at phase (p + num) mod
  // den, num / den whole samples on (rounded down) and one more when it wraps.
  const std::int64_t group = den % 4 == 0 ? 4 : 1;
  std::vector<std::int64_t> phase_at(static_cast<std::size_t>(den)), lead(static_cast<std::size_t>(den));
  std::int64_t longest = 0;
  for (std::int64_t first = 0; first < den; first += group) {
    // Member m of the group reads d[m] samples after member 0 does.
    std::int64_t d[4] = {};
    const std::int64_t p0 = first * num % den;
    for (std::int64_t m = 0; m < group; ++m) {
      const std::int64_t p = (first + m) * num % den;
      phase_at[static_cast<std::size_t>(first + m)] = p;
      d[m] = (p0 + m * num) / den + offset[static_cast<std::size_t>(p)] - offset[static_cast<std::size_t>(p0)];
    }
    const std::int64_t least = *std::min_element(d, d + group);
    for (std::int64_t m = 0; m < group; ++m) {
      lead[static_cast<std::size_t>(first + m)] = d[m] - least;
      longest = std::max(longest, d[m] - least);
    }
  }
  const std::size_t len = (static_cast<std::size_t>(longest) + reach + kPhasePad - 1) / kPhasePad * kPhasePad;
  if (static_cast<std::size_t>(den) * len > kMaxPhaseFloats) return;
  num_ = num;
  den_ = den;
  group_ = group;
  phase_len_ = len;
  phase_rows_.assign(static_cast<std::size_t>(den) * len + kRowAlign - 1, 0.0f);
  float* out = aligned_rows(phase_rows_.data());
  cycle_of_phase_.resize(static_cast<std::size_t>(den));
  row_start_.resize(static_cast<std::size_t>(den));
  for (std::int64_t t = 0; t < den; ++t) {
    const auto place = static_cast<std::size_t>(t);
    const std::int64_t p = phase_at[place];
    cycle_of_phase_[static_cast<std::size_t>(p)] = t;
    row_start_[place] = offset[static_cast<std::size_t>(p)] - lead[place];
    const double* sum = folded.data() + static_cast<std::size_t>(p) * reach;
    float* dst = out + place * len + static_cast<std::size_t>(lead[place]);
    for (std::size_t j = 0; j < reach; ++j) dst[j] = static_cast<float>(sum[j]);
  }
  max_chunks_ = std::clamp<std::size_t>(
      static_cast<std::size_t>(std::ceil(kStepOutputs * ratio_ / static_cast<double>(kChunk))), 1, kMaxStepChunks);
}

void SincResampler::reset() {
  buffer_.assign(max_chunks_ * kChunk + 2 * sinc_len_ + std::max(kPhasePad, phase_len_), 0.0f);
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

core::Status SincResampler::step(const float* chunks, std::size_t count) {
  const std::size_t history = 2 * sinc_len_;
  const std::size_t filled = history + count * kChunk;
  std::memcpy(buffer_.data() + history, chunks, count * kChunk * sizeof(float));
  // What a shorter step leaves behind is no input of this one.
  std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(filled), buffer_.end(), 0.0f);
  output_scratch_.clear();
  core::Status status = den_ > 0 ? phase_step(count) : core::ok();
  if (den_ == 0 && kernel_ == SincKernel::Avx2) {
    const sinc::StepView view{buffer_.data(), static_cast<std::int64_t>(kChunk + history), aligned_rows(rows_.data()),
                              sinc_len_, cubic_, ratio_, end_index_};
    double pos = position_;
    if (!sinc::wide_step(view, pos, output_scratch_))
      return core::fail(core::ErrorKind::Internal, "read position outside the buffer");
    position_ = pos - static_cast<double>(kChunk);
  } else if (den_ == 0) {
    const double half = static_cast<double>(sinc_len_ / 2);
    double pos = position_;
    while (pos < static_cast<double>(end_index_)) {
      pos += ratio_;
      if (!reachable(pos + half)) return core::fail(core::ErrorKind::Internal, "read position outside the buffer");
      output_scratch_.push_back(interpolate(pos + half));
    }
    position_ = pos - static_cast<double>(kChunk);
  }
  if (!status) return status;
  // The last samples are the next step's history.
  std::memmove(buffer_.data(), buffer_.data() + count * kChunk, history * sizeof(float));
  return core::ok();
}

// How many of `available` whole chunks the next step takes: one, except on
// the phase rows' road.
std::size_t SincResampler::chunks_per_step(std::size_t available) const {
  return std::min(available, den_ > 0 ? max_chunks_ : std::size_t{1});
}

core::Status SincResampler::phase_step(std::size_t chunks) {
  const std::int64_t start = phase_position_;
  const std::int64_t end = (end_index_ + static_cast<std::int64_t>((chunks - 1) * kChunk)) * den_;
  const std::int64_t count = start < end ? (end - start + num_ - 1) / num_ : 0;
  output_scratch_.resize(static_cast<std::size_t>(count));
  phase_position_ = start + count * num_ - static_cast<std::int64_t>(chunks * kChunk) * den_;
  if (count == 0) return core::ok();
  const std::int64_t half = static_cast<std::int64_t>(sinc_len_ / 2) * den_;
  const auto last_start = static_cast<std::int64_t>(buffer_.size() - phase_len_);
  const float* rows = aligned_rows(phase_rows_.data());
  float* out = output_scratch_.data();
  const std::size_t len = phase_len_;
  // Output n: its read centre (whole samples, rounded down, and phase), its
  // place in the cycle, the first sample its row reads.
  struct Read {
    std::int64_t place;
    std::int64_t first;
  };
  const auto read_of = [&](std::int64_t n) {
    const std::int64_t centre = start + (n + 1) * num_ + half;
    const std::int64_t whole = centre / den_ - (centre % den_ < 0 ? 1 : 0);
    const std::int64_t place = cycle_of_phase_[static_cast<std::size_t>(centre - whole * den_)];
    return Read{place, whole + row_start_[static_cast<std::size_t>(place)]};
  };
  const auto inside = [&](std::int64_t first) { return first >= 0 && first <= last_start; };
  const bool wide = kernel_ == SincKernel::Avx2;
  // Outputs outside whole groups, four at a time.
  const float* xs[4];
  const float* hs[4];
  std::int64_t at[4];
  int queued = 0;
  const auto flush_singles = [&] {
    float got[4];
    if (wide) {
      sinc::wide_any_dot(xs, hs, queued, len, got);
    } else {
      for (int k = 0; k < queued; ++k) got[k] = dot(xs[k], hs[k], len);
    }
    for (int k = 0; k < queued; ++k) out[at[k]] = got[k];
    queued = 0;
  };
  const auto single = [&](std::int64_t n) {
    const Read r = read_of(n);
    if (!inside(r.first)) return false;
    xs[queued] = buffer_.data() + r.first;
    hs[queued] = rows + static_cast<std::size_t>(r.place) * len;
    at[queued] = n;
    if (++queued == 4) flush_singles();
    return true;
  };
  // Whole groups: the first output whose place begins a group, and how many
  // groups follow it inside the step (none for single rows). Group
  // i + per_cycle is group i one cycle later: the same rows, num_ samples on.
  const std::int64_t g = group_;
  const std::int64_t lead_in = g == 1 ? 0 : std::min(count, (g - read_of(0).place % g) % g);
  const std::int64_t groups = g == 1 ? 0 : (count - lead_in) / g;
  const std::int64_t per_cycle = den_ / g;
  for (std::int64_t n = 0; n < lead_in; ++n)
    if (!single(n)) return core::fail(core::ErrorKind::Internal, "read position outside the buffer");
  for (std::int64_t n = lead_in + groups * g; n < count; ++n)
    if (!single(n)) return core::fail(core::ErrorKind::Internal, "read position outside the buffer");
  const std::int64_t cycles = (groups + per_cycle - 1) / per_cycle;
  for (std::int64_t c0 = 0; c0 < cycles; c0 += kTileCycles) {
    const std::int64_t c1 = std::min(cycles, c0 + kTileCycles);
    for (std::int64_t p = 0; p < per_cycle && c0 * per_cycle + p < groups; ++p) {
      const std::int64_t n0 = lead_in + (c0 * per_cycle + p) * g;
      const Read r = read_of(n0);
      const float* row = rows + static_cast<std::size_t>(r.place) * len;
      for (std::int64_t c = c0; c < c1; ++c) {
        const std::int64_t i = c * per_cycle + p;
        if (i >= groups) break;
        const std::int64_t first = r.first + (c - c0) * num_;
        const std::int64_t n = n0 + (c - c0) * den_;
        const bool pair = c + 1 < c1 && i + per_cycle < groups;
        if (!inside(first) || (pair && !inside(first + num_)))
          return core::fail(core::ErrorKind::Internal, "read position outside the buffer");
        const int windows = pair ? 2 : 1;
        float got[8];
        if (wide) {
          sinc::wide_group_dot(buffer_.data() + first, num_, windows, row, len, got);
        } else {
          for (int w = 0; w < windows; ++w)
            for (std::int64_t m = 0; m < 4; ++m)
              got[w * 4 + m] = dot(buffer_.data() + first + w * num_, row + m * len, len);
        }
        for (int w = 0; w < windows; ++w) std::copy_n(got + w * 4, 4, out + n + w * den_);
        c += windows - 1;
      }
    }
  }
  if (queued > 0) flush_singles();
  return core::ok();
}

// One step over `count` chunks, its output appended to `output`; the context
// names the caller.
core::Status SincResampler::step_into(const float* chunks, std::size_t count, std::vector<float>& output,
                                      std::string_view context) {
  if (auto s = step(chunks, count); !s)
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
    status = step_into(input_pending_.data(), 1, output, "process");
    if (status) input_pending_.clear();
  }
  while (status && input.size() - used >= kChunk) {
    const std::size_t chunks = chunks_per_step((input.size() - used) / kChunk);
    status = step_into(input.data() + used, chunks, output, "process");
    if (status) used += chunks * kChunk;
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
    status = step_into(input_pending_.data(), 1, output, "flush");
    std::fill(input_pending_.begin(), input_pending_.end(), 0.0f);
    while (status && produced_ < wanted) status = step_into(input_pending_.data(), 1, output, "flush");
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
