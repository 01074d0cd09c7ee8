#pragma once
// Shared machinery of the settings readers: a pull reader over JSON text
// (positions, duplicates and first-error order need a streaming read), a
// cursor over a parsed value with the same interface, and the messages.
// Internal to src/settings; nlohmann stays out of the public header.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quelby::settings::detail {

// Bytes: nlohmann's binary kind, which no JSON text makes; never accepted.
enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object, Bytes };

// A scalar that was read, or a container that was only looked at.
struct Scalar {
  Kind kind = Kind::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
  std::string_view s;  // valid until the next string is read
};

// "null", "boolean `true`", "integer `7`", "floating point `5.0`",
// "string \"x\"", "sequence", "map".
std::string describe(const Scalar& v);
std::string format_float(double f);
std::string invalid_type(const Scalar& found, std::string_view expected);
std::string invalid_value_integer(const Scalar& found, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);

// Pull reader over JSON text. Containers count against max_depth while open,
// the ones skip_value() walks (with a heap stack) too.
class TextReader {
 public:
  static constexpr bool is_text = true;
  explicit TextReader(std::string_view text, std::size_t max_depth = 128)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()),
        max_depth_(max_depth) {}

  core::Error err(std::string msg) const;  // appends " at line L column C"

  void skip_ws();
  bool at_end() { skip_ws(); return p_ == end_; }
  int peek_char() { skip_ws(); return p_ == end_ ? -1 : static_cast<unsigned char>(*p_); }

  // Scalars are consumed; for '[' or '{' only the kind is reported.
  core::Result<Scalar> next();
  core::Status skip_value();

  core::Status begin_seq();
  // Moves to the next element; false at ']' (left in place).
  core::Result<bool> seq_next();
  core::Status seq_close();  // consumes ']'
  // After the last field of a record in array form.
  core::Status record_seq_end(std::size_t read);

  core::Status begin_map();
  // Reads the next key (not the ':'); nullopt at '}' (left in place).
  core::Result<std::optional<std::string_view>> map_next_key();
  core::Status map_colon();
  core::Status map_close();  // consumes '}'

  // Text-only steps of the enum reader.
  core::Status expect_char(char c, std::string_view msg_if_other);

 private:
  core::Result<std::string_view> parse_string();
  core::Status parse_number(Scalar& out);
  core::Status parse_literal(std::string_view word);
  core::Status open(char c);
  core::Result<bool> next_in(char close, bool& first, const char* eof_msg, const char* comma_msg);

  const char* begin_;
  const char* p_;
  const char* end_;
  std::size_t depth_ = 0;
  std::size_t max_depth_;
  std::string scratch_;
  std::vector<bool> firsts_;  // per open container: no member read yet
};

// Cursor over a parsed value, reading where the value stands.
class ValueReader {
 public:
  static constexpr bool is_text = false;
  explicit ValueReader(const nlohmann::json& root) : cur_(&root) {}

  core::Error err(std::string msg) const { return {core::ErrorKind::Parse, std::move(msg)}; }
  const nlohmann::json& current() const { return *cur_; }

  core::Result<Scalar> next();
  core::Status skip_value() { return {}; }

  core::Status begin_seq();
  core::Result<bool> seq_next();
  core::Status seq_close();
  core::Status record_seq_end(std::size_t read);

  core::Status begin_map();
  core::Result<std::optional<std::string_view>> map_next_key();
  core::Status map_colon() { return {}; }
  core::Status map_close();

 private:
  struct Frame {
    const nlohmann::json* node;
    const nlohmann::json* parent_cur;
    std::size_t index = 0;
    nlohmann::json::const_iterator it;
  };
  const nlohmann::json* cur_;
  std::vector<Frame> frames_;
};

// Scalar kinds: the message comes without position; callers wrap it.
using Msg = std::expected<void, std::string>;
Msg to_bool(const Scalar& v, bool& out);
Msg to_string(const Scalar& v, std::string& out);
// null is reported as Kind::Null for the caller to decide; non-finite results
// (a number beyond the f32 range) are refused.
Msg to_f32(const Scalar& v, float& out);
Msg to_i32(const Scalar& v, std::int32_t& out);
Msg to_unsigned(const Scalar& v, std::uint64_t max, std::string_view name, std::uint64_t& out);

}  // namespace quelby::settings::detail
