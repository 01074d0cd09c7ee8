#pragma once
// Streaming recognition of one dictation: the cloud service assigns the
// provider (asked in the order AssemblyAI, Deepgram, Voxtral, moving on only
// after a 503), the session streams the recording while it lasts, and the
// joined final transcript (or an error that sends the dictation to batch
// transcription) is the single result. Nothing partial leaves it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_state.h"
#include "core/result.h"
#include "core/thread.h"
#include "stt_cloud/assemblyai.h"
#include "stt_cloud/deepgram.h"
#include "stt_cloud/voxtral.h"

namespace quelby::account {
struct CloudApi;
class CloudSecretStore;
}  // namespace quelby::account

namespace quelby::stt_cloud {

inline constexpr std::string_view kAssemblyAiTokenPath = "/api/stt/streaming/assemblyai-token";
inline constexpr std::string_view kDeepgramTokenPath = "/api/stt/streaming/deepgram-token";
inline constexpr std::string_view kVoxtralStartPath = "/api/stt/realtime/voxtral/start";
// Names another Deepgram streaming endpoint (staging, tests).
inline constexpr std::string_view kDeepgramUrlEnv = "QUELBY_DEEPGRAM_STREAMING_URL";
inline constexpr std::string_view kRouteUnavailableText = "streaming route known unavailable (cached 503)";

// What the recorder hands over, shared with the capture thread.
struct RecorderTap {
  std::shared_ptr<audio::RecordingBuffer> samples;
  std::shared_ptr<std::atomic<std::uint32_t>> sample_rate;  // 0 while unknown
  std::shared_ptr<std::atomic<bool>> recording;
};

RecorderTap recorder_tap(const audio::CaptureState& capture);

struct StreamingRequest {
  std::string session_token;
  std::optional<std::string> language;  // empty counts as absent
  std::vector<std::string> keyterms;
  std::optional<std::string> session_id;  // only forwarded to the usage report
};

struct StreamingRouteError {
  enum class Kind { NoRoute, SessionExpired, Auth, Unreachable, Other };
  Kind kind = Kind::Other;
  std::string message;
  // "no streaming route configured", "cloud session expired",
  // "cloud auth failed: {m}", "cloud unreachable: {m}", "cloud error: {m}".
  std::string display() const;
};

enum class StreamingProvider { AssemblyAi, Deepgram, Voxtral };

struct StreamingRoute {
  StreamingProvider provider = StreamingProvider::Deepgram;
  std::string token;           // AssemblyAI, Deepgram
  std::string model;           // AssemblyAI speech model, Deepgram model
  std::string session_id;      // Voxtral
  std::string websocket_path;  // Voxtral
};

// The process-wide memory of a route found unavailable (every provider
// answered 503): starts before `until` are refused without a request.
class StreamingRouteMemory {
public:
  static constexpr std::uint64_t kHoldMs = 300'000;
  using WallClock = std::function<std::uint64_t()>;  // ms since 1970; before 1970 reads 0
  explicit StreamingRouteMemory(WallClock clock = {});

  bool refuses_now() const;
  void remember_no_route();
  std::uint64_t until() const { return until_.load(std::memory_order_relaxed); }

private:
  WallClock clock_;
  std::atomic<std::uint64_t> until_{0};
};

struct StreamingTimings {
  std::chrono::milliseconds pump_interval{50};
  // From the end of input: the wait for the first piece, and for the
  // provider's answer to the end of input (without it the dictation goes
  // to batch transcription).
  std::chrono::milliseconds first_piece{5000};
  // After the answer: the wait for each further piece.
  std::chrono::milliseconds next_piece{150};
  // Bound on collecting further pieces after the answer: a server that
  // keeps sending finals must not hold the dictation.
  std::chrono::milliseconds drain_limit{3000};
  std::chrono::milliseconds route_timeout{5000};
};

// The subsystem's share of the shared state.
struct StreamingState {
  explicit StreamingState(StreamingRouteMemory::WallClock clock = {}) : route_memory(std::move(clock)) {}

  StreamingRouteMemory route_memory;
  AssemblyAiEndpoint assemblyai;
  DeepgramEndpoint deepgram;
  VoxtralEndpoint voxtral;
  StreamingTimings timings;
  // The pause between two pump passes; unset: core::sleep_or_stop.
  core::SleepOrStop pump_sleep;
};

// Deepgram's endpoint, or the one QUELBY_DEEPGRAM_STREAMING_URL names.
std::string deepgram_url_from_environment();

struct StreamingContext {
  std::shared_ptr<const account::CloudApi> api;
  std::shared_ptr<account::CloudSecretStore> secrets;  // its cache is emptied on a 401
  std::shared_ptr<StreamingState> state;
};

// "streaming route known unavailable (cached 503)" while the memory holds.
std::optional<std::string> streaming_start_refusal(const StreamingState& state);

// The orchestrator thread's body, from the route requests to the result.
// `stop` (the dictation gave up) cuts every wait short and ends the session.
core::Result<std::string> cloud_streaming_orchestrator(const StreamingContext& context, const RecorderTap& tap,
                                                       const StreamingRequest& request, std::stop_token stop = {});

// Trimmed, without empty terms or terms over 50 characters, without a
// second term equal to an earlier one after lower-casing, in the caller's
// order, at most `limit` terms.
std::vector<std::string> prepare_keyterms(const std::vector<std::string>& terms,
                                          std::optional<std::size_t> limit = std::nullopt);

// The pieces trimmed and joined: a space after a piece that ends in
// ! , . : ; ? and ". " otherwise; blank pieces are left out.
std::string join_turns(const std::vector<std::string>& pieces);

}  // namespace quelby::stt_cloud
