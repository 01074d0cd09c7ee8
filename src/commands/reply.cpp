/*
 * Turns C++ values into compact JSON text for command replies. JSON values and strings go through
 * one strict dump helper, while booleans and integers are formatted directly because they need no
 * escaping.
 */
#include "commands/reply.h"

#include <cmath>

namespace quelby::commands {

namespace {

template <class J>
core::Result<std::string> dump_compact(const J& value) {
  try {
    // Strict: ill-formed UTF-8 is an error, never repaired or half written.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    // A failed dump has no partial result to clean up, since the text is returned only when
    // complete.
    return core::fail(core::ErrorKind::Invalid, e.what());
  }
}

}  // namespace

core::Result<std::string> encode_json(const nlohmann::json& value) { return dump_compact(value); }
core::Result<std::string> encode_json(const nlohmann::ordered_json& value) { return dump_compact(value); }

core::Result<std::string> encode_string(std::string_view text) { return dump_compact(nlohmann::json(text)); }

namespace detail {

core::Result<std::string> encode_bool(bool v) { return std::string(v ? "true" : "false"); }
core::Result<std::string> encode_signed(std::int64_t v) { return std::to_string(v); }
core::Result<std::string> encode_unsigned(std::uint64_t v) { return std::to_string(v); }

// Whole numbers keep their fraction: 1.0 is written as 1.0, not 1.
core::Result<std::string> encode_double(double v) {
  if (!std::isfinite(v)) return std::string("null");
  return dump_compact(nlohmann::json(v));
}

}  // namespace detail

}  // namespace quelby::commands
