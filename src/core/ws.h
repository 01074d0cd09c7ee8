#pragma once
// A WebSocket client (ws:// and wss://) for the streaming recognition
// services and the tests. Meant for one reader thread (receive) and one
// writer thread (send); every call is safe concurrently with the others.
// A background I/O thread keeps a read pending, so pings are answered while
// nobody is receiving. No Beast or Asio in this header.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace quelby::core {

// Turns a host and port into addresses, in the resolver's order (tests hand
// in ordered lists with dead addresses). An error is a resolution failure.
using WsResolver = std::function<Result<std::vector<std::string>>(std::string_view host, std::string_view port)>;

struct WsClientOptions {
  // Extra request headers of the upgrade request (Authorization, ...).
  std::vector<std::pair<std::string, std::string>> headers;
  // Resolve, TCP connect, TLS and WebSocket handshakes together.
  std::chrono::milliseconds connect_timeout{10'000};
  std::size_t max_message_bytes = 16 * 1024 * 1024;
  // Certificates trusted in addition to the system store (tests).
  std::string extra_ca_pem;
  std::filesystem::path extra_ca_file;
  // Off: only the certificates above are trusted (tests that connect often
  // skip loading the system store).
  bool system_store = true;
  // When above zero: a silent server is pinged at half this time and the
  // connection is dropped after it.
  std::chrono::milliseconds idle_timeout{0};
  // Bound on waiting for the server's close frame in close().
  std::chrono::milliseconds close_timeout{5'000};
  // Bound on one send; past it the connection is dropped (a peer that
  // stopped reading).
  std::chrono::milliseconds send_timeout{30'000};
  // The address walk: when any of these three is set, the resolved
  // addresses are tried one at a time, never in parallel, each TCP connect
  // bounded by per_address_timeout (0: only by connect_timeout).
  std::chrono::milliseconds per_address_timeout{0};
  bool ipv4_first = false;  // IPv4 addresses before IPv6 ones, each family in resolver order
  WsResolver resolver;      // unset: the system resolver
};

// Where a connect failed.
enum class WsConnectStage {
  Url,        // not a ws:// or wss:// URL
  Resolve,    // the resolver failed
  NoAddress,  // the resolver returned nothing
  Connect,    // no address took the TCP connection
  Handshake,  // TLS or the WebSocket upgrade
};

struct WsConnectFailure {
  WsConnectStage stage = WsConnectStage::Handshake;
  Error error;
  std::size_t addresses = 0;  // Connect: how many addresses were resolved
  std::string last_error;     // Connect: the failure of the last address tried
  std::vector<std::string> tried;  // Connect: the addresses in the order tried
};

enum class WsMessageType { Text, Binary, Close };

struct WsMessage {
  WsMessageType type = WsMessageType::Text;
  std::string data;               // Text/Binary payload
  std::uint16_t close_code = 0;   // Close: the peer's code (1005 when it sent none)
  std::string close_reason;       // Close: the peer's reason
};

class WsClient {
public:
  // Connects and completes the handshake. Errors:
  //   Invalid  - not a ws:// or wss:// URL
  //   Network  - "could not resolve ...", "connection refused ...",
  //              "TLS handshake failed: ..." (certificate checks included)
  //   Http     - "WebSocket upgrade refused: HTTP <status>"
  //   Timeout  - the connect time-out passed
  //   Cancelled - `stop` was triggered
  static Result<std::unique_ptr<WsClient>> connect(std::string_view url, WsClientOptions options = {},
                                                   std::stop_token stop = {});
  // The same, telling where it failed.
  static std::expected<std::unique_ptr<WsClient>, WsConnectFailure> connect_staged(std::string_view url,
                                                                                   WsClientOptions options = {},
                                                                                   std::stop_token stop = {});
  ~WsClient();  // closes abruptly if still open, joins the I/O thread
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Blocks until the message is written. Errors: Unavailable after close,
  // TooLarge over the message limit, Network when the write fails, Timeout
  // past send_timeout (the connection is then dropped).
  Status send_text(std::string_view text);
  Status send_binary(std::string_view bytes);
  // A ping frame with this payload (at most 125 bytes), bounded like a send.
  Status send_ping(std::string_view payload = {});

  // Waits for the next message. The peer's close frame arrives once as a
  // Close message; after it (or after close()) receive answers Unavailable.
  // Timeout leaves the connection usable; Cancelled when `stop` fires;
  // TooLarge when a message went over the limit (the connection is then
  // closed with 1009); Network when the connection was lost.
  Result<WsMessage> receive(std::chrono::milliseconds timeout, std::stop_token stop = {});

  // Sends a close frame and waits (close_timeout at most) for the reply.
  Status close(std::uint16_t code = 1000, std::string_view reason = {});
  // Starts the closing handshake with a close frame that carries no status
  // code and returns without waiting: the peer's answer arrives through
  // receive() as a Close message, and a peer that never answers is dropped
  // after close_timeout. Later sends answer Unavailable.
  Status close_without_code();
  bool is_open() const;

private:
  struct Impl;
  explicit WsClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace quelby::core
