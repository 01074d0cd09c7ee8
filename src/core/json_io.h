#pragma once
// JSON text in and out for the program's files: ordered members (files keep
// the order they were written in), two-space indent, atomic writes.
#include <nlohmann/json.hpp>

#include <cstddef>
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

// How deep arrays and objects may nest in text the program did not just
// write itself (files, answers, requests). Deeper text is unreadable: the
// trees read are copied, compared and written by recursion.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Tolerant parse (duplicate keys keep the last value, in the place of the
// first; an integer beyond 64 bits reads as a float), in time linear in the
// text. Errors (Parse) carry the byte position: "invalid JSON at byte 12:
// ..."; nesting deeper than kMaxJsonDepth is refused (TooLarge).
Result<Json> parse(std::string_view text);
// The same into the unordered tree.
Result<nlohmann::json> parse_plain(std::string_view text);
// For readers that only ask whether an answer is usable JSON: the value,
// or a discarded one (is_discarded()) where parse() would fail.
Json parse_or_discarded(std::string_view text);
nlohmann::json parse_plain_or_discarded(std::string_view text);

// The same value as an ordered tree (members in the order the unordered
// tree iterates them), built without recursion.
Json to_ordered_json(const nlohmann::json& value);

// At most `max` bytes of `s` as printable ASCII (others as \xNN, "..." when
// cut), so error texts quoting input survive being sent on as JSON.
std::string printable_ascii(std::string_view s, std::size_t max);
// An nlohmann exception's message without its "[json.exception...] " tag,
// as printable_ascii(…, 300).
std::string json_exception_text(std::string_view what);

// dump_pretty, then write_file_atomic.
Status write_json_atomic(const std::filesystem::path& path, const Json& value);

}  // namespace quelby::core
