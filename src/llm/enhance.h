#pragma once
// The guarded blocking enhancement of dictated text: the mode's prompt, one
// chat completion, and the output guards on the reply.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "llm/llm_client.h"
#include "llm/output_guards.h"
#include "llm/prompts.h"
#include "llm/stream.h"

namespace quelby::llm {

struct EnhanceRequest {
  std::string text;  // sent untrimmed
  std::string mode;  // "smart", "email", "custom", ... (exact)
  std::string custom_prompt;
  std::string app_name;
  std::string app_category;
  std::string language_code;
  // Forwarded only for smart, casual, literal, assistant, technical and
  // professional.
  std::optional<std::string> prediction;
  EnhancementSwitches switches;
  std::stop_token cancel;
};

struct EnhanceResult {
  std::string text;                       // what the guards let through
  std::optional<std::string> guard_note;  // the guard's label
  std::uint32_t reply_word_count = 0;     // words of the raw reply
};

// min(4096, max(256, q + q/3)), q = max(64, bytes/4).
std::uint32_t enhancement_max_tokens(std::string_view text);
// Whether `mode` keeps the wording close enough to send the text as the
// expected output.
bool enhancement_mode_takes_prediction(std::string_view mode);

// A blank text comes back unchanged with no request; a refused configuration
// or a failed call is the error (the caller keeps its text); a reply the
// guards reject is a success carrying the dictated text and the label.
core::Result<EnhanceResult> llm_enhance_text(const LlmClient& client, const LlmConnection& connection,
                                             const EnhanceRequest& request);

}  // namespace quelby::llm
