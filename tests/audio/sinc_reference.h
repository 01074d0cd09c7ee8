/*
 * Converts float samples from one rate to another by windowed-sinc interpolation. The constructor
 * picks the filter length from the rate ratio and tabulates the filter once. convert() then resets
 * the stream state and feeds 1024-sample chunks to step(), which slides them through one buffer
 * and advances a fractional read position. For each output sample interpolate() blends the dot
 * products of the table points around that position. Buffer and position carry over between
 * chunks, so chunks must arrive in stream order.
 */
#pragma once
// The sinc converter as it was before it was vectorised (commit 64cd2b8),
// kept as the reference its outputs are compared with: the same table, the
// same read positions, one plain 4-wide dot product per table point. Its
// outputs were bit-identical to the program's converter of that commit.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numbers>
#include <span>
#include <vector>

// Optimised even in the debug build: the tests convert every pair of a table
// of rates with it.
#pragma GCC push_options
#pragma GCC optimize("O2")

namespace quelby::audio::sinc_reference {

class Converter {
 public:
  Converter(std::uint32_t source_rate, std::uint32_t target_rate) : source_(source_rate), target_(target_rate) {
    // Both rates must be nonzero: the target divides here, the source in convert().
    ratio_ = static_cast<double>(source_rate) / static_cast<double>(target_rate);
    taps_ = ratio_ >= 2.0 ? 512 : ratio_ >= 1.5 ? 384 : ratio_ > 1.0 ? 256 : ratio_ > 0.5 ? 384 : 512;
    cubic_ = ratio_ >= 1.5 || ratio_ <= 0.5;
    const double cutoff = target_rate >= source_rate ? 0.95 : 0.95 * static_cast<double>(target_rate) / source_rate;
    make_rows(cutoff);
    // Keeps the furthest window, including the cubic's extra points, inside the chunk. 48 to 16
    // kHz: 1024 - 513 - 3 = 508.
    end_ = static_cast<std::int64_t>(kChunk) - static_cast<std::int64_t>(taps_ + 1) -
           static_cast<std::int64_t>(std::ceil(ratio_));
  }

  // A stream of its own: every chunk of `input`, then the flush.
  std::vector<float> convert(std::span<const float> input) {
    // Clearing the history and rewinding the position lets one converter take several inputs; the
    // rows stay valid.
    buffer_.assign(kChunk + 2 * taps_, 0.0f);
    position_ = -static_cast<double>(taps_ / 2);
    std::vector<float> out;
    std::vector<float> chunk(kChunk, 0.0f);
    const std::uint64_t wanted = input.size() * std::uint64_t{target_} / source_;
    std::size_t at = 0;
    for (; at + kChunk <= input.size(); at += kChunk) step(input.data() + at, out);
    // The filter's look-ahead holds output back, so silence pushes it out and the surplus is cut.
    // 1100 samples at 48 to 16 kHz want 366: the first chunk gives 255, the padded rest 341 more.
    if (out.size() < wanted) {
      std::copy(input.begin() + static_cast<std::ptrdiff_t>(at), input.end(), chunk.begin());
      step(chunk.data(), out);
      std::fill(chunk.begin(), chunk.end(), 0.0f);
      while (out.size() < wanted) step(chunk.data(), out);
      out.resize(wanted);
    }
    return out;
  }

 private:
  static constexpr std::size_t kChunk = 1024;
  typedef float Float4 __attribute__((vector_size(16)));

  static Float4 load4(const float* p) {
    Float4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

  // n must be a multiple of 16, as every taps_ value is. The order of the additions affects the
  // rounding.
  static float dot(const float* a, const float* b, std::size_t n) {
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

  void make_rows(double cutoff) {
    constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
    const std::size_t n = taps_ * taps_;
    const double pi = std::numbers::pi;
    // Raw arrays: the library's templates would run unoptimised here.
    const std::unique_ptr<double[]> owned(new double[n]);
    double* points = owned.get();
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double u = static_cast<double>(i) / static_cast<double>(n);
      const double w = a0 - a1 * std::cos(2 * pi * u) + a2 * std::cos(4 * pi * u) - a3 * std::cos(6 * pi * u);
      const double x = (static_cast<double>(i) - static_cast<double>(n / 2)) * cutoff / static_cast<double>(taps_);
      const double s = x == 0.0 ? 1.0 : std::sin(pi * x) / (pi * x);
      points[i] = w * w * s;
      sum += points[i];
    }
    // Scales the rows to sum to 1 on average, so a constant signal keeps its level.
    const double gain = sum / static_cast<double>(taps_);
    rows_.reset(new float[n]);
    float* rows = rows_.get();
    for (std::size_t r = 0; r < taps_; ++r)
      for (std::size_t p = 0; p < taps_; ++p) rows[r * taps_ + p] = static_cast<float>(points[p * taps_ + r] / gain);
  }

  float table_point(std::int64_t q) const {
    const auto o = static_cast<std::int64_t>(taps_);
    std::int64_t whole = (q - 1) / o;
    // Division truncates towards zero, but a floor is needed: q = 0 must give whole = -1, hence
    // row 0.
    if ((q - 1) % o != 0 && q - 1 < 0) --whole;
    const std::int64_t row = o - 1 - ((q - 1) - whole * o);
    // The 2 * o skips the history, since sample 0 of the current chunk lies right behind it.
    const std::int64_t first = whole - o / 2 + 1 + 2 * o;
    return dot(buffer_.data() + first, rows_.get() + row * o, taps_);
  }

  float interpolate(double centre) const {
    const double t = centre * static_cast<double>(taps_);
    const double below = std::floor(t);
    const auto q = static_cast<std::int64_t>(below);
    const double x = t - below;
    if (x == 0.0) return table_point(q);
    if (!cubic_) return static_cast<float>((1.0 - x) * table_point(q) + x * table_point(q + 1));
    const double x2 = x * x, x3 = x2 * x;
    // Cubic Lagrange weights for points -1, 0, 1 and 2; they sum to 1. At x = 0.5: -0.0625,
    // 0.5625, 0.5625, -0.0625.
    const double w0 = -x / 3 + x2 / 2 - x3 / 6;
    const double w1 = 1 - x / 2 - x2 + x3 / 2;
    const double w2 = x + x2 / 2 - x3 / 2;
    const double w3 = (x3 - x) / 6;
    return static_cast<float>(w0 * table_point(q - 1) + w1 * table_point(q) + w2 * table_point(q + 1) +
                              w3 * table_point(q + 2));
  }

  void step(const float* chunk, std::vector<float>& out) {
    const std::size_t history = 2 * taps_;
    // The old tail must move to the front before the new chunk overwrites it.
    std::memmove(buffer_.data(), buffer_.data() + kChunk, history * sizeof(float));
    std::memcpy(buffer_.data() + history, chunk, kChunk * sizeof(float));
    const double half = static_cast<double>(taps_ / 2);
    double pos = position_;
    // From -256 in steps of 3 up to 508 gives 255 samples; the next chunk starts at -515 and gives
    // 341.
    while (pos < static_cast<double>(end_)) {
      pos += ratio_;
      out.push_back(interpolate(pos + half));
    }
    // Makes the position relative to the next chunk's start.
    position_ = pos - static_cast<double>(kChunk);
  }

  std::uint32_t source_, target_;
  double ratio_ = 1.0;
  std::size_t taps_ = 0;
  bool cubic_ = false;
  std::int64_t end_ = 0;
  std::unique_ptr<float[]> rows_;
  std::vector<float> buffer_;
  double position_ = 0.0;
};

}  // namespace quelby::audio::sinc_reference

#pragma GCC pop_options
