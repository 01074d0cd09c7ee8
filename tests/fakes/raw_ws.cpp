/*
 * Plays the client side of a WebSocket on top of RawConnection. connect() sends the upgrade
 * request, keeps the answer and works out whether the server proved that it knows the key. Frames
 * are then cut from the same connection's buffer, so those that arrived together with the answer's
 * head are not lost. Neither next_frame nor send_frame checks accepted(); the caller does that
 * first.
 */
#include "fakes/raw_ws.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <random>

namespace quelby::test {

namespace {

std::string base64(std::string_view bytes) {
  // Four characters for every three bytes begun: a 16-byte key gives 24, a 20-byte digest 28.
  // EVP_EncodeBlock also writes a closing zero, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// RFC 6455 section 4.2.2: base64 of SHA-1 of the key and the fixed GUID.
std::string expected_accept(std::string_view key) {
  const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace

std::optional<std::uint16_t> RawWsFrame::close_code() const {
  if (opcode != kWsClose || payload.size() < 2) return std::nullopt;
  // The code is big-endian: 0x03 0xE8 gives 3 * 256 + 232 = 1000. Without the unsigned casts, a
  // byte such as 0xE8 could turn negative and spoil the upper bits.
  return static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]));
}

std::string RawWsFrame::close_reason() const { return payload.size() > 2 ? payload.substr(2) : std::string(); }

std::string raw_ws_key() {
  std::random_device rd;
  std::string nonce(16, '\0');
  for (auto& c : nonce) c = static_cast<char>(rd() & 0xFF);
  return base64(nonce);
}

core::Result<RawWsClient> RawWsClient::connect(std::uint16_t port, std::string_view target, std::optional<std::string> key,
                                               std::string_view extra_headers) {
  auto conn = RawConnection::connect(port);
  if (!conn) return core::fail(conn.error());
  std::string req = "GET " + std::string(target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Version: 13\r\n";
  if (key) req += "Sec-WebSocket-Key: " + *key + "\r\n";
  req += std::string(extra_headers) + "\r\n";
  if (auto st = conn->send(req); !st) return core::fail(st.error());
  RawWsClient client(std::move(*conn));
  auto head = client.conn_.read_response(std::chrono::seconds(10));
  if (!head) return core::fail(head.error());
  client.response = std::move(*head);
  // A refused upgrade is no error here: the client is returned with accepted_ false, so a test can
  // look at the status and headers. Without a key it is false as well, since there is nothing to
  // compare.
  client.accepted_ = client.response.status == 101 && key &&
                     client.response.header("Sec-WebSocket-Accept") == expected_accept(*key);
  return client;
}

core::Result<RawWsFrame> RawWsClient::next_frame(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Gives each read what remains of one common time-out. It stops at zero, with which read_exact
  // still returns bytes that are already buffered.
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };
  // A time-out here takes nothing from the buffer, so the caller can simply ask again.
  auto head = conn_.read_exact(2, left());
  if (!head) return core::fail(head.error());
  RawWsFrame f;
  const auto b0 = static_cast<unsigned char>((*head)[0]);
  const auto b1 = static_cast<unsigned char>((*head)[1]);
  f.fin = (b0 & 0x80) != 0;
  f.opcode = b0 & 0x0F;
  if ((b1 & 0x80) != 0) return core::fail(core::ErrorKind::Parse, "a server frame must not be masked");
  std::uint64_t length = b1 & 0x7F;
  if (length >= 126) {
    // 126 and 127 are markers, not lengths: the real one follows in 2 or 8 bytes, highest first.
    // For example 0x01 0x00 means 256.
    const std::size_t width = length == 126 ? 2 : 8;
    auto ext = conn_.read_exact(width, left());
    if (!ext) return core::fail(ext.error());
    length = 0;
    for (char c : *ext) length = (length << 8) | static_cast<unsigned char>(c);
  }
  auto payload = conn_.read_exact(static_cast<std::size_t>(length), left());
  if (!payload) return core::fail(payload.error());
  f.payload = std::move(*payload);
  return f;
}

core::Status RawWsClient::send_frame(std::uint8_t opcode, std::string_view payload) {
  std::string out;
  // The top bit marks a whole message in one frame, so text goes out as 0x81.
  out.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    // The length byte's top bit says that the payload is masked. A payload of 300 bytes gives
    // 0xFE, 0x01, 0x2C.
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>((payload.size() >> 8) & 0xFF));
    out.push_back(static_cast<char>(payload.size() & 0xFF));
  }
  std::random_device rd;
  const char mask[4] = {static_cast<char>(rd()), static_cast<char>(rd()), static_cast<char>(rd()), static_cast<char>(rd())};
  out.append(mask, 4);
  // RFC 6455 requires client frames to be masked. The four mask bytes go out first and repeat over
  // the payload, so the server restores it with the same XOR.
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return conn_.send(out);
}

}  // namespace quelby::test
