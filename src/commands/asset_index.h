#pragma once
// A static perfect-hash index (hash and displace) over a fixed key set. The
// packer builds it at build time; the program only looks keys up: one keyed
// 64-bit hash, one table slot, one comparison by the caller, no allocation.
// Header-only so the packer and the tests share exactly this code.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quelby::commands::asset_index {

struct Displacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

// Keys per bucket on average.
inline constexpr std::size_t kBucketLoad = 5;

constexpr std::uint64_t mix64(std::uint64_t h) noexcept {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// Keyed hash of a byte string, eight bytes at a time.
constexpr std::uint64_t hash64(std::string_view s, std::uint64_t key) noexcept {
  constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15ULL;
  std::uint64_t h = key ^ (static_cast<std::uint64_t>(s.size()) * kMul);
  std::size_t i = 0;
  auto byte = [&](std::size_t at) { return static_cast<std::uint64_t>(static_cast<unsigned char>(s[at])); };
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w = 0;
    for (std::size_t b = 0; b < 8; ++b) w |= byte(i + b) << (8 * b);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  std::uint64_t w = 0;
  for (std::size_t b = 0; i + b < s.size(); ++b) w |= byte(i + b) << (8 * b);
  h = (h ^ w) * kMul;
  return mix64(h);
}

struct Hashes {
  std::uint32_t g;   // picks the bucket
  std::uint32_t f1;  // scaled by the bucket's d1
  std::uint32_t f2;
};

constexpr Hashes split(std::uint64_t h) noexcept {
  const std::uint64_t second = mix64(h ^ 0x5851f42d4c957f2dULL);
  return {static_cast<std::uint32_t>(h >> 32), static_cast<std::uint32_t>(h),
          static_cast<std::uint32_t>(second)};
}

constexpr std::size_t slot_of(const Hashes& h, const Displacement& d, std::size_t n) noexcept {
  const std::uint64_t v = static_cast<std::uint64_t>(h.f1) * d.d1 + h.f2 + d.d2;
  return static_cast<std::size_t>(v % n);
}

// The slot a key would occupy in a table of `n` entries; the caller compares
// the key stored there. Nothing for an empty table.
constexpr std::optional<std::size_t> lookup(std::string_view key, std::uint64_t hash_key,
                                            std::span<const Displacement> displacements,
                                            std::size_t n) noexcept {
  if (n == 0 || displacements.empty()) return std::nullopt;
  const Hashes h = split(hash64(key, hash_key));
  return slot_of(h, displacements[h.g % displacements.size()], n);
}

struct Index {
  std::uint64_t hash_key = 0;
  std::vector<Displacement> displacements;
  // order[slot] = position of the key in the builder's input.
  std::vector<std::size_t> order;
};

namespace detail {

// One attempt under one hash key; nothing when some bucket finds no free
// displacement (or two keys hash identically).
inline std::optional<Index> try_build(std::span<const std::string_view> keys, std::uint64_t hash_key) {
  const std::size_t n = keys.size();
  const std::size_t buckets = (n + kBucketLoad - 1) / kBucketLoad;
  std::vector<Hashes> hashes;
  hashes.reserve(n);
  for (auto k : keys) hashes.push_back(split(hash64(k, hash_key)));

  std::vector<std::vector<std::size_t>> members(buckets);
  for (std::size_t i = 0; i < n; ++i) members[hashes[i].g % buckets].push_back(i);
  std::vector<std::size_t> by_size(buckets);
  std::iota(by_size.begin(), by_size.end(), std::size_t{0});
  std::stable_sort(by_size.begin(), by_size.end(),
                   [&](std::size_t a, std::size_t b) { return members[a].size() > members[b].size(); });

  constexpr std::size_t kFree = static_cast<std::size_t>(-1);
  Index index{hash_key, std::vector<Displacement>(buckets), std::vector<std::size_t>(n, kFree)};
  std::vector<std::size_t> taken;
  for (std::size_t b : by_size) {
    const auto& keys_here = members[b];
    if (keys_here.empty()) continue;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        const Displacement d{d1, d2};
        taken.clear();
        bool fits = true;
        for (std::size_t i : keys_here) {
          const std::size_t s = slot_of(hashes[i], d, n);
          if (index.order[s] != kFree || std::find(taken.begin(), taken.end(), s) != taken.end()) {
            fits = false;
            break;
          }
          taken.push_back(s);
        }
        if (!fits) continue;
        for (std::size_t j = 0; j < keys_here.size(); ++j) index.order[taken[j]] = keys_here[j];
        index.displacements[b] = d;
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return index;
}

}  // namespace detail

// Builds the index for distinct keys, trying hash keys from a fixed sequence
// so the same key set always gives the same index. Nothing for repeated keys
// (or, in theory, a key set that no tried hash key separates).
inline std::optional<Index> build(std::span<const std::string_view> keys,
                                  std::uint64_t first_hash_key = 0x7175656c62792d61ULL) {
  std::vector<std::string_view> sorted(keys.begin(), keys.end());
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return std::nullopt;
  std::uint64_t hash_key = first_hash_key;
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (auto index = detail::try_build(keys, hash_key)) return index;
    hash_key = mix64(hash_key + 0x9e3779b97f4a7c15ULL);
  }
  return std::nullopt;
}

}  // namespace quelby::commands::asset_index
