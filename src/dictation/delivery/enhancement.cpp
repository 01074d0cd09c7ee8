#include "dictation/delivery/enhancement.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "dictation/delivery/final_injection.h"
#include "dictation/dictation_state.h"
#include "dictation/overlay/capture_pill.h"
#include "dictation/overlay/overlay.h"
#include "host/keyring.h"
#include "host/shell.h"
#include "input/input_state.h"
#include "llm/enhance.h"
#include "llm/feature_config.h"
#include "llm/llm_services.h"
#include "llm/providers.h"
#include "telemetry/dictation_telemetry.h"
#include "text/style_names.h"

namespace quelby::dictation {
namespace {

constexpr std::string_view kEnhancementLog = "quelby_lib::dictation::enhancement";
// Error texts from the model reach the log and the front end bounded.
constexpr std::size_t kErrorTextLimit = 300;

bool cuts_after(char32_t c) {
  return core::text::is_space(c) || c == '!' || c == ',' || c == '.' || c == ':' || c == ';' || c == '?';
}

std::string bounded_error(const core::Error& e) {
  return core::truncate_with_ellipsis(core::redact_for_log(e.message), kErrorTextLimit);
}

// The piece stays in the answer whether or not it reached the field.
void note_piece(StreamTypingContext& ctx, std::string_view piece, const core::Status& typed) {
  std::lock_guard lock(ctx.typed_mutex);
  ctx.answer += piece;
  if (typed) {
    ctx.typed += piece;
  } else if (!ctx.typing_error) {
    ctx.typing_error = bounded_error(typed.error());
  }
}

std::string json_text(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }


}  // namespace

LlmReach llm_reach(const host::AppHandle& app) {
  return LlmReach{app.state<llm::LlmServices>(), app.state<host::Keyring>()};
}

std::optional<DictationLlmConnection> dictation_llm_connection(const LlmReach& reach,
                                                               const EnhancementOptions& options) {
  if (!reach.services) return std::nullopt;
  const auto& config = options.llm;
  std::string key = config.api_key;
  if (reach.keyring) {
    key = llm::llm_resolve_api_key(*reach.keyring, reach.services->cloud_session.get(), options.cloud_user_email,
                                   config.provider, config.api_key);
  }
  return DictationLlmConnection{{config.provider, key, config.model, config.base_url}, reach.services};
}

EnhancementInputs enhancement_inputs(const host::AppHandle& app) {
  EnhancementInputs inputs;
  inputs.llm = llm_reach(app);
  inputs.dictation = app.state<DictationState>();
  inputs.input = app.state<input::InputState>();
  inputs.telemetry = app.state<telemetry::DictationTelemetry>();
  inputs.emit = app_events(app);
  inputs.show_refining = [app] { pill_set(app, "processing", "speech", "Refining"); };
  inputs.hide_overlay = [app] { hide_overlay(app); };
  return inputs;
}

void inject_stream_chunk(StreamTypingContext& ctx, std::string_view delta) {
  std::string piece;
  {
    std::lock_guard lock(ctx.pending_mutex);
    ctx.pending.append(delta);
    std::size_t cut = std::string::npos;
    for (std::size_t pos = 0; pos < ctx.pending.size();) {
      const char32_t c = core::text::next_char(ctx.pending, pos);
      if (cuts_after(c)) cut = pos;
    }
    if (cut == std::string::npos) return;
    piece = ctx.pending.substr(0, cut);
    ctx.pending.erase(0, cut);
  }
  if (piece.empty() || !ctx.injector || !ctx.chunk_session) return;
  auto r = ctx.injector->inject_chunk(*ctx.chunk_session, piece);
  if (!r) core::log::warn(kEnhancementLog, "[Quelby] Phase 4 inject_chunk failed mid-stream: {}", bounded_error(r.error()));
  note_piece(ctx, piece, r);
}

bool dictation_llm_ready(const LlmReach& reach, const EnhancementOptions& options) {
  if (!options.llm_enabled) return false;
  const auto c = dictation_llm_connection(reach, options);
  if (!c) return false;
  return llm::llm_provider_configured(options.local_llm_base_url, c->connection.provider, c->connection.api_key,
                                      c->connection.base_url);
}

EnhancementResult enhance_dictation(const EnhancementInputs& inputs, const DictationOptions& options,
                                    const EnhancementRequest& req) {
  const EnhancementOptions& o = options.enhancement;
  const text::FormattingOptions& f = options.text.formatting;
  const std::string& formatted = req.formatted_text;
  const auto conn = dictation_llm_connection(inputs.llm, o);
  if (!conn || !dictation_llm_ready(inputs.llm, o)) return {formatted, false};
  const bool builtin = text::is_builtin_style_name(req.mode);
  const auto& dictation = inputs.dictation;
  const auto& input = inputs.input;
  const auto& telemetry = inputs.telemetry;
  const auto emit = [&](std::string_view name, std::string_view payload) {
    if (inputs.emit) inputs.emit(name, payload);
  };

  telemetry::TelemetryEvent event;
  event.ts = telemetry::telemetry_timestamp_now();
  event.mode = req.mode;
  event.provider = o.llm.provider;
  event.model = o.llm.model;
  event.language = o.language;
  event.used_prediction = builtin && llm::llm_canonical_provider(o.llm.provider) == "openai";
  event.original_words = telemetry::telemetry_word_count(formatted);
  auto write_event = [&](std::uint32_t candidate_words, const std::string& final_text,
                         const std::optional<std::string>& guard, std::chrono::steady_clock::time_point since) {
    event.latency_ms = telemetry::telemetry_latency_ms(std::chrono::steady_clock::now() - since);
    event.final_words = telemetry::telemetry_word_count(final_text);
    event.candidate_words = candidate_words == 0 ? event.final_words : candidate_words;
    event.rejection_guard = guard;
    event.validator_rejected = guard.has_value();
    if (telemetry) telemetry->append(event, o.telemetry_mode, o.telemetry_sample_rate);
  };

  llm::EnhanceRequest request;
  request.text = formatted;
  request.mode = req.mode;
  request.custom_prompt = req.custom_prompt;
  request.app_name = req.app_name.value_or("unknown");
  request.app_category = req.app_category;
  request.language_code = o.language;
  if (builtin) request.prediction = formatted;
  request.switches = {f.enabled, f.enabled && f.paragraphs, f.enabled && f.list_detection, f.enabled && f.backtrack};

  emit("raw-transcription", json_text(formatted));
  emit("enhancing", "true");
  emit("effective-mode", json_text(req.mode));

  const bool streamed = o.incremental_paste && builtin && input && input->text_injector;
  if (!streamed) {
    if (inputs.show_refining) inputs.show_refining();
    core::log::info(kEnhancementLog, "[Quelby] Enhancing with LLM (mode: {})...", req.mode);
    const auto since = std::chrono::steady_clock::now();
    auto out = llm::llm_enhance_text(conn->services->client, conn->connection, request);
    std::string final_text = formatted;
    std::uint32_t candidate = 0;
    std::optional<std::string> guard;
    if (!out) {
      const std::string message = bounded_error(out.error());
      core::log::info(kEnhancementLog, "[Quelby] LLM error (falling back to basic): {}", message);
      emit("enhancing", "false");
      emit("llm-error", json_text(message));
    } else {
      final_text = out->text;
      candidate = out->reply_word_count;
      guard = out->guard_note;
      const auto counts = core::count_chars_and_words(final_text);
      core::log::info(kEnhancementLog, "[Quelby] LLM enhancement complete (mode={}, chars={}, words={})", req.mode, counts.chars,
                      counts.words);
      emit("enhancing", "false");
    }
    write_event(candidate, final_text, guard, since);
    return {final_text, false};
  }

  // Streamed: nothing may cover the field being typed into.
  if (inputs.hide_overlay) inputs.hide_overlay();
  const bool terminal = dictation && dictation->terminal_mode.load();
  const auto category =
      dictation_paste_category(options.paste, terminal, req.app_name, input->app_context.get());
  if (dictation) dictation->dictation_streaming_active.store(true);
  const auto since = std::chrono::steady_clock::now();
  auto& injector = *input->text_injector;
  auto session = injector.begin_chunked_session(category ? std::optional<std::string_view>(*category) : std::nullopt);
  if (!session) {
    core::log::warn(kEnhancementLog,
                    "[Quelby] Phase 4 begin_chunked_session failed ({}); falling back to blocking inject of processed "
                    "text",
                    bounded_error(session.error()));
    emit("enhancing", "false");
    if (dictation) dictation->dictation_streaming_active.store(false);
    return {formatted, false};
  }
  StreamTypingContext ctx;
  ctx.injector = &injector;
  ctx.chunk_session = &*session;

  core::Status step;
  std::uint32_t candidate = 0;
  std::optional<std::string> guard;
  if (!core::text::trim(formatted).empty()) {
    if (auto valid = llm::llm_validate_provider_config(conn->connection.provider, conn->connection.api_key,
                                                       conn->connection.base_url, "AI enhancement (streaming)");
        !valid) {
      step = core::fail(valid.error());
    } else {
      llm::EnhancementStream stream;
      stream.connection = conn->connection;
      stream.system_prompt = llm::llm_enhancement_prompt(req.mode, req.custom_prompt, request.app_name,
                                                         req.app_category, o.language, request.switches);
      stream.text = formatted;
      stream.max_tokens = llm::enhancement_max_tokens(formatted);
      stream.prediction = formatted;
      stream.on_delta = [&ctx](std::string_view piece) { inject_stream_chunk(ctx, piece); };
      std::optional<llm::EnhanceResult> blocking_result;
      stream.blocking = [&]() -> core::Result<std::string> {
        auto out = llm::llm_enhance_text(conn->services->client, conn->connection, request);
        if (!out) return core::fail(out.error());
        blocking_result = *out;
        return out->text;
      };
      auto out = llm::llm_stream_enhancement(conn->services->client, stream);
      if (!out) {
        step = core::fail(out.error());
      } else if (!out->complete) {
        // A stream cut off before its end is not a finished answer.
        step = core::fail(core::ErrorKind::Io, "The model's answer was cut off before it ended");
      } else if (blocking_result) {
        candidate = blocking_result->reply_word_count;
        guard = blocking_result->guard_note;
      } else {
        candidate = telemetry::telemetry_word_count(out->text);
        guard = llm::llm_guard_enhancement_output(formatted, out->text, req.mode, o.language).label;
      }
    }
  }
  // The end flush runs whatever the model step returned.
  std::string rest;
  {
    std::lock_guard lock(ctx.pending_mutex);
    rest = std::exchange(ctx.pending, std::string());
  }
  if (!core::text::trim(rest).empty()) {
    auto r = injector.inject_chunk(*session, rest);
    if (!r) core::log::warn(kEnhancementLog, "[Quelby] Phase 4 final inject_chunk failed: {}", bounded_error(r.error()));
    note_piece(ctx, rest, r);
  }
  if (!step) {
    const std::string message = bounded_error(step.error());
    core::log::warn(kEnhancementLog, "[Quelby] LLM streaming error: {}", message);
    emit("enhancing", "false");
    emit("llm-error", json_text(message));
  } else {
    emit("enhancing", "false");
  }
  if (auto r = injector.end_chunked_session(std::move(*session)); !r) {
    core::log::warn(kEnhancementLog, "[Quelby] Phase 4 end_chunked_session failed: {}", bounded_error(r.error()));
  }
  std::string typed;
  EnhancementResult result{.final_text = {}, .streamed = true, .typing_error = std::nullopt};
  {
    std::lock_guard lock(ctx.typed_mutex);
    typed = ctx.typed;
    result.typing_error = ctx.typing_error;
    // Pieces that never reached the field stay in the text, for the clipboard and the history.
    result.final_text = ctx.typing_error ? ctx.answer : ctx.typed;
  }
  write_event(candidate, typed, guard, since);
  if (dictation) dictation->dictation_streaming_active.store(false);
  return result;
}

}  // namespace quelby::dictation
