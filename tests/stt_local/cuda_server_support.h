#pragma once
// A GPU server folder in a fresh roaming home with the fake (or the real,
// CPU-built) whisper server installed under the GPU build's file name.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "stt_local/cuda_server.h"
#include "stt_local/decode_options.h"
#include "stt_local/stt_local_state.h"
#include "stt_local/whisper_server_client.h"
#include "support/test_support.h"
#include "support/whisper_test_models.h"
#include "test_paths.h"

namespace quelby::test {

// The first of four consecutive loopback ports that are free now, drawn
// below the kernel's ephemeral range: ports there are handed to every
// outgoing connection of every process, so with many test programs running
// one of them could take a port between this check and the server's bind.
inline std::uint16_t free_port_block() {
  static std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> base(20000, 32000 - 4);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto p = static_cast<std::uint16_t>(base(pick));
    bool all = true;
    for (std::uint16_t q = p; q < p + 4; ++q) all = all && stt_local::port_is_free(q);
    if (all) return p;
  }
  return 40000;
}

inline bool pid_alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  // A zombie nobody reaps has ended all the same.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() || all[close + 2] != 'Z';
}

class CudaServerHome {
public:
  explicit CudaServerHome(bool real_server = false) {
    dir_ = stt_local::cuda_server_dir();
    const char* program = real_server ? QUELBY_WHISPER_SERVER : QUELBY_FAKE_WHISPER_SERVER;
    std::filesystem::copy_file(program, exe(), std::filesystem::copy_options::overwrite_existing);
    state_ = std::make_shared<stt_local::SttLocalState>();
    auto& o = state_->cuda_options;
    o.first_port = free_port_block();
    o.last_port = static_cast<std::uint16_t>(o.first_port + 3);
    o.ready_timeout = std::chrono::seconds(20);
    o.ready_poll = std::chrono::milliseconds(20);
    o.probe_timeout = std::chrono::seconds(20);
  }

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path exe() const { return dir_ / stt_local::kCudaServerExe; }
  stt_local::SttLocalState& state() { return *state_; }
  std::shared_ptr<stt_local::SttLocalState> shared() { return state_; }
  const WhisperModelsHome& models() const { return home_; }

  // The fake's behaviour ("key=value" lines).
  void configure(const std::string& lines) const { write_file(dir_ / "fake-whisper-server.conf", lines); }
  std::string last_request() const { return read_text(dir_ / "fake-whisper-server.last"); }
  std::string last_argv() const { return read_text(dir_ / "fake-whisper-server.argv"); }
  // The file part of upload `n` (from 0), as sent, when the fake keeps them (keep_files=1).
  std::string kept_file(std::size_t n) const {
    return read_text(dir_ / ("fake-whisper-server.file-" + std::to_string(n)));
  }

  // A model file the fake accepts (it only checks that it exists), and the
  // decode options that choose it (English, no diagnostics).
  stt_local::DecodeOptions with_model(const std::string& id = "base") const {
    home_.write(id, "not really a model");
    stt_local::DecodeOptions o;
    o.whisper_model = id;
    return o;
  }

  static std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

private:
  WhisperModelsHome home_;  // first: the folders below live in it
  std::filesystem::path dir_;
  std::shared_ptr<stt_local::SttLocalState> state_;
};

}  // namespace quelby::test
