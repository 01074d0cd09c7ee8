#include "mcp/mcp_protocol.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_strict.h"
#include "core/json_text.h"
#include "core/text.h"

namespace quelby::mcp {

namespace {

// "Tool disabled", and the setting that builds the tool's group (a change of
// it restarts the server with the group).
std::string mcp_tool_disabled_message(McpGroup group) {
  switch (group) {
    case McpGroup::NotesRead:
    case McpGroup::BoardsRead:
      return "Tool disabled: turn on the setting mcp_notes_read_enabled";
    case McpGroup::NotesWrite:
    case McpGroup::BoardsWrite:
      return "Tool disabled: turn on the settings mcp_notes_read_enabled and mcp_notes_write_enabled";
    case McpGroup::Calendar:  // answered "[]" while off
    case McpGroup::Direct:
      break;
  }
  return "Tool disabled";
}

using nlohmann::json;

constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

json success(const json& id, json result) { return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; }

std::optional<std::string> trimmed_string(const json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view t = core::text::trim(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// An integral float (2.0) is the integer it writes, as a schema reads it;
// one past 64 bits is no count.
std::optional<std::uint64_t> non_negative_integer(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    const auto i = v->get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (d >= 0 && d < 18446744073709551616.0 && std::trunc(d) == d) return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

bool has_non_space(std::string_view s) { return !core::text::trim(s).empty(); }

// The array arguments whose elements are records: the members their items
// schema names, in the order of the shorthand the handlers take as well (a
// card proposal as [title, owner, due, body], a label as its name), which
// are also the members whose repeat fails the call.
enum class Shorthand : std::uint8_t { Array, String };
struct ElementMembers {
  std::string_view argument;
  std::vector<std::string_view> members;
  Shorthand shorthand;

  // A shorthand element as the object it stands for; any other as it is.
  json as_object(const json& e) const {
    if (shorthand == Shorthand::String && e.is_string()) return json{{std::string(members.front()), e}};
    if (shorthand != Shorthand::Array || !e.is_array() || e.empty() || e.size() > members.size()) return e;
    json out = json::object();
    for (std::size_t k = 0; k < e.size(); ++k) out[std::string(members[k])] = e[k];
    return out;
  }
};
const std::vector<ElementMembers>& element_members() {
  static const std::vector<ElementMembers> known = {
      {"cards", {"title", "owner", "due", "body"}, Shorthand::Array},
      {"labels", {"name", "color"}, Shorthand::String},
  };
  return known;
}
const ElementMembers* element_members_of(std::string_view argument) {
  for (const auto& e : element_members())
    if (e.argument == argument) return &e;
  return nullptr;
}

constexpr std::string_view kArgumentsPointer = "/params/arguments/";

// "/<digits>" at the start of `pointer`, taken off: the index of a
// message in a batch.
std::optional<std::size_t> take_batch_index(std::string_view& pointer) {
  if (!pointer.starts_with('/')) return std::nullopt;
  const auto end = pointer.find('/', 1);
  const std::string_view digits = pointer.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  pointer.remove_prefix(1 + digits.size());
  return static_cast<std::size_t>(std::stoul(std::string(digits)));
}

// "/params/arguments/<argument>/<index>" split, or nothing; in a batch the
// message's own index comes first.
std::optional<std::pair<std::string_view, std::size_t>> element_pointer(std::string_view pointer,
                                                                        bool in_batch = false) {
  if (in_batch && !take_batch_index(pointer)) return std::nullopt;
  if (!pointer.starts_with(kArgumentsPointer)) return std::nullopt;
  pointer.remove_prefix(kArgumentsPointer.size());
  const auto slash = pointer.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view digits = pointer.substr(slash + 1);
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  return std::make_pair(pointer.substr(0, slash), static_cast<std::size_t>(std::stoul(std::string(digits))));
}

// Why an argument breaks the schema "tools/list" shows, its elements
// included: a record element is checked in its object form, and one that
// gives a member twice (the first such element) is refused.
std::optional<std::string> argument_mismatch(const McpArgSpec& a, const json& value, const McpRepeatedMembers& repeated) {
  const ElementMembers* records = element_members_of(a.name);
  if (!records || !value.is_array()) return mcp_schema_mismatch(a, value);
  std::optional<std::pair<std::size_t, std::string_view>> twice;
  for (const auto& [pointer, member] : repeated) {
    auto at = element_pointer(pointer);
    if (at && at->first == a.name && (!twice || at->second < twice->first)) twice.emplace(at->second, member);
  }
  if (twice) return fmt::format("{}[{}].{} is given twice", a.name, twice->first, twice->second);
  json objects = json::array();
  for (const auto& e : value) objects.push_back(records->as_object(e));
  return mcp_schema_mismatch(a, objects);
}

// The first failing check's message, or none with `out` filled. A value
// that breaks the argument's schema is refused, null standing for a value
// left out; within the schema the kind's own reading applies.
std::optional<std::string> extract(const McpToolSpec& spec, const json& arguments, const McpRepeatedMembers& repeated,
                                   McpToolArgs& out) {
  for (const auto& a : spec.args) {
    const json* v = nullptr;
    if (arguments.is_object()) {
      auto it = arguments.find(std::string(a.name));
      if (it != arguments.end()) v = &*it;
    }
    const json* given = v && !v->is_null() ? v : nullptr;
    auto mismatch = [&a](const json& value) { return mcp_schema_mismatch(a, value); };
    auto given_mismatch = [&]() -> std::optional<std::string> { return given ? mismatch(*given) : std::nullopt; };
    switch (a.kind) {
      case McpArgKind::Required: {
        auto t = trimmed_string(v);
        if (!t) return std::string(a.name) + " argument is required";
        if (auto m = mismatch(json(*t))) return m;
        out.set_text(a.name, std::move(*t));
        break;
      }
      case McpArgKind::Optional:
        if (auto m = given_mismatch()) return m;
        if (auto t = trimmed_string(v)) out.set_text(a.name, std::move(*t));
        break;
      case McpArgKind::RawText:
        if (!v || !v->is_string() || !has_non_space(v->get_ref<const std::string&>())) return std::string(a.message);
        out.set_text(a.name, v->get<std::string>());
        break;
      case McpArgKind::RawOptionalText:
        if (auto m = given_mismatch()) return m;
        if (v && v->is_string()) out.set_text(a.name, v->get<std::string>());
        break;
      case McpArgKind::Boolean:
        if (!v || !v->is_boolean()) return std::string(a.message);
        out.set_flag(a.name, v->get<bool>());
        break;
      case McpArgKind::Number:
        if (!v || !v->is_number()) return std::string(a.message);
        out.set_number(a.name, v->get<double>());
        break;
      case McpArgKind::Count: {
        if (auto m = given_mismatch()) return m;
        std::uint64_t n = non_negative_integer(v).value_or(a.default_count);
        if (a.clamp) n = std::clamp<std::uint64_t>(n, 1, 50);
        out.set_count(a.name, n);
        break;
      }
      case McpArgKind::OptionalU32:
        if (auto m = given_mismatch()) return m;
        if (auto n = non_negative_integer(v); n && *n <= std::numeric_limits<std::uint32_t>::max())
          out.set_count(a.name, *n);
        break;
      case McpArgKind::LeadTimes: {
        if (!given) break;
        if (mismatch(*given)) return std::string("lead_times must be an array of integers or null");
        std::vector<std::uint32_t> minutes;
        for (const auto& e : *given) {
          auto n = non_negative_integer(&e);
          if (n && *n <= std::numeric_limits<std::uint32_t>::max()) minutes.push_back(static_cast<std::uint32_t>(*n));
        }
        out.set_minutes(a.name, std::move(minutes));
        break;
      }
      case McpArgKind::LabelArray:
        if (!v || !v->is_array()) return std::string(a.message);
        if (auto m = argument_mismatch(a, *v, repeated)) return m;
        out.set_json(a.name, mcp_dump(*v));
        break;
      case McpArgKind::IdList: {
        if (!v || !v->is_array()) return std::string(a.name) + " argument is required (array of strings)";
        if (auto m = mismatch(*v)) return m;
        std::vector<std::string> ids;
        for (const auto& e : *v)
          if (auto t = trimmed_string(&e)) ids.push_back(std::move(*t));
        if (ids.empty()) return std::string(a.name) + " must be a non-empty array of strings";
        out.set_list(a.name, std::move(ids));
        break;
      }
      case McpArgKind::Tags: {
        if (!given) break;
        if (auto m = mismatch(*given)) return m;
        std::vector<std::string> tags;
        for (const auto& e : *given)
          if (auto t = trimmed_string(&e)) tags.push_back(std::move(*t));
        out.set_list(a.name, std::move(tags));
        break;
      }
      case McpArgKind::RequiredJson:
        if (!v || v->is_null()) return std::string(a.name) + " argument is required";
        [[fallthrough]];
      case McpArgKind::RawJson:
        if (given)
          if (auto m = argument_mismatch(a, *given, repeated)) return m;
        out.set_json(a.name, given ? mcp_dump(*given) : std::string("null"));
        break;
    }
  }
  return std::nullopt;
}

json content_result(std::string text, bool is_error) {
  json result{{"content", json::array({json{{"type", "text"}, {"text", std::move(text)}}})}};
  if (is_error) result["isError"] = true;
  return result;
}

// What each byte adds when written inside a JSON string: a quote, a
// backslash and the five short escapes one byte, another control character
// five (\u00xx); and, only for text that is not well-formed UTF-8, what a
// broken byte can add at most (U+FFFD).
struct EscapeExtra {
  std::array<std::uint8_t, 256> valid{};
  std::array<std::uint8_t, 256> bound{};
  std::array<char, 256> letter{};  // of a two-byte escape
};
constexpr EscapeExtra kEscapeExtra = [] {
  EscapeExtra e;
  for (std::size_t c = 0; c < 0x20; ++c) e.valid[c] = 5;
  constexpr std::pair<char, char> kShort[] = {{'"', '"'},  {'\\', '\\'}, {'\b', 'b'}, {'\t', 't'},
                                              {'\n', 'n'}, {'\f', 'f'},   {'\r', 'r'}};
  for (const auto& [c, letter] : kShort) {
    e.valid[static_cast<unsigned char>(c)] = 1;
    e.letter[static_cast<unsigned char>(c)] = letter;
  }
  e.bound = e.valid;
  for (std::size_t c = 0x80; c < 0x100; ++c) e.bound[c] = 2;
  return e;
}();

// The JSON string of well-formed UTF-8 `text` (as core::append_json_string
// writes it) put in place inside the text's own buffer, behind `head` and
// before `tail`; the buffer must have room for all of it. Written from the
// end, so each byte is read before its place is taken.
void escape_in_place(std::string& text, std::string_view head, std::size_t escaped, std::string_view tail) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t n = text.size();
  text.resize(head.size() + escaped + tail.size());
  char* d = text.data();
  std::memcpy(d + head.size() + escaped, tail.data(), tail.size());
  std::size_t w = head.size() + escaped - 1;
  d[w] = '"';
  const auto plain = [d](std::size_t i) { return kEscapeExtra.valid[static_cast<unsigned char>(d[i])] == 0; };
  for (std::size_t r = n; r > 0;) {
    // The run of bytes that stay as they are moves in one piece.
    std::size_t start = r;
    while (start > 0 && plain(start - 1)) --start;
    w -= r - start;
    std::memmove(d + w, d + start, r - start);
    if (start == 0) break;
    r = start - 1;
    const auto c = static_cast<unsigned char>(d[r]);
    switch (kEscapeExtra.valid[c]) {
      case 1:
        d[--w] = kEscapeExtra.letter[c];
        d[--w] = '\\';
        break;
      default: {
        w -= 6;
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        std::memcpy(d + w, esc, sizeof esc);
      }
    }
  }
  d[--w] = '"';
  std::memcpy(d, head.data(), head.size());
}

// A tool call's answer as content_result's members in their order, written
// once. A well-formed text is escaped where it lies when its buffer has
// room (a listing of the notes is written with that room), so the answer
// takes no more memory than the text; otherwise the escaped text goes into
// a buffer sized for it, and the answer is held as the text and the answer.
std::string tool_answer_text(const json& id, std::string text, bool is_error) {
  const std::string head = R"({"id":)" + mcp_dump(id) + R"(,"jsonrpc":"2.0","result":{"content":[{"text":)";
  const std::string_view tail = is_error ? R"(,"type":"text"}],"isError":true}})" : R"(,"type":"text"}]}})";
  const bool valid = core::text::is_valid_utf8(text);
  const auto& extra = valid ? kEscapeExtra.valid : kEscapeExtra.bound;
  std::size_t escaped = text.size() + 2;
  for (const char c : text) escaped += extra[static_cast<unsigned char>(c)];
  if (valid && head.size() + escaped + tail.size() <= text.capacity()) {
    escape_in_place(text, head, escaped, tail);
    return text;
  }
  std::string out;
  out.reserve(head.size() + escaped + tail.size());
  out.append(head);
  core::append_json_string(out, text, core::Utf8Mend::Subpart);
  std::string().swap(text);
  out.append(tail);
  return out;
}

}  // namespace

core::Result<json> mcp_parse_message(std::string_view body, McpRepeatedMembers& repeated) {
  core::StrictJsonLimits limits;
  // An integer too wide for 64 bits is a number that is no count: the
  // argument falls back to its default instead of failing the request.
  limits.wide_integers_as_floats = true;
  const auto first = body.find_first_not_of(" \t\r\n");
  const bool batch = first != std::string_view::npos && body[first] == '[';
  limits.allow_duplicate = [&repeated, batch](std::string_view pointer, std::string_view key) {
    auto at = element_pointer(pointer, batch);
    if (!at) return false;
    const ElementMembers* e = element_members_of(at->first);
    if (!e) return false;
    // A repeat of a member the element's reader ignores is harmless.
    if (std::find(e->members.begin(), e->members.end(), key) != e->members.end())
      repeated.emplace(std::string(pointer), std::string(key));
    return true;
  };
  return core::parse_strict_plain(body, limits);
}

bool mcp_supported_protocol(std::string_view v) {
  return v == "2025-06-18" || v == "2025-03-26" || v == "2024-11-05";
}

std::string mcp_dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

json mcp_error_response(const json& id, int code, std::string_view message) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", json{{"code", code}, {"message", message}}}};
}

bool mcp_is_notification(const json& value) {
  if (!value.is_object()) return false;
  auto m = value.find("method");
  return m != value.end() && m->is_string() && !value.contains("id");
}

McpRepeatedMembers mcp_batch_member_repeats(const McpRepeatedMembers& repeated, std::size_t index) {
  McpRepeatedMembers out;
  for (const auto& [pointer, member] : repeated) {
    std::string_view rest = pointer;
    if (take_batch_index(rest) == index) out.emplace(std::string(rest), member);
  }
  return out;
}

McpDispatch mcp_prepare_call(const json& id, const json* params, const McpServerContext& context,
                             const McpRepeatedMembers& repeated) {
  if (!params) return mcp_error_response(id, kInvalidParams, "Missing params");
  if (!params->is_object()) return mcp_error_response(id, kInvalidParams, "Missing tool name");
  auto name_it = params->find("name");
  if (name_it == params->end() || !name_it->is_string()) return mcp_error_response(id, kInvalidParams, "Missing tool name");
  const std::string& name = name_it->get_ref<const std::string&>();
  const McpToolSpec* spec = mcp_find_tool(name);
  if (!spec) return mcp_error_response(id, kInvalidParams, "Unknown tool");
  auto handler = context.handlers.find(name);
  if (!context.has_group(spec->group) || handler == context.handlers.end()) {
    if (spec->group == McpGroup::Calendar) return success(id, content_result("[]", false));
    return mcp_error_response(id, kInvalidParams, mcp_tool_disabled_message(spec->group));
  }
  static const json kNull;
  auto args_it = params->find("arguments");
  const json& arguments = args_it == params->end() ? kNull : *args_it;
  McpPreparedCall call{id, mcp_tool_lane(*spec), handler->second, {}};
  if (auto refused = extract(*spec, arguments, repeated, call.args))
    return mcp_error_response(id, kInvalidParams, *refused);
  return call;
}

std::string mcp_run_call(const McpPreparedCall& call) {
  core::Result<std::string> outcome = core::fail(core::ErrorKind::Internal, "the tool failed");
  try {
    outcome = call.handler(call.args);
  } catch (const std::exception& e) {
    outcome = core::fail(core::ErrorKind::Internal, e.what());
  }
  if (!outcome) return tool_answer_text(call.id, std::move(outcome.error().message), true);
  return tool_answer_text(call.id, std::move(*outcome), false);
}

namespace {

json settle(McpDispatch d) {
  if (auto* call = std::get_if<McpPreparedCall>(&d)) return json::parse(mcp_run_call(*call));
  return std::get<json>(std::move(d));
}

}  // namespace

json mcp_call_tool(const json& id, const json* params, const McpServerContext& context,
                   const McpRepeatedMembers& repeated) {
  return settle(mcp_prepare_call(id, params, context, repeated));
}

json mcp_dispatch_method(const json& message, const McpServerContext& context, const McpRepeatedMembers& repeated) {
  return settle(mcp_prepare_method(message, context, repeated));
}

McpDispatch mcp_prepare_method(const json& message, const McpServerContext& context,
                               const McpRepeatedMembers& repeated) {
  json id = nullptr;
  if (message.is_object()) {
    if (auto it = message.find("id"); it != message.end()) id = *it;
  }
  if (!message.is_object()) return mcp_error_response(id, kInvalidRequest, "Invalid request");
  auto m = message.find("method");
  if (m == message.end() || !m->is_string()) return mcp_error_response(id, kInvalidRequest, "Invalid request");
  const std::string& method = m->get_ref<const std::string&>();
  auto p = message.find("params");
  const json* params = p == message.end() ? nullptr : &*p;
  if (method == "ping") return success(id, json::object());
  if (method == "initialize") {
    std::string version(kMcpLatestProtocol);
    if (params && params->is_object()) {
      auto v = params->find("protocolVersion");
      if (v != params->end() && v->is_string() && mcp_supported_protocol(v->get_ref<const std::string&>()))
        version = v->get<std::string>();
    }
    return success(id, json{{"protocolVersion", version},
                            {"capabilities", json{{"tools", json::object()}}},
                            {"serverInfo", json{{"name", kMcpServerName}, {"version", kMcpServerVersion}}}});
  }
  if (method == "tools/list") return success(id, json{{"tools", mcp_list_tools(context)}});
  if (method == "tools/call") return mcp_prepare_call(id, params, context, repeated);
  return mcp_error_response(id, kMethodNotFound, "Method not found");
}

}  // namespace quelby::mcp
