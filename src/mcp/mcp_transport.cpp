#include "mcp/mcp_transport.h"

#include <nlohmann/json.hpp>

#include "core/http_auth.h"
#include "core/text.h"

namespace quelby::mcp {

namespace {

using nlohmann::json;

core::ServerResponse json_answer(int status, const json& value) {
  core::ServerResponse r;
  r.status = status;
  r.headers["Content-Type"] = "application/json";
  r.body = mcp_dump(value);
  return r;
}

core::ServerResponse refusal(int status, int code, std::string_view message) {
  return json_answer(status, mcp_error_response(nullptr, code, message));
}

// The first field of that name, any letter case; repeated fields after it
// are not looked at.
std::optional<std::string_view> first_header(const core::ServerRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.header_list)
    if (core::text::ascii_iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

bool is_json_media_type(std::string_view value) {
  const auto semi = value.find(';');
  return core::text::ascii_iequals(core::text::trim(value.substr(0, semi)), "application/json");
}

}  // namespace

bool mcp_origin_allowed(std::string_view origin) {
  const std::string_view v = core::text::trim(origin);
  std::string_view rest;
  if (v.starts_with("http://")) rest = v.substr(7);
  else if (v.starts_with("https://")) rest = v.substr(8);
  else return false;
  const std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view host;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

core::ServerResponse mcp_too_large_response() { return refusal(413, -32600, "Request body too large"); }

core::ServerResponse mcp_stopping_response() { return refusal(503, -32000, "MCP server is restarting"); }

McpHttpExchange mcp_begin_http(const McpServerContext& context, const core::ServerRequest& req) {
  McpHttpExchange x;
  auto answer_now = [&x](core::ServerResponse r) {
    x.response = std::move(r);
    return std::move(x);
  };
  const std::string_view target = req.target;
  const std::string_view path = target.substr(0, target.find('?'));

  if (auto origin = first_header(req, "Origin"); origin && !mcp_origin_allowed(*origin))
    return answer_now(refusal(403, -32600, "Forbidden: non-local Origin"));

  const bool mcp_path = path == "/mcp" || path == "/";
  if (!mcp_path || (req.method != "POST" && req.method != "GET" && req.method != "DELETE"))
    return answer_now(refusal(404, -32601, "Method not found"));
  if (req.method != "POST") {
    auto r = refusal(405, -32600, "Method Not Allowed");
    r.headers["Allow"] = "POST";
    return answer_now(std::move(r));
  }

  if (context.token) {
    // Two Authorization fields are refused, as the bridge refuses them.
    const auto presented = core::request_bearer_token(req.header_list);
    if (!presented || !core::bearer_token_matches(*presented, *context.token)) {
      // The scheme a client must use, as HTTP asks of every 401.
      auto r = refusal(401, -32001, "Unauthorized");
      r.headers["WWW-Authenticate"] = "Bearer";
      return answer_now(std::move(r));
    }
  }

  const auto version_header = first_header(req, "MCP-Protocol-Version");
  const std::string_view version = version_header ? core::text::trim(*version_header) : std::string_view();
  if (version_header && !mcp_supported_protocol(version))
    return answer_now(refusal(400, -32600, "Unsupported MCP-Protocol-Version"));

  // A page can send a form-encoded or plain-text POST without asking first;
  // only a JSON body, which needs the browser's permission, is read.
  if (auto type = first_header(req, "Content-Type"); !type || !is_json_media_type(*type))
    return answer_now(refusal(415, -32600, "Unsupported Content-Type: expected application/json"));

  McpRepeatedMembers repeated;
  auto parsed = mcp_parse_message(req.body, repeated);
  if (!parsed) return answer_now(refusal(400, -32700, "Parse error: " + parsed.error().message));

  auto place = [&x](McpDispatch d) {
    if (auto* call = std::get_if<McpPreparedCall>(&d)) {
      x.calls.emplace_back(x.answers.size(), std::move(*call));
      x.answers.emplace_back();
    } else {
      x.answers.push_back(mcp_dump(std::get<json>(d)));
    }
  };
  const bool batches = !version_header || version == "2025-03-26";
  if (parsed->is_array() && batches && !parsed->empty()) {
    x.batch = true;
    for (std::size_t i = 0; i < parsed->size(); ++i) {
      const json& message = (*parsed)[i];
      if (mcp_is_notification(message)) continue;
      // The start of a session never travels in a batch.
      if (message.is_object() && message.value("method", json()) == "initialize") {
        place(mcp_error_response(message.value("id", json()), -32600, "Invalid request"));
        continue;
      }
      place(mcp_prepare_method(message, context, mcp_batch_member_repeats(repeated, i)));
    }
    if (x.answers.empty()) {
      core::ServerResponse r;
      r.status = 202;
      return answer_now(std::move(r));
    }
    if (x.calls.empty()) return answer_now(x.finish());
    return x;
  }
  if (mcp_is_notification(*parsed)) {
    core::ServerResponse r;
    r.status = 202;
    return answer_now(std::move(r));
  }
  place(mcp_prepare_method(*parsed, context, repeated));
  if (x.calls.empty()) return answer_now(x.finish());
  return x;
}

core::ServerResponse McpHttpExchange::finish() {
  core::ServerResponse r;
  r.status = 200;
  r.headers["Content-Type"] = "application/json";
  if (!batch) {
    r.body = answers.empty() ? std::string("null") : std::move(answers.front());
    return r;
  }
  std::size_t size = 2;
  for (const auto& a : answers) size += a.size() + 1;
  r.body.reserve(size);
  r.body.push_back('[');
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (i > 0) r.body.push_back(',');
    r.body.append(answers[i]);
  }
  r.body.push_back(']');
  return r;
}

core::ServerResponse mcp_answer_http(const McpServerContext& context, const core::ServerRequest& req) {
  McpHttpExchange x = mcp_begin_http(context, req);
  if (x.response) return std::move(*x.response);
  for (auto& [at, call] : x.calls) x.answers[at] = mcp_run_call(call);
  return x.finish();
}

}  // namespace quelby::mcp
