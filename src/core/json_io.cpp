/*
 * Turns JSON trees into text and text into trees, passing failures back as results instead of
 * letting the library's exceptions out. Writing scans the tree for non-finite numbers before
 * serializing, and the atomic file write starts only once the whole text exists. Both parsers hand
 * the text to the strict reader with one shared set of relaxed limits, and the discarded variants
 * drop the error. The scan and the conversion to an ordered tree keep explicit stacks, so nesting
 * uses heap rather than call stack.
 */
#include "core/json_io.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/fs.h"
#include "core/json_strict.h"

namespace quelby::core {

// The limit counts input bytes, not output: an escaped byte takes four characters, so 300 bytes
// can give 1203 with the dots. With max 2, "a", newline, "b" becomes a\x0A... because the third
// byte is cut.
std::string printable_ascii(std::string_view s, std::size_t max) {
  std::string out;
  for (unsigned char c : s.substr(0, max)) {
    if (c >= 0x20 && c < 0x7F)
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("\\x{:02X}", c);
  }
  if (s.size() > max) out += "...";
  return out;
}

// nlohmann's messages start with "[json.exception.parse_error.101] ".
std::string json_exception_text(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    auto end = what.find("] ");
    // Skips the bracket and the space after it; a message without that pair is kept whole.
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return printable_ascii(what, 300);
}

namespace {

bool is_non_finite(const Json& v) {
  return v.is_number_float() && !std::isfinite(v.get<double>());
}

// Walks the tree without recursion; answers the JSON pointer of the first
// non-finite number, if any.
std::optional<std::string> find_non_finite(const Json& root) {
  // The empty string is the JSON pointer of the whole document, so a bad root still differs from
  // nullopt.
  if (is_non_finite(root)) return std::string();
  struct Frame {
    const Json* node;
    Json::const_iterator it;
    std::size_t index;
  };
  std::vector<Frame> stack;
  if (root.is_structured()) stack.push_back({&root, root.cbegin(), 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.node->cend()) {
      stack.pop_back();
      continue;
    }
    const Json& child = *f.it;
    // Advance before any push: the push may reallocate the stack and leave f dangling. Each open
    // frame therefore stands one past the child being visited.
    ++f.it;
    ++f.index;
    if (is_non_finite(child) || child.is_structured()) {
      if (is_non_finite(child)) {
        nlohmann::json_pointer<std::string> ptr;
        // Steps each frame back by one to name the path. For {"a":[1,NaN]} the object's iterator
        // is just past "a" and the array's index is 2, giving /a/1.
        for (const Frame& g : stack) {
          if (g.node->is_object())
            ptr /= std::prev(g.it).key();
          else
            ptr /= g.index - 1;
        }
        return ptr.to_string();
      }
      stack.push_back({&child, child.cbegin(), 0});
    }
  }
  return std::nullopt;
}

Result<std::string> dump_checked(const Json& value, int indent) {
  // This has to come first, since dump writes such numbers as null without throwing.
  if (auto where = find_non_finite(value))
    return fail(ErrorKind::Invalid,
                fmt::format("cannot write a non-finite number at \"{}\"", *where));
  try {
    // The strict handler throws on ill-formed UTF-8, which the catch below turns into an Invalid
    // result.
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return fail(ErrorKind::Invalid, fmt::format("cannot write JSON: {}", json_exception_text(e.what())));
  }
}

}  // namespace

Result<std::string> dump_pretty(const Json& value) { return dump_checked(value, 2); }
// A negative indent makes dump put everything on one line.
Result<std::string> dump_compact(const Json& value) { return dump_checked(value, -1); }

namespace {

// The strict reader's road with the tolerant reader's rules: one builder,
// one depth limit, no lookup per key that grows with the object.
StrictJsonLimits tolerant_limits() {
  StrictJsonLimits limits;
  limits.max_depth = kMaxJsonDepth;
  // Lifts the size limit, so text length alone never refuses a parse here.
  limits.max_bytes = std::numeric_limits<std::size_t>::max();
  limits.allow_duplicate = [](std::string_view, std::string_view) { return true; };
  // For example, 18446744073709551616, one past the unsigned 64-bit range, becomes a double near
  // 1.8e19.
  limits.wide_integers_as_floats = true;
  return limits;
}

// Built on first use and then shared read-only, so parses do not construct the callback again.
const StrictJsonLimits& tolerant() {
  static const StrictJsonLimits limits = tolerant_limits();
  return limits;
}

}  // namespace

Result<Json> parse(std::string_view text) { return parse_strict(text, tolerant()); }

Result<nlohmann::json> parse_plain(std::string_view text) { return parse_strict_plain(text, tolerant()); }

Json parse_or_discarded(std::string_view text) {
  auto value = parse(text);
  return value ? std::move(*value) : Json(Json::value_t::discarded);
}

nlohmann::json parse_plain_or_discarded(std::string_view text) {
  auto value = parse_plain(text);
  return value ? std::move(*value) : nlohmann::json(nlohmann::json::value_t::discarded);
}

namespace {

// Signed and unsigned integers stay separate kinds. Arrays and objects must not come here, as the
// default would turn them into null; the caller handles them first.
Json ordered_scalar(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean: return Json(v.get<bool>());
    case nlohmann::json::value_t::number_integer: return Json(v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return Json(v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return Json(v.get<double>());
    case nlohmann::json::value_t::string: return Json(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::binary: return Json::binary(v.get_binary());
    case nlohmann::json::value_t::discarded: return Json(Json::value_t::discarded);
    default: return Json(nullptr);
  }
}

}  // namespace

Json to_ordered_json(const nlohmann::json& value) {
  struct Frame {
    const nlohmann::json* from;
    Json* to;
    nlohmann::json::const_iterator next;
  };
  std::vector<Frame> stack;
  // Fills `to` from `from`: a scalar at once, a container's members later.
  auto start = [&stack](const nlohmann::json& from, Json& to) {
    if (from.is_object()) {
      to = Json::object();
      stack.push_back({&from, &to, from.cbegin()});
    } else if (from.is_array()) {
      to = Json::array();
      to.get_ref<Json::array_t&>().reserve(from.size());
      stack.push_back({&from, &to, from.cbegin()});
    } else {
      to = ordered_scalar(from);
    }
  };
  Json out;
  start(value, out);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.from->cend()) {
      stack.pop_back();
      continue;
    }
    // Copies the position and advances the frame now, because start may push and invalidate f.
    const auto it = f.next++;
    // Only the innermost open container grows, so the places of the open
    // ones above it stay put.
    Json* slot = nullptr;
    if (f.from->is_object()) {
      auto& members = f.to->get_ref<Json::object_t&>();
      // Appends directly, without the ordered map's search for an equal key; the source object's
      // keys are already unique.
      members.emplace_back(it.key(), Json());
      slot = &members.back().second;
    } else {
      auto& items = f.to->get_ref<Json::array_t&>();
      items.emplace_back();
      slot = &items.back();
    }
    // The slot points into the tree, not the stack, so it survives a reallocation of the stack.
    start(*it, *slot);
  }
  return out;
}

Status write_json_atomic(const std::filesystem::path& path, const Json& value) {
  auto text = dump_pretty(value);
  // A value that cannot be serialized returns here, before the path is touched.
  if (!text) return fail(text.error());
  return write_file_atomic(path, *text);
}

}  // namespace quelby::core
