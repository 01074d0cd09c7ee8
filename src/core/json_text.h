#pragma once
// JSON text written in one pass into a growing buffer, compact or pretty:
// the form of the program's files and answers. Pretty is a two-space indent,
// `"key": value`, one member or element per line, and empty containers as
// [] and {}; compact has no white space at all. No tree is built, which for
// the large stores costs more than the text itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quelby::core {

using Json = nlohmann::ordered_json;  // as in core/json_io.h

// How ill-formed UTF-8 in a string is mended as it is written: every bad
// byte as one U+FFFD, or every maximal ill-formed subpart as one (the rule
// of core::text::to_valid_utf8). Well-formed text is the same either way.
enum class Utf8Mend : std::uint8_t { EachByte, Subpart };

// Appends `s` as a JSON string: `"` and `\` escaped, \b \t \n \f \r, other
// control characters as lower-case \u00xx; '/', 0x7F and non-ASCII kept.
// Ill-formed UTF-8 is mended, so the text always reads back.
void append_json_string(std::string& out, std::string_view s, Utf8Mend mend = Utf8Mend::EachByte);
// `s` with every ill-formed byte replaced by U+FFFD.
std::string utf8_repaired(std::string_view s);

// A finite double as the shortest text that reads back to it: whole values
// with ".0", the exponent form below 1e-5 and from 1e16 ("1e16", "1.5e-7",
// "0.00001", "-0.0").
void append_json_double(std::string& out, double value);
// A finite float as its shortest text, ".0" for whole values and the
// exponent without sign or padding ("0.998", "1e-7", "3.4028235e38").
void append_json_f32(std::string& out, float value);

struct JsonTextForm {
  bool pretty = false;
  Utf8Mend mend = Utf8Mend::EachByte;
};

class JsonText {
 public:
  JsonText(std::string& out, JsonTextForm form) : out_(out), form_(form) {}
  JsonText(std::string& out, bool pretty) : JsonText(out, JsonTextForm{pretty}) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k);
  void string(std::string_view s);
  void boolean(bool b) {
    element();
    out_.append(b ? "true" : "false");
  }
  void null() {
    element();
    out_.append("null");
  }
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  // Non-finite numbers have no JSON form: written as null, and the text is
  // marked as not faithful.
  void f32(float v);
  void f64(double v);
  // A parsed value in the same form, members in their order, floats as f64.
  void value(const Json& v);

  // False once a value could not be written as it is (a non-finite number).
  bool faithful() const { return faithful_; }
  const JsonTextForm& form() const { return form_; }

 private:
  void open(char c) {
    element();
    out_.push_back(c);
    has_items_.push_back(0);
  }
  void close(char c) {
    const bool had = has_items_.back() != 0;
    has_items_.pop_back();
    if (form_.pretty && had) newline_indent(has_items_.size());
    out_.push_back(c);
  }
  // The comma and indent before a value in an array, or before a key.
  void element() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (has_items_.empty()) return;
    std::uint8_t& has = has_items_.back();
    if (has) out_.push_back(',');
    has = 1;
    if (form_.pretty) newline_indent(has_items_.size());
  }
  void newline_indent(std::size_t depth);

  std::string& out_;
  JsonTextForm form_;
  bool after_key_ = false;
  bool faithful_ = true;
  std::vector<std::uint8_t> has_items_;  // one per open container: 1 once it holds one
};

}  // namespace quelby::core
