#include "mcp/mcp_protocol.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace quelby::mcp {

namespace {

using nlohmann::json;

constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kToolFailed = -32000;

json success(const json& id, json result) { return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; }

std::optional<std::string> trimmed_string(const json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view t = core::text::trim(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::uint64_t> non_negative_integer(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    const auto i = v->get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

bool has_non_space(std::string_view s) { return !core::text::trim(s).empty(); }

// The first failing check's message, or none with `out` filled.
std::optional<std::string> extract(const McpToolSpec& spec, const json& arguments, McpToolArgs& out) {
  for (const auto& a : spec.args) {
    const json* v = nullptr;
    if (arguments.is_object()) {
      auto it = arguments.find(std::string(a.name));
      if (it != arguments.end()) v = &*it;
    }
    switch (a.kind) {
      case McpArgKind::Required: {
        auto t = trimmed_string(v);
        if (!t) return std::string(a.name) + " argument is required";
        out.set_text(a.name, std::move(*t));
        break;
      }
      case McpArgKind::RequiredRaw:
        if (!v || !v->is_string()) return std::string(a.name) + " argument is required";
        out.set_text(a.name, v->get<std::string>());
        break;
      case McpArgKind::Optional:
        if (auto t = trimmed_string(v)) out.set_text(a.name, std::move(*t));
        break;
      case McpArgKind::RawText:
        if (!v || !v->is_string() || !has_non_space(v->get_ref<const std::string&>())) return std::string(a.message);
        out.set_text(a.name, v->get<std::string>());
        break;
      case McpArgKind::RawOptionalText:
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
        std::uint64_t n = non_negative_integer(v).value_or(a.default_count);
        if (a.clamp) n = std::clamp<std::uint64_t>(n, 1, 50);
        out.set_count(a.name, n);
        break;
      }
      case McpArgKind::OptionalU32:
        if (auto n = non_negative_integer(v); n && *n <= std::numeric_limits<std::uint32_t>::max())
          out.set_count(a.name, *n);
        break;
      case McpArgKind::LeadTimes: {
        if (!v || v->is_null()) break;
        if (!v->is_array()) return std::string("lead_times must be an array of integers or null");
        std::vector<std::uint32_t> minutes;
        for (const auto& e : *v) {
          auto n = non_negative_integer(&e);
          if (n && *n <= std::numeric_limits<std::uint32_t>::max()) minutes.push_back(static_cast<std::uint32_t>(*n));
        }
        out.set_minutes(a.name, std::move(minutes));
        break;
      }
      case McpArgKind::LabelArray:
        if (!v || !v->is_array()) return std::string(a.message);
        out.set_json(a.name, mcp_dump(*v));
        break;
      case McpArgKind::IdList: {
        if (!v || !v->is_array()) return std::string(a.name) + " argument is required (array of strings)";
        std::vector<std::string> ids;
        for (const auto& e : *v)
          if (auto t = trimmed_string(&e)) ids.push_back(std::move(*t));
        if (ids.empty()) return std::string(a.name) + " must be a non-empty array of strings";
        out.set_list(a.name, std::move(ids));
        break;
      }
      case McpArgKind::Tags: {
        if (!v || !v->is_array()) break;
        std::vector<std::string> tags;
        for (const auto& e : *v)
          if (auto t = trimmed_string(&e)) tags.push_back(std::move(*t));
        out.set_list(a.name, std::move(tags));
        break;
      }
      case McpArgKind::RawJson:
        out.set_json(a.name, v ? mcp_dump(*v) : std::string("null"));
        break;
    }
  }
  return std::nullopt;
}

}  // namespace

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

json mcp_call_tool(const json& id, const json* params, const McpServerContext& context) {
  if (!params) return mcp_error_response(id, kInvalidParams, "Missing params");
  if (!params->is_object()) return mcp_error_response(id, kInvalidParams, "Missing tool name");
  auto name_it = params->find("name");
  if (name_it == params->end() || !name_it->is_string()) return mcp_error_response(id, kInvalidParams, "Missing tool name");
  const std::string& name = name_it->get_ref<const std::string&>();
  const McpToolSpec* spec = mcp_find_tool(name);
  if (!spec) return mcp_error_response(id, kInvalidParams, "Unknown tool");
  auto handler = context.handlers.find(name);
  if (!context.has_group(spec->group) || handler == context.handlers.end()) {
    if (spec->group == McpGroup::Calendar)
      return success(id, json{{"content", json::array({json{{"type", "text"}, {"text", "[]"}}})}});
    return mcp_error_response(id, kInvalidParams, "Tool disabled");
  }
  static const json kNull;
  auto args_it = params->find("arguments");
  const json& arguments = args_it == params->end() ? kNull : *args_it;
  McpToolArgs args;
  if (auto refused = extract(*spec, arguments, args)) return mcp_error_response(id, kInvalidParams, *refused);
  core::Result<std::string> outcome = core::fail(core::ErrorKind::Internal, "the tool failed");
  try {
    outcome = handler->second(args);
  } catch (const std::exception& e) {
    outcome = core::fail(core::ErrorKind::Internal, e.what());
  }
  if (!outcome) return mcp_error_response(id, kToolFailed, outcome.error().message);
  return success(id, json{{"content", json::array({json{{"type", "text"}, {"text", std::move(*outcome)}}})}});
}

json mcp_dispatch_method(const json& message, const McpServerContext& context) {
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
  if (method == "tools/call") return mcp_call_tool(id, params, context);
  return mcp_error_response(id, kMethodNotFound, "Method not found");
}

}  // namespace quelby::mcp
