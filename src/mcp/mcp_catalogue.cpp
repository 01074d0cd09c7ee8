// The "tools/list" entries, generated from the tool table, and the check of
// an argument's value against the schema its entry shows.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "mcp/mcp_protocol.h"

namespace quelby::mcp {

namespace {

using nlohmann::json;

json array_of(std::string_view t) { return json{{"type", "array"}, {"items", json{{"type", t}}}}; }

json arg_schema(const McpArgSpec& a) {
  if (!a.schema.empty()) return json::parse(a.schema);
  switch (a.kind) {
    case McpArgKind::Boolean:
      return json{{"type", "boolean"}};
    case McpArgKind::Number:
      return json{{"type", "number"}};
    case McpArgKind::Count:
      return json{{"type", "integer"}, {"default", a.default_count}};
    case McpArgKind::OptionalU32:
      return json{{"type", "integer"}};
    case McpArgKind::LeadTimes:
      return array_of("integer");
    case McpArgKind::IdList:
    case McpArgKind::Tags:
      return array_of("string");
    case McpArgKind::LabelArray:
    case McpArgKind::RawJson:
    case McpArgKind::RequiredJson:
      return json::object();
    case McpArgKind::Required:
    case McpArgKind::Optional:
    case McpArgKind::RawText:
    case McpArgKind::RawOptionalText:
      break;
  }
  return json{{"type", "string"}};
}

json tool_entry(const McpToolSpec& spec) {
  json properties = json::object();
  std::vector<std::string_view> required;
  for (const auto& a : spec.args) {
    properties[std::string(a.name)] = arg_schema(a);
    if (mcp_arg_required(a.kind)) required.push_back(a.name);
  }
  json schema{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = required;
  return json{{"name", spec.name}, {"description", spec.description}, {"inputSchema", std::move(schema)}};
}

// Parallel to mcp_tool_specs().
const std::vector<json>& catalogue() {
  static const std::vector<json> entries = [] {
    std::vector<json> out;
    for (const auto& spec : mcp_tool_specs()) out.push_back(tool_entry(spec));
    return out;
  }();
  return entries;
}

// The schema's words for a type, in a refusal.
std::string type_words(std::string_view type) {
  if (type == "integer") return "an integer";
  if (type == "array") return "an array";
  if (type == "object") return "an object";
  return "a " + std::string(type);
}

bool has_type(const json& v, std::string_view type) {
  if (type == "string") return v.is_string();
  if (type == "boolean") return v.is_boolean();
  if (type == "number") return v.is_number();
  if (type == "array") return v.is_array();
  if (type == "object") return v.is_object();
  if (type == "null") return v.is_null();
  if (type == "integer") {
    if (v.is_number_integer()) return true;
    // 2.0 is an integer to a schema.
    return v.is_number_float() && std::isfinite(v.get<double>()) && std::trunc(v.get<double>()) == v.get<double>();
  }
  return true;
}

// The subset of JSON Schema the tool table writes: type, enum, items,
// properties and required.
std::optional<std::string> mismatch(const json& schema, const json& v, const std::string& where) {
  if (auto t = schema.find("type"); t != schema.end() && t->is_string()) {
    const std::string& type = t->get_ref<const std::string&>();
    if (!has_type(v, type)) return where + " must be " + type_words(type);
  }
  if (auto e = schema.find("enum"); e != schema.end() && e->is_array()) {
    if (std::find(e->begin(), e->end(), v) == e->end()) {
      std::string listed;
      for (const auto& option : *e)
        listed += (listed.empty() ? "" : ", ") + (option.is_string() ? option.get<std::string>() : option.dump());
      return where + " must be one of: " + listed;
    }
  }
  if (auto items = schema.find("items"); items != schema.end() && v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i)
      if (auto m = mismatch(*items, v[i], where + "[" + std::to_string(i) + "]")) return m;
  }
  // A member that is null is one left out, as an argument is.
  if (v.is_object()) {
    if (auto req = schema.find("required"); req != schema.end() && req->is_array()) {
      for (const auto& name : *req) {
        if (!name.is_string()) continue;
        auto it = v.find(name.get<std::string>());
        if (it == v.end() || it->is_null()) return where + "." + name.get<std::string>() + " is required";
      }
    }
    if (auto props = schema.find("properties"); props != schema.end() && props->is_object()) {
      for (const auto& [name, sub] : props->items())
        if (auto it = v.find(name); it != v.end() && !it->is_null())
          if (auto m = mismatch(sub, *it, where + "." + name)) return m;
    }
  }
  return std::nullopt;
}

// Every argument's schema, parsed once; nullptr for an argument outside
// the table.
const json* table_schema(const McpArgSpec& arg) {
  static const std::unordered_map<const McpArgSpec*, json> schemas = [] {
    std::unordered_map<const McpArgSpec*, json> out;
    for (const auto& spec : mcp_tool_specs())
      for (const auto& a : spec.args) out.emplace(&a, arg_schema(a));
    return out;
  }();
  auto it = schemas.find(&arg);
  return it == schemas.end() ? nullptr : &it->second;
}

}  // namespace

std::optional<std::string> mcp_schema_mismatch(const McpArgSpec& arg, const json& value) {
  if (const json* schema = table_schema(arg)) return mismatch(*schema, value, std::string(arg.name));
  return mismatch(arg_schema(arg), value, std::string(arg.name));
}

// A tool is listed when its group was built and it has a handler.
json mcp_list_tools(const McpServerContext& context) {
  const auto& specs = mcp_tool_specs();
  json tools = json::array();
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (context.has_group(specs[i].group) && context.handlers.contains(specs[i].name)) tools.push_back(catalogue()[i]);
  }
  return tools;
}

}  // namespace quelby::mcp
