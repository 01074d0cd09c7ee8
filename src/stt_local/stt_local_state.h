#pragma once
// Local speech recognition's share of the shared application state: the
// loaded Whisper model, the GPU server, and when each was last used (for
// the idle unload).
#include <chrono>
#include <memory>
#include <optional>

#include "core/guarded.h"

namespace quelby::stt_local {

class WhisperContextCache;
class CudaServerProcess;

using Instant = std::chrono::steady_clock::time_point;

struct SttLocalState {
  // A shared cell: pre-warm, idle unload and model deletion keep their own
  // reference.
  std::shared_ptr<core::SharedSlot<WhisperContextCache>> whisper_model =
      std::make_shared<core::SharedSlot<WhisperContextCache>>();
  // The last holder of the server ends its process.
  core::SharedSlot<CudaServerProcess> cuda_server;
  core::Guarded<std::optional<Instant>> cuda_server_last_used;
  core::Guarded<std::optional<Instant>> whisper_last_used;
};

}  // namespace quelby::stt_local
