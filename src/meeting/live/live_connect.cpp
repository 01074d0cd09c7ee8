/*
 * Builds the service's WebSocket address and opens the connection, either directly or on a helper
 * thread with a bounded wait. The direct connect turns each failed stage into a short message but
 * keeps the error kind, and the waiting variant relies on that kind to recognise a timeout. The
 * helper thread and the waiter share a one-slot channel that both own, so either may finish first.
 */
#include "meeting/live/live_connect.h"

#include <fmt/format.h>

#include <optional>

#include "core/http.h"
#include "core/log_safety.h"
#include "core/thread.h"
#include "core/ws.h"
#include "stt_cloud/streaming_link.h"

namespace quelby::meeting {

// Accepts a path with or without a leading slash, and one that already has a query: "a?b=1"
// becomes "/a?b=1&auth=" plus the encoded token.
std::string realtime_ws_url(std::string_view host, std::string_view websocket_path, std::string_view token) {
  std::string url = "wss://";
  url += host;
  if (!websocket_path.starts_with('/')) url += '/';
  url += websocket_path;
  url += url.find('?') == std::string::npos ? '?' : '&';
  // The token as stored would let "&", "#" or "+" change the query.
  url += "auth=" + core::url_encode_component(token);
  return url;
}

std::string realtime_ws_host(std::string_view cloud_api_base) {
  std::string host(stt_cloud::cloud_host_of(cloud_api_base));
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host;
}

core::Result<std::shared_ptr<stt_cloud::StreamSocket>> realtime_ws_connect(const std::string& url,
                                                                          const LiveEndpoint& endpoint,
                                                                          std::stop_token stop) {
  const auto& t = endpoint.timings;
  core::WsClientOptions o;
  o.connect_timeout = t.connect_wait;
  o.per_address_timeout = t.per_address;
  o.ipv4_first = true;
  o.resolver = endpoint.resolver;
  o.extra_ca_pem = endpoint.extra_ca_pem;
  o.system_store = endpoint.system_store;
  o.send_timeout = t.send_timeout;
  // Closing gets at most 3 s, and less when the send timeout is shorter: 5000 ms gives 3000, 1000
  // ms gives 1000.
  o.close_timeout = std::min(t.send_timeout, std::chrono::milliseconds(3000));
  // 64 MiB for one message. The cast comes first so that the shift is done in `size_t`.
  o.max_message_bytes = std::size_t{64} << 20;
  auto client = core::WsClient::connect_staged(url, std::move(o), std::move(stop));
  if (client) return stt_cloud::ws_stream_socket(std::move(*client));
  const auto& f = client.error();
  // Replaces the text but keeps the kind, which callers branch on.
  auto failed = [&](std::string text) { return core::fail(f.error.kind, std::move(text)); };
  switch (f.stage) {
    case core::WsConnectStage::Url: {
      const auto scheme = url.find("://");
      const auto authority =
          scheme == std::string::npos ? std::string_view() : std::string_view(url).substr(scheme + 3);
      // Tells a missing host from other bad URLs: the part after "://" is empty up to the first
      // "/", "?" or "#".
      if (scheme != std::string::npos && authority.substr(0, authority.find_first_of("/?#")).empty()) {
        return failed("realtime connection URL has no host");
      }
      return failed("invalid realtime connection URL");
    }
    case core::WsConnectStage::Resolve:
      return failed("realtime connection address resolution failed");
    case core::WsConnectStage::NoAddress:
      return failed("realtime connection address resolution returned no addresses");
    case core::WsConnectStage::Connect:
      // Other kinds, such as a timeout, leave the switch and get the general message at the end,
      // with their kind intact.
      if (f.error.kind == core::ErrorKind::Network) {
        return failed(fmt::format("realtime connection failed for all {} address(es) ({})", f.addresses,
                                  core::redact_for_log(f.last_error)));
      }
      break;
    case core::WsConnectStage::Handshake:
      break;
  }
  return failed("realtime connection handshake failed: " + core::redact_for_log(f.error.message));
}

// The caller waits no longer than `connect_wait`, even if the connect itself blocks for longer.
core::Result<std::shared_ptr<stt_cloud::StreamSocket>> realtime_ws_connect_waiting(std::string url,
                                                                                  const LiveEndpoint& endpoint) {
  using Outcome = core::Result<std::shared_ptr<stt_cloud::StreamSocket>>;
  // One slot; a late result finds the waiter gone and is dropped with it.
  auto slot = std::make_shared<core::Channel<Outcome>>(1);
  const auto started = std::chrono::steady_clock::now();
  // The thread may outlive this call, so it owns copies of the URL and the endpoint and a share of
  // the slot. Capturing references would leave them dangling after a timeout.
  auto thread = core::try_spawn_with_stack(
      "realtime-ws-connect", 0, [slot, url = std::move(url), endpoint](std::stop_token stop) {
        auto got = realtime_ws_connect(url, endpoint, stop);
        if (!got) got = core::fail(got.error().kind, core::redact_for_log(got.error().message));
        (void)slot->try_send(std::move(got));
        slot->close();
      });
  if (!thread) {
    core::Error e(core::ErrorKind::Unavailable, "Failed to spawn realtime WS connect thread");
    e.cause = std::make_shared<const core::Error>(thread.error());
    return std::unexpected(std::move(e));
  }
  // The deadline counts from before the thread was started, so a slow start uses up part of the
  // wait.
  auto got = slot->recv({}, started + endpoint.timings.connect_wait);
  if (!got) {
    slot->close();
    if (got.error() == core::ChannelError::Closed) {
      // A closed slot without a result means that the thread ended before it could deliver one.
      core::reap_when_done(std::move(*thread));
      return core::fail(core::ErrorKind::Internal, "realtime connection thread died");
    }
    // It ends on its own; the stop only cuts the wait short.
    thread->request_stop();
    core::reap_when_done(std::move(*thread));
    return core::fail(core::ErrorKind::Timeout, "realtime connection timed out after 30s");
  }
  // The thread is handed over rather than joined, as it may still be closing the slot.
  core::reap_when_done(std::move(*thread));
  if (!*got) {
    // The connection's own bound is the same 30 s.
    if (got->error().kind == core::ErrorKind::Timeout) {
      return core::fail(core::ErrorKind::Timeout, "realtime connection timed out after 30s");
    }
    // The message was already redacted on the thread; only the prefix is added here.
    return core::fail(got->error().kind, "Failed to connect realtime service: " + got->error().message);
  }
  return std::move(*got);
}

}  // namespace quelby::meeting
