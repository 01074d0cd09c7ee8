#pragma once
// A Deepgram live streaming session: one WebSocket connection to /v1/listen
// with the cloud service's short-lived token, a writer thread that sends the
// audio and control texts, a reader thread that hands over whole utterances,
// and the termination job that ends a finished session in the background
// and reports its usage to the cloud service.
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
#include "stt_cloud/deepgram_reader.h"
#include "stt_cloud/session_link.h"
#include "stt_cloud/stream_writer.h"
#include "stt_cloud/streaming_link.h"

namespace quelby::account {
struct CloudApi;
}

namespace quelby::stt_cloud {

inline constexpr std::string_view kDeepgramListenUrl = "wss://api.deepgram.com/v1/listen";
inline constexpr std::string_view kDeepgramUsagePath = "/api/stt/streaming/deepgram-usage";

struct DeepgramConnectOptions {
  std::string model;
  std::vector<std::string> keyterms;
  std::optional<std::string> language;
  std::uint32_t sample_rate = 16000;
};

// Where the session connects and how long its waits are: Deepgram's own
// endpoint unless told otherwise (tests).
struct DeepgramEndpoint {
  std::string url{kDeepgramListenUrl};
  StreamingSocketOptions socket;
  std::chrono::milliseconds startup_probe{3000};
  std::chrono::milliseconds metadata_wait{2000};
};

// The listen query: the fourteen pairs in their fixed order, form-encoded,
// one keyterm pair per term, language only when given.
std::string deepgram_listen_query(const DeepgramConnectOptions& options);

class DeepgramSession {
public:
  // Released without terminate(): the stream is ended in the background
  // (CloseStream, then the close frame); the threads end on their own.
  ~DeepgramSession();
  DeepgramSession(const DeepgramSession&) = delete;
  DeepgramSession& operator=(const DeepgramSession&) = delete;

  core::Status push_audio_pcm16(std::span<const std::int16_t> samples);
  // The pending audio, then {"type":"Finalize"}. Waits for nothing.
  core::Status finalize();
  // The next utterance within `timeout`; none on time-out; an error once the
  // reader has ended and nothing is left. `stop` ends the wait as a time-out.
  core::Result<std::optional<deepgram::FinalSegment>> poll_final_transcript(std::chrono::milliseconds timeout,
                                                                            std::stop_token stop = {});
  // Ends the stream (pending audio, CloseStream), waits for the metadata at
  // most the endpoint's metadata wait, closes and joins both threads (the
  // reader within a bound; a late one goes to the reaper). Once only.
  core::Result<deepgram::MetadataMessage> terminate();

  // Messages still queued for the writer (it drops them when it ends).
  std::size_t writer_backlog() const { return link_.sender.backlog(); }

private:
  friend core::Result<std::unique_ptr<DeepgramSession>> deepgram_connect(std::string_view token,
                                                                         const DeepgramConnectOptions& options,
                                                                         const DeepgramEndpoint& endpoint,
                                                                         std::stop_token stop);
  DeepgramSession(std::uint32_t sample_rate, const DeepgramEndpoint& endpoint);

  SessionLink<deepgram::FinalSegment, deepgram::MetadataMessage> link_;
  std::chrono::milliseconds metadata_wait_;
  bool closed_ = false;
};

// Connects: the URL with its query, "authorization: Bearer <token>" (a token
// that is no valid header value fails before anything is sent), the upgrade,
// the start-up probe (the first text frame, if one comes within the probe
// time, is dropped), then the writer and the reader threads.
core::Result<std::unique_ptr<DeepgramSession>> deepgram_connect(std::string_view token,
                                                                const DeepgramConnectOptions& options,
                                                                const DeepgramEndpoint& endpoint,
                                                                std::stop_token stop = {});

using DeepgramUsageContext = StreamingUsageContext;

// The body of "deepgram-terminate-billing": terminate, then the usage
// report; every failure is a warning in the log only.
void deepgram_termination_job(std::unique_ptr<DeepgramSession> session, const DeepgramUsageContext& usage);

// Starts the job on its own thread, which nobody waits for (the reaper
// joins it when it ends). When the thread cannot be created the session is
// released without termination.
void start_deepgram_termination(std::unique_ptr<DeepgramSession> session, DeepgramUsageContext usage);

}  // namespace quelby::stt_cloud
