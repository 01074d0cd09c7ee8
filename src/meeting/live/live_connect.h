#pragma once
// The live session's WebSocket: the URL with the session token in its
// query, the connect routine (the address walk, IPv4 first, one address at
// a time, TLS, the upgrade) and the short-lived connect thread the session
// start waits for.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "meeting/live/live_types.h"
#include "stt_cloud/stream_writer.h"

namespace quelby::meeting {

// "wss://" + host + the path ("/" put in front when missing), then "?" or
// "&" and "auth=" with the token percent-encoded (the unreserved
// characters stay, so a JWT is unchanged). Holds the token: never logged.
std::string realtime_ws_url(std::string_view host, std::string_view websocket_path, std::string_view token);

// The host (and port) of the cloud base address, which also serves the
// live WebSocket: "https://api.example.com/" gives "api.example.com".
std::string realtime_ws_host(std::string_view cloud_api_base);

// Blocking; the error texts are the connect routine's own, not redacted.
core::Result<std::shared_ptr<stt_cloud::StreamSocket>> realtime_ws_connect(const std::string& url,
                                                                          const LiveEndpoint& endpoint,
                                                                          std::stop_token stop = {});

// The connect thread "realtime-ws-connect" and the wait for its result
// (connect_wait at most). A late thread is stopped and handed to the reaper.
// Errors: "Failed to spawn realtime WS connect thread", "Failed to connect
// realtime service: {redacted}", "realtime connection timed out after 30s",
// "realtime connection thread died".
core::Result<std::shared_ptr<stt_cloud::StreamSocket>> realtime_ws_connect_waiting(std::string url,
                                                                                  const LiveEndpoint& endpoint);

}  // namespace quelby::meeting
