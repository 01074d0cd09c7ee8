#pragma once
// The GPU whisper server child process: started on demand for the chosen
// model on the first free loopback port, kept in one slot of the shared
// state and shared by reference; the last holder ends the process. Every
// failure here only means "use Whisper in process".
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/process.h"
#include "stt_local/stt_local_state.h"

namespace quelby::stt_local {

inline constexpr std::string_view kCudaServerExe = "whisper-server-win32-x64-cuda.exe";
// Named in the fallback log lines.
inline constexpr std::string_view kInProcessEngineName = "whisper.cpp in process";

class CudaServer {
public:
  CudaServer(core::Process process, std::filesystem::path model_path, std::filesystem::path stderr_log_path,
             std::uint16_t port);
  ~CudaServer();  // ends the process group (no grace: it holds GPU memory and has nothing to save) and reaps it
  CudaServer(const CudaServer&) = delete;
  CudaServer& operator=(const CudaServer&) = delete;

  const std::filesystem::path& model_path() const { return model_path_; }
  const std::filesystem::path& stderr_log_path() const { return stderr_log_path_; }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // The child has not ended.
  bool running() const;
  // Without waiting: the exit status once the child has ended, else none.
  core::Result<std::optional<core::ExitStatus>> status() const;

private:
  mutable std::mutex mutex_;  // for the status query only
  mutable core::Process process_;
  const std::filesystem::path model_path_;
  const std::filesystem::path stderr_log_path_;
  const std::uint16_t port_;
  const pid_t pid_;
};

// The roaming folder + quelby/bin/cuda-whisper (created; a failure to create
// is left to whoever uses it).
std::filesystem::path cuda_server_dir();
// The executable in that folder when its metadata can be read.
std::optional<std::filesystem::path> cuda_server_exe_path();

// The folder first, then the inherited value of a search-path variable.
std::string prefixed_search_path(const std::filesystem::path& folder, const char* variable);

// The child is alive and GET / on its port is answered by a whisper.cpp
// server (its "Server" header), whatever the status. Anything else that
// answers on the port is not this server.
bool whisper_server_health_check(const CudaServer& server,
                                 std::chrono::milliseconds timeout = kCudaHealthTimeout);

// "<decimal>", or lower-case "0x<hex>" when the top bit is set.
std::string exit_code_text(std::uint32_t code);

// The running server for the Whisper model `whisper_model`, started when
// needed; none when not installed, the model file is missing, a hold-off runs
// or the start failed (logged and held off).
std::shared_ptr<CudaServer> cuda_server_ensure_running(SttLocalState& state, std::string_view whisper_model);

// Empties the slot only while it still holds `server`: a call failing
// against an old server never drops a newer one. Starts the hold-off when
// asked to and the server was removed.
void cuda_server_remove(SttLocalState& state, const std::shared_ptr<CudaServer>& server, bool hold_off);

}  // namespace quelby::stt_local
