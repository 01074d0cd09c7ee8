#include "stt_local/cuda_server.h"

namespace quelby::stt_local {

// Forced: the server holds GPU memory and has nothing to save.
CudaServerProcess::~CudaServerProcess() {
  if (process_.valid()) (void)process_.kill_group(std::chrono::milliseconds(0));
}

}  // namespace quelby::stt_local
