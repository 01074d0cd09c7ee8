#pragma once
// A check that text is one JSON value (RFC 8259) and nothing else, without
// building anything: for text handed on as it is (a command's answer, a
// request body) where only its well-formedness matters. One pass, no
// allocation beyond the nesting stack.
#include <cstddef>
#include <string_view>

namespace quelby::core {

// True when `text` is exactly one JSON value, optionally surrounded by
// whitespace: strings of well-formed UTF-8 (no surrogates, no overlong
// forms) whose \u escapes pair their surrogates, numbers by the grammar, and
// no array or object nested deeper than `max_depth`. A byte-order mark is
// not JSON.
bool json_well_formed(std::string_view text, std::size_t max_depth) noexcept;

// The first byte from `p` on (or `end`) that a scan of a JSON string must
// look at: a quote, a backslash, a control character or a byte of a
// multi-byte sequence. Plain ASCII is taken sixteen bytes a step.
const unsigned char* json_plain_run_end(const unsigned char* p, const unsigned char* end) noexcept;

}  // namespace quelby::core
