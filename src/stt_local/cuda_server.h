#pragma once
// The GPU whisper server child process. The slot in AppState holds it through
// a shared_ptr; when the last holder lets go, the process is ended and reaped.
#include <sys/types.h>

#include "core/process.h"

namespace quelby::stt_local {

class CudaServerProcess {
public:
  explicit CudaServerProcess(core::Process process) : process_(std::move(process)) {}
  ~CudaServerProcess();  // forced end of the whole group, then waits for it
  CudaServerProcess(const CudaServerProcess&) = delete;
  CudaServerProcess& operator=(const CudaServerProcess&) = delete;

  pid_t pid() const { return process_.pid(); }
  core::Process& process() { return process_; }

private:
  core::Process process_;
};

}  // namespace quelby::stt_local
