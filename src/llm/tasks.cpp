#include "llm/tasks.h"

#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"
#include "llm/providers.h"

namespace quelby::llm {
namespace {

constexpr std::string_view kTarget = "quelby_lib::llm";

ChatCall call_of(const LlmConnection& c) {
  ChatCall call;
  call.provider = c.provider;
  call.api_key = c.api_key;
  call.model = c.model;
  call.base_url = c.base_url;
  return call;
}

}  // namespace

std::string output_language_line(std::string_view language_code) {
  const auto name = language_display_name(language_code);
  if (!name) return {};
  return fmt::format(
      "Output language: {0}. Preserve the user's source language; do not translate the input into another language. "
      "All instructions below apply to {0} text.\n\n",
      *name);
}

core::Result<ConnectionTestResult> llm_connection_test(const LlmClient& client, const LlmConnection& c) {
  if (auto valid = llm_validate_provider_config(c.provider, c.api_key, c.base_url, "LLM connection test"); !valid)
    return core::fail(valid.error());
  ChatCall call = call_of(c);
  call.system_prompt = "Reply with exactly OK.";
  call.messages = {{"user", "Say OK"}};
  call.max_tokens = 64;
  call.temperature = 0.0f;
  call.timeout_secs = 20;
  const auto start = std::chrono::steady_clock::now();
  auto reply = llm_chat_complete(client, std::move(call));
  if (!reply) return core::fail(std::move(reply.error()));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return ConnectionTestResult{static_cast<std::uint64_t>(elapsed.count()), std::move(*reply)};
}

std::string connection_test_result_to_json(const ConnectionTestResult& result) {
  nlohmann::ordered_json out;
  out["response"] = result.response;
  out["latency_ms"] = result.latency_ms;
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::uint32_t notes_ai_max_tokens(std::string_view user_text) {
  const auto q = std::max<std::uint32_t>(64, static_cast<std::uint32_t>(std::min<std::size_t>(user_text.size() / 4, UINT32_MAX)));
  const std::uint64_t wanted = std::uint64_t{q} + q / 2;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(2048, std::max<std::uint64_t>(256, wanted)));
}

core::Result<ChatReply> llm_notes_ai_complete(const LlmClient& client, std::string_view user_text,
                                              std::string_view system_prompt, const LlmConnection& c) {
  if (auto valid = llm_validate_provider_config(c.provider, c.api_key, c.base_url, "Notes AI"); !valid)
    return core::fail(valid.error());
  ChatCall call = call_of(c);
  call.system_prompt = std::string(system_prompt);
  call.messages = {{"user", std::string(user_text)}};
  call.max_tokens = notes_ai_max_tokens(user_text);
  call.temperature = 0.3f;
  call.timeout_secs = 30;
  call.feature = "notes_ai";
  auto reply = llm_chat_complete_reply(client, std::move(call));
  if (!reply) {
    // The cloud's expiry code stays readable for the session refresh.
    if (reply.error().message == kSessionExpired) return core::fail(std::move(reply.error()));
    return core::fail(reply.error().kind, "Failed to apply note AI action");
  }
  return reply;
}

std::string note_ai_action_prompt(std::string_view action) {
  if (action == "expand")
    return "You are a writing assistant. Expand the note with more detail, context, and examples while staying on "
           "topic. Return ONLY the expanded note, nothing else.";
  if (action == "rewrite")
    return "You are a writing assistant. Improve the clarity, structure, and conciseness of the note. Preserve all "
           "factual content. Return ONLY the rewritten note, nothing else.";
  if (action == "summarize")
    return "You are a concise summariser. Read the note and return a tight bullet-point summary (max 5 bullets). "
           "Return ONLY the summary, nothing else.";
  if (action == "action_items")
    return "You are a task extractor. Read the note and return a numbered list of concrete action items. If there "
           "are none, say 'No action items found.' Return ONLY the list, nothing else.";
  return "You are a helpful assistant. Process the following note and return an improved version. Return ONLY the "
         "result, nothing else.";
}

core::Result<std::string> note_ai_reply_to_store(ChatReply reply) {
  if (core::text::trim(reply.text).empty())
    return core::fail(core::ErrorKind::Invalid, "The AI returned an empty reply; the note was left unchanged.");
  if (reply.truncated)
    return core::fail(core::ErrorKind::TooLarge, "The AI reply was cut off; the note was left unchanged.");
  return std::move(reply.text);
}

std::optional<std::string> cloud_session_wait_for_new_token(const SessionRefresh& r, const std::string& old_token) {
  core::log::warn(kTarget, "[cloud-llm] session expired \xE2\x80\x94 requesting fresh JWT from frontend and retrying");
  if (r.app) (void)r.app->emit(kCloudSessionExpiredEvent, "null");
  const auto deadline = std::chrono::steady_clock::now() + r.wait;
  std::mutex m;
  std::condition_variable_any cv;
  for (;;) {
    if (auto fresh = r.session->read_fresh(r.account); fresh && !fresh->empty() && *fresh != old_token)
      return std::move(*fresh);
    if (std::chrono::steady_clock::now() >= deadline || r.cancel.stop_requested()) return std::nullopt;
    std::unique_lock lock(m);
    std::stop_token stop = r.cancel;
    cv.wait_for(lock, stop, r.poll, [] { return false; });
  }
}

void cloud_session_forget(const SessionRefresh& r) {
  if (auto removed = r.session->remove(r.account); !removed)
    core::log::error(kTarget, "[cloud-llm] keyring clear failed: {}", removed.error().message);
}

}  // namespace quelby::llm
