#include "dictation/capture/cloud_batch.h"

#include <thread>

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "account/session_refresh.h"
#include "audio/wav.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "host/shell.h"
#include "stt_cloud/cloud_stt.h"

namespace quelby::dictation {

namespace {

constexpr std::string_view kCloudBatchLog = "quelby_lib::dictation::cloud_batch";

using Kind = stt_cloud::CloudTranscriptionError::Kind;

// The stage's text for a failed request other than an expired session.
std::string failure_text(const stt_cloud::CloudTranscriptionError& e) {
  switch (e.kind) {
    case Kind::Unreachable:
      return "cloud_unreachable: " + e.message;
    case Kind::Auth:
      return "cloud_auth_failed: " + e.message;
    case Kind::SessionExpired:
      return std::string(kCloudSessionExpiredText);
    case Kind::Other:
      break;
  }
  return "cloud_failed: " + e.message;
}

// The shared refresh, paced by the stage's clock (tests step a fake one).
account::SessionRefreshOptions batch_refresh_options(const CloudBatchClock& clock) {
  account::SessionRefreshOptions o;
  o.log_tag = "cloud-stt";
  o.wait = clock.poll_limit;
  o.poll = clock.poll_interval;
  if (clock.now) o.now = clock.now;
  if (clock.sleep) {
    o.sleep = [sleep = clock.sleep](std::chrono::milliseconds d) {
      sleep(d);
      return true;
    };
  }
  return o;
}

}  // namespace

bool cloud_batch_enabled(const CloudOptions& options) {
  if (options.cloud_stt_enabled) return true;
  core::log::info(kCloudBatchLog, "[cloud-stt] cloud_stt_enabled=false — falling back to local Whisper");
  return false;
}

core::Result<std::string> cloud_batch_transcribe(const stt_cloud::CloudSttEndpoint& endpoint, const CloudOptions& options,
                                                 const EventSink& emit, const CloudBatchRequest& request,
                                                 const CloudBatchClock& clock_in) {
  const std::string& email = options.cloud_user_email;
  std::optional<std::string> token;
  if (!account::is_blank(email)) token = endpoint.secrets.get(email);
  if (!token || account::is_blank(*token)) return core::fail(core::ErrorKind::Unavailable, std::string(kCloudSigninRequired));

  auto wav = audio::encode_wav_16k_mono(request.samples);
  const std::optional<std::string> prompt = request.initial_prompt ? request.initial_prompt() : std::nullopt;
  const std::optional<std::string> session_id = request.session_id;
  if (!wav) return core::fail(core::ErrorKind::Invalid, "cloud_audio_encode_failed: " + wav.error().message);

  std::optional<std::string_view> prompt_view, id_view;
  if (prompt) prompt_view = *prompt;
  if (session_id) id_view = *session_id;
  const auto send = [&](const std::string& with) {
    return stt_cloud::cloud_stt_request(endpoint, *wav, options.language, with, prompt_view, id_view);
  };

  auto first = send(*token);
  if (first) return std::move(first->text);
  if (first.error().kind != Kind::SessionExpired) return core::fail(core::ErrorKind::Network, failure_text(first.error()));
  if (!request.refresh_expired_session) {
    if (emit) emit(account::kCloudSessionExpiredEvent, "null");
    return core::fail(core::ErrorKind::Unavailable, std::string(kCloudSessionExpiredText));
  }

  const auto refresh = batch_refresh_options(clock_in);
  const auto source = account::session_token_source(endpoint.secrets, email);
  auto fresh = account::session_wait_for_new_token(
      refresh, source,
      [&emit] {
        if (emit) emit(account::kCloudSessionExpiredEvent, "null");
      },
      *token);
  if (!fresh) return core::fail(core::ErrorKind::Unavailable, std::string(kCloudSessionExpiredText));

  auto second = send(*fresh);
  if (second) return std::move(second->text);
  // Even the token the front end just supplied was refused: forget it.
  if (second.error().kind == Kind::SessionExpired) account::session_forget(refresh, source);
  return core::fail(core::ErrorKind::Network, failure_text(second.error()));
}

core::Result<std::string> cloud_batch_transcribe(const host::AppHandle& app, const CloudOptions& options,
                                                 const CloudBatchRequest& request) {
  auto api = app.state<account::CloudApi>();
  auto secrets = app.state<account::CloudSecretStore>();
  if (!api || !secrets) return core::fail(core::ErrorKind::Unavailable, std::string(kCloudSigninRequired));
  // A clock in the managed state replaces the real one (tests).
  auto clock = app.state<CloudBatchClock>();
  return cloud_batch_transcribe(stt_cloud::CloudSttEndpoint{*api, *secrets},
                                options, app_events(app), request,
                                clock ? *clock : CloudBatchClock{});
}

}  // namespace quelby::dictation
