#pragma once
// SipHash, the keyed 64-bit hash of Aumasson and Bernstein, with the number
// of compression and finalisation rounds as parameters (SipHash-2-4 is the
// original, SipHash-1-3 the faster variant used for fingerprints).
#include <cstdint>
#include <string_view>

namespace quelby::core {

std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

inline std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  return siphash(1, 3, k0, k1, bytes);
}
inline std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  return siphash(2, 4, k0, k1, bytes);
}

}  // namespace quelby::core
