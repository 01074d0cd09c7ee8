#include "fakes/llm_fake.h"

#include <nlohmann/json.hpp>

namespace quelby::test {
namespace {

using nlohmann::json;

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

std::string sse_body(const std::string& text, std::size_t piece) {
  std::string out = "data: " + json({{"choices", {{{"index", 0}, {"delta", {{"role", "assistant"}}}}}}}).dump() + "\n\n";
  for (std::size_t at = 0; at < text.size(); at += piece) out += llm_delta_event(text.substr(at, piece));
  out += kLlmDoneEvent;
  return out;
}

std::string tool_sse_body(const FakeToolReply& reply, std::size_t piece) {
  std::string out = "data: " + json({{"choices", {{{"index", 0}, {"delta", {{"role", "assistant"}}}}}}}).dump() + "\n\n";
  for (std::size_t at = 0; at < reply.text.size(); at += piece) out += llm_delta_event(reply.text.substr(at, piece));
  for (std::size_t i = 0; i < reply.calls.size(); ++i) {
    const auto& c = reply.calls[i];
    const std::size_t half = c.arguments.size() / 2;
    out += llm_tool_fragment_event(static_cast<int>(i), c.id, c.name, c.arguments.substr(0, half));
    out += llm_tool_fragment_event(static_cast<int>(i), std::nullopt, std::nullopt, c.arguments.substr(half));
  }
  out += kLlmDoneEvent;
  return out;
}

}  // namespace

std::string llm_openai_reply_json(const std::string& text, const std::string& finish_reason) {
  return json({{"id", "chatcmpl-1"},
               {"object", "chat.completion"},
               {"choices",
                {{{"index", 0},
                  {"message", {{"role", "assistant"}, {"content", text}}},
                  {"finish_reason", finish_reason}}}}})
      .dump();
}

std::string llm_anthropic_reply_json(const std::string& text, const std::string& stop_reason) {
  return json({{"id", "msg_1"},
               {"type", "message"},
               {"role", "assistant"},
               {"content", {{{"type", "text"}, {"text", text}}}},
               {"stop_reason", stop_reason}})
      .dump();
}

std::string llm_gemini_reply_json(const std::vector<std::string>& parts, const std::string& finish) {
  json p = json::array();
  for (const auto& t : parts) p.push_back({{"text", t}});
  return json({{"candidates", {{{"content", {{"role", "model"}, {"parts", p}}}, {"finishReason", finish}}}}}).dump();
}

std::string llm_cloud_reply_json(const std::string& text) { return json({{"text", text}}).dump(); }

std::string llm_delta_event(const std::string& piece) {
  return "data: " + json({{"choices", {{{"index", 0}, {"delta", {{"content", piece}}}}}}}).dump() + "\n\n";
}

std::string llm_tool_fragment_event(int index, const std::optional<std::string>& id,
                                    const std::optional<std::string>& name, const std::string& arguments) {
  json frag = {{"index", index}, {"function", {{"arguments", arguments}}}};
  if (id) frag["id"] = *id;
  if (name) frag["function"]["name"] = *name;
  return "data: " + json({{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {frag}}}}}}}}).dump() + "\n\n";
}

FakeLlmServer::FakeLlmServer() {
  auto fn = [this](const CapturedRequest& req) { return answer(req); };
  for (const char* path : {"/v1/chat/completions", "/openai/v1/chat/completions", "/api/v1/chat/completions",
                           "/v1/messages", "/api/llm/chat", "/api/llm/chat/stream"})
    http_.handle("POST", path, fn);
  http_.on_prefix("POST", "/v1beta/models/", Route::computed(fn));
}

void FakeLlmServer::set_reply(std::string text, std::size_t piece_bytes) {
  std::lock_guard lock(mu_);
  reply_ = std::move(text);
  piece_bytes_ = piece_bytes == 0 ? 1 : piece_bytes;
}

void FakeLlmServer::script_replies(std::vector<std::string> texts) {
  std::lock_guard lock(mu_);
  script_.assign(std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end()));
}

void FakeLlmServer::require_key(std::string key) {
  std::lock_guard lock(mu_);
  key_ = std::move(key);
}

void FakeLlmServer::reject_model(std::string model) {
  std::lock_guard lock(mu_);
  rejected_.insert(std::move(model));
}

void FakeLlmServer::set_finish_reason(std::string reason) {
  std::lock_guard lock(mu_);
  finish_ = std::move(reason);
}

void FakeLlmServer::echo_key(KeyEcho how) {
  std::lock_guard lock(mu_);
  echo_ = how;
}

