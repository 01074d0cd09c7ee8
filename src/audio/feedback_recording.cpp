/*
 * Records a short spoken clip for the feedback and tryout features and turns it into text. The
 * start claims the capture mode, stores an auto-stop request and opens the microphone; the worker
 * then waits for the recording flag to clear, takes the samples, gates and trims them, and
 * transcribes locally or in the cloud. Settings are copied once at the start and handed on, so a
 * change made during the recording does not affect it. Progress and results reach the app as
 * events.
 */
#include "audio/feedback_recording.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "audio/audio_state.h"
#include "audio/capture.h"
#include "audio/samples.h"
#include "audio/wav.h"
#include "commands/events.h"
#include "commands/reply.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "core/thread.h"
#include "host/shell.h"
#include "settings/settings_state.h"

namespace quelby::audio {
namespace {

constexpr std::string_view kFeedbackRecordingLog = "quelby";
constexpr std::chrono::milliseconds kStopPoll{15};

void emit_bool(const host::AppHandle& app, std::string_view event, bool value) {
  (void)app.emit(event, value ? "true" : "false");
}

// The two features' log wording: "Feedback: ..." and "Onboarding tryout: ...".
std::string_view subject(FeedbackKind kind) { return kind == FeedbackKind::Feedback ? "Feedback" : "Onboarding tryout"; }

}  // namespace

// Returns how many samples to keep after cutting trailing silence. It steps back from the end one
// block at a time until a block is loud enough, then keeps kTrimKeep samples beyond it. If the
// third block from the end is the first loud one, the result is n - 2 * kTrimBlock + kTrimKeep,
// capped at n. When no block is loud, the full length is returned, not 0.
std::size_t feedback_trim_length(std::span<const float> samples, float energy_gate) {
  const std::size_t n = samples.size();
  if (n <= kTrimMinimum) return n;
  // The floor still applies when the configured gate is very low or 0; otherwise every block would
  // count as loud and nothing would be cut.
  const float threshold = std::max(energy_gate, kTrimFloor);
  // The condition keeps the unsigned subtraction from wrapping. A remainder shorter than one block
  // at the front is not examined.
  for (std::size_t end = n; end >= kTrimBlock; end -= kTrimBlock) {
    if (samples_std_dev(samples.subspan(end - kTrimBlock, kTrimBlock)) >= threshold) {
      return std::min(n, end + kTrimKeep);
    }
  }
  return n;
}

bool tryout_uses_cloud(const settings::AppSettings& s) {
  // All three must hold; an address made up only of blanks counts as signed out.
  return s.stt_backend == "cloud" && s.cloud_stt_enabled && !core::text::trim(s.cloud_user_email).empty();
}

core::Result<std::string> tryout_cloud_transcribe(const host::AppHandle& app, const FeedbackServices& services,
                                                  const settings::AppSettings& settings,
                                                  std::span<const float> samples) {
  // Every failure has the same error kind, so the "cloud_...:" prefix of the message is what tells
  // the causes apart.
  const auto failed = [](std::string text) { return core::fail(core::ErrorKind::Network, std::move(text)); };
  std::optional<std::string> secret;
  if (services.cloud_secret) secret = services.cloud_secret(app, settings.cloud_user_email);
  // Checked before encoding, so a signed-out user costs no work. A lookup service that is not set
  // has the same result as a missing secret.
  if (!secret || secret->empty()) return failed("cloud_signin_required: Sign in to Cloud STT in Settings → Account.");
  auto wav = encode_wav_16k_mono(samples);
  if (!wav) return failed("cloud_audio_encode_failed: " + wav.error().message);
  std::optional<std::string> prompt;
  if (services.initial_prompt) prompt = services.initial_prompt(app, settings);
  if (!services.cloud_transcribe) return failed("cloud_failed: cloud transcription is not available");
  const CloudTryoutAnswer answer = services.cloud_transcribe(app, *wav, settings.language, *secret, prompt);
  using Kind = CloudTryoutAnswer::Kind;
  switch (answer.kind) {
    case Kind::Transcript: return answer.text;
    case Kind::SessionExpired:
      return failed(
          "cloud_session_expired: Could not refresh your Cloud STT session. Open Settings → Account and sign in "
          "again.");
    case Kind::Unreachable: return failed("cloud_unreachable: " + answer.text);
    case Kind::AuthFailed: return failed("cloud_auth_failed: " + answer.text);
    // Leaves the switch for the general failure below, which also catches a value outside the
    // listed kinds.
    case Kind::Other: break;
  }
  return failed("cloud_failed: " + answer.text);
}

AutoStopConfig feedback_auto_stop(const settings::AppSettings& s) {
  AutoStopConfig c;
  c.calibration_ms = 300;
  c.threshold_multiplier = 2.5f;
  // The user's silence length is capped rather than cast: 4,294,968,296 ms would wrap to 1000 ms
  // and end the recording after one second of silence.
  if (s.auto_stop_enabled) {
    // Beyond 32 bits means "a very long silence", never a short one.
    c.silence_ms = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(s.auto_stop_silence_ms, std::numeric_limits<std::uint32_t>::max()));
    c.min_speech_ms = 500;
    c.no_speech_timeout_ms = 5000;
  } else {
    // With auto-stop off the monitor still gets limits, but at 600,000 ms, ten minutes, so in
    // practice the user ends the recording.
    c.silence_ms = 600'000;
    c.min_speech_ms = 300;
    c.no_speech_timeout_ms = 600'000;
  }
  return c;
}

