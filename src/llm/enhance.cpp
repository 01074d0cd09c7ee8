#include "llm/enhance.h"

#include <algorithm>
#include <limits>

#include "core/text.h"
#include "llm/chat.h"
#include "llm/providers.h"
#include "llm/tasks.h"

namespace quelby::llm {

std::uint32_t enhancement_max_tokens(std::string_view text) {
  const auto q = std::max<std::uint32_t>(
      64, static_cast<std::uint32_t>(std::min<std::size_t>(text.size() / 4, std::numeric_limits<std::uint32_t>::max())));
  const std::uint64_t wanted = std::uint64_t{q} + q / 3;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(4096, std::max<std::uint64_t>(256, wanted)));
}

bool enhancement_mode_takes_prediction(std::string_view mode) {
  return mode == "smart" || mode == "casual" || mode == "literal" || mode == "assistant" || mode == "technical" ||
         mode == "professional";
}

core::Result<EnhanceResult> llm_enhance_text(const LlmClient& client, const LlmConnection& c,
                                             const EnhanceRequest& request) {
  if (core::text::trim(request.text).empty()) return EnhanceResult{request.text, std::nullopt, 0};
  if (auto valid = llm_validate_provider_config(c.provider, c.api_key, c.base_url, "AI enhancement"); !valid)
    return core::fail(valid.error());
  ChatCall call = chat_call_of(c);
  call.system_prompt = llm_enhancement_prompt(request.mode, request.custom_prompt, request.app_name,
                                              request.app_category, request.language_code, request.switches);
  call.messages = {{"user", request.text}};
  call.max_tokens = enhancement_max_tokens(request.text);
  call.temperature = 0.3f;
  call.timeout_secs = 30;
  if (enhancement_mode_takes_prediction(request.mode)) call.prediction = request.prediction;
  call.cancel = request.cancel;
  auto reply = llm_chat_complete(client, std::move(call));
  if (!reply) return core::fail(std::move(reply.error()));
  const std::size_t words = core::text::count_words(*reply);
  auto guarded = llm_guard_enhancement_output(request.text, *reply, request.mode, request.language_code);
  EnhanceResult out;
  out.text = std::move(guarded.text);
  out.guard_note = std::move(guarded.label);
  out.reply_word_count =
      static_cast<std::uint32_t>(std::min<std::size_t>(words, std::numeric_limits<std::uint32_t>::max()));
  return out;
}

}  // namespace quelby::llm
