#pragma once
// The language-model rework of a dictation: one blocking call whose result
// is pasted whole, or a stream typed into the field piece by piece; one
// telemetry record per model call.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "dictation/dictation_options.h"
#include "input/text_injector.h"
#include "llm/llm_services.h"
#include "llm/stream.h"

namespace quelby::host {
class AppHandle;
class Keyring;
}  // namespace quelby::host
namespace quelby::input {
struct InputState;
}
namespace quelby::telemetry {
class DictationTelemetry;
}

namespace quelby::dictation {

struct DictationState;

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
  // Streamed: why pieces of the answer could not be typed. The final text
  // still holds them, so the text is not lost.
  std::optional<std::string> typing_error = std::nullopt;
};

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

// The language-model client and the key store the shell manages.
struct LlmReach {
  std::shared_ptr<llm::LlmServices> services;  // none: no model
  std::shared_ptr<host::Keyring> keyring;      // none: the stored key only
};
LlmReach llm_reach(const host::AppHandle& app);

// The main language-model configuration with its key resolved (stored key,
// or the cloud session), and the client to reach it.
struct DictationLlmConnection {
  llm::LlmConnection connection;
  std::shared_ptr<llm::LlmServices> services;
};
std::optional<DictationLlmConnection> dictation_llm_connection(const LlmReach& reach,
                                                               const EnhancementOptions& options);

// The language model is on and can be used for the configuration (it then
// leaves lists and paragraphs to the model). Off: no model runs and the
// formatted text is the final text.
bool dictation_llm_ready(const LlmReach& reach, const EnhancementOptions& options);

// What the enhancement reaches: the model, the states it reads (terminal
// mode, the streaming flag, the injector), the telemetry log, the events,
// and the pill ("Refining"; hidden before a streamed answer is typed).
struct EnhancementInputs {
  LlmReach llm;
  std::shared_ptr<DictationState> dictation;
  std::shared_ptr<input::InputState> input;
  std::shared_ptr<telemetry::DictationTelemetry> telemetry;
  EventSink emit;
  std::function<void()> show_refining;
  std::function<void()> hide_overlay;
};
// The shell's.
EnhancementInputs enhancement_inputs(const host::AppHandle& app);

EnhancementResult enhance_dictation(const EnhancementInputs& inputs, const DictationOptions& options,
                                    const EnhancementRequest& request);

}  // namespace quelby::dictation
