#pragma once
// Identifiers: 26-character time-ordered ids, UUID v4, and format checks for
// ids that come from outside before they become path parts.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelby::core {

// Crockford base-32 alphabet (no I, L, O, U).
inline constexpr std::string_view kCrockfordAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// 10 characters of milliseconds since 1970, then 16 random characters, upper
// case. Ids made later sort after ids made earlier (millisecond resolution).
std::string new_time_id();
std::string new_time_id(std::chrono::system_clock::time_point time);
// 26 upper-case Crockford characters.
bool is_time_id(std::string_view text);
// Milliseconds since 1970 encoded in a valid time id.
std::optional<std::int64_t> time_id_millis(std::string_view text);

// Random UUID version 4, lower case, hyphenated (36 characters).
std::string new_uuid_v4();
// 8-4-4-4-12 hex digits, either case.
bool is_uuid(std::string_view text);
// A UUID whose version nibble is 4 and whose variant is RFC 4122.
bool is_uuid_v4(std::string_view text);

// Catalogue-style id safe as a single path part: 1..128 ASCII letters, digits,
// '-', '_' or '.', not starting with '.'.
bool is_safe_id(std::string_view text);

}  // namespace quelby::core
