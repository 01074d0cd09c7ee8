#pragma once
// gzip (zlib) and brotli for byte strings. Decompression is bounded.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quelby::core {

inline constexpr std::size_t kDefaultMaxDecompressed = std::size_t{256} << 20;

// Level 0..9, or -1 for zlib's default. `os_byte` set: the header carries
// no name, modification time 0 and that operating-system byte (zlib writes
// its build's own OS byte otherwise), for peers that expect a fixed header.
Result<std::string> gzip_compress(std::string_view bytes, int level = 6,
                                  std::optional<std::uint8_t> os_byte = std::nullopt);
// One or more concatenated gzip members. TooLarge past `max_output`; Parse
// for truncated, corrupt or trailing data.
Result<std::string> gzip_decompress(std::string_view bytes,
                                    std::size_t max_output = kDefaultMaxDecompressed);

// Quality 0..11.
Result<std::string> brotli_compress(std::string_view bytes, int quality = 11);
Result<std::string> brotli_decompress(std::string_view bytes,
                                      std::size_t max_output = kDefaultMaxDecompressed);

}  // namespace quelby::core
