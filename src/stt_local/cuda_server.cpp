#include "stt_local/cuda_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "core/environment.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/log.h"
#include "core/text.h"
#include "stt_local/whisper_models.h"
#include "stt_local/whisper_server_client.h"

namespace quelby::stt_local {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kCudaServerLog = "quelby::stt";

}  // namespace

CudaServer::CudaServer(core::Process process, fs::path model_path, fs::path stderr_log_path, std::uint16_t port)
    : process_(std::move(process)),
      model_path_(std::move(model_path)),
      stderr_log_path_(std::move(stderr_log_path)),
      port_(port),
      pid_(process_.pid()) {}

CudaServer::~CudaServer() {
  std::lock_guard lock(mutex_);
  if (process_.valid()) (void)process_.kill_group(std::chrono::milliseconds(0));
}

core::Result<std::optional<core::ExitStatus>> CudaServer::status() const {
  std::lock_guard lock(mutex_);
  return process_.try_wait();
}

bool CudaServer::running() const {
  auto s = status();
  return s && !s->has_value();
}

fs::path cuda_server_dir() {
  const fs::path dir = app_data_dir() / "bin" / "cuda-whisper";
  std::error_code ec;
  core::create_private_dirs(dir, ec);
  return dir;
}

std::optional<fs::path> cuda_server_exe_path() {
  fs::path exe = cuda_server_dir() / kCudaServerExe;
  if (!core::entry_exists(exe)) return std::nullopt;
  return exe;
}

std::string prefixed_search_path(const fs::path& folder, const char* variable) {
  const char* inherited = core::env_value(variable);
  std::string rest = inherited && core::text::is_valid_utf8(inherited) ? inherited : "";
  return folder.string() + ":" + rest;
}

bool whisper_server_health_check(const CudaServer& server, std::chrono::milliseconds timeout) {
  if (!server.running()) return false;
  core::HttpClientOptions options;
  options.total_timeout = timeout;
  auto client = core::HttpClient::create(options);
  if (!client) return false;
  core::HttpRequest request;
  request.url = fmt::format("http://127.0.0.1:{}/", server.port());
  request.proxy = "";
  request.follow_redirects = false;
  request.max_response_bytes = 1 << 20;
  auto response = client->send(request);
  if (!response) return false;
  const auto name = response->headers.get("Server");
  return name && name->starts_with("whisper.cpp");
}

