#pragma once
// The capture's cloud streaming session, as DictationServices'
// start_cloud_streaming: the recorder's samples stream to the provider the
// cloud service assigns while the user speaks, and the handle delivers the
// final transcript (or the error that sends the capture to batch).
#include <memory>

#include "core/result.h"
#include "dictation/capture_types.h"
#include "dictation/dictation_services.h"
#include "host/shell.h"

namespace quelby::dictation {

// Uses the managed stt_cloud::StreamingState, account::CloudApi,
// account::CloudSecretStore and audio::AudioState. A start the route memory
// refuses answers a handle whose result is already there.
core::Result<std::shared_ptr<StreamingHandle>> start_cloud_streaming_session(const host::AppHandle& app,
                                                                             DictationServices::StreamingRequest request);

}  // namespace quelby::dictation