// Has three outcomes: an error when something else is recording, an empty optional when the
// microphone failed, and the settings copy on success. The empty optional means the failure has
// already been sent as events, so the caller has nothing to report and no recording to wait for.
core::Result<std::optional<settings::AppSettings>> feedback_capture_start(const host::AppHandle& app,
                                                                          AudioState& audio,
                                                                          const FeedbackServices& services,
                                                                          settings::SettingsState& settings_state,
                                                                          FeedbackKind kind) {
  const auto busy = [] { return core::fail(core::ErrorKind::Invalid, "Another recording is already active."); };
  // A quick early answer that avoids copying the settings; the claim below settles races.
  if (audio.capture.recording->load()) return busy();
  settings::AppSettings settings;
  {
    // The lock covers only the copy. Opening the device can take a while and must not hold up
    // other users of the settings.
    std::lock_guard lock(settings_state.mutex);
    settings = settings::app_settings_clone(settings_state.value);
  }
  // The mode is claimed in one step with the flag check, so a dictation
  // starting at the same moment cannot share the capture.
  if (services.claim_capture_mode && !services.claim_capture_mode(app)) return busy();
  const std::string_view who = subject(kind);
  core::log::info(kFeedbackRecordingLog, "[Quelby] {}: START recording", who);
  // Has to be stored before the start, which takes it from the slot when it succeeds and clears it
  // when it fails.
  audio.capture.auto_stop_request->set(feedback_auto_stop(settings));
  if (auto started = audio_capture_start(audio, std::string_view(settings.mic_device)); !started) {
    core::log::warn(kFeedbackRecordingLog, "[Quelby] {} recording FAILED: {}", who, started.error().message);
    // Undoes the claim made above; otherwise later recordings would be refused as busy.
    if (services.release_capture_mode) services.release_capture_mode(app);
    emit_bool(app, kFeedbackRecordingStateEvent, false);
    commands::emit_string(app, kFeedbackErrorEvent, "Mic error: " + started.error().message);
    return std::optional<settings::AppSettings>();
  }
  core::log::info(kFeedbackRecordingLog, "[Quelby] {} recording started OK", who);
  emit_bool(app, kFeedbackRecordingStateEvent, true);
  return std::optional<settings::AppSettings>(std::move(settings));
}

