#pragma once
// An AssemblyAI v3 streaming session: one WebSocket connection to /v3/ws
// with the cloud service's short-lived token in the query, opened once the
// server's Begin arrived, a writer thread for audio and control texts, a
// reader thread that hands over ended turns, and the termination that
// collects the server's figures for the usage report.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/thread.h"
#include "stt_cloud/assemblyai_reader.h"
#include "stt_cloud/session_link.h"
#include "stt_cloud/stream_writer.h"
#include "stt_cloud/streaming_link.h"

namespace quelby::stt_cloud {

inline constexpr std::string_view kAssemblyAiStreamingUrl = "wss://streaming.assemblyai.com/v3/ws";
inline constexpr std::string_view kAssemblyAiUsagePath = "/api/stt/streaming/assemblyai-usage";

struct AssemblyAiConnectOptions {
  std::string speech_model;
  std::vector<std::string> keyterms;
  std::optional<std::string> language;
  std::optional<std::uint32_t> max_turn_silence;  // ms
  std::uint32_t sample_rate = 16000;
  bool format_turns = false;
};

// Where the session connects and how long its waits are: AssemblyAI's own
// endpoint unless told otherwise (tests).
struct AssemblyAiEndpoint {
  std::string url{kAssemblyAiStreamingUrl};
  StreamingSocketOptions socket;
  std::chrono::milliseconds begin_wait{3000};
  std::chrono::milliseconds termination_wait{2000};
};

// The query: token, speech_model, sample_rate, encoding, format_turns, then
// language, keyterms_prompt (a compact JSON array) and max_turn_silence when
// given; form-encoded. Holds the token: never logged.
std::string assemblyai_stream_query(std::string_view token, const AssemblyAiConnectOptions& options);

class AssemblyAiSession {
public:
  // Released without terminate(): {"type":"Terminate"} and the close frame
  // are queued; the threads end on their own.
  ~AssemblyAiSession();
  AssemblyAiSession(const AssemblyAiSession&) = delete;
  AssemblyAiSession& operator=(const AssemblyAiSession&) = delete;

  core::Status push_audio_pcm16(std::span<const std::int16_t> samples);
  // The pending audio, then {"type":"ForceEndpoint"}. Waits for nothing:
  // the next turn ended after it comes marked as its answer.
  core::Status force_endpoint();
  // The next ended turn within `timeout`; none on time-out or stop; an
  // error once the reader has ended and nothing is left.
  core::Result<std::optional<assemblyai::FinalTurn>> poll_final_transcript(std::chrono::milliseconds timeout,
                                                                           std::stop_token stop = {});
  // Pending audio and {"type":"Terminate"}, the wait for the figures, the
  // close frame, then both threads joined within a bound (a late one goes
  // to the reaper). Once only.
  core::Result<assemblyai::TerminationInfo> terminate();

private:
  friend core::Result<std::unique_ptr<AssemblyAiSession>> assemblyai_connect(std::string_view token,
                                                                             const AssemblyAiConnectOptions& options,
                                                                             const AssemblyAiEndpoint& endpoint,
                                                                             std::stop_token stop);
  AssemblyAiSession(std::uint32_t sample_rate, const AssemblyAiEndpoint& endpoint);

  SessionLink<assemblyai::FinalTurn, assemblyai::TerminationInfo> link_;
  std::shared_ptr<assemblyai::ForceEndpointMark> forced_ = std::make_shared<assemblyai::ForceEndpointMark>(false);
  std::chrono::milliseconds termination_wait_;
  bool terminated_ = false;
};

// Connects: the URL with its query (no authorization header), the upgrade,
// the wait for Begin (other messages before it are logged and skipped; a
// close, a Termination, a frame that does not decode or the end of the wait
// fail the connect), then the writer and the reader threads. Error texts
// never hold the token.
core::Result<std::unique_ptr<AssemblyAiSession>> assemblyai_connect(std::string_view token,
                                                                    const AssemblyAiConnectOptions& options,
                                                                    const AssemblyAiEndpoint& endpoint,
                                                                    std::stop_token stop = {});

// terminate, then the usage report with the server's figures; every
// failure is a warning in the log only.
void assemblyai_termination_job(std::unique_ptr<AssemblyAiSession> session, const StreamingUsageContext& usage);

// Runs the job on "assemblyai-terminate", which nobody waits for, so the
// dictation has its text before the session is ended. When the thread
// cannot be created the session is released without termination.
void start_assemblyai_termination(std::unique_ptr<AssemblyAiSession> session, StreamingUsageContext usage);

}  // namespace quelby::stt_cloud
