#pragma once
// The language-model rework of a dictation: one blocking call whose result
// is pasted whole, or a stream typed into the field piece by piece; one
// telemetry record per model call.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "dictation/dictation_services.h"
#include "input/text_injector.h"
#include "llm/llm_services.h"
#include "llm/stream.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::dictation {

// Shared by the session and the delta callback of one streamed enhancement.
struct StreamTypingContext {
  std::mutex pending_mutex;
  std::string pending;  // received, not yet typed
  input::TextInjector* injector = nullptr;
  input::ChunkedInjectionSession* chunk_session = nullptr;
  std::mutex typed_mutex;
  std::string typed;   // typed into the field so far
  std::string answer;  // every piece handed to the field, typed or not
  std::optional<std::string> typing_error;  // the first piece that failed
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

// The language model can be used for the settings' configuration.
bool dictation_llm_ready(const host::AppHandle& app, const settings::AppSettings& settings);

EnhancementResult enhance_dictation(const host::AppHandle& app, const settings::AppSettings& settings,
                                    const EnhancementRequest& request);

}  // namespace quelby::dictation
