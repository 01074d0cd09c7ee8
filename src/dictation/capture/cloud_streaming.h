#pragma once
// The capture's cloud streaming session: the recorder's samples stream to
// the provider the cloud service assigns while the user speaks, and the
// handle delivers the final transcript (or the error that sends the capture
// to batch).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "dictation/capture_types.h"

namespace quelby::host {
class AppHandle;
}
namespace quelby::account {
struct CloudApi;
class CloudSecretStore;
}  // namespace quelby::account
namespace quelby::audio {
struct AudioState;
}
namespace quelby::stt_cloud {
struct StreamingState;
}

namespace quelby::dictation {

struct CloudStreamingRequest {
  std::string token;
  std::optional<std::string> language;
  std::vector<std::string> key_terms;
  std::optional<std::string> session_id;
};

// The streaming state (its route memory and providers), the cloud service,
// the session store and the recorder a session uses.
struct CloudStreamingInputs {
  std::shared_ptr<stt_cloud::StreamingState> state;
  std::shared_ptr<const account::CloudApi> api;
  std::shared_ptr<account::CloudSecretStore> secrets;
  std::shared_ptr<audio::AudioState> audio;
};
// The ones the shell manages.
CloudStreamingInputs cloud_streaming_inputs(const host::AppHandle& app);

// A start the route memory refuses answers a handle whose result is already
// there; without the streaming state, the cloud service or the recorder it
// fails.
core::Result<std::shared_ptr<StreamingHandle>> start_cloud_streaming_session(const CloudStreamingInputs& inputs,
                                                                             CloudStreamingRequest request);

}  // namespace quelby::dictation
