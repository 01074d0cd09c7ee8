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
#include "host/shell.h"

namespace quelby::dictation {

struct CloudStreamingRequest {
  std::string token;
  std::optional<std::string> language;
  std::vector<std::string> key_terms;
  std::optional<std::string> session_id;
};

// Uses the managed stt_cloud::StreamingState, account::CloudApi,
// account::CloudSecretStore and audio::AudioState. A start the route memory
// refuses answers a handle whose result is already there; without the
// streaming state or the cloud service it fails.
core::Result<std::shared_ptr<StreamingHandle>> start_cloud_streaming_session(const host::AppHandle& app,
                                                                             CloudStreamingRequest request);

}  // namespace quelby::dictation
