#include "dictation/capture/cloud_streaming.h"

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "audio/audio_state.h"
#include "stt_cloud/streaming.h"

namespace quelby::dictation {

core::Result<std::shared_ptr<StreamingHandle>> start_cloud_streaming_session(const host::AppHandle& app,
                                                                             CloudStreamingRequest request) {
  auto state = app.state<stt_cloud::StreamingState>();
  auto api = app.state<account::CloudApi>();
  auto secrets = app.state<account::CloudSecretStore>();
  auto audio = app.state<audio::AudioState>();
  if (!state || !api || !audio) return core::fail(core::ErrorKind::Unavailable, "cloud streaming is not set up");
  if (auto refused = stt_cloud::streaming_start_refusal(*state)) {
    return StreamingHandle::ready(core::fail(core::ErrorKind::Unavailable, *refused));
  }
  stt_cloud::StreamingContext context{std::move(api), std::move(secrets), std::move(state)};
  stt_cloud::StreamingRequest streaming{std::move(request.token), std::move(request.language),
                                        std::move(request.key_terms), std::move(request.session_id)};
  // The thread keeps the recorder's cells (not the audio state) for as long as it runs.
  return StreamingHandle::spawn(
      "cloud-streaming-orchestrator",
      [context = std::move(context), tap = stt_cloud::recorder_tap(audio->capture),
       streaming = std::move(streaming)](std::stop_token stop, StreamingHandle::Deliver deliver) {
        deliver(stt_cloud::cloud_streaming_orchestrator(context, tap, streaming, stop));
      });
}

}  // namespace quelby::dictation
