/*
 * Turns each language-model task into a single chat request and its reply into a result the caller
 * can use. A task copies the connection into a ChatCall, adds the system prompt, messages and
 * limits, then hands the call over by move. Reply budgets come from the byte length of the input,
 * so longer text gets room for a longer answer. Tasks that need only text use llm_chat_complete;
 * the note tasks use llm_chat_complete_reply, whose truncated flag lets note_ai_reply_to_store
 * refuse a cut answer. The functions at the end adapt SessionRefresh to the account module's
 * refresh helpers, which the retry template in the header reaches through them. No state is kept
 * between calls.
 */
#include "llm/tasks.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/session_refresh.h"
#include "core/log.h"
#include "core/text.h"
#include "llm/prompts.h"
#include "llm/providers.h"

namespace quelby::llm {
namespace {

constexpr std::string_view kTasksLog = "quelby_lib::llm";

// The minimum with the uint32 limit comes before the cast, so a huge size saturates instead of
// wrapping to a small number. 1000 bytes give 250; 100 bytes would give 25 and are raised to 64.
std::uint32_t quarter_bytes(std::string_view text) {
  return std::max<std::uint32_t>(
      64, static_cast<std::uint32_t>(std::min<std::size_t>(text.size() / 4, std::numeric_limits<std::uint32_t>::max())));
}

// Takes 64-bit input so the callers' sums and products cannot overflow before they are limited.
// The cap is applied last, so it would win over the floor of 256 if it were ever lower.
std::uint32_t clamp_tokens(std::uint64_t wanted, std::uint32_t cap) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(cap, std::max<std::uint64_t>(256, wanted)));
}

// Absent and blank context both leave the prompt untouched, so no empty "User context:" heading is
// sent.
void append_user_context(std::string& prompt, const std::optional<std::string>& user_context) {
  if (!user_context) return;
  const auto trimmed = core::text::trim(*user_context);
  if (!trimmed.empty()) prompt.append("\n\nUser context: ").append(trimmed);
}

}  // namespace

ChatCall chat_call_of(const LlmConnection& c) {
  ChatCall call;
  call.provider = c.provider;
  call.api_key = c.api_key;
  call.model = c.model;
  call.base_url = c.base_url;
  return call;
}

// The text ends in a blank line because callers append their own prompt directly behind it. An
// unknown code yields an empty string, and the prompt then simply starts with the task's own text.
std::string output_language_line(std::string_view language_code) {
  const auto name = language_display_name(language_code);
  if (!name) return {};
  return fmt::format(
      "Output language: {0}. Preserve the user's source language; do not translate the input into another language. "
      "All instructions below apply to {0} text.\n\n",
      *name);
}

// Any successful reply passes the test: the text is returned for display and not compared with
// "OK". Request errors go back without an added prefix.
core::Result<ConnectionTestResult> llm_connection_test(const LlmClient& client, const LlmConnection& c) {
  if (auto valid = llm_validate_provider_config(c.provider, c.api_key, c.base_url, "LLM connection test"); !valid)
    return core::fail(valid.error());
  ChatCall call = chat_call_of(c);
  call.system_prompt = "Reply with exactly OK.";
  call.messages = {{"user", "Say OK"}};
  call.max_tokens = 64;
  call.temperature = 0.0f;
  call.timeout_secs = 20;
  // The clock starts after validation and setup, so the latency covers the chat call alone, up to
  // the complete reply. It is steady_clock, which a change of the system time cannot move.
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
  // The response is model output and may hold invalid UTF-8, on which dump would throw by default;
  // the replace handler substitutes such bytes. The indent of -1 keeps the JSON on one line.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::uint32_t notes_ai_max_tokens(std::string_view user_text) {
  const auto q = quarter_bytes(user_text);
  // 2000 bytes give q = 500 and 500 + 250 = 750 tokens. Below 684 bytes the floor of 256 applies,
  // and from 5464 bytes the cap of 2048.
  return clamp_tokens(std::uint64_t{q} + q / 2, 2048);
}

std::uint32_t instruction_max_tokens(std::string_view user_message) {
  const auto q = quarter_bytes(user_message);
  // A message of 3000 bytes gives q = 750 and 750 + 250 = 1000 tokens.
  return clamp_tokens(std::uint64_t{q} + q / 3, 2048);
}

std::string instruction_user_message(std::string_view text, std::string_view instruction) {
  return fmt::format("ORIGINAL TEXT:\n<<<\n{}\n>>>\n\nEDIT INSTRUCTION:\n<<<\n{}\n>>>", text, instruction);
}

