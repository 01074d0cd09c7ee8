/*
 * Builds the table of callbacks through which the feedback recording reaches dictation, transcript
 * clean-up and cloud transcription. The callbacks capture nothing: those that need managed
 * services look them up through the app handle when called, so the table can be built before those
 * services are registered. Results and errors of the other subsystems are translated here into the
 * types the audio side knows.
 */
#include "app/feedback_wiring.h"

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "dictation/capture/local_engines.h"
#include "dictation/capture_session.h"
#include "host/shell.h"
#include "settings/settings_state.h"
#include "stt_cloud/cloud_stt.h"
#include "text/postprocess.h"

namespace quelby::app {

audio::FeedbackServices feedback_services() {
  audio::FeedbackServices s;
  // The claim's outcome goes back to the caller; release_capture_mode is its counterpart and gives
  // the mode back.
  s.claim_capture_mode = [](const host::AppHandle& app) {
    return dictation::claim_capture(app, dictation::CaptureMode::Feedback);
  };
  s.release_capture_mode = [](const host::AppHandle& app) { dictation::release_capture(app); };
  s.is_feedback_capture = [](const host::AppHandle& app) {
    return dictation::current_capture_mode(app) == dictation::CaptureMode::Feedback;
  };
  s.transcribe_local = [](const host::AppHandle& app, const settings::AppSettings& settings,
                          std::span<const float> samples) -> core::Result<std::string> {
    auto r = dictation::transcribe_whisper_batch(dictation::engine_inputs(app),
                                                 dictation::dictation_options_from_settings(settings), samples, false);
    // Only the text of the batch result is passed on; a failure keeps its original error.
    if (!r) return core::fail(r.error());
    return std::move(r->text);
  };
  s.clean_transcript = [](std::string_view text, const settings::AppSettings& settings) {
    return text::postprocess_clean_transcript(text, settings.filler_words, settings.custom_dictionary);
  };
  s.cloud_secret = [](const host::AppHandle& app, const std::string& account) -> std::optional<std::string> {
    auto secrets = app.state<account::CloudSecretStore>();
    // A missing store and an account without a secret look the same to the caller: nullopt.
    if (!secrets) return std::nullopt;
    return secrets->get(account);
  };
  s.initial_prompt = [](const host::AppHandle& app, const settings::AppSettings& settings) {
    return dictation::whisper_initial_prompt(dictation::engine_inputs(app),
                                             dictation::dictation_options_from_settings(settings), false);
  };
  s.cloud_transcribe = [](const host::AppHandle& app, std::span<const std::uint8_t> wav, const std::string& language,
                          const std::string& secret, const std::optional<std::string>& prompt) {
    using Answer = audio::CloudTryoutAnswer;
    auto api = app.state<account::CloudApi>();
    auto secrets = app.state<account::CloudSecretStore>();
    // Both services are dereferenced below, so the absence of either becomes an ordinary answer
    // here.
    if (!api || !secrets) return Answer{Answer::Kind::Other, "the cloud service is not configured"};
    std::optional<std::string_view> p;
    // The view borrows from the caller's string, which outlives this call. No prompt stays
    // nullopt, distinct from an empty one.
    if (prompt) p = *prompt;
    auto text = stt_cloud::cloud_stt_transcribe(stt_cloud::CloudSttEndpoint{*api, *secrets}, wav, language, secret, p);
    if (text) return Answer{Answer::Kind::Transcript, std::move(*text)};
    using Kind = stt_cloud::CloudTranscriptionError::Kind;
    switch (text.error().kind) {
      // The one failure kind that carries no message; the others pass theirs on.
      case Kind::SessionExpired: return Answer{Answer::Kind::SessionExpired, {}};
      case Kind::Unreachable: return Answer{Answer::Kind::Unreachable, text.error().message};
      case Kind::Auth: return Answer{Answer::Kind::AuthFailed, text.error().message};
      // Leaves the switch for the return below, which also catches a kind without a case of its
      // own.
      case Kind::Other: break;
    }
    return Answer{Answer::Kind::Other, text.error().message};
  };
  return s;
}

}  // namespace quelby::app
