#pragma once
// The feedback recording and the onboarding try-out: a short recording
// through the dictation capture, stopped by the user (or the auto-stop),
// then gated, trimmed, transcribed, cleaned and reported to the front end
// by events. The text is only reported: never typed, never stored.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quelby::host {
class AppHandle;
}
namespace quelby::settings {
struct AppSettings;
struct SettingsState;
}  // namespace quelby::settings

namespace quelby::audio {

struct AudioState;
struct CaptureState;
struct AutoStopConfig;

inline constexpr std::string_view kFeedbackRecordingStateEvent = "feedback-recording-state";
inline constexpr std::string_view kFeedbackTranscribingEvent = "feedback-transcribing";
inline constexpr std::string_view kFeedbackDoneEvent = "feedback-transcription-done";
inline constexpr std::string_view kFeedbackErrorEvent = "feedback-transcription-error";

inline constexpr std::size_t kTrimBlock = 1600;
inline constexpr std::size_t kTrimMinimum = 3200;
inline constexpr std::size_t kTrimKeep = 3200;
inline constexpr float kTrimFloor = 0.005f;

enum class FeedbackKind { Feedback, Tryout };

// What the cloud engine of the try-out answered.
struct CloudTryoutAnswer {
  enum class Kind { Transcript, SessionExpired, Unreachable, AuthFailed, Other };
  Kind kind = Kind::Other;
  std::string text;  // the transcript, or the failure's message
};

// What the two features need of higher subsystems (connected by start-up).
// Unset: the capture mode is not tracked, no engine is there (an error),
// the text is reported as the engine gave it, no secret and no prompt.
struct FeedbackServices {
  // Marks the capture as the feedback kind when nothing else runs; false
  // when another capture got there first.
  std::function<bool(const host::AppHandle&)> claim_capture_mode;
  std::function<void(const host::AppHandle&)> release_capture_mode;
  // Whether the running capture is of the feedback kind (the feedback
  // recording or the try-out); unset: any running capture counts.
  std::function<bool(const host::AppHandle&)> is_feedback_capture;
  // Local Whisper on 16 kHz mono samples, as dictation does it.
  std::function<core::Result<std::string>(const host::AppHandle&, const settings::AppSettings&, std::span<const float>)>
      transcribe_local;
  // The rule-based clean-up with the settings' filler words and dictionary.
  std::function<std::string(std::string_view, const settings::AppSettings&)> clean_transcript;
  std::function<std::optional<std::string>(const host::AppHandle&, const std::string& account)> cloud_secret;
  std::function<std::optional<std::string>(const host::AppHandle&, const settings::AppSettings&)> initial_prompt;
  std::function<CloudTryoutAnswer(const host::AppHandle&, std::span<const std::uint8_t> wav,
                                  const std::string& language, const std::string& secret,
                                  const std::optional<std::string>& prompt)>
      cloud_transcribe;
};

// How many leading samples go on after the trailing-silence trim: all of
// them unless there are more than 3200; then, walking back from the end in
// 1600-sample blocks, the end of the first block whose centred RMS reaches
// max(gate, 0.005), plus 3200 (never more than there are).
std::size_t feedback_trim_length(std::span<const float> samples, float energy_gate);

// The try-out uses the cloud engine: backend exactly "cloud", cloud enabled
// and an account that is not blank.
bool tryout_uses_cloud(const settings::AppSettings& settings);

// The try-out's cloud transcription with its error texts.
core::Result<std::string> tryout_cloud_transcribe(const host::AppHandle& app, const FeedbackServices& services,
                                                  const settings::AppSettings& settings, std::span<const float> samples);

// The auto-stop request of these recordings: the dictation values without
// regard to the hotkey mode.
AutoStopConfig feedback_auto_stop(const settings::AppSettings& settings);

// The start commands' shared body. Refuses with "Another recording is
// already active." while something records. A capture that cannot start is
// reported by events (and answers none); otherwise "feedback-recording-state"
// true was emitted and the settings copy for the worker is answered.
core::Result<std::optional<settings::AppSettings>> feedback_capture_start(const host::AppHandle& app,
                                                                          AudioState& audio,
                                                                          const FeedbackServices& services,
                                                                          settings::SettingsState& settings,
                                                                          FeedbackKind kind);

// The worker: waits (polling every 15 ms) until the recording flag is
// clear, then takes, gates, trims, transcribes and reports. A stop request
// while it waits ends it without a report (shutdown).
void feedback_worker(const host::AppHandle& app, CaptureState& capture, const FeedbackServices& services,
                     const settings::AppSettings& settings, FeedbackKind kind, std::stop_token stop = {});

// Clears the recording flag, which ends whatever capture runs (a dictation
// included), as the one stop of both features.
void stop_feedback_recording(CaptureState& capture);

}  // namespace quelby::audio
