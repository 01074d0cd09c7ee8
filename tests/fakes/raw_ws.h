#pragma once
// A WebSocket client on a plain socket for tests of servers, written from
// RFC 6455 and sharing nothing with the program's WebSocket code: it sends
// the opening handshake it is given, checks Sec-WebSocket-Accept, reads
// frames one by one (pings included, never answered on its own) and sends
// masked frames.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "fakes/raw_http.h"

namespace quelby::test {

struct RawWsFrame {
  std::uint8_t opcode = 0;  // 0x1 text, 0x2 binary, 0x8 close, 0x9 ping, 0xA pong
  bool fin = true;
  std::string payload;
  // A close frame's status code and reason.
  std::optional<std::uint16_t> close_code() const;
  std::string close_reason() const;
};

inline constexpr std::uint8_t kWsText = 0x1;
inline constexpr std::uint8_t kWsClose = 0x8;
inline constexpr std::uint8_t kWsPing = 0x9;
inline constexpr std::uint8_t kWsPong = 0xA;

// A key as a client makes it: 16 random bytes, base64.
std::string raw_ws_key();

class RawWsClient {
public:
  // GET `target` with the upgrade headers, `key` as Sec-WebSocket-Key (left
  // out when none) and `extra_headers` (lines ending "\r\n"). The answer's
  // head is in `response`; frames follow only after a 101 whose
  // Sec-WebSocket-Accept matches the key.
  static core::Result<RawWsClient> connect(std::uint16_t port, std::string_view target,
                                           std::optional<std::string> key = raw_ws_key(),
                                           std::string_view extra_headers = {});

  RawResponse response;
  bool accepted() const { return accepted_; }

  // The next frame, whole: Timeout when none arrives in time, Network when
  // the connection ends first.
  core::Result<RawWsFrame> next_frame(std::chrono::milliseconds timeout);
  core::Status send_frame(std::uint8_t opcode, std::string_view payload);
  // True when the server closes the TCP connection in time.
  bool wait_closed(std::chrono::milliseconds timeout) { return conn_.wait_closed(timeout); }

private:
  explicit RawWsClient(RawConnection conn) : conn_(std::move(conn)) {}
  RawConnection conn_;
  bool accepted_ = false;
};

}  // namespace quelby::test
