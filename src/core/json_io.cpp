#include "core/json_io.h"

#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "core/fs.h"

namespace quelby::core {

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
    ++f.it;
    ++f.index;
    if (is_non_finite(child) || child.is_structured()) {
      if (is_non_finite(child)) {
        nlohmann::json_pointer<std::string> ptr;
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
  if (auto where = find_non_finite(value))
    return fail(ErrorKind::Invalid,
                fmt::format("cannot write a non-finite number at \"{}\"", *where));
  try {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return fail(ErrorKind::Invalid, fmt::format("cannot write JSON: {}", json_exception_text(e.what())));
  }
}

}  // namespace

Result<std::string> dump_pretty(const Json& value) { return dump_checked(value, 2); }
Result<std::string> dump_compact(const Json& value) { return dump_checked(value, -1); }

Result<Json> parse(std::string_view text) {
  // The lexer takes a NUL outside a string for the end of the input; in a
  // string one is refused. So a NUL is never part of a value read here:
  // after a value it is trailing data, before its end a stray byte.
  const auto nul = text.find('\0');
  try {
    Json value = Json::parse(text.begin(), text.end());
    if (nul != std::string_view::npos)
      return fail(ErrorKind::Parse, fmt::format("invalid JSON at byte {}: unexpected data after the JSON value", nul + 1));
    return value;
  } catch (const nlohmann::json::parse_error& e) {
    if (nul != std::string_view::npos && e.byte == nul + 1 &&
        std::string_view(e.what()).find("end of input") != std::string_view::npos)
      return fail(ErrorKind::Parse, fmt::format("invalid JSON at byte {}: unexpected NUL byte", e.byte));
    return fail(ErrorKind::Parse,
                fmt::format("invalid JSON at byte {}: {}", e.byte, json_exception_text(e.what())));
  } catch (const nlohmann::json::exception& e) {
    return fail(ErrorKind::Parse, fmt::format("invalid JSON: {}", json_exception_text(e.what())));
  }
}

Status write_json_atomic(const std::filesystem::path& path, const Json& value) {
  auto text = dump_pretty(value);
  if (!text) return fail(text.error());
  return write_file_atomic(path, *text);
}

}  // namespace quelby::core
