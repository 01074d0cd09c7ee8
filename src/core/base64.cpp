/*
 * Converts bytes to Base64 text and back. The two encoders share one routine and differ only in
 * the alphabet and padding they pass it. Decoding takes the text in groups of four characters and
 * looks each up in a table built at compile time from the standard alphabet, so base64url text
 * using "-" or "_" is refused.
 */
#include "core/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace quelby::core {
namespace {

constexpr std::int8_t kInvalid = -1;

// The index is the character's code: entry 65 ('A') holds 0 and the entry for '/' holds 63. "="
// stays kInvalid, which is how misplaced padding ends up as an error in base64_decode.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  t.fill(kInvalid);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr auto kTable = make_table();

}  // namespace

namespace {

// `alphabet` must hold at least 64 characters, since each 6-bit value indexes it directly.
std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  // Going through unsigned char keeps a byte of 0x80 or more from sign-extending over its
  // neighbours in `v`.
  auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  std::size_t i = 0;
  // "Man" is 0x4D616E, which splits into 19, 22, 5, 46 and gives "TWFu".
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(alphabet[(v >> shift) & 63]);
  }
  const std::size_t left = bytes.size() - i;
  if (left == 0) return out;
  // The missing bytes count as zero: "M" gives 19 and 16, so "TQ", then "==" if padded.
  const unsigned v = (byte(i) << 16) | (left == 2 ? byte(i + 1) << 8 : 0u);
  out.push_back(alphabet[(v >> 18) & 63]);
  out.push_back(alphabet[(v >> 12) & 63]);
  if (left == 2) out.push_back(alphabet[(v >> 6) & 63]);
  if (pad) out.append(left == 1 ? "==" : "=");
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  return encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::string base64url(std::string_view bytes) {
  return encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail(ErrorKind::Parse, "Base64 length is not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t group = 0; group < text.size(); group += 4) {
    const bool last = group + 4 == text.size();
    std::uint32_t bits = 0;
    std::size_t padding = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[group + k];
      // "=" may only end the last group, as its last one or two characters.
      if (c == '=' && last && k >= 2) {
        // The shift keeps the data bits where a full group has them, so the checks and byte
        // extraction below need no special positions.
        ++padding;
        bits <<= 6;
        continue;
      }
      const auto v = kTable[static_cast<unsigned char>(c)];
      // The padding test refuses a valid character after "=", as in "QQ=A".
      if (v == kInvalid || padding > 0)
        return fail(ErrorKind::Parse, fmt::format("invalid Base64 character at offset {}", group + k));
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
    }
    // One "=": 16 data bits, the 2 below them must be zero; two: 8 bits, 4 zero.
    if ((padding == 1 && (bits & 0xFF) != 0) || (padding == 2 && (bits & 0xFFFF) != 0))
      return fail(ErrorKind::Parse, "Base64 has non-zero bits after its data");
    // "TQ==" leaves 0x4D0000 here and yields one byte, 0x4D; "TR==" leaves 0x4D1000 and has
    // already been refused.
    out.push_back(static_cast<char>((bits >> 16) & 0xFF));
    if (padding < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

}  // namespace quelby::core
