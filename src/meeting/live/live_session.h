#pragma once
// One live channel session: the start (token, keyterms, the start request,
// the connection, both pumps), and its end by stop (the last audio and a
// final flush) or abort (nothing more sent). The handle of a session that
// is released without either aborts it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "core/result.h"
#include "core/thread.h"
#include "meeting/live/live_types.h"
#include "stt_cloud/stream_writer.h"

namespace quelby::settings {
class SettingsStore;
}
namespace quelby::account {
class CloudSecretStore;
}

namespace quelby::meeting {

inline constexpr std::string_view kRealtimeStartPath = "/api/stt/realtime/start";
inline constexpr std::size_t kMaxRealtimeKeyterms = 50;
inline constexpr std::size_t kRealtimeKeytermChars = 20;

std::optional<std::string> normalize_realtime_keyterm(std::string_view text);
void push_realtime_keyterm(std::vector<std::string>& list, std::string_view text);

// The context's terms normalised (no limit), then the dictionary's `to`
// texts trimmed and pushed until the list holds 50.
std::vector<std::string> realtime_keyterms(const std::optional<LiveSessionContext>& context,
                                           const std::vector<std::string>& dictionary_terms);

// The start request's compact body: meeting_id, channel, language, prompt,
// keyterms, in this order; optional keys left out.
std::string realtime_start_body(const LiveSessionParams& params, const std::vector<std::string>& keyterms);

struct StartSessionResponse {
  std::string session_id;
  std::string websocket_path;
  bool voxtral = false;  // session_config.protocol is exactly "b"
};
// Error: "Failed to parse realtime start response", the decoding error as cause.
core::Result<StartSessionResponse> parse_start_session_response(std::string_view body);

// What the start needs besides the parameters. session_control builds it
// once from the settings cache, the cloud secrets and app's start client.
struct LiveStartServices {
  // cloud_secret_get(cloud_user_email); none or empty: not signed in.
  std::function<std::optional<std::string>()> session_token;
  // The `to` texts of custom_dictionary, in stored order.
  std::function<std::vector<std::string>()> dictionary_terms;
  // http_client_streaming_token: fetched for every start (it counts its uses).
  std::function<const core::HttpClient&()> http;
  std::string cloud_api_base;
  LiveEndpoint endpoint;
};

LiveStartServices live_start_services(std::shared_ptr<settings::SettingsStore> settings,
                                      std::shared_ptr<account::CloudSecretStore> secrets,
                                      std::function<const core::HttpClient&()> http, std::string cloud_api_base);

class LiveChannelSession {
public:
  LiveChannelSession(LiveChannelSession&&) noexcept = default;
  LiveChannelSession& operator=(LiveChannelSession&& other) noexcept;
  LiveChannelSession(const LiveChannelSession&) = delete;
  LiveChannelSession& operator=(const LiveChannelSession&) = delete;
  // Released without a stop or abort: aborted, so its pumps never stream
  // on their own.
  ~LiveChannelSession();

  const std::string& session_id() const { return session_id_; }
  bool voxtral() const { return voxtral_; }
  LiveChannel channel() const { return channel_; }
  // Both pumps have ended (a dropped connection ends them on their own).
  bool ended() const;

private:
  friend core::Result<LiveChannelSession> realtime_channel_start(LiveSessionParams params, ReconnectSender reconnect,
                                                                 const LiveStartServices& services);
  friend void realtime_channel_stop(LiveChannelSession session);
  friend void realtime_channel_abort(LiveChannelSession session);
  LiveChannelSession() = default;
  void abort_now();

  std::string session_id_;
  std::shared_ptr<LiveShared> shared_;
  std::shared_ptr<stt_cloud::StreamSocket> socket_;
  core::StackThread audio_thread_;
  core::StackThread event_thread_;
  bool voxtral_ = false;
  LiveChannel channel_ = LiveChannel::Mic;
  LiveTimings timings_;
};

// Blocking, one attempt. Errors are the texts of the start's failures.
core::Result<LiveChannelSession> realtime_channel_start(LiveSessionParams params, ReconnectSender reconnect,
                                                        const LiveStartServices& services);
// The last audio, the final flush and the drain wait, then both pumps joined.
void realtime_channel_stop(LiveChannelSession session);
// All flags at once, nothing sent of its own; both pumps joined.
void realtime_channel_abort(LiveChannelSession session);

}  // namespace quelby::meeting