core::Result<std::string> llm_apply_instruction(const LlmClient& client, std::string_view text,
                                                std::string_view instruction, const LlmConnection& c,
                                                const std::optional<std::string>& user_context,
                                                std::string_view language_code, std::stop_token cancel) {
  if (core::text::trim(text).empty()) return core::fail(core::ErrorKind::Invalid, "No editable text provided");
  // Returns the text untrimmed, exactly as it came in. This precedes the connection check, so a
  // blank instruction succeeds even with an incomplete configuration.
  if (core::text::trim(instruction).empty()) return std::string(text);
  if (auto valid = llm_validate_provider_config(c.provider, c.api_key, c.base_url, "AI instruction"); !valid)
    return core::fail(valid.error());
  ChatCall call = chat_call_of(c);
  call.system_prompt = output_language_line(language_code);
  call.system_prompt.append(llm_instruction_prompt());
  append_user_context(call.system_prompt, user_context);
  std::string message = instruction_user_message(text, instruction);
  // Measured before the message is moved into the call on the next line; afterwards its length
  // could not be relied on. The budget counts the instruction and the delimiters as well as the
  // text.
  call.max_tokens = instruction_max_tokens(message);
  call.messages = {{"user", std::move(message)}};
  call.temperature = 0.1f;
  call.timeout_secs = 30;
  call.cancel = std::move(cancel);
  auto reply = llm_chat_complete(client, std::move(call));
  if (!reply) return core::fail(core::wrap_error(std::move(reply.error()), "Failed to apply instruction"));
  return reply;
}

std::uint32_t agent_max_tokens(const std::vector<AgentMessage>& messages) {
  // Searches from the newest message backwards, so agent or other turns after the last user turn
  // are skipped. A last user message of 1200 bytes gives 3 * 300 = 900 tokens; without a user
  // message the result is 256.
  const auto last = std::find_if(messages.rbegin(), messages.rend(), [](const AgentMessage& m) { return m.role == "user"; });
  if (last == messages.rend()) return 256;
  return clamp_tokens(std::uint64_t{3} * quarter_bytes(last->content), 2048);
}

core::Result<std::string> llm_agent_reply(const LlmClient& client, const std::vector<AgentMessage>& messages,
                                          std::string_view agent_name, const LlmConnection& c,
                                          const std::optional<std::string>& user_context,
                                          const std::optional<std::string>& relevant_notes,
                                          std::string_view language_code, std::stop_token cancel) {
  if (messages.empty()) return std::string();
  if (auto valid = llm_validate_provider_config(c.provider, c.api_key, c.base_url, "Agent mode"); !valid)
    return core::fail(valid.error());
  ChatCall call = chat_call_of(c);
  call.system_prompt = output_language_line(language_code);
  call.system_prompt.append(llm_agent_prompt(agent_name));
  append_user_context(call.system_prompt, user_context);
  if (relevant_notes) call.system_prompt.append("\n\nRelevant notes for context:\n").append(*relevant_notes);
  // The whole conversation is sent in its given order with its roles unchanged, while the token
  // budget looks at the last user message only.
  for (const auto& m : messages) call.messages.push_back({m.role, m.content});
  call.max_tokens = agent_max_tokens(messages);
  call.temperature = 0.7f;
  call.timeout_secs = 45;
  call.cancel = std::move(cancel);
  auto reply = llm_chat_complete(client, std::move(call));
  if (!reply) return core::fail(core::wrap_error(std::move(reply.error()), "No response from agent"));
  return reply;
}

std::string cut_to_chars(std::string_view text, std::size_t max_chars) {
  const auto trimmed = core::text::trim(text);
  const auto kept = core::text::truncate_chars(trimmed, max_chars);
  // Equal byte sizes mean nothing was cut, so no second character count is needed. The dots come
  // on top of the limit: " abcdef " with a limit of 4 becomes "abcd...".
  if (kept.size() == trimmed.size()) return std::string(trimmed);
  return std::string(kept) + "...";
}

core::Result<std::string> notes_quick_edit_user_message(const QuickEditNote& note,
                                                        const std::vector<QuickEditNote>& related,
                                                        std::string_view request) {
  // Counts characters of the trimmed content, not bytes, so surrounding blanks do not use up the
  // limit and exactly 4000 characters still pass.
  if (core::text::char_count_lossy(core::text::trim(note.content)) > kQuickEditMaxNoteChars)
    return core::fail(core::ErrorKind::TooLarge,
                      fmt::format("This note is too long for Quick Edit (more than {} characters); edit a shorter "
                                  "note or split it first.",
                                  kQuickEditMaxNoteChars));
  const auto joined_tags = [](const std::vector<std::string>& tags) {
    std::string out;
    for (const auto& t : tags) out.append(out.empty() ? "" : ", ").append(t);
    return out;
  };
  std::string out = "Current note:\n";
  out.append(fmt::format("Title: {}\nSource: {}\n", note.title, note.source));
  if (!note.tags.empty()) out.append(fmt::format("Tags: {}\n", joined_tags(note.tags)));
  out.append("Content:\n").append(core::text::trim(note.content)).append("\n\n");
  // The transcription and the related notes are context only and are not written back, so they may
  // be shortened to 1200 characters; the note's own content above goes in whole.
  if (note.raw_transcription)
    out.append("Raw transcription:\n").append(cut_to_chars(*note.raw_transcription, 1200)).append("\n\n");
  if (!related.empty()) {
    out.append("Related notes:\n");
    for (std::size_t i = 0; i < related.size(); ++i) {
      const auto& r = related[i];
      out.append(fmt::format("{}. {} [{}]\n", i + 1, r.title, r.source));
      if (!r.tags.empty()) out.append(fmt::format("Tags: {}\n", joined_tags(r.tags)));
      out.append(cut_to_chars(r.content, 1200)).append("\n\n");
    }
  }
  out.append("User request:\n").append(core::text::trim(request));
  return out;
}

