#pragma once
// SHA-256 (lower-case hex) and a constant-time comparison for secrets;
// FNV-1a for log tags that name an id without showing it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quelby::core {

// The 64-bit FNV-1a hash of the bytes.
constexpr std::uint64_t fnv1a_64(std::string_view bytes) noexcept {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string sha256_hex(std::string_view bytes);
// Streams the file; NotFound or Io on failure.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// Incremental SHA-256, e.g. while a download is written.
class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::string_view bytes);
  // Digest as lower-case hex; the object starts over afterwards.
  std::string finish_hex();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Equal contents, in time that depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace quelby::core
