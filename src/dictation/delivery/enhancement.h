#pragma once
// The language-model rework of a dictation: one blocking call whose result
// is pasted whole, or a stream typed into the field piece by piece; one
// telemetry record per model call.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "input/text_injector.h"
#include "llm/llm_services.h"
#include "llm/stream.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::settings {
struct AppSettings;
}

namespace quelby::dictation {

// What the enhancement step gets, and what it gives back.
struct EnhancementRequest {
  std::string formatted_text;
  std::string mode;
  std::string custom_prompt;
  std::optional<std::string> app_name;
  std::string app_category;
};
struct EnhancementResult {
  std::string final_text;
  bool streamed = false;  // the text is already typed
};

// Shared by the session and the delta callback of one streamed enhancement.
struct StreamTypingContext {
  std::mutex pending_mutex;
  std::string pending;  // received, not yet typed
  input::TextInjector* injector = nullptr;
  input::ChunkedInjectionSession* chunk_session = nullptr;
  std::mutex typed_mutex;
  std::string typed;  // typed into the field so far
};

// Appends the delta and types everything up to the last white space or
// ! , . : ; ? (never holding `pending` while typing).
void inject_stream_chunk(StreamTypingContext& context, std::string_view delta);

// The main language-model configuration of the settings with its key
// resolved (stored key, or the cloud session), and the client to reach it.
struct DictationLlmConnection {
  llm::LlmConnection connection;
  std::shared_ptr<llm::LlmServices> services;
};
std::optional<DictationLlmConnection> dictation_llm_connection(const host::AppHandle& app,
                                                               const settings::AppSettings& settings);

// The language model is on and can be used for the settings' configuration
// (it then leaves lists and paragraphs to the model). Off: no model runs and
// the formatted text is the final text.
bool dictation_llm_ready(const host::AppHandle& app, const settings::AppSettings& settings);

EnhancementResult enhance_dictation(const host::AppHandle& app, const settings::AppSettings& settings,
                                    const EnhancementRequest& request);

}  // namespace quelby::dictation
