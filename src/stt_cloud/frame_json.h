#pragma once
// Reading one JSON text frame of a streaming service: exactly one object
// (blanks may follow it), and the keys a message kind reads neither given
// twice nor of the wrong JSON type. Keys a kind does not read may repeat.
// Heavy header: include it from .cpp files only.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_io.h"
#include "core/result.h"

namespace quelby::stt_cloud::frames {

core::Error undecodable(std::string message);

class Frame {
public:
  static core::Result<Frame> parse(std::string_view text);

  const core::Json& root() const { return root_; }
  // The object's "type" string; undecodable without one, or when it is
  // repeated or no string.
  core::Result<std::string> type() const;
  // Undecodable when one of `keys` occurs twice in the object at `pointer`
  // ("" for the top level, "/channel", "/channel/alternatives/0", ...).
  core::Status unique(std::string_view pointer, std::initializer_list<const char*> keys) const;

private:
  struct Repeat {
    std::string object;
    std::string key;
  };
  core::Json root_;
  std::vector<Repeat> repeats_;
};

// Each reader leaves `out` alone when the key is absent (and, when
// `nullable`, when it is null).
core::Status read_bool(const core::Json& obj, const char* key, bool& out);
core::Status read_number(const core::Json& obj, const char* key, std::optional<double>& out, bool nullable);
core::Status read_string(const core::Json& obj, const char* key, std::optional<std::string>& out, bool nullable);
// A JSON integer (not a float, however whole) within [min, max].
core::Status read_integer(const core::Json& obj, const char* key, std::optional<std::int64_t>& out, std::int64_t min,
                          std::int64_t max, bool nullable);

}  // namespace quelby::stt_cloud::frames
