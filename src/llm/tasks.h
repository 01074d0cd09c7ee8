#pragma once
// The language-model tasks the commands of this folder run: the connection
// test and the notes AI action, with the cloud-session refresh around them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"
#include "host/shell.h"
#include "llm/chat.h"
#include "llm/cloud_session.h"
#include "llm/llm_client.h"
#include "llm/stream.h"

namespace quelby::llm {

// "Output language: German. ..." followed by a blank line, or empty when the
// code names no language.
std::string output_language_line(std::string_view language_code);

struct ConnectionTestResult {
  std::uint64_t latency_ms = 0;
  std::string response;
};

core::Result<ConnectionTestResult> llm_connection_test(const LlmClient& client, const LlmConnection& connection);
// {"response": ..., "latency_ms": ...}
std::string connection_test_result_to_json(const ConnectionTestResult& result);

// min(2048, max(256, q + q/2)), q = max(64, bytes/4).
std::uint32_t notes_ai_max_tokens(std::string_view user_text);

// One system prompt and the user's text; "Failed to apply note AI action"
// when the request fails. The reply tells whether it hit the token cap.
core::Result<ChatReply> llm_notes_ai_complete(const LlmClient& client, std::string_view user_text,
                                              std::string_view system_prompt, const LlmConnection& connection);

// The system prompt of a note AI action ("expand", "rewrite", "summarize",
// "action_items"; any other text gets the generic prompt).
std::string note_ai_action_prompt(std::string_view action);

// A reply that may replace a note: refused when blank, or when cut at the
// token cap, so the note is never wiped or shortened by a failed answer.
core::Result<std::string> note_ai_reply_to_store(ChatReply reply);

struct SessionRefresh {
  CloudSession* session = nullptr;
  std::string account;  // the signed-in e-mail
  const host::AppHandle* app = nullptr;  // emits "cloud-session-expired"
  std::chrono::milliseconds wait{2000};
  std::chrono::milliseconds poll{50};
  std::stop_token cancel;
};

// Runs `op` with `token`; on "session_expired" asks the front end for a new
// session, waits for a different token and runs `op` once more with it. A
// second expiry deletes the stored token.
template <class T>
core::Result<T> cloud_llm_retry_after_refresh(const SessionRefresh& refresh, const std::string& token,
                                              const std::function<core::Result<T>(const std::string&)>& op);

// The shared part of the refresh: the new token, or nothing (time is up).
std::optional<std::string> cloud_session_wait_for_new_token(const SessionRefresh& refresh, const std::string& old_token);
void cloud_session_forget(const SessionRefresh& refresh);

inline constexpr std::string_view kCloudSessionExpiredEvent = "cloud-session-expired";

template <class T>
core::Result<T> cloud_llm_retry_after_refresh(const SessionRefresh& refresh, const std::string& token,
                                              const std::function<core::Result<T>(const std::string&)>& op) {
  auto first = op(token);
  if (first || first.error().message != kSessionExpired || refresh.session == nullptr) return first;
  auto fresh = cloud_session_wait_for_new_token(refresh, token);
  if (!fresh) return first;
  auto second = op(*fresh);
  if (!second && second.error().message == kSessionExpired) cloud_session_forget(refresh);
  return second;
}

}  // namespace quelby::llm