// Runs from the open microphone to the final event. After the wait, each path sends recording
// false and transcribing true, later transcribing false, and last either one error or one done
// event. Listeners can rely on that order.
void feedback_worker(const host::AppHandle& app, CaptureState& capture, const FeedbackServices& services,
                     const settings::AppSettings& settings, FeedbackKind kind, std::stop_token stop) {
  while (capture.recording->load()) {
    // A stop request during the wait ends the worker without taking samples or sending events.
    if (!core::sleep_or_stop(kStopPoll, stop)) return;
  }
  const std::string_view who = subject(kind);
  emit_bool(app, kFeedbackRecordingStateEvent, false);
  emit_bool(app, kFeedbackTranscribingEvent, true);
  // The samples are copied before the capture mode is released, because a recording started after
  // the release would clear the shared buffer.
  const std::vector<float> all = recorder_take_samples_16k(capture);
  if (services.release_capture_mode) services.release_capture_mode(app);
  const auto give_up = [&](std::string_view text) {
    emit_bool(app, kFeedbackTranscribingEvent, false);
    commands::emit_string(app, kFeedbackErrorEvent, text);
  };
  if (all.empty()) {
    core::log::info(kFeedbackRecordingLog, "[Quelby] {}: no audio samples captured", who);
    return give_up("No audio captured");
  }
  const float rms = samples_std_dev(all);
  // The gate looks at the whole recording before trimming, so a silent clip never reaches a
  // transcriber.
  if (rms < settings.whisper_energy_gate) {
    core::log::info(kFeedbackRecordingLog, "[Quelby] {}: below energy gate (RMS {:.4f}), skipping transcription", who, rms);
    return give_up("No speech detected");
  }
  // Only a view into the vector above, which must stay alive and unchanged until transcription is
  // done.
  const std::span<const float> kept(all.data(), feedback_trim_length(all, settings.whisper_energy_gate));

  // Stays in place when no local transcriber is set, so that case is reported like any other
  // failure. Only the tryout may use the cloud; feedback takes the local route whatever the
  // settings say.
  core::Result<std::string> text = core::fail(core::ErrorKind::Unavailable, "Local transcription is not available");
  if (kind == FeedbackKind::Tryout && tryout_uses_cloud(settings)) {
    text = tryout_cloud_transcribe(app, services, settings, kept);
  } else if (services.transcribe_local) {
    text = services.transcribe_local(app, settings, kept);
  }
  emit_bool(app, kFeedbackTranscribingEvent, false);
  if (!text) {
    // The log gets a redacted message, while the event carries the full one to the user.
    core::log::warn(kFeedbackRecordingLog, "[Quelby] {}: transcription error: {}", who, core::redact_for_log(text.error().message));
    commands::emit_string(app, kFeedbackErrorEvent, text.error().message);
    return;
  }
  // A transcript of nothing but whitespace is a successful call without words, so it is reported
  // as an error event rather than as done.
  if (core::text::trim(*text).empty()) {
    core::log::info(kFeedbackRecordingLog, "[Quelby] {}: no speech detected in audio", who);
    commands::emit_string(app, kFeedbackErrorEvent, "No speech detected");
    return;
  }
  // Without a cleaning service the transcript is sent as it came. The empty check above applies to
  // the raw text, so a text that cleaning empties still ends as done.
  const std::string cleaned = services.clean_transcript ? services.clean_transcript(*text, settings) : *text;
  const auto counts = core::count_chars_and_words(cleaned);
  // Only the counts: the text is the user's own words.
  core::log::info(kFeedbackRecordingLog, "[Quelby] {} transcription captured (chars={}, words={})", who, counts.chars, counts.words);
  commands::emit_string(app, kFeedbackDoneEvent, cleaned);
}

// Only clears the flag and returns at once. The worker notices at its next 15 ms poll and does the
// rest, so the samples must not be taken here.
void stop_feedback_recording(CaptureState& capture) {
  core::log::info(kFeedbackRecordingLog, "[Quelby] Feedback: STOP recording");
  capture.recording->store(false);
}

}  // namespace quelby::audio
