#include "stt_local/cuda_transcribe.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/wav.h"
#include "core/fs.h"
#include "core/json_io.h"
#include "core/log.h"
#include "core/text.h"
#include "stt_local/cuda_server.h"
#include "stt_local/hallucination_filter.h"
#include "stt_local/whisper_server_client.h"

namespace quelby::stt_local {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kCudaTranscribeLog = "quelby::stt";

std::string tail_message(std::string_view head, const CudaServer& server) {
  const std::string tail = read_stderr_tail(server.stderr_log_path());
  if (tail.empty()) return std::string(head);
  return fmt::format("{}; stderr tail: {}", head, tail);
}

std::uint64_t to_ms(double seconds) {
  const double ms = seconds * 1000.0;
  if (!(ms > 0.0)) return 0;
  if (ms >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

std::optional<double> number_of(const nlohmann::json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}
}  // namespace

std::optional<std::string> cuda_server_transcribe(SttLocalState& state, const DecodeOptions& options,
                                                  std::span<const float> samples,
                                                  const std::optional<std::string>& prompt) {
  if (!cuda_server_ensure_running(state, options.whisper_model)) return std::nullopt;
  std::shared_ptr<CudaServer> server = state.cuda_server.get();
  if (!server) return std::nullopt;
  if (!whisper_server_health_check(*server, state.cuda_options.health_timeout)) {
    core::log::warn(kCudaTranscribeLog, "{}", tail_message("[cuda-server] Health check failed", *server));
    cuda_server_remove(state, server, true);
    return std::nullopt;
  }
  auto wav = write_server_temp_wav(samples);
  if (!wav) {
    core::log::warn(kCudaTranscribeLog, "[cuda-server] WAV write failed: {}", wav.error().message);
    return std::nullopt;
  }
  auto text = whisper_server_post_wav(server->port(), *wav, options.language, prompt,
                                      state.cuda_options.upload_timeout);
  std::error_code ec;
  fs::remove(*wav, ec);
  if (!text) {
    core::log::warn(kCudaTranscribeLog, "{}",
                    tail_message("[cuda-server] Transcription failed: " + text.error().message, *server));
    cuda_server_remove(state, server, true);
    return std::nullopt;
  }
  const std::string trimmed(core::text::trim(*text));
  std::optional<std::string_view> reason;
  if (trimmed.empty()) {
    reason = "empty";
  } else {
    reason = whisper_hallucination_reason(trimmed);
    if (!reason) return trimmed;
  }
  if (*reason == "empty") {
    if (const auto& folder = options.empty_audio_folder) {
      cuda_server_dump_empty_result(*folder, samples);
    } else {
      core::log::warn(kCudaTranscribeLog, "[cuda-server] CUDA returned empty text from {} samples; falling back to {}",
                      samples.size(), kInProcessEngineName);
    }
  }
  core::log::write(core::log::Level::Debug, kCudaTranscribeLog,
                   fmt::format("CUDA-server output rejected; falling back to {}", kInProcessEngineName),
                   {{"dropped_by", std::string(*reason)}});
  return std::nullopt;
}

std::vector<WhisperSegment> whisper_server_segments(std::string_view body) {
  std::vector<WhisperSegment> out;
  const nlohmann::json reply = core::parse_plain_or_discarded(body);
  if (!reply.is_object()) return out;
  if (auto it = reply.find("segments"); it != reply.end() && it->is_array()) {
    for (const auto& element : *it) {
      std::string text;
      if (element.is_object()) {
        if (auto t = element.find("text"); t != element.end() && t->is_string())
          text = std::string(core::text::trim(t->get_ref<const std::string&>()));
      }
      if (text.empty()) continue;
      double start = 0.0;
      std::optional<double> end;
      if (element.is_object()) {
        if (auto s = element.find("start"); s != element.end()) start = number_of(*s).value_or(0.0);
        if (auto e = element.find("end"); e != element.end()) end = number_of(*e);
      }
      if (!(start >= 0.0)) start = 0.0;  // negative or NaN
      double stop = end.value_or(start);
      if (!(stop >= start)) stop = start;
      out.push_back(WhisperSegment{std::move(text), to_ms(start), to_ms(stop)});
    }
  }
  if (out.empty()) {
    if (auto t = reply.find("text"); t != reply.end() && t->is_string()) {
      std::string text(core::text::trim(t->get_ref<const std::string&>()));
      if (!text.empty()) out.push_back(WhisperSegment{std::move(text), 0, 0});
    }
  }
  return out;
}

core::Result<std::vector<WhisperSegment>> whisper_server_transcribe_wav(const CudaServer& server,
                                                                        const fs::path& wav_path,
                                                                        std::string_view language,
                                                                        const std::optional<std::string>& prompt,
                                                                        std::chrono::milliseconds timeout) {
  auto body = whisper_server_post_inference(server.port(), wav_path, language, "verbose_json", prompt, timeout);
  if (!body) return core::fail(body.error());
  if (!nlohmann::json::accept(*body))
    return core::fail(core::ErrorKind::Parse, "Failed to parse whisper-server verbose JSON response");
  return whisper_server_segments(*body);
}

void cuda_server_dump_empty_result(const std::filesystem::path& folder, std::span<const float> samples) {
  const fs::path path = folder / kCudaEmptyDumpName;
  auto bytes = audio::encode_wav_16k_mono(samples);
  if (!bytes) {
    core::log::warn(kCudaTranscribeLog, "[cuda-server] Failed to encode empty CUDA dictation dump: {}", bytes.error().message);
    return;
  }
  std::error_code ec;
  core::create_private_dirs(folder, ec);
  // The user's speech: readable by this user only.
  std::string_view data(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto written = core::write_file_atomic(path, data, core::FileAccess::OwnerOnly); !written) {
    core::log::warn(kCudaTranscribeLog, "[cuda-server] Failed to dump empty CUDA dictation audio to {}: {}", path.string(),
                    written.error().message);
    return;
  }
  core::log::warn(kCudaTranscribeLog,
                  "[cuda-server] CUDA returned empty text from {} samples; dumped audio to {} and falling back to {}",
                  samples.size(), path.string(), kInProcessEngineName);
}

}  // namespace quelby::stt_local
