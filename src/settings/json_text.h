#pragma once
// Internal to the settings writers: a one-pass JSON text writer into a
// growing buffer, compact or pretty (2-space indent).
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings_lists.h"

namespace quelby::settings::detail {

// `s` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8_repaired(std::string_view s);

class JsonText {
 public:
  JsonText(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k);
  void string(std::string_view s);
  void boolean(bool b);
  void null();
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f32(float v);  // finite only

 private:
  void open(char c);
  void close(char c);
  void element();  // comma and indent before a value in an array / a key
  void newline_indent(std::size_t depth);

  std::string& out_;
  bool pretty_;
  bool after_key_ = false;
  std::vector<bool> has_items_;  // one per open container
};

// One list record as a JSON object, members in field order.
void write_record(JsonText& w, const DictionaryEntry& e);
void write_record(JsonText& w, const WordSuggestion& e);
void write_record(JsonText& w, const NotesPromptPreset& e);
void write_record(JsonText& w, const AppProfile& e);
void write_record(JsonText& w, const VoiceLaunchEntry& e);
void write_record(JsonText& w, const Snippet& e);

// A string value, repaired first when it is not well-formed UTF-8.
nlohmann::json string_value(const std::string& s);

}  // namespace quelby::settings::detail
