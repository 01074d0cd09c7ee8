#pragma once
// A session with the cloud service's own realtime relay (Voxtral): one
// WebSocket on the service's host, authorised with the user's session
// secret, a writer thread for audio and control texts, a reader thread that
// takes the relay's completed transcriptions and audio durations, and the
// termination that ends the input and closes in the background.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "core/channel.h"
#include "core/result.h"
#include "core/thread.h"
#include "stt_cloud/session_link.h"
#include "stt_cloud/stream_writer.h"
#include "stt_cloud/streaming_link.h"

namespace quelby::stt_cloud {

namespace voxtral {

struct TextDeltaMessage {
  std::string text;
};
struct DoneUsage {
  std::optional<double> duration;  // seconds of audio
};
struct DoneMessage {
  std::string text;
  std::optional<std::string> language;
  std::optional<DoneUsage> usage;
};
struct SegmentMessage {
  std::string text;
};
struct LanguageMessage {
  std::optional<std::string> audio_language;
};
struct UpstreamClosedMessage {
  std::optional<std::int64_t> code;
  std::optional<std::string> reason;
};
struct ErrorMessage {
  std::optional<std::string> error;  // the "error" value as compact JSON
};
struct UnknownMessage {};

using ServerMessage = std::variant<TextDeltaMessage, DoneMessage, SegmentMessage, LanguageMessage,
                                   UpstreamClosedMessage, ErrorMessage, UnknownMessage>;

// One text frame as a message, chosen by its "type" string (exact match;
// any other string is UnknownMessage). Undecodable: not one JSON object,
// trailing text other than blanks, no "type" or one that is not a string,
// or a key the kind reads of the wrong JSON type.
core::Result<ServerMessage> voxtral_parse_server_message(std::string_view text);

// One completed transcription: trimmed, never empty, except in the
// relay's answer to the end of input (the done message that carries the
// session's usage), which is sent even without words.
struct VoxtralFinal {
  std::string text;
  std::optional<std::string> language;
  bool answers_end_of_input = false;
};

using FinalChannel = core::Channel<VoxtralFinal>;
using DurationChannel = core::Channel<double>;

// The reader thread's body: every done message with text becomes a final,
// every reported duration goes on the duration channel; the relay's own
// errors and closing notice are logged. Runs until the socket closes or
// fails, then closes both channels.
void voxtral_reader(std::shared_ptr<FinalChannel> finals, std::shared_ptr<DurationChannel> durations,
                    std::shared_ptr<StreamSocket> socket, std::chrono::milliseconds receive_timeout,
                    std::stop_token stop = {});

}  // namespace voxtral

inline constexpr std::string_view kVoxtralFlush = R"({"type":"input_audio.flush"})";
inline constexpr std::string_view kVoxtralEnd = R"({"type":"input_audio.end"})";

struct VoxtralConnectOptions {
  std::string websocket_path;
  std::uint32_t sample_rate = 16000;
  std::optional<std::string> language;  // only its presence is logged
};

struct VoxtralEndpoint {
  // The relay's host[:port]; empty: the cloud service's own host.
  std::string relay_host;
  StreamingSocketOptions socket;
  std::chrono::milliseconds startup_wait{3000};
  std::chrono::milliseconds metadata_wait{2000};
};

// "wss://" + the host of `base` (a URL or a bare host[:port]), the path
// (one "/" between), and "auth=<secret>" form-encoded as the only query
// pair added. Always wss. Holds the secret: never logged.
core::Result<std::string> voxtral_relay_url(std::string_view base, std::string_view websocket_path,
                                            std::string_view session_token);

class VoxtralSession {
public:
  // Released while open: flush, end and the close frame are queued (no
  // pending audio); the threads end on their own.
  ~VoxtralSession();
  VoxtralSession(const VoxtralSession&) = delete;
  VoxtralSession& operator=(const VoxtralSession&) = delete;

  core::Status push_audio_pcm16(std::span<const std::int16_t> samples);
  // The pending audio, then the flush and end texts; the first hand-over
  // that fails ends it with "voxtral writer channel closed".
  core::Status end_of_input();
  core::Result<std::optional<voxtral::VoxtralFinal>> poll_final_transcript(std::chrono::milliseconds timeout,
                                                                           std::stop_token stop = {});
  // The termination: pending audio, flush and end, the wait for the
  // duration, the close frame, both threads joined within a bound.
  void finish();

private:
  friend core::Result<std::unique_ptr<VoxtralSession>> voxtral_connect(std::string_view session_token,
                                                                       const VoxtralConnectOptions& options,
                                                                       std::string_view cloud_base,
                                                                       const VoxtralEndpoint& endpoint,
                                                                       std::stop_token stop);
  VoxtralSession(std::uint32_t sample_rate, const VoxtralEndpoint& endpoint);

  SessionLink<voxtral::VoxtralFinal, double> link_;
  std::chrono::milliseconds metadata_wait_;
  std::atomic<bool> closed_{false};
};

// Connects to the relay on the host of `cloud_base` (or the endpoint's
// relay host), the start-up wait (a first text frame is dropped; nothing
// read there fails the connect), then the writer and the reader threads.
// Error texts never hold the session secret.
core::Result<std::unique_ptr<VoxtralSession>> voxtral_connect(std::string_view session_token,
                                                              const VoxtralConnectOptions& options,
                                                              std::string_view cloud_base,
                                                              const VoxtralEndpoint& endpoint,
                                                              std::stop_token stop = {});

// The body of "voxtral-terminate".
void voxtral_termination_job(std::unique_ptr<VoxtralSession> session);
// Runs the job on its own thread, which nobody waits for; when the thread
// cannot be created the session is released.
void start_voxtral_termination(std::unique_ptr<VoxtralSession> session);

}  // namespace quelby::stt_cloud
