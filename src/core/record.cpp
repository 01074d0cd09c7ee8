/*
 * Holds the parts of the record codec that need no template: the default fault texts, the
 * description of a found value that they quote, and the text of a float. A failing read describes
 * its value with describe_json and passes that to a function of the table's RecordMessages.
 */
#include "core/record.h"

#include <fmt/format.h>

#include "core/text.h"

namespace quelby::core {
namespace {

template <class J>
std::string describe(const J& v) {
  switch (v.type()) {
    case J::value_t::null: return "null";
    case J::value_t::boolean: return v.template get<bool>() ? "boolean `true`" : "boolean `false`";
    case J::value_t::number_unsigned: return fmt::format("integer `{}`", v.template get<std::uint64_t>());
    case J::value_t::number_integer: return fmt::format("integer `{}`", v.template get<std::int64_t>());
    case J::value_t::number_float: return fmt::format("floating point `{}`", format_json_float(v.template get<double>()));
    case J::value_t::string: {
      std::string out = "string \"";
      // Escaped, so that a quote inside the value can't be taken for the closing one.
      text::append_json_escaped(out, v.template get_ref<const std::string&>());
      out += '"';
      return out;
    }
    case J::value_t::array: return "sequence";
    case J::value_t::object: return "map";
    case J::value_t::binary: return "byte array";
    case J::value_t::discarded: break;
  }
  return "null";
}

std::string serde_missing(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string serde_duplicate(std::string_view key) { return fmt::format("duplicate field `{}`", key); }
std::string serde_wrong_kind(std::string_view, const Expected& e, std::string_view found) {
  return fmt::format("invalid type: {}, expected {}", found, e.name);
}
std::string serde_out_of_range(std::string_view, const Expected& e, std::string_view found) {
  // The float codecs are named just "f32" and "f64", hence the added "finite".
  if (e.shape == JsonShape::Number) return fmt::format("invalid value: {}, expected a finite {}", found, e.name);
  return fmt::format("invalid value: {}, expected {}", found, e.name);
}
std::string serde_not_object(std::string_view record, std::string_view found) {
  return fmt::format("invalid type: {}, expected struct {}", found, record);
}
std::string serde_invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

}  // namespace

// Filled by position, in RecordMessages' member order. The first two share a signature, as do the
// next two, so a swap would still compile and give the wrong texts.
const RecordMessages kSerdeMessages = {serde_missing,      serde_duplicate,  serde_wrong_kind,
                                       serde_out_of_range, serde_not_object, serde_invalid_length};

std::string format_json_float(double f) {
  // NaN and infinities go first: "inf" has neither a point nor an "e" and would become "inf.0"
  // below.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", f);
  // 5.0 formats as "5" and becomes "5.0", which keeps it apart from an integer; "1.5" stays as it
  // is.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string describe_json(const Json& value) { return describe(value); }
std::string describe_json(const nlohmann::json& value) { return describe(value); }

Json RepairedText::write(const std::string& v) { return text::to_valid_utf8(v); }

}  // namespace quelby::core
