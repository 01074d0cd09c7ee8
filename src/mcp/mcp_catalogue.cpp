// The "tools/list" entries, generated from the tool table.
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

}  // namespace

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
