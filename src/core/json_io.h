#pragma once
// JSON text in and out for the program's files: ordered members (files keep
// the order they were written in), two-space indent, atomic writes.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quelby::core {

using Json = nlohmann::ordered_json;

// Two-space indent, UTF-8 as is. A NaN or infinite number anywhere is an
// error (Invalid, naming its JSON pointer) rather than a silent null; a
// string that is not valid UTF-8 is an error (Invalid) too.
Result<std::string> dump_pretty(const Json& value);
// Same checks, no white space.
Result<std::string> dump_compact(const Json& value);

// Tolerant parse (duplicate keys keep the last value). Errors (Parse) carry
// the byte position: "invalid JSON at byte 12: ...".
Result<Json> parse(std::string_view text);

// At most `max` bytes of `s` as printable ASCII (others as \xNN, "..." when
// cut), so error texts quoting input survive being sent on as JSON.
std::string printable_ascii(std::string_view s, std::size_t max);
// An nlohmann exception's message without its "[json.exception...] " tag,
// as printable_ascii(…, 300).
std::string json_exception_text(std::string_view what);

// dump_pretty, then write_file_atomic.
Status write_json_atomic(const std::filesystem::path& path, const Json& value);

}  // namespace quelby::core
