#pragma once
// Base64 with the standard alphabet ("+" and "/"), RFC 4648 section 4.
#include <string>
#include <string_view>

#include "core/result.h"

namespace quelby::core {

// Padded with "=" to a whole group.
std::string base64_encode(std::string_view bytes);
// Unpadded base64url ("-" and "_"), RFC 4648 section 5.
std::string base64url(std::string_view bytes);

// Strict: the length is a multiple of 4, "=" padding is present exactly where
// the data ends short of a group, the bits left over in the last character
// are zero, and nothing outside the alphabet (no white space) appears.
// ErrorKind::Parse otherwise. The empty text decodes to no bytes.
Result<std::string> base64_decode(std::string_view text);

}  // namespace quelby::core
