#pragma once
// A WebSocket server on 127.0.0.1 whose every connection is a script run on
// a thread of its own, step by step: look at the upgrade request, accept or
// refuse it (or never answer), read and send messages, write raw bytes (a
// frame split in two), close with or without a status code, stop reading
// (a stalled peer) or drop the connection. wss:// with a certificate made at
// start, or plain ws://. The streaming recogniser fakes build on it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelby::test {

struct WsUpgrade {
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::string query;   // without '?', as sent
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of the header (name in any case), empty when absent.
  std::string header(std::string_view name) const;
};

struct WsFrame {
  enum class Kind { Text, Binary, Close };
  Kind kind = Kind::Text;
  std::string data;
  // Close: the code the frame carried, none for a close frame without one.
  std::optional<std::uint16_t> close_code;
};

// One connection. Only the script's thread uses it.
class WsPeer {
public:
  virtual ~WsPeer() = default;
  virtual const WsUpgrade& upgrade() const = 0;
  // Completes the handshake (101).
  virtual bool accept() = 0;
  // Answers the upgrade with this status; the connection then closes.
  virtual void refuse(int status, std::string body = {}) = 0;
  // The next message; a Close frame once (the close is answered), then none.
  // None also when the connection fails or the server stops.
  virtual std::optional<WsFrame> read() = 0;
  virtual bool send_text(std::string_view text) = 0;
  virtual bool send_binary(std::string_view bytes) = 0;
  // Bytes on the stream as they stand (after TLS).
  virtual bool send_raw(std::string_view bytes) = 0;
  // A close frame with this code, or without any.
  virtual bool close(std::optional<std::uint16_t> code = 1000) = 0;
  // Closes the TCP connection at once.
  virtual void drop() = 0;
  // Reads nothing more until the server stops: the peer's sends pile up.
  virtual void hold() = 0;
};

// The bytes of one unmasked server text frame (FIN set).
std::string ws_text_frame(std::string_view payload);

class FakeWsServer {
public:
  using Script = std::function<void(WsPeer&)>;
  // Starts listening at once; a failure fails the current test.
  explicit FakeWsServer(Script script, bool tls = true);
  ~FakeWsServer();  // stop()
  FakeWsServer(const FakeWsServer&) = delete;
  FakeWsServer& operator=(const FakeWsServer&) = delete;

  // "wss://127.0.0.1:PORT" (or ws://) followed by `path`.
  std::string url(std::string_view path) const;
  std::uint16_t port() const;
  // The certificate a client trusts ("" without TLS).
  const std::string& ca_pem() const;
  // Connections accepted so far.
  std::size_t connections() const;
  // Ends every hold, read and accept, and joins the script threads.
  void stop();

  struct Impl;  // inside ws_peer.cpp

private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quelby::test