std::string exit_code_text(std::uint32_t code) {
  if (code & 0x8000'0000u) return fmt::format("0x{:x}", code);
  return std::to_string(code);
}

namespace {

// Steps after the port is chosen; the slot's lock is held by the caller.
std::shared_ptr<CudaServer> start_server(SttLocalState& state, const fs::path& exe, const fs::path& model,
                                         std::string& failure) {
  const CudaServerOptions& opt = state.cuda_options;
  std::optional<std::uint16_t> port;
  for (std::uint32_t p = opt.first_port; p <= opt.last_port; ++p) {
    if (port_is_free(static_cast<std::uint16_t>(p))) {
      port = static_cast<std::uint16_t>(p);
      break;
    }
  }
  if (!port) {
    failure = fmt::format("No available port in range {}-{}", opt.first_port, opt.last_port);
    return nullptr;
  }
  const fs::path folder = exe.parent_path();
  const fs::path log_path = folder / fmt::format(".whisper-server-{}.stderr.log", *port);
  {
    const int fd = core::open_private_file(log_path, O_WRONLY | O_TRUNC);
    if (fd < 0) {
      failure = "Failed to create " + log_path.string();
      return nullptr;
    }
    ::close(fd);
  }
  if (!core::text::is_valid_utf8(model.string())) {
    failure = "Invalid model path";
    return nullptr;
  }
  core::ProcessOptions options;
  options.argv = {exe.string(), "--model", model.string(), "--host", "127.0.0.1", "--port",
                  std::to_string(*port), "--suppress-nst"};
  options.cwd = folder;
  options.stdin_mode = core::Stdio::Null;
  options.stdout_mode = core::Stdio::Null;
  options.stderr_file = log_path;
  // The libraries that come with the server lie beside it.
  options.env = {{"PATH", prefixed_search_path(folder, "PATH")},
                 {"LD_LIBRARY_PATH", prefixed_search_path(folder, "LD_LIBRARY_PATH")}};
  auto process = state.cuda_launcher.spawn(std::move(options));
  if (!process) {
    core::log::debug(kCudaServerLog, "[cuda-server] spawn: {}", process.error().message);
    failure = "Failed to spawn whisper-server";
    return nullptr;
  }
  auto server = std::make_shared<CudaServer>(std::move(*process), model, log_path, *port);
  // Dropping `server` below ends the new process on every failure.
  core::log::info(kCudaServerLog, "[cuda-server] Waiting for whisper-server on port {} (up to {}s)\u2026", *port,
                  std::chrono::duration_cast<std::chrono::seconds>(opt.ready_timeout).count());
  const auto deadline = std::chrono::steady_clock::now() + opt.ready_timeout;
  const auto suffix = [&] { return stderr_tail_suffix(read_stderr_tail(log_path)); };
  while (true) {
    if (std::chrono::steady_clock::now() >= deadline) {
      failure = fmt::format("whisper-server failed to become ready within {} seconds{}",
                            std::chrono::duration_cast<std::chrono::seconds>(opt.ready_timeout).count(), suffix());
      return nullptr;
    }
    auto status = server->status();
    if (!status) {
      failure = "Failed to check whisper-server process status";
      core::log::debug(kCudaServerLog, "[cuda-server] status: {}", status.error().message);
      return nullptr;
    }
    if (status->has_value()) {
      const core::ExitStatus& exit = **status;
      if (exit.code) {
        failure = fmt::format("whisper-server exited during startup with exit code: {}{}",
                              exit_code_text(static_cast<std::uint32_t>(*exit.code)), suffix());
      } else if (exit.signal) {
        failure = fmt::format("whisper-server exited during startup with signal {}{}", *exit.signal, suffix());
      } else {
        failure = "Failed to check whisper-server process status";
      }
      return nullptr;
    }
    if (whisper_server_health_check(*server, opt.health_timeout)) break;
    std::this_thread::sleep_for(opt.ready_poll);
  }
  return server;
}

}  // namespace

std::shared_ptr<CudaServer> cuda_server_ensure_running(SttLocalState& state, std::string_view whisper_model) {
  const auto exe = cuda_server_exe_path();
  if (!exe) return nullptr;
  auto model = whisper_model_path(whisper_model);
  if (!model || !core::entry_exists(*model)) return nullptr;
  const CudaServerOptions& opt = state.cuda_options;
  {
    std::lock_guard lock(state.cuda_server_last_failure.mutex);
    if (const auto& last = state.cuda_server_last_failure.value) {
      const Instant now = opt.current();
      const auto passed = now > *last ? now - *last : Instant::duration::zero();
      if (passed < opt.hold_off) {
        const double remaining = std::chrono::duration<double>(opt.hold_off - passed).count();
        core::log::debug(kCudaServerLog, "[cuda-server] Skipping retry for {:.0f}s after startup failure", remaining);
        return nullptr;
      }
    }
  }
  std::lock_guard slot_lock(state.cuda_server.mutex);
  auto& slot = state.cuda_server.value;
  if (slot) {
    if (slot->model_path() == *model) return slot;
    // The old process ends here unless a transcription still holds it.
    slot.reset();
  }
  std::string failure;
  auto server = start_server(state, *exe, *model, failure);
  if (!server) {
    core::log::warn(kCudaServerLog, "[cuda-server] Failed to start ({}), falling back to {}", failure, kInProcessEngineName);
    state.cuda_server_last_failure.set(opt.current());
    return nullptr;
  }
  core::log::info(kCudaServerLog, "[cuda-server] Ready on port {} (model={})", server->port(), whisper_model);
  slot = server;
  state.cuda_server_last_failure.set(std::nullopt);
  return server;
}

void cuda_server_remove(SttLocalState& state, const std::shared_ptr<CudaServer>& server, bool hold_off) {
  std::shared_ptr<CudaServer> dropped;
  {
    std::lock_guard lock(state.cuda_server.mutex);
    if (state.cuda_server.value == server) dropped = std::exchange(state.cuda_server.value, nullptr);
  }
  const bool removed = dropped != nullptr;
  dropped.reset();
  // A newer server in the slot is not held off for an old one's failure.
  if (hold_off && removed) state.cuda_server_last_failure.set(state.cuda_options.current());
}

}  // namespace quelby::stt_local