std::uint32_t quick_edit_max_tokens(std::string_view content) {
  // 300 bytes give 100 + 512 = 612, raised to 768; 3000 bytes give 1512; from 10752 bytes the
  // result stays at 4096.
  const std::uint64_t wanted = content.size() / 3 + 512;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(wanted, 768, 4096));
}

core::Result<std::string> notes_quick_edit_llm_call(const LlmClient& client, const LlmConnection& c,
                                                    const std::vector<std::pair<std::string, std::string>>& messages,
                                                    std::uint32_t max_tokens, std::stop_token cancel) {
  ChatCall call = chat_call_of(c);
  call.system_prompt = std::string(kQuickEditSystemPrompt);
  for (const auto& [role, content] : messages) call.messages.push_back({role, content});
  call.max_tokens = max_tokens;
  call.temperature = 0.2f;
  call.timeout_secs = 60;
  call.feature = "notes_ai";
  call.cancel = std::move(cancel);
  // Asks for the full ChatReply rather than plain text, because the check below needs the
  // truncated flag.
  auto reply = llm_chat_complete_reply(client, std::move(call));
  if (!reply) return core::fail(std::move(reply.error()));
  // The reply replaces the whole note: a blank or cut one would lose text.
  return note_ai_reply_to_store(std::move(*reply));
}

core::Result<ChatReply> llm_notes_ai_complete(const LlmClient& client, std::string_view user_text,
                                              std::string_view system_prompt, const LlmConnection& c) {
  if (auto valid = llm_validate_provider_config(c.provider, c.api_key, c.base_url, "Notes AI"); !valid)
    return core::fail(valid.error());
  ChatCall call = chat_call_of(c);
  call.system_prompt = std::string(system_prompt);
  call.messages = {{"user", std::string(user_text)}};
  call.max_tokens = notes_ai_max_tokens(user_text);
  call.temperature = 0.3f;
  call.timeout_secs = 30;
  call.feature = "notes_ai";
  // The reply is returned with its truncated flag unchecked; a caller that stores the text over a
  // note has to pass it through note_ai_reply_to_store first.
  auto reply = llm_chat_complete_reply(client, std::move(call));
  if (!reply) return core::fail(core::wrap_error(std::move(reply.error()), "Failed to apply note AI action"));
  return reply;
}

// Names are matched exactly, including case. An unknown name is not an error, so a mistyped action
// silently runs the generic prompt.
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
  // The blank test comes first, so a reply that is both blank and cut is reported as empty.
  // Trimming serves the test only; an accepted text keeps its surrounding whitespace.
  if (core::text::trim(reply.text).empty())
    return core::fail(core::ErrorKind::Invalid, "The AI returned an empty reply; the note was left unchanged.");
  if (reply.truncated)
    return core::fail(core::ErrorKind::TooLarge, "The AI reply was cut off; the note was left unchanged.");
  // The explicit move matters: a member of a local object is not moved automatically on return, so
  // the string would be copied.
  return std::move(reply.text);
}

namespace {

account::SessionRefreshOptions refresh_options(const SessionRefresh& r) {
  account::SessionRefreshOptions o;
  o.log_tag = r.log_tag;
  o.wait = r.wait;
  o.poll = r.poll;
  o.cancel = r.cancel;
  return o;
}

// Both callbacks hold a reference to `r` and use `r.session` without a null check. The source must
// therefore not outlive the SessionRefresh, and callers need a session set;
// cloud_llm_retry_after_refresh returns early when there is none.
account::SessionTokenSource refresh_source(const SessionRefresh& r) {
  account::SessionTokenSource source;
  source.read_fresh = [&r]() -> std::optional<std::string> {
    auto fresh = r.session->read_fresh(r.account);
    // A failed read is reported as no token, so its error does not reach the refresh helper.
    if (!fresh) return std::nullopt;
    return std::move(*fresh);
  };
  source.remove = [&r] { return r.session->remove(r.account); };
  return source;
}

}  // namespace

std::optional<std::string> cloud_session_wait_for_new_token(const SessionRefresh& r, const std::string& old_token) {
  return account::session_wait_for_new_token(
      refresh_options(r), refresh_source(r),
      [&r] {
        // Without an app handle no event is sent. The result of emit is discarded on purpose, so a
        // failed notification does not end the refresh by itself.
        if (r.app) (void)r.app->emit(kCloudSessionExpiredEvent, "null");
      },
      old_token);
}

void cloud_session_forget(const SessionRefresh& r) { account::session_forget(refresh_options(r), refresh_source(r)); }

}  // namespace quelby::llm
