/*
 * Hashes a byte string to 64 bits under a 128-bit key passed as two words. Input is absorbed as
 * 8-byte little-endian words, each XORed into v3 before the compression rounds and into v0 after
 * them. The tail and the length form one closing word, and then the final rounds mix the state
 * that is folded into the answer.
 */
#include "core/siphash.h"

#include <bit>
#include <cstddef>

namespace quelby::core {
namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void rounds(int n) {
    for (int i = 0; i < n; ++i) round();
  }
};

// Takes at most 8 bytes; n = 0 gives 0. Building the word by shifts makes the hash the same on
// hosts of either byte order.
std::uint64_t load_le64(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t(p[i]) << (8 * i);
  return v;
}

}  // namespace

std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t whole = n - n % 8;
  for (std::size_t at = 0; at < whole; at += 8) {
    const std::uint64_t m = load_le64(p + at, 8);
    s.v3 ^= m;
    s.rounds(c_rounds);
    s.v0 ^= m;
  }
  // At most seven tail bytes remain, so they cannot reach the length's byte: 11 input bytes leave
  // three in bits 0 to 23, with 11 in the top byte.
  const std::uint64_t last = load_le64(p + whole, n - whole) | (std::uint64_t(n & 0xff) << 56);
  s.v3 ^= last;
  s.rounds(c_rounds);
  s.v0 ^= last;
  s.v2 ^= 0xff;
  s.rounds(d_rounds);
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace quelby::core
