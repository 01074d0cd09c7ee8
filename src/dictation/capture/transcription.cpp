/*
 * Turns a stopped capture into text, with one path for dictation and one for agent mode. Both wait
 * for the recorder, announce the stage, take the samples together with a run that stands for the
 * capture, and pass them through an energy gate before an engine is chosen. Dictation also trims
 * the end and prefers a streamed transcript over the batch engine. A failure after the samples are
 * taken turns "transcribing" off and updates the pill before returning nothing. On success the run
 * is marked as delivering and moved to the caller, whose copy ends the capture when dropped.
 */
#include "dictation/capture/transcription.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <thread>
#include <utility>
#include <vector>

#include "audio/audio_state.h"
#include "audio/capture.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "dictation/capture/cloud_batch.h"
#include "dictation/capture/local_engines.h"
#include "dictation/capture/media_auto_pause.h"
#include "dictation/dictation_services.h"
#include "dictation/dictation_state.h"
#include "dictation/overlay/capture_pill.h"
#include "dictation/overlay/overlay.h"
#include "host/shell.h"
#include "stt_local/parakeet_models.h"

namespace quelby::dictation {
namespace {
constexpr std::string_view kTranscriptionLog = "quelby::dictation::transcription";
// Samples per second. The trim lengths and the millisecond durations are counted at this rate, so
// the samples must already be 16 kHz, as take_samples asks the recorder for.
constexpr std::size_t kRate = 16000;
constexpr std::size_t kTrimWindow = 1600;   // 0.1 s
constexpr std::size_t kTrimKeep = 3200;     // 0.2 s

void emit_bool(const host::AppHandle& app, std::string_view event, bool value) {
  (void)app.emit(event, value ? "true" : "false");
}

// The text goes out as a JSON string, so quotes and line breaks in an engine's message are escaped
// and the payload stays valid.
void emit_error(const host::AppHandle& app, std::string_view message) {
  (void)app.emit("transcription-error", nlohmann::json(std::string(message)).dump());
}

// An end of the stage: events (the error only when there is one), the
// error pill and its reset.
void end_stage(const host::AppHandle& app, std::string_view mode, std::optional<std::string_view> message,
               std::string label) {
  emit_bool(app, "transcribing", false);
  if (message) emit_error(app, *message);
  pill_set(app, "error", mode, std::move(label));
  // The reset has to follow pill_set: it remembers the overlay generation that pill_set has just
  // advanced. Scheduled earlier, it would find a newer generation on waking and leave the error on
  // screen.
  pill_schedule_reset(app, 1800);
  hide_overlay(app);
}

// The variant for failures that must also raise "transcription-error"; end_stage alone can end
// quietly with just the pill.
void fail_stage(const host::AppHandle& app, std::string_view mode, std::string_view message, std::string label) {
  end_stage(app, mode, message, std::move(label));
}

// A capture dropped at its stop for another mode: nothing is transcribed.
void end_discarded(const host::AppHandle& app, std::shared_ptr<StreamingHandle>& stream) {
  core::log::info(kTranscriptionLog, "[Quelby] Dictation capture discarded due to immediate mode switch");
  stream.reset();  // not waited for
  emit_bool(app, "transcribing", false);
  emit_bool(app, "instruction-hint", false);
  // A default state clears the pill at once. There is no error event and no delayed reset, since
  // dropping the capture was intended.
  pill_set(app, OverlayState{});
  hide_overlay(app);
}

// In hold mode both causes give the same advice, because letting go of the key too early can
// produce either one.
std::string gate_message(const DictationOptions& options, bool no_samples) {
  if (options.auto_stop.hotkey_mode == "hold") return "Keep holding the shortcut while you speak";
  return no_samples ? "No audio captured" : "No speech detected";
}

// What a batch engine handed back. Success fills the result and failure fills the error; the end
// label comes only from the Parakeet branch and tells the caller which pill text to end with.
struct BatchOutcome {
  std::optional<TranscriptionResult> result;  // possibly with empty text
  std::optional<std::string> error;
  std::optional<std::string> end_label;  // the stage already ends here
};

// Picks the engine from the configured back end and folds the different return types into one
// outcome. It reports failures but shows nothing itself; the caller drives the pill and the
// events.
BatchOutcome run_batch(const host::AppHandle& app, const DictationOptions& options, std::span<const float> samples,
                       bool is_dictation) {
  const EngineInputs engines = engine_inputs(app);
  if (options.transcription.stt_backend == "parakeet") {
    auto p = parakeet_branch(engines, options, samples, is_dictation);
    return {std::move(p.result), std::move(p.error), std::move(p.end_label)};
  }
  // Both the back end and the cloud switch must agree. With "cloud" chosen but switched off,
  // control drops through to Whisper. A cloud request that fails returns its error and does not
  // try Whisper.
  if (options.transcription.stt_backend == "cloud" && cloud_batch_enabled(options.cloud)) {
    auto d = app.state<DictationState>();
    // The prompt is passed as a callable holding references to the engine inputs and options, so
    // the request must not outlive this call.
    CloudBatchRequest request{samples, [&] { return whisper_initial_prompt(engines, options, is_dictation); },
                              d ? d->dictation_session_id.get() : std::nullopt};
    auto text = cloud_batch_transcribe(app, options.cloud, request);
    if (!text) return {std::nullopt, text.error().message, std::nullopt};
    return {TranscriptionResult{std::move(*text), "Cloud STT", "batch", 0}, std::nullopt, std::nullopt};
  }
  // Any other back end, or cloud transcription switched off: local Whisper.
  auto r = transcribe_whisper_batch(engines, options, samples, is_dictation);
  if (!r) return {std::nullopt, r.error().message, std::nullopt};
  return {std::move(*r), std::nullopt, std::nullopt};
}

// The streamed transcript, or none to fall back to the batch engine.
std::optional<std::string> streamed_transcript(const host::AppHandle& app, StreamingHandle& stream) {
  auto services = dictation_services(app);
  // Starts as a successful empty string. If nothing replaces it, the empty check further down
  // still sends the capture to the batch engine.
  core::Result<std::string> outcome = std::string();
  const auto wait = services->streaming_wait;
  // Three endings are folded into one result: a delivered outcome is kept as it is, while a closed
  // channel and a passed deadline become errors. The deadline is fixed once, before the wait
  // starts.
  switch (stream.wait_result(std::chrono::steady_clock::now() + wait, outcome)) {
    case StreamingHandle::Wait::Delivered: break;
    case StreamingHandle::Wait::Closed:
      outcome = core::fail(core::ErrorKind::Internal, "cloud streaming thread closed channel without sending result");
      break;
    case StreamingHandle::Wait::TimedOut:
      outcome = core::fail(core::ErrorKind::Timeout,
                           fmt::format("cloud streaming thread did not finish within {}s",
                                       std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
      break;
  }
  // Bounded: a session that does not end in time is left to the reaper.
  stream.cancel_and_join(services->streaming_join_bound);
  const auto dictation = app.state<DictationState>();
  const auto breadcrumb = [&](std::string message, const char* level) {
    // Breadcrumbs are optional: without the dictation state or an installed hook the call does
    // nothing, and the transcript is unaffected.
    if (!dictation || !dictation->crash_breadcrumb) return;
    core::Breadcrumb b;
    b.category = "cloud_stt_streaming";
    b.message = std::move(message);
    b.level = level;
    dictation->crash_breadcrumb(std::move(b));
  };
  if (!outcome) {
    // The message is redacted once and that copy is used for both the log and the breadcrumb. The
    // raw error text must not reach either.
    const std::string why = core::redact_for_log(outcome.error().message);
    core::log::warn(kTranscriptionLog, "cloud streaming failed ({}) - falling back to batch", why);
    breadcrumb("streaming failed: " + why, "warning");
    return std::nullopt;
  }
  // A transcript of blanks alone counts as a failure, so the batch engine gets a try at the same
  // audio. Trimming serves the test only; a good transcript is returned with its spacing intact.
  if (core::text::trim(*outcome).empty()) {
    core::log::warn(kTranscriptionLog, "cloud streaming returned empty transcript - falling back to batch");
    breadcrumb("streaming returned empty; falling back to batch", "warning");
    return std::nullopt;
  }
  // Only the character and word counts are logged, never the dictated words.
  const auto counts = core::count_chars_and_words(*outcome);
  core::log::info(kTranscriptionLog, "cloud streaming final transcript captured (chars={}, words={})", counts.chars,
                  counts.words);
  breadcrumb("streaming dictation succeeded", "info");
  return std::move(*outcome);
}

// The agent's engine by `agent_provider`; the error is the engine's text.
core::Result<TranscriptionResult> agent_batch(const host::AppHandle& app, const DictationOptions& options,
                                              std::span<const float> samples) {
  const EngineInputs engines = engine_inputs(app);
  const std::string& provider = options.transcription.agent_provider;
  core::log::info(kTranscriptionLog, "[Quelby] Agent: transcribing with provider '{}'", provider);
  if (provider == "parakeet") {
    auto dir = stt_local::parakeet_model_dir(options.decode.parakeet_model);
    // The model files are checked before the run, so a missing download leads straight to Whisper
    // at the end of the function.
    if (!dir || !stt_local::parakeet_model_files_present(*dir)) {
      core::log::warn(kTranscriptionLog, "[Quelby] Agent: Parakeet model not downloaded, falling back to Whisper");
    } else {
      // A result returns at once, and an end label stops with an error. Any other failure is
      // logged and falls out of the branch to Whisper.
      ParakeetOutcome p = parakeet_branch(engines, options, samples, true);
      if (p.result) return std::move(*p.result);
      // Preparing the run failed (model folder, audio file): no fallback.
      if (p.end_label) return core::fail(core::ErrorKind::Io, p.error.value_or(*p.end_label));
      core::log::warn(kTranscriptionLog, "[Quelby] Agent: Parakeet failed, falling back to Whisper: {}",
                      core::redact_for_log(p.error.value_or("")));
    }
  } else if (provider == "cloud" && options.cloud.cloud_stt_enabled) {
    // Unlike Parakeet, a failed cloud request returns its error here instead of trying Whisper. No
    // session id is passed along.
    CloudBatchRequest request{samples, [&] { return whisper_initial_prompt(engines, options, true); }, std::nullopt,
                              false};
    auto text = cloud_batch_transcribe(app, options.cloud, request);
    if (!text) return core::fail(text.error());
    return TranscriptionResult{std::move(*text), "Cloud STT", "batch", 0};
  }
  // Reached by the Parakeet fallbacks, by "cloud" while it is switched off, and by any other
  // provider name.
  return transcribe_whisper_batch(engines, options, samples, true);
}
// Waits for the capture's end, announces the stage ("recording-state" false,
// `extra_off` false when given, "transcribing" true, the pill in `mode`, the
// capture's own mode as it is then when empty) and takes the samples. A
// capture dropped for another mode leaves the media paused for it.
TakenCapture await_capture_samples(const host::AppHandle& app, DictationState& d, audio::CaptureState& capture,
                                   std::string& mode, std::optional<std::string_view> extra_off) {
  // Blocks the calling thread until the recording flag drops, so nothing below runs while audio is
  // still being captured.
  d.capture->wait_for_stop(capture);
  // The discard flag has to be asked for here: take_samples clears it and hands the answer to the
  // run instead.
  if (!d.capture->discarding()) media_auto_pause_release(app);
  emit_bool(app, "recording-state", false);
  if (extra_off) emit_bool(app, *extra_off, false);
  emit_bool(app, "transcribing", true);
  // The mode must be read before the samples are taken, because take_samples sets the session's
  // mode back to idle. The caller's string is filled in, so later error pills carry the same mode.
  if (mode.empty()) mode = pill_mode_of(d.capture->mode());
  pill_set(app, "processing", mode, "Transcribing");
  return d.capture->take_samples(capture);
}

}  // namespace

// Subtracting the mean keeps a constant offset from passing as sound: samples 0.5 and 0.5 give 0,
// while 0.1 and -0.1 give 0.1. Sums are kept in double so that long clips lose little precision.
double centered_rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0;
  double mean = 0.0;
  for (float x : samples) mean += x;
  mean /= static_cast<double>(samples.size());
  double sum = 0.0;
  for (float x : samples) {
    const double d = static_cast<double>(x) - mean;
    sum += d * d;
  }
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

std::size_t trimmed_length(std::span<const float> samples, float energy_gate) {
  const std::size_t total = samples.size();
  if (total <= kTrimKeep) return total;
  // The floor keeps a gate of zero from accepting every window, which would turn trimming off.
  const double threshold = std::max(static_cast<double>(energy_gate), 0.005);
  std::size_t end = total;
  while (end >= kTrimWindow) {
    // Windows are measured from the end backwards and the first loud one decides. With 16000
    // samples and the last loud window ending at 9600, the tests run at 16000, 14400, 12800, 11200
    // and 9600, and the result is 9600 + 3200 = 12800. The cap at the total stops the added tail
    // from running past the audio.
    if (centered_rms(samples.subspan(end - kTrimWindow, kTrimWindow)) >= threshold) {
      return std::max(std::min(total, end + kTrimKeep), kTrimKeep);
    }
    end -= kTrimWindow;
  }
  // No window was loud enough, so nothing is cut. A remainder shorter than one window at the start
  // is never measured.
  return total;
}

// The order matters: wait, take samples and stream, drop a discarded capture, gate, trim, then
// transcribe. Without the dictation or audio state it returns before any event is sent.
std::optional<Transcribed> transcribe_recording(const host::AppHandle& app, const DictationOptions& options,
                                               bool is_dictation) {
  auto d = app.state<DictationState>();
  auto audio = app.state<audio::AudioState>();
  if (!d || !audio) return std::nullopt;
  auto& capture = audio->capture;
  std::string mode;
  // The run ends the capture when it goes: at any return here, or after the
  // caller delivered the transcript.
  TakenCapture taken = await_capture_samples(app, *d, capture, mode, std::nullopt);
  // A reference into the taken capture, not a copy: the later resize shortens this same buffer,
  // and it stays valid only as long as that object does.
  std::vector<float>& samples = taken.samples;
  // The session is taken out of the shared state before any early return, so a later capture
  // cannot pick up this one's stream.
  std::shared_ptr<StreamingHandle> stream = d->streaming_session.take();

  // The run has to be asked, as the session's own flag was cleared when the samples were taken.
  if (taken.run.discarded()) {
    end_discarded(app, stream);
    return std::nullopt;  // the end reaches the hotkeys, which switch modes
  }

  core::log::info(kTranscriptionLog, "[Quelby] Got {} audio samples", samples.size());
  if (samples.empty()) {
    core::log::info(kTranscriptionLog, "[Quelby] No audio samples captured!");
    const std::string message = gate_message(options, true);
    fail_stage(app, mode, message, message);
    return std::nullopt;
  }

  // Measured over the whole clip, before trimming, so trailing silence lowers the value that both
  // gates compare.
  const double rms = centered_rms(samples);
  const double gate = options.transcription.energy_gate;
  const bool speech = capture.speech_detected->load();
  // Handles an auto-stop timeout in which no speech was flagged. Quiet audio ends here, but audio
  // at or above the gate goes on, since the detector may have missed a voice.
  if (options.auto_stop.enabled && capture.no_speech->load() && !speech) {
    if (gate > rms) {
      core::log::info(kTranscriptionLog, "[Quelby] VAD reported no speech before timeout, skipping transcription");
      const std::string message = gate_message(options, false);
      fail_stage(app, mode, message, message);
      return std::nullopt;
    }
    core::log::info(kTranscriptionLog,
                    "[Quelby] VAD timeout without speech flag, but audio has energy (centered RMS: {:.4f}); "
                    "continuing with Whisper fallback",
                    rms);
  }
  // Covers the quiet clips that are left. With a gate of 0.01 and an RMS of 0.004, a clip without
  // detected speech stops here, while one with speech goes on, so that a weak microphone still
  // works.
  if (gate > rms) {
    if (!speech) {
      core::log::info(kTranscriptionLog,
                      "[Quelby] Recording below energy gate (centered RMS: {:.4f}, gate: {:.4f}, VAD detected no "
                      "speech), skipping transcription",
                      rms, gate);
      const std::string message = gate_message(options, false);
      fail_stage(app, mode, message, message);
      return std::nullopt;
    }
    core::log::info(kTranscriptionLog,
                    "[Quelby] Low clip RMS (centered RMS: {:.4f}, gate: {:.4f}) but VAD detected speech — continuing "
                    "to Whisper (low-gain mic path)",
                    rms, gate);
  }

  // Resizing only when the length shrinks also keeps the log line truthful. Going from 16000 to
  // 12800 samples logs 3200 * 1000 / 16000 = 200 ms.
  if (const std::size_t keep = trimmed_length(samples, options.transcription.energy_gate); keep < samples.size()) {
    core::log::debug(kTranscriptionLog, "[Quelby] Trimmed {} ms of trailing silence ({} → {} samples)",
                     (samples.size() - keep) * 1000 / kRate, samples.size(), keep);
    samples.resize(keep);
  }
  // Taken after trimming, so it is the length of the audio kept: 12800 samples give 800 ms.
  const std::uint64_t duration_ms = static_cast<std::uint64_t>(samples.size()) * 1000 / kRate;
  core::log::info(kTranscriptionLog, "[Quelby] Transcription started");

  std::optional<TranscriptionResult> result;
  std::optional<std::string> error;
  // A usable streamed transcript makes the batch run unnecessary. If it fails, the result stays
  // empty and the same samples go to the batch engine below; the handle is dropped before that
  // starts.
  if (stream) {
    if (auto text = streamed_transcript(app, *stream)) {
      result = TranscriptionResult{std::move(*text), "Cloud STT", "streaming", 0};
    }
    stream.reset();
  }
  if (!result) {
    BatchOutcome batch = run_batch(app, options, samples, is_dictation);
    // An end label means the branch has settled how the stage ends, so its own pill text is shown
    // instead of the general failure label.
    if (batch.end_label) {
      fail_stage(app, mode, batch.error.value_or(""), *batch.end_label);
      return std::nullopt;
    }
    result = std::move(batch.result);
    error = std::move(batch.error);
  }

  // Also catches an outcome with neither a result nor an error, which then gets the general text.
  if (error || !result) {
    const std::string text = error.value_or("Transcription failed");
    // The log gets a redacted copy, while the error event on the next line carries the engine's
    // full message.
    core::log::info(kTranscriptionLog, "[Quelby] Transcription error: {}", core::redact_for_log(text));
    fail_stage(app, mode, text, "Transcription failed");
    return std::nullopt;
  }
  if (result->text.empty()) {
    core::log::info(kTranscriptionLog, "[Quelby] No speech detected");
    fail_stage(app, mode, "No speech detected", "No speech detected");
    return std::nullopt;
  }
  emit_bool(app, "transcribing", false);
  // Overwrites whatever the engine reported, so streamed and batch results give their duration on
  // the same basis.
  result->duration_ms = duration_ms;
  // The phase must change before the run is moved out. After the move the local run holds no
  // session, so its destructor ends nothing and the caller's copy decides when the capture is
  // over.
  taken.run.deliver();
  return Transcribed{std::move(*result), std::move(taken.run)};
}

}  // namespace quelby::dictation

namespace quelby::dictation {

std::optional<Transcribed> transcribe_agent_recording(const host::AppHandle& app, const DictationOptions& options) {
  // The mode is preset, so await_capture_samples does not ask the session for it and each pill of
  // this stage reads as agent.
  std::string mode = "agent";
  auto d = app.state<DictationState>();
  auto audio = app.state<audio::AudioState>();
  if (!d || !audio) return std::nullopt;
  auto& capture = audio->capture;
  TakenCapture taken = await_capture_samples(app, *d, capture, mode, "agent-mode");
  std::vector<float>& samples = taken.samples;
  // No engine of the agent reads the streamed transcript: end the session.
  std::shared_ptr<StreamingHandle> stream = d->streaming_session.take();
  if (taken.run.discarded()) {
    end_discarded(app, stream);
    return std::nullopt;
  }
  stream.reset();

  if (samples.empty()) {
    core::log::info(kTranscriptionLog, "[Quelby] Agent: no audio captured (combo fired, released too early?)");
    // Passing no message skips the "transcription-error" event, so a shortcut released too early
    // shows just the pill.
    end_stage(app, mode, std::nullopt, gate_message(options, true));
    return std::nullopt;
  }
  const double rms = centered_rms(samples);
  // Both signs are needed to refuse: a clip below the gate with detected speech still goes to the
  // engine. The auto-stop timeout plays no part here.
  if (static_cast<double>(options.transcription.energy_gate) > rms && !capture.speech_detected->load()) {
    core::log::info(kTranscriptionLog,
                    "[Quelby] Agent: capture below energy gate ({} samples, centered RMS {:.4f}) — skipping "
                    "transcription",
                    samples.size(), rms);
    end_stage(app, mode, std::nullopt, gate_message(options, false));
    return std::nullopt;
  }
  // Nothing is trimmed on this path, so the duration covers the whole capture.
  const std::uint64_t duration_ms = static_cast<std::uint64_t>(samples.size()) * 1000 / kRate;

  auto result = agent_batch(app, options, samples);
  if (!result) {
    const std::string text = result.error().message;
    core::log::info(kTranscriptionLog, "[Quelby] Agent transcription error: {}", core::redact_for_log(text));
    // The event carries the engine's text with a prefix, while the pill keeps to a short label.
    end_stage(app, mode, "Transcription error: " + text, "Transcription failed");
    return std::nullopt;
  }
  // Blanks alone count as no speech. The text is trimmed for this test only, and a real transcript
  // is passed on unchanged.
  if (core::text::trim(result->text).empty()) {
    end_stage(app, mode, std::nullopt, "No speech detected");
    return std::nullopt;
  }
  emit_bool(app, "transcribing", false);
  result->duration_ms = duration_ms;
  // Marked as delivering before the move, since the moved-from run can no longer reach the
  // session.
  taken.run.deliver();
  return Transcribed{std::move(*result), std::move(taken.run)};
}

}  // namespace quelby::dictation
