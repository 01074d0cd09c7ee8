#pragma once
// A WebSocket client (ws:// and wss://) for the streaming recognition
// services and the tests. Meant for one reader thread (receive) and one
// writer thread (send); every call is safe concurrently with the others.
// A background I/O thread keeps a read pending, so pings are answered while
// nobody is receiving. No Beast or Asio in this header.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace quelby::core {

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
  ~WsClient();  // closes abruptly if still open, joins the I/O thread
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Blocks until the message is written. Errors: Unavailable after close,
  // TooLarge over the message limit, Network when the write fails, Timeout
  // past send_timeout (the connection is then dropped).
  Status send_text(std::string_view text);
  Status send_binary(std::string_view bytes);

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
