#pragma once
// Strict JSON reading for records where a repeated key or a number kind
// matters. Built on a SAX parse, so deep input never recurses.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <string_view>

#include "core/fs.h"
#include "core/json_io.h"
#include "core/result.h"

namespace quelby::core {

struct StrictJsonLimits {
  std::size_t max_depth = 128;                   // nested arrays/objects
  // Input size: the largest store the program keeps (a store is never
  // written past what its reader reads); other input is bounded where it
  // arrives (HTTP bodies, messages, files).
  std::size_t max_bytes = store_max_bytes();
  // When set, asked for each repeated key with the JSON pointer of its
  // object ("" for the top level): true lets the later value stand, for
  // readers whose format only forbids repeats of the keys it knows.
  std::function<bool(std::string_view object_pointer, std::string_view key)> allow_duplicate = {};
  // When set, an integer literal beyond 64 bits is read as a float (for
  // readers whose format takes such a number as "not an integer") instead of
  // being refused.
  bool wide_integers_as_floats = false;
};

// Refuses, with a message naming the position: duplicate keys (the key and
// its JSON pointer), trailing data after the value, nesting deeper than
// max_depth, input larger than max_bytes (TooLarge), ill-formed UTF-8, and
// numbers that do not fit (an integer literal beyond 64 bits unless the
// limits take it as a float, a float beyond double). Integers stay unsigned or signed, decimals stay floats.
// Errors are Parse, except TooLarge for the two limits.
Result<Json> parse_strict(std::string_view text, const StrictJsonLimits& limits = {});
// Same checks, returning the unordered nlohmann::json.
Result<nlohmann::json> parse_strict_plain(std::string_view text,
                                          const StrictJsonLimits& limits = {});

// True when no array or object in `text` nests deeper than max_depth. A
// byte scan (strings skipped) that builds nothing, for checking untrusted
// text before a recursive consumer sees it; says nothing about validity.
bool json_nesting_within(std::string_view text, std::size_t max_depth) noexcept;

}  // namespace quelby::core
