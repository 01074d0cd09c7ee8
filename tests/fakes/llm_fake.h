#pragma once
// Fake language-model services on 127.0.0.1: OpenAI-compatible chat
// completions (also Groq's and OpenRouter's paths), Anthropic messages,
// Gemini generateContent and the cloud proxy, blocking and streaming, in
// each provider's wire format. One server answers every path, so a client
// can point every provider address at it.
#include <functional>
#include <mutex>
#include <optional>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/http_fake.h"

namespace quelby::test {

// Wire texts, for tests that script answers themselves.
std::string llm_openai_reply_json(const std::string& text, const std::string& finish_reason = "stop");
std::string llm_anthropic_reply_json(const std::string& text, const std::string& stop_reason = "end_turn");
std::string llm_gemini_reply_json(const std::vector<std::string>& parts, const std::string& finish = "STOP");
std::string llm_cloud_reply_json(const std::string& text);
// One "data:" event of an OpenAI-format stream carrying `piece`.
std::string llm_delta_event(const std::string& piece);
// One event carrying a tool-call fragment.
std::string llm_tool_fragment_event(int index, const std::optional<std::string>& id,
                                    const std::optional<std::string>& name, const std::string& arguments);
inline constexpr const char* kLlmDoneEvent = "data: [DONE]\n\n";

struct FakeToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // sent in two fragments
};
struct FakeToolReply {
  std::string text;
  std::vector<FakeToolCall> calls;
};

class FakeLlmServer {
public:
  FakeLlmServer();

  FakeHttpServer& http() { return http_; }
  std::string base_url() const { return http_.base_url(); }

  // What every chat path answers: `text` in the provider's format; a
  // streamed request gets it in pieces of `piece_bytes`, then "[DONE]".
  void set_reply(std::string text, std::size_t piece_bytes = 4);
  // The next requests get these texts in order, one each; once they are
  // used up, the reply above again.
  void script_replies(std::vector<std::string> texts);
  // Requests must carry this key (Bearer, x-api-key or x-goog-api-key);
  // others get 401 with an error body in the provider's format.
  void require_key(std::string key);
  // OpenAI-compatible requests naming one of these models get a 404
  // "model_not_found" error.
  void reject_model(std::string model);
  // The finish reason of the next replies ("length" for a cut reply).
  void set_finish_reason(std::string reason);

  // How a server that quotes the caller's key back fails every request: a
  // 401 whose body is plain text, a 400 whose JSON error field names the
  // key, or (streamed requests; others get the 401) a 200 stream whose
  // first event is an error naming it.
  enum class KeyEcho { None, ErrorBody, ErrorField, StreamErrorEvent };
  void echo_key(KeyEcho how);

  // The next streamed cloud requests ("/api/llm/chat/stream") get these,
  // one each, ahead of script_replies: the text in pieces, then the calls.
  void script_tool_replies(std::vector<FakeToolReply> replies);
  // The n-th chat request from now on (1 = the next) answers 401 as an
  // expired session does.
  void answer_401_on_request(std::size_t n);
  // Runs at the start of every chat request, before it is answered (a test
  // that changes something while the model "works").
  void on_request(std::function<void()> hook);
  // Every chat request body so far, parsed (discarded values for bad ones).
  std::vector<nlohmann::json> request_bodies() const;

  std::vector<CapturedRequest> requests() const { return http_.requests(); }
  // The last request's body, parsed back to a JSON text without changes.
  CapturedRequest last_request() const;

private:
  FakeResponse answer(const CapturedRequest& req);

  FakeHttpServer http_;
  mutable std::mutex mu_;
  std::string reply_ = "OK";
  std::deque<std::string> script_;
  std::size_t piece_bytes_ = 4;
  std::optional<std::string> key_;
  std::set<std::string> rejected_;
  std::string finish_ = "stop";
  KeyEcho echo_ = KeyEcho::None;
  std::deque<FakeToolReply> tool_script_;
  std::size_t served_ = 0;
  std::set<std::size_t> fail_at_;
  std::function<void()> hook_;
};

}  // namespace quelby::test
