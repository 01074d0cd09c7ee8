#pragma once
// Randomness from the system's cryptographic source, for tokens, ids and
// sign-in states, and the text forms they are handed out in.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quelby::core {

// Fills `out` from the system's cryptographic random source. Unavailable
// (with the system's reason) when it cannot be read.
Status random_bytes(std::span<unsigned char> out);

// `count` random bytes as 2 × count lowercase hex digits (a 64-digit token
// from 32 bytes).
Result<std::string> random_hex(std::size_t count);
// `count` random bytes as unpadded base64url (22 characters from 16 bytes).
Result<std::string> random_base64url(std::size_t count);

// Lowercase hex of the bytes.
std::string hex_lower(std::string_view bytes);

}  // namespace quelby::core
