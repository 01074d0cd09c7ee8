/*
 * Parses a text frame into a JSON object and notes which keys were repeated and where, so that
 * each message kind can refuse just the repeats it cares about. Frame::parse fills the object and
 * the list; type and unique look the list up. The read functions fetch typed values and know
 * nothing of repeats, so unique has to be called before them.
 */
#include "stt_cloud/frame_json.h"

#include <fmt/format.h>

#include "core/json_strict.h"

namespace quelby::stt_cloud::frames {

core::Error undecodable(std::string message) { return core::Error(core::ErrorKind::Parse, std::move(message)); }

core::Result<Frame> Frame::parse(std::string_view text) {
  Frame frame;
  core::StrictJsonLimits limits;
  limits.max_depth = 64;
  // Accepts each repeat and records it, because the message kind, and with it the keys that
  // matter, is not known yet. The names are copied, since the views need not outlive the call.
  limits.allow_duplicate = [&frame](std::string_view object, std::string_view key) {
    frame.repeats_.push_back({std::string(object), std::string(key)});
    return true;
  };
  auto root = core::parse_strict(text, limits);
  if (!root) return core::fail(root.error());
  // An array or a bare number is valid JSON, but the key lookups that follow need an object.
  if (!root->is_object()) return core::fail(undecodable("the message is not a JSON object"));
  frame.root_ = std::move(*root);
  return frame;
}

core::Result<std::string> Frame::type() const {
  // Checked before the lookup, so a frame with two types is refused instead of being read as one
  // of them.
  if (auto u = unique("", {"type"}); !u) return core::fail(u.error());
  auto it = root_.find("type");
  if (it == root_.end()) return core::fail(undecodable("missing field \"type\""));
  if (!it->is_string()) return core::fail(undecodable("\"type\" is not a string"));
  return it->get<std::string>();
}

core::Status Frame::unique(std::string_view pointer, std::initializer_list<const char*> keys) const {
  for (const char* key : keys) {
    for (const auto& r : repeats_) {
      // Both place and name must match: a repeated "x" at the top level does not fail unique("",
      // {"type"}), nor does a "type" repeated inside "/channel".
      if (r.object == pointer && r.key == key) return core::fail(undecodable(fmt::format("duplicate key \"{}\"", key)));
    }
  }
  return core::ok();
}

core::Status read_bool(const core::Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return core::ok();
  // Null is not a boolean and fails here; only an absent key keeps the caller's default.
  if (!it->is_boolean()) return core::fail(undecodable(fmt::format("\"{}\" is not a boolean", key)));
  out = it->get<bool>();
  return core::ok();
}

core::Status read_number(const core::Json& obj, const char* key, std::optional<double>& out, bool nullable) {
  auto it = obj.find(key);
  if (it == obj.end()) return core::ok();
  if (nullable && it->is_null()) return core::ok();
  if (!it->is_number()) return core::fail(undecodable(fmt::format("\"{}\" is not a number", key)));
  // Integers are numbers too: 5 is stored as 5.0.
  out = it->get<double>();
  return core::ok();
}

core::Status read_string(const core::Json& obj, const char* key, std::optional<std::string>& out, bool nullable) {
  auto it = obj.find(key);
  if (it == obj.end()) return core::ok();
  if (nullable && it->is_null()) return core::ok();
  if (!it->is_string()) return core::fail(undecodable(fmt::format("\"{}\" is not a string", key)));
  // An empty string is stored as a value, so the caller can tell it from an absent key.
  out = it->get<std::string>();
  return core::ok();
}

core::Status read_integer(const core::Json& obj, const char* key, std::optional<std::int64_t>& out, std::int64_t min,
                          std::int64_t max, bool nullable) {
  auto it = obj.find(key);
  if (it == obj.end()) return core::ok();
  if (nullable && it->is_null()) return core::ok();
  // A value of the wrong type gets this same error, which names both limits.
  const auto out_of_range = [&] {
    return core::fail(undecodable(fmt::format("\"{}\" is not an integer from {} to {}", key, min, max)));
  };
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(max)) return out_of_range();
    out = static_cast<std::int64_t>(v);
  } else if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v < min || v > max) return out_of_range();
    out = v;
  } else {
    return out_of_range();
  }
  return core::ok();
}

}  // namespace quelby::stt_cloud::frames
