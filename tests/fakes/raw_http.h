#pragma once
// A plain-socket HTTP/1.1 client for tests of servers: it sends exactly the
// bytes it is given and reads answers with deadlines, so tests can speak
// malformed, slow or pipelined HTTP.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_server.h"
#include "core/result.h"

namespace quelby::test {

struct RawResponse {
  int status = 0;
  core::HeaderFields headers;
  std::string body;  // de-chunked
  bool chunked = false;

  std::string header(const std::string& name) const;
};

class RawConnection {
public:
  // Connects to 127.0.0.1:port.
  static core::Result<RawConnection> connect(std::uint16_t port);
  RawConnection(RawConnection&& other) noexcept;
  RawConnection& operator=(RawConnection&& other) noexcept;
  ~RawConnection();

  core::Status send(std::string_view bytes);
  // Reads one whole answer (Content-Length, chunked, or until close).
  // Timeout when it does not complete in time; Network when the peer
  // closed before a complete answer.
  core::Result<RawResponse> read_response(std::chrono::milliseconds timeout);
  // Whatever arrives until the peer closes or the time-out passes.
  std::string read_until_close(std::chrono::milliseconds timeout);
  // True when the peer closes (end of stream or reset) within the time-out;
  // bytes that arrive first are kept for the next read.
  bool wait_closed(std::chrono::milliseconds timeout);
  // Reads until the received bytes contain `needle`; false at the time-out
  // or when the peer closes first. The bytes stay in pending().
  bool wait_for_text(std::string_view needle, std::chrono::milliseconds timeout);
  // Takes exactly `n` bytes, waiting for them: Timeout when they do not
  // arrive in time, Network when the peer closes first.
  core::Result<std::string> read_exact(std::size_t n, std::chrono::milliseconds timeout);
  // Closes the socket (the peer sees end of stream).
  void close();
  // Bytes received but not yet consumed by read_response.
  const std::string& pending() const { return buffer_; }

private:
  explicit RawConnection(int fd) : fd_(fd) {}
  // Reads more into buffer_ until the deadline: >0 bytes read, 0 closed, -1 timeout.
  int fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

// One request on a fresh connection: "GET /path HTTP/1.1" with Host and
// Connection: close, plus `extra_headers` (each line ending in "\r\n").
core::Result<RawResponse> raw_request(std::uint16_t port, std::string_view method, std::string_view target,
                                      std::string_view body = {}, std::string_view extra_headers = {},
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace quelby::test
