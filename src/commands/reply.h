#pragma once
// Command replies: a success value as compact JSON text (no spaces, no line
// breaks), unit and absent values as null. Records write their fields in
// declared order (their to_json into nlohmann::ordered_json); objects built
// at run time (nlohmann::json) list their keys in ascending byte order.
// Strings use the short escapes \b \f \n \r \t, \u00xx (lower case) for the
// other controls and copy non-ASCII as UTF-8. NaN and infinities are written
// as null. A value that cannot be written (ill-formed UTF-8 in a string)
// yields the writer's error and no partial text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace quelby::commands {

// The result of a command that only acts.
using Unit = std::monostate;

core::Result<std::string> encode_json(const nlohmann::json& value);
core::Result<std::string> encode_json(const nlohmann::ordered_json& value);
// A JSON string literal for text.
core::Result<std::string> encode_string(std::string_view text);

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class U>
struct is_optional<std::optional<U>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class U, class A>
struct is_vector<std::vector<U, A>> : std::true_type {};

core::Result<std::string> encode_bool(bool v);
core::Result<std::string> encode_signed(std::int64_t v);
core::Result<std::string> encode_unsigned(std::uint64_t v);
core::Result<std::string> encode_double(double v);
}  // namespace detail

template <class T>
core::Result<std::string> encode_reply(const T& value);

namespace detail {
template <class T>
core::Result<std::string> encode_list(const T& list) {
  std::string out;
  out.reserve(128);
  out.push_back('[');
  bool first = true;
  for (const auto& item : list) {
    auto one = encode_reply(item);
    if (!one) return one;
    if (!first) out.push_back(',');
    first = false;
    out += *one;
  }
  out.push_back(']');
  return out;
}
}  // namespace detail

template <class T>
core::Result<std::string> encode_reply(const T& value) {
  if constexpr (std::is_same_v<T, Unit> || std::is_same_v<T, std::nullptr_t>) {
    return std::string("null");
  } else if constexpr (detail::is_optional<T>::value) {
    if (!value) return std::string("null");
    return encode_reply(*value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return detail::encode_bool(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return detail::encode_signed(value);
  } else if constexpr (std::is_integral_v<T>) {
    return detail::encode_unsigned(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return detail::encode_double(static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return encode_string(std::string_view(value));
  } else if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>) {
    return encode_json(value);
  } else if constexpr (detail::is_vector<T>::value) {
    return detail::encode_list(value);
  } else if constexpr (std::is_constructible_v<nlohmann::ordered_json, const T&>) {
    // A record: its own to_json keeps the declared field order.
    try {
      return encode_json(nlohmann::ordered_json(value));
    } catch (const nlohmann::json::exception& e) {
      return core::fail(core::ErrorKind::Internal, e.what());
    }
  } else {
    try {
      return encode_json(nlohmann::json(value));
    } catch (const nlohmann::json::exception& e) {
      return core::fail(core::ErrorKind::Internal, e.what());
    }
  }
}

}  // namespace quelby::commands
