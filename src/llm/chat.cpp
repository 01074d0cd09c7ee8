#include "llm/chat.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core/http_status.h"
#include "core/json_io.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "llm/providers.h"
#include "llm/wire.h"

namespace quelby::llm {
namespace wire {

nlohmann::json temperature(float t) {
  if (!std::isfinite(t)) return nullptr;
  return static_cast<double>(t);
}

nlohmann::json temperature_shortest(float t) {
  if (!std::isfinite(t)) return nullptr;
  // fmt writes the shortest text that reads back as the same float.
  const std::string text = fmt::format("{}", t);
  return std::strtod(text.c_str(), nullptr);
}

nlohmann::ordered_json openai_body(std::string_view provider, const ChatCompletionRequest& request) {
  nlohmann::ordered_json body;
  body["model"] = request.model;
  auto messages = nlohmann::ordered_json::array();
  for (const auto& m : request.messages) messages.push_back({{"role", m.role}, {"content", m.content}});
  body["messages"] = std::move(messages);
  if (llm_canonical_provider(provider) == "openai" && request.model.starts_with("gpt-5")) {
    body["max_completion_tokens"] = request.max_tokens;
  } else {
    body["max_tokens"] = request.max_tokens;
    body["temperature"] = temperature(request.temperature);
  }
  if (request.prediction) body["prediction"] = {{"type", "content"}, {"content", *request.prediction}};
  return body;
}

core::Error transport_error(const core::Error& cause, std::string message) {
  if (cause.kind == core::ErrorKind::Cancelled) return core::Error(core::ErrorKind::Cancelled, "LLM request cancelled");
  if (cause.kind == core::ErrorKind::TooLarge)
    return core::Error(core::ErrorKind::TooLarge, "The language model's reply is too large");
  return core::Error(cause.kind == core::ErrorKind::Timeout ? core::ErrorKind::Timeout : core::ErrorKind::Network,
                     std::move(message));
}

std::string status_text(int status) { return core::http_status_text(status); }

nlohmann::json parse(std::string_view text) { return core::parse_plain_or_discarded(text); }

std::optional<std::string> message_field(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("message");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string error_detail(std::string_view body) {
  const auto cut = [](std::string_view text) { return core::truncate_with_ellipsis(text, kErrorDetailChars); };
  const auto doc = parse(body);
  if (doc.is_object()) {
    const auto text_of = [](const nlohmann::json& v, const char* key) -> std::optional<std::string> {
      auto it = v.find(key);
      if (it == v.end() || !it->is_string() || core::text::is_blank(it->get_ref<const std::string&>())) return std::nullopt;
      return it->get<std::string>();
    };
    if (auto e = doc.find("error"); e != doc.end()) {
      if (e->is_object())
        if (auto m = text_of(*e, "message")) return cut(*m);
      if (e->is_string() && !core::text::is_blank(e->get_ref<const std::string&>())) return cut(e->get<std::string>());
    }
    for (const char* key : {"message", "detail"})
      if (auto m = text_of(doc, key)) return cut(*m);
  }
  return cut(body);
}

}  // namespace wire

namespace {

constexpr std::string_view kChatLog = "quelby_lib::llm";

std::string trimmed(std::string_view s) { return std::string(core::text::trim(s)); }

core::Error failure(core::ErrorKind kind, std::string message) { return core::Error(kind, std::move(message)); }

core::HttpRequest post_json(const LlmClient& client, std::string url, std::string body, const ChatCall& call) {
  core::HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = std::move(body);
  req.headers.set("Content-Type", "application/json");
  req.timeout = std::chrono::seconds(call.timeout_secs);
  req.max_response_bytes = client.max_reply_bytes;
  req.cancel = call.cancel;
  return req;
}

// The OpenAI-compatible and Anthropic paths: a transport failure or an
// error status with the body.
// Whether a provider's error body says the model is unknown. The whole body
// is looked at: the error text keeps only its message, not the code.
bool rejected_model(std::string_view body) {
  const std::string text = core::text::ascii_lower(body);
  static constexpr std::array<std::string_view, 4> kPhrases = {"not a valid model", "invalid model", "model_not_found",
                                                               "model not found"};
  for (auto phrase : kPhrases)
    if (text.find(phrase) != std::string::npos) return true;
  return false;
}

core::Result<core::HttpResponse> send_checked(const LlmClient& client, const core::HttpRequest& req,
                                              bool* model_rejected = nullptr) {
  auto res = client.http.send(req);
  if (!res) return core::fail(wire::transport_error(res.error(), "Failed to reach LLM API"));
  if (!res->success()) {
    if (model_rejected) *model_rejected = rejected_model(res->body);
    return core::fail(
        failure(core::ErrorKind::Http, fmt::format("LLM API error ({}): {}", wire::status_text(res->status), wire::error_detail(res->body))));
  }
  return res;
}

// OpenAI-format reply: the first choice's content, and whether it stopped at
// the token cap.
core::Result<ChatReply> read_chat_response(const std::string& body) {
  const auto parsed = wire::parse(body);
  const auto bad = [] { return core::fail(failure(core::ErrorKind::Parse, "Failed to parse LLM response")); };
  if (!parsed.is_object()) return bad();
  auto choices = parsed.find("choices");
  if (choices == parsed.end() || !choices->is_array()) return bad();
  for (const auto& choice : *choices) {
    if (!choice.is_object()) return bad();
    auto message = choice.find("message");
    if (message == choice.end() || !message->is_object()) return bad();
    auto role = message->find("role");
    auto content = message->find("content");
    if (role == message->end() || !role->is_string() || content == message->end() || !content->is_string())
      return bad();
  }
  if (choices->empty()) return core::fail(failure(core::ErrorKind::Parse, "No response from LLM"));
  const auto& first = (*choices)[0];
  ChatReply reply{trimmed(first["message"]["content"].get<std::string>()), false};
  auto finish = first.find("finish_reason");
  reply.truncated = finish != first.end() && finish->is_string() && *finish == "length";
  return reply;
}

core::Result<ChatReply> openai_compatible_call(const LlmClient& client, const ChatCall& call,
                                               const ChatCompletionRequest& request, bool* model_rejected = nullptr) {
  auto endpoint = llm_chat_endpoint_url(client.endpoints, call.provider, call.api_key, call.base_url);
  if (!endpoint) return core::fail(endpoint.error());
  auto req = post_json(client, endpoint->url, wire::dump(wire::openai_body(call.provider, request)), call);
  llm_apply_provider_headers(req.headers, call.provider, *endpoint);
  auto res = send_checked(client, req, model_rejected);
  if (!res) return core::fail(std::move(res.error()));
  return read_chat_response(res->body);
}

core::Result<ChatReply> openai_path(const LlmClient& client, const ChatCall& call, const std::string& model) {
  ChatCompletionRequest request;
  request.model = model;
  if (!core::text::is_blank(call.system_prompt)) request.messages.push_back({"system", call.system_prompt});
  request.messages.insert(request.messages.end(), call.messages.begin(), call.messages.end());
  request.max_tokens = call.max_tokens;
  request.temperature = call.temperature;
  if (llm_canonical_provider(call.provider) == "openai" && call.prediction && !core::text::is_blank(*call.prediction))
    request.prediction = *call.prediction;

  bool model_rejected = false;
  auto first = openai_compatible_call(client, call, request, &model_rejected);
  if (first) return first;
  const std::string fallback = llm_default_model(call.provider);
  if (fallback.empty() || fallback == model || !model_rejected) return first;
  core::log::warn(kChatLog, "[Quelby] LLM provider rejected model '{}'; retrying with default '{}'", model, fallback);
  request.model = fallback;
  return openai_compatible_call(client, call, request);
}

core::Result<ChatReply> anthropic_path(const LlmClient& client, const ChatCall& call, const std::string& model) {
  auto endpoint = llm_chat_endpoint_url(client.endpoints, call.provider, call.api_key, call.base_url);
  if (!endpoint) return core::fail(endpoint.error());
  nlohmann::ordered_json body;
  body["model"] = model;
  body["max_tokens"] = call.max_tokens;
  body["system"] = call.system_prompt;
  auto messages = nlohmann::ordered_json::array();
  for (const auto& m : call.messages)
    if (m.role != "system") messages.push_back({{"role", m.role}, {"content", m.content}});
  body["messages"] = std::move(messages);
  body["temperature"] = wire::temperature_shortest(call.temperature);
  auto req = post_json(client, endpoint->url, wire::dump(body), call);
  llm_apply_provider_headers(req.headers, call.provider, *endpoint);
  auto res = send_checked(client, req);
  if (!res) return core::fail(std::move(res.error()));

  const auto parsed = wire::parse(res->body);
  const auto bad = [] { return core::fail(failure(core::ErrorKind::Parse, "Failed to parse Anthropic response")); };
  if (!parsed.is_object()) return bad();
  auto content = parsed.find("content");
  if (content == parsed.end() || !content->is_array()) return bad();
  for (const auto& block : *content) {
    if (!block.is_object()) return bad();
    auto text = block.find("text");
    if (text != block.end() && !text->is_string()) return bad();
  }
  auto stop = parsed.find("stop_reason");
  const bool truncated = stop != parsed.end() && stop->is_string() && *stop == "max_tokens";
  for (const auto& block : *content) {
    auto text = block.find("text");
    if (text == block.end()) continue;
    std::string t = trimmed(text->get<std::string>());
    if (!t.empty()) return ChatReply{std::move(t), truncated};
  }
  return core::fail(failure(core::ErrorKind::Parse, "No response from Anthropic"));
}

core::Result<ChatReply> gemini_path(const LlmClient& client, const ChatCall& call, const std::string& model) {
  std::string conversation;
  for (const auto& m : call.messages) {
    if (!conversation.empty()) conversation += "\n\n";
    conversation += m.role;
    conversation += ": ";
    conversation += m.content;
  }
  nlohmann::ordered_json body;
  body["systemInstruction"] = {{"parts", nlohmann::ordered_json::array({{{"text", call.system_prompt}}})}};
  body["contents"] = nlohmann::ordered_json::array(
      {{{"role", "user"}, {"parts", nlohmann::ordered_json::array({{{"text", conversation}}})}}});
  body["generationConfig"] = {{"maxOutputTokens", call.max_tokens},
                              {"temperature", wire::temperature(call.temperature)}};
  // The key travels as a header, never in the URL, so no URL that reaches a
  // log or an error text can carry it.
  auto req = post_json(client, fmt::format("{}/v1beta/models/{}:generateContent", client.endpoints.gemini,
                                   core::url_encode_component(model)),
                       wire::dump(body), call);
  req.headers.set("x-goog-api-key", call.api_key);
  auto res = client.http.send(req);
  if (!res) return core::fail(wire::transport_error(res.error(), "Failed to reach Gemini API"));
  if (!res->success())
    return core::fail(failure(core::ErrorKind::Http,
                              fmt::format("Gemini API error ({}): {}", wire::status_text(res->status), wire::error_detail(res->body))));
  const auto parsed = wire::parse(res->body);
  if (parsed.is_discarded()) return core::fail(failure(core::ErrorKind::Parse, "Failed to parse Gemini response"));
  const auto none = [] { return core::fail(failure(core::ErrorKind::Parse, "No response from Gemini")); };
  if (!parsed.is_object()) return none();
  auto candidates = parsed.find("candidates");
  if (candidates == parsed.end() || !candidates->is_array() || candidates->empty()) return none();
  const auto& first = (*candidates)[0];
  if (!first.is_object()) return none();
  auto content = first.find("content");
  if (content == first.end() || !content->is_object()) return none();
  auto parts = content->find("parts");
  if (parts == content->end() || !parts->is_array()) return none();
  std::string text;
  for (const auto& part : *parts) {
    if (!part.is_object()) continue;
    auto t = part.find("text");
    if (t != part.end() && t->is_string()) text += t->get<std::string>();
  }
  text = trimmed(text);
  if (text.empty()) return none();
  auto finish = first.find("finishReason");
  const bool truncated = finish != first.end() && finish->is_string() && *finish == "MAX_TOKENS";
  return ChatReply{std::move(text), truncated};
}

core::Result<ChatReply> cloud_path(const LlmClient& client, const ChatCall& call, const std::string& model) {
  nlohmann::ordered_json body;
  body["system"] = call.system_prompt;
  auto messages = nlohmann::ordered_json::array();
  for (const auto& m : call.messages) messages.push_back({{"role", m.role}, {"content", m.content}});
  body["messages"] = std::move(messages);
  body["model"] = model;
  body["max_tokens"] = call.max_tokens;
  body["temperature"] = wire::temperature(call.temperature);
  if (call.feature && !core::text::is_blank(*call.feature)) body["feature"] = *call.feature;
  if (call.prediction && !core::text::is_blank(*call.prediction))
    body["prediction"] = {{"type", "content"}, {"content", *call.prediction}};
  auto req = post_json(client, client.endpoints.cloud + "/api/llm/chat", wire::dump(body), call);
  req.headers.set("Authorization", "Bearer " + call.api_key);
  auto res = client.http.send(req);
  if (!res) return core::fail(wire::transport_error(res.error(), "Failed to reach Quelby Cloud LLM"));
  if (res->status == 401) return core::fail(failure(core::ErrorKind::Http, std::string(kSessionExpired)));
  if (!res->success()) {
    return core::fail(failure(core::ErrorKind::Http, fmt::format("Cloud LLM error ({}): {}", wire::status_text(res->status),
                                                                 wire::error_detail(res->body))));
  }
  const auto parsed = wire::parse(res->body);
  if (parsed.is_discarded()) return core::fail(failure(core::ErrorKind::Parse, "Failed to parse Cloud LLM response"));
  if (parsed.is_object()) {
    auto text = parsed.find("text");
    if (text != parsed.end() && text->is_string() && !core::text::is_blank(text->get<std::string>())) {
      bool truncated = false;
      if (auto f = parsed.find("finish_reason"); f != parsed.end() && f->is_string() && *f == "length") truncated = true;
      if (auto f = parsed.find("stop_reason"); f != parsed.end() && f->is_string() && *f == "max_tokens")
        truncated = true;
      return ChatReply{trimmed(text->get<std::string>()), truncated};
    }
  }
  return core::fail(failure(core::ErrorKind::Parse, "No response from Cloud LLM"));
}

}  // namespace

core::Result<ChatReply> llm_chat_complete_reply(const LlmClient& client, ChatCall call) {
  if (auto valid = llm_validate_provider_config(call.provider, call.api_key, call.base_url, "LLM request"); !valid)
    return core::fail(valid.error());
  const std::string model = llm_resolve_model(call.provider, call.model);
  const std::string id = llm_canonical_provider(call.provider);
  if (id == "anthropic") return anthropic_path(client, call, model);
  if (id == "gemini") return gemini_path(client, call, model);
  if (id == "cloud") return cloud_path(client, call, model);
  return openai_path(client, call, model);
}

core::Result<std::string> llm_chat_complete(const LlmClient& client, ChatCall call) {
  auto reply = llm_chat_complete_reply(client, std::move(call));
  if (!reply) return core::fail(std::move(reply.error()));
  return std::move(reply->text);
}

core::Result<std::string> llm_chat_messages(const LlmClient& client, ChatCall call,
                                            const std::vector<std::pair<std::string, std::string>>& pairs) {
  call.messages.clear();
  for (const auto& [role, content] : pairs) call.messages.push_back({role, content});
  call.prediction.reset();
  return llm_chat_complete(client, std::move(call));
}

core::Result<ChatEndpoint> llm_chat_endpoint_url(const ProviderEndpoints& endpoints, std::string_view provider,
                                                 std::string_view api_key, std::string_view base_url) {
  const std::string id = llm_canonical_provider(provider);
  const auto bearer = [&](std::string url) {
    return ChatEndpoint{std::move(url), "Authorization", fmt::format("Bearer {}", api_key)};
  };
  if (id == "openai") return bearer(endpoints.openai + "/v1/chat/completions");
  if (id == "groq") return bearer(endpoints.groq + "/openai/v1/chat/completions");
  if (id == "openrouter") return bearer(endpoints.openrouter + "/api/v1/chat/completions");
  if (id == "anthropic") return ChatEndpoint{endpoints.anthropic + "/v1/messages", "x-api-key", std::string(api_key)};
  if (id == "gemini")
    return ChatEndpoint{fmt::format("{}/v1beta/models/{}:generateContent", endpoints.gemini,
                                    core::url_encode_component(llm_default_model(provider))),
                        "x-goog-api-key", std::string(api_key)};
  if (id == "local" || id == "custom" || id == "self_hosted") {
    auto url = llm_local_chat_url(base_url);
    if (!url) return core::fail(url.error());
    if (core::text::is_blank(api_key)) return ChatEndpoint{std::move(*url), std::nullopt, std::nullopt};
    return bearer(std::move(*url));
  }
  if (id == "local_embedded") {
    auto url = llm_local_chat_url(core::text::is_blank(base_url) ? settings::kLocalModelServerUrl : base_url);
    if (!url) return core::fail(url.error());
    return ChatEndpoint{std::move(*url), std::nullopt, std::nullopt};
  }
  if (id == "cloud") return ChatEndpoint{};
  return core::fail(core::ErrorKind::Invalid,
                    fmt::format("{} is listed for parity but is not enabled in Quelby yet.",
                                llm_provider_display_name(provider)));
}

core::Result<std::string> llm_local_chat_url(std::string_view base_url) {
  std::string_view base = core::text::trim(base_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return core::fail(core::ErrorKind::Invalid, "Local provider requires a base URL");
  if (base.ends_with("/chat/completions")) return std::string(base);
  return std::string(base) + "/chat/completions";
}

void llm_apply_provider_headers(core::HttpHeaders& headers, std::string_view provider, const ChatEndpoint& endpoint) {
  if (endpoint.auth_header && endpoint.auth_value) headers.set(*endpoint.auth_header, *endpoint.auth_value);
  const std::string id = llm_canonical_provider(provider);
  if (id == "openrouter") {
    headers.set("HTTP-Referer", kProjectUrl);
    headers.set("X-Title", "Quelby");
  }
  if (id == "anthropic") headers.set("anthropic-version", "2023-06-01");
}

std::string llm_openai_request_body(std::string_view provider, const ChatCompletionRequest& request, bool stream) {
  auto body = wire::openai_body(provider, request);
  if (stream) {
    body["stream"] = true;
    body["stream_options"] = {{"include_usage", false}};
  }
  return wire::dump(body);
}

}  // namespace quelby::llm
