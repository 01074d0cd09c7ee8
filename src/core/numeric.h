#pragma once
// Float-to-integer conversion that is defined for every input (a bare cast of
// NaN, infinity or an out-of-range value is undefined behaviour), and
// saturating unsigned arithmetic.
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>

namespace quelby::core {

namespace detail {
// 2^n as F, exact for every n the integer types need.
template <std::floating_point F>
constexpr F pow2(int n) {
  F v = 1;
  for (int i = 0; i < n; ++i) v *= 2;
  return v;
}
}  // namespace detail

// NaN -> 0; values beyond the range of Int clamp to its min/max; everything
// else truncates toward zero.
template <std::integral Int, std::floating_point F>
constexpr Int saturating_cast(F value) noexcept {
  using Lim = std::numeric_limits<Int>;
  if (value != value) return 0;  // NaN
  // Both bounds are exact powers of two in F: max+1 = 2^digits, min = -2^digits.
  constexpr F upper = detail::pow2<F>(Lim::digits);
  if (value >= upper) return Lim::max();
  if constexpr (Lim::is_signed) {
    constexpr F lower = -upper;
    if (value <= lower) return Lim::min();
  } else {
    if (value <= F(-1)) return 0;
  }
  return static_cast<Int>(value);
}

// Unsigned sums and products that stop at the type's largest value.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max() : a * b;
}

// Seconds (from outside: NaN, negative or huge) as whole milliseconds.
constexpr std::uint64_t seconds_to_ms(double seconds) noexcept {
  return saturating_cast<std::uint64_t>(seconds * 1000.0);
}

}  // namespace quelby::core
