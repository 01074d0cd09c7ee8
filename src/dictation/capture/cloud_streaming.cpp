#include "dictation/capture/cloud_streaming.h"

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "audio/audio_state.h"
#include "host/shell.h"
#include "stt_cloud/streaming.h"

namespace quelby::dictation {

CloudStreamingInputs cloud_streaming_inputs(const host::AppHandle& app) {
  return CloudStreamingInputs{app.state<stt_cloud::StreamingState>(), app.state<account::CloudApi>(),
                              app.state<account::CloudSecretStore>(), app.state<audio::AudioState>()};
}

core::Result<std::shared_ptr<StreamingHandle>> start_cloud_streaming_session(const CloudStreamingInputs& inputs,
                                                                             CloudStreamingRequest request) {
  const auto& audio = inputs.audio;
  if (!inputs.state || !inputs.api || !audio) {
    return core::fail(core::ErrorKind::Unavailable, "cloud streaming is not set up");
  }
  if (auto refused = stt_cloud::streaming_start_refusal(*inputs.state)) {
    return StreamingHandle::ready(core::fail(core::ErrorKind::Unavailable, *refused));
  }
  stt_cloud::StreamingContext context{inputs.api, inputs.secrets, inputs.state};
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
