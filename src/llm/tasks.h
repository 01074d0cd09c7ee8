#pragma once
// The language-model tasks: instruction edits, agent replies, the
// connection test, notes AI actions and Quick Edit, with the cloud-session
// refresh around them. Every task is one blocking call on the caller's thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "host/shell.h"
#include "llm/chat.h"
#include "llm/cloud_session.h"
#include "llm/llm_client.h"
#include "llm/stream.h"

namespace quelby::llm {

// A chat call on the connection's four values (the rest at their defaults).
ChatCall chat_call_of(const LlmConnection& connection);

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

// The instruction task: "No editable text provided" for blank text; a blank
// instruction gives the text back without a request. The reply is returned
// as the model gave it (the caller reads the not-an-instruction marker).
core::Result<std::string> llm_apply_instruction(const LlmClient& client, std::string_view text,
                                                std::string_view instruction, const LlmConnection& connection,
                                                const std::optional<std::string>& user_context,
                                                std::string_view language_code, std::stop_token cancel = {});
// min(2048, max(256, q + q/3)) over the whole user message.
std::uint32_t instruction_max_tokens(std::string_view user_message);
std::string instruction_user_message(std::string_view text, std::string_view instruction);

struct AgentMessage {
  std::string role;
  std::string content;
};
// The voice agent's next turn; an empty conversation gives "" without a
// request.
core::Result<std::string> llm_agent_reply(const LlmClient& client, const std::vector<AgentMessage>& messages,
                                          std::string_view agent_name, const LlmConnection& connection,
                                          const std::optional<std::string>& user_context,
                                          const std::optional<std::string>& relevant_notes,
                                          std::string_view language_code, std::stop_token cancel = {});
// min(2048, max(256, 3q)) over the last message whose role is exactly "user".
std::uint32_t agent_max_tokens(const std::vector<AgentMessage>& messages);

// What Quick Edit reads of a note.
struct QuickEditNote {
  std::string title;
  std::string source;  // Dictation, Agent, Meeting or Manual
  std::vector<std::string> tags;
  std::string content;
  std::optional<std::string> raw_transcription;
};
// The longest note Quick Edit sends: the model answers the whole revised
// note, which replaces the stored one, so a note is never sent cut.
inline constexpr std::size_t kQuickEditMaxNoteChars = 4000;
// The user message; an error when the note is longer than the limit.
core::Result<std::string> notes_quick_edit_user_message(const QuickEditNote& note,
                                                        const std::vector<QuickEditNote>& related,
                                                        std::string_view request);
// floor(bytes / 3) + 512, clamped to 768..4096.
std::uint32_t quick_edit_max_tokens(std::string_view content);
core::Result<std::string> notes_quick_edit_llm_call(const LlmClient& client, const LlmConnection& connection,
                                                    const std::vector<std::pair<std::string, std::string>>& messages,
                                                    std::uint32_t max_tokens, std::stop_token cancel = {});
// Trimmed; past `max_chars` scalar values cut and "..." appended.
std::string cut_to_chars(std::string_view text, std::size_t max_chars);

struct SessionRefresh {
  CloudSession* session = nullptr;
  std::string account;  // the signed-in e-mail
  const host::AppHandle* app = nullptr;  // emits "cloud-session-expired"
  std::chrono::milliseconds wait{2000};
  std::chrono::milliseconds poll{50};
  std::stop_token cancel;
  // The warning's tag: "[<tag>] session expired — ...".
  std::string log_tag = "cloud-llm";
};

// Runs `op` with `token`; on "session_expired" (the error or any of its
// causes) asks the front end for a new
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
  if (first || !first.error().has_in_chain(kSessionExpired) || refresh.session == nullptr) return first;
  auto fresh = cloud_session_wait_for_new_token(refresh, token);
  if (!fresh) return first;
  auto second = op(*fresh);
  if (!second && second.error().has_in_chain(kSessionExpired)) cloud_session_forget(refresh);
  return second;
}

}  // namespace quelby::llm
