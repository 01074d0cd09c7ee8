#pragma once
// Batch cloud transcription: one finished 16 kHz mono WAV sent in one piece
// to the cloud service's /api/stt/transcribe. One attempt per call; callers
// decide on retries. Blocking, safe from several threads at once.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quelby::account {
struct CloudApi;
class CloudSecretStore;
}  // namespace quelby::account

namespace quelby::stt_cloud {

inline constexpr std::string_view kTranscribePath = "/api/stt/transcribe";
inline constexpr std::string_view kCloudSttModel = "whisper-1";
inline constexpr std::chrono::milliseconds kCloudSttTimeout{15000};

// The service's answer to a successful request.
struct TranscribeResponse {
  std::string text;
  std::optional<std::string> provider;
  std::optional<std::string> model;
};

// A failed cloud transcription. SessionExpired is the one kind callers must
// tell apart: they ask the front end for a fresh session on it.
struct CloudTranscriptionError {
  enum class Kind { SessionExpired, Unreachable, Auth, Other };
  Kind kind = Kind::Other;
  std::string message;  // empty for SessionExpired

  // "cloud session expired", "cloud unreachable: {message}",
  // "cloud auth failed: {message}", "cloud error: {message}".
  std::string display() const;
};

template <class T>
using CloudSttResult = std::expected<T, CloudTranscriptionError>;

// A status outside 200..299 with its body: 401 SessionExpired (body dropped),
// 403 Auth, 500..599 Unreachable, anything else Other; the message is
// "HTTP {status}: {body}".
CloudTranscriptionError cloud_error_from_status(int status, std::string_view body);

// What a request needs: the service, the session-secret cache (emptied on a
// 401) and the time-out of the whole exchange.
struct CloudSttEndpoint {
  const account::CloudApi& api;
  account::CloudSecretStore& secrets;
  std::chrono::milliseconds timeout = kCloudSttTimeout;
};

// The request: parts audio, language (also when empty), model, the trimmed
// prompt unless blank, the session id unless empty. A transcript the
// hallucination check flags comes back as an empty text.
CloudSttResult<TranscribeResponse> cloud_stt_request(const CloudSttEndpoint& endpoint, std::span<const std::uint8_t> wav,
                                                     std::string_view language, std::string_view token,
                                                     std::optional<std::string_view> prompt = std::nullopt,
                                                     std::optional<std::string_view> session_id = std::nullopt);

// cloud_stt_request without a session id, answering only the text.
CloudSttResult<std::string> cloud_stt_transcribe(const CloudSttEndpoint& endpoint, std::span<const std::uint8_t> wav,
                                                 std::string_view language, std::string_view token,
                                                 std::optional<std::string_view> prompt = std::nullopt);

// A request to the cloud service at `base` that got no HTTP answer at all:
// the error "network error reaching {base}: {client error's text}". The
// client's error is consumed; only its text survives, not the error itself.
core::Error network_error_reaching(std::string_view base, core::Error&& client_error);

// The connection test's request: audio, language and model only, no
// hallucination check, plain error messages ("session_expired" on a 401).
std::expected<std::string, std::string> cloud_stt_test_request(const CloudSttEndpoint& endpoint,
                                                               std::span<const std::uint8_t> wav,
                                                               std::string_view language, std::string_view token);

}  // namespace quelby::stt_cloud
