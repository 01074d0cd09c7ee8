#pragma once
// 32-bit floats written in their shortest decimal form (0.998f as 0.998, not
// 0.9980000257492065), for records whose readers expect single precision.
// ShortestF32 refuses a non-finite value at reading and writes one as 0;
// NullableF32 writes a non-finite value as null and reads null as NaN.
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core/record.h"

namespace quelby::core {

// The JSON number whose shortest text is the shortest text of `v`; null
// when `v` is not finite.
inline Json f32_json(float v) {
  if (!std::isfinite(v)) return nullptr;
  const std::string text = fmt::format("{}", v);
  return std::strtod(text.c_str(), nullptr);
}

struct ShortestF32 {
  static Json write(float v) { return std::isfinite(v) ? f32_json(v) : Json(0.0); }
  static Expected expected() { return {JsonShape::Number, "f32"}; }
  template <JsonValue J>
  static Status read(const J& v, float& out, const FieldContext& c) {
    return Codec<float>::read(v, out, c);
  }
};

struct NullableF32 {
  static Json write(float v) { return f32_json(v); }
  static Expected expected() { return {JsonShape::Number, "f32", true}; }
  template <JsonValue J>
  static Status read(const J& v, float& out, const FieldContext& c) {
    if (v.is_null()) {
      out = std::nanf("");
      return {};
    }
    return Codec<float>::read(v, out, c);
  }
};

}  // namespace quelby::core
