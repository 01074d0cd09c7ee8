/*
 * Draws bytes from getrandom and turns them into text. random_hex and random_base64url differ only
 * in the encoder they hand to random_text, which fills a buffer, encodes it and wipes it.
 */
#include "core/random.h"

#include "core/base64.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quelby::core {

Status random_bytes(std::span<unsigned char> out) {
  std::size_t got = 0;
  // A call may deliver fewer bytes than asked or be interrupted by a signal, so each pass goes on
  // from `got`.
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrorKind::Unavailable,
                  std::string("cannot read the system's random source: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return ok();
}

namespace {

// The random bytes in a buffer that is wiped before it is freed.
template <class Encode>
Result<std::string> random_text(std::size_t count, Encode encode) {
  std::vector<unsigned char> bytes(count);
  if (auto st = random_bytes(bytes); !st) return fail(st.error());
  std::string out = encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // Writes through a volatile pointer must be kept; plain ones could be dropped as dead stores
  // before the vector is freed.
  volatile unsigned char* p = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
  return out;
}

}  // namespace

Result<std::string> random_hex(std::size_t count) { return random_text(count, hex_lower); }

Result<std::string> random_base64url(std::size_t count) { return random_text(count, base64url); }

std::string hex_lower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // A negative char would shift to a negative index. 0xAF gives 10 and 15, so "af".
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}


}  // namespace quelby::core
