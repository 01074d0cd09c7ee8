#pragma once
// Starting a dictation capture, and the building blocks every capture start
// shares: the focused application and the text around its caret, the
// microphone, the cloud streaming session, and the drop of a capture.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/audio_state.h"
#include "dictation/dictation_options.h"
#include "dictation/dictation_state.h"

namespace quelby::host {
class AppHandle;
}
namespace quelby::input {
struct InputState;
}

namespace quelby::dictation {

// The dictation start. The caller has claimed the capture for
// Dictation and remembered the focused application. Returns once the
// session thread runs; every failure is shown on the pill and by events,
// and puts the mode back to Idle.
void start_recording(const host::AppHandle& app);

// The common middle of a capture start: resets and shows the pill, leaves
// `auto_stop` for the recorder and opens the microphone. A failure is logged
// as "<failure_log>: <error>", reported ("transcription-error", the "Mic
// unavailable" pill) and puts the mode back to Idle; the answer is then null.
std::shared_ptr<audio::AudioState> open_capture_microphone(const host::AppHandle& app,
                                                           const MicrophoneOptions& microphone,
                                                           std::string_view pill_mode,
                                                           const audio::AutoStopConfig& auto_stop,
                                                           std::string_view failure_log);

// Remembers the focused application (none when it is this program), then
// starts the surrounding-text snapshot.
void capture_focused_app_before_recording(const host::AppHandle& app);
// Only the first half: the focused application (none when it is this program).
void remember_focused_app(DictationState& dictation, const input::InputState* input);
void surrounding_field_snapshot_kickoff(const host::AppHandle& app);
// The text around the caret for this capture: the first consumer waits for
// the worker (at most `wait`; a time-out is no text), later ones get the kept
// value.
std::optional<std::string> surrounding_field_snapshot_resolve(DictationState& state, std::chrono::milliseconds wait);
// The same on the shell's dictation state with the services' snapshot wait.
std::optional<std::string> surrounding_field_snapshot_resolve(const host::AppHandle& app);

// Starts the capture's cloud streaming session where the options ask for
// one and a token is stored.
void start_dictation_streaming(const host::AppHandle& app, const DictationOptions& options);

// Clears the recorder's flag (CaptureSession::stop); the session thread of
// the capture notices and goes on to transcription.
void stop_recorder(const host::AppHandle& app);
// Drops what the recorder holds.
void discard_recorder_samples(const host::AppHandle& app);
// Drops the capture: flag cleared, samples discarded, the capture released,
// media resumed, "recording-state" and "transcribing" false, the overlay
// hidden.
void force_stop(const host::AppHandle& app);

// True for "1" or "true" (ASCII case-insensitive) in QUELBY_FORCE_BATCH or
// QUELBY_ASSEMBLYAI_FORCE_BATCH.
bool force_batch_env();

}  // namespace quelby::dictation