void FakeLlmServer::script_tool_replies(std::vector<FakeToolReply> replies) {
  std::lock_guard lock(mu_);
  tool_script_.assign(std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
}

void FakeLlmServer::answer_401_on_request(std::size_t n) {
  std::lock_guard lock(mu_);
  fail_at_.insert(served_ + n);
}

void FakeLlmServer::on_request(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::vector<nlohmann::json> FakeLlmServer::request_bodies() const {
  std::vector<nlohmann::json> out;
  for (const auto& r : http_.requests()) out.push_back(json::parse(r.body, nullptr, false));
  return out;
}

CapturedRequest FakeLlmServer::last_request() const {
  auto all = http_.requests();
  return all.empty() ? CapturedRequest{} : all.back();
}

FakeResponse FakeLlmServer::answer(const CapturedRequest& req) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    hook = hook_;
  }
  if (hook) hook();
  std::lock_guard lock(mu_);
  const json body = json::parse(req.body, nullptr, false);
  if (!body.is_object()) return FakeResponse::json(R"({"error":{"message":"invalid JSON body"}})", 400);
  const bool anthropic = req.path == "/v1/messages";
  const bool gemini = starts_with(req.path, "/v1beta/models/");
  const bool cloud = starts_with(req.path, "/api/llm/");
  if (fail_at_.erase(++served_) > 0) {
    if (cloud) return FakeResponse::json(R"({"message":"Unauthorized"})", 401);
    return FakeResponse::json(R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}})", 401);
  }

  if (echo_ != KeyEcho::None) {
    std::string given = req.header("x-api-key");
    if (given.empty()) given = req.header("x-goog-api-key");
    if (given.empty()) {
      given = req.header("Authorization");
      if (starts_with(given, "Bearer ")) given = given.substr(7);
    }
    const bool streamed = body.value("stream", false);
    if (echo_ == KeyEcho::ErrorField)
      return FakeResponse::json(
          json({{"error", {{"message", "API key not valid: " + given}, {"type", "invalid_request_error"}}}}).dump(), 400);
    if (echo_ == KeyEcho::StreamErrorEvent && streamed) {
      FakeResponse r = FakeResponse::text(
          "data: " + json({{"error", {{"message", "Incorrect API key provided: " + given}}}}).dump() + "\n\n");
      r.headers["Content-Type"] = "text/event-stream";
      return r;
    }
    return FakeResponse::text("Incorrect API key provided: " + given, 401);
  }

  if (key_) {
    std::string given;
    if (anthropic) {
      given = req.header("x-api-key");
    } else if (gemini) {
      given = req.header("x-goog-api-key");
    } else {
      given = req.header("Authorization");
      if (starts_with(given, "Bearer ")) given = given.substr(7);
    }
    if (given != *key_) {
      if (cloud) return FakeResponse::json(R"({"message":"Unauthorized"})", 401);
      return FakeResponse::json(R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}})",
                                401);
    }
  }

  if (!anthropic && !gemini && !cloud) {
    const std::string model = body.value("model", "");
    if (rejected_.count(model))
      return FakeResponse::json(
          json({{"error", {{"message", "The model `" + model + "` does not exist"}, {"code", "model_not_found"}}}}).dump(),
          404);
  }

  std::string reply = reply_;
  if (!script_.empty()) {
    reply = std::move(script_.front());
    script_.pop_front();
  }
  const bool stream = body.value("stream", false);
  if (stream && cloud && !tool_script_.empty()) {
    FakeResponse r = FakeResponse::text(tool_sse_body(tool_script_.front(), piece_bytes_));
    tool_script_.pop_front();
    r.headers["Content-Type"] = "text/event-stream";
    return r;
  }
  if (stream) {
    FakeResponse r = FakeResponse::text(sse_body(reply, piece_bytes_));
    r.headers["Content-Type"] = "text/event-stream";
    return r;
  }
  if (anthropic) return FakeResponse::json(llm_anthropic_reply_json(reply, finish_ == "length" ? "max_tokens" : "end_turn"));
  if (gemini) return FakeResponse::json(llm_gemini_reply_json({reply}, finish_ == "length" ? "MAX_TOKENS" : "STOP"));
  if (cloud) {
    json r = {{"text", reply}};
    if (finish_ == "length") r["finish_reason"] = "length";
    return FakeResponse::json(r.dump());
  }
  return FakeResponse::json(llm_openai_reply_json(reply, finish_));
}

}  // namespace quelby::test
