/*
 * Makes and checks 26-character time ids and dashed UUIDs, and checks free-form ids. Both makers
 * draw their random part through one helper; a time id starts with its milliseconds, so
 * time_id_millis can read them back.
 */
#include "core/ids.h"

#include <array>
#include <random>

#include "core/random.h"
#include "core/text.h"

namespace quelby::core {

namespace {

// Ids are not secrets: should the system's source fail, std::random_device
// still makes them unique.
void id_random_bytes(unsigned char* out, std::size_t n) {
  if (random_bytes(std::span<unsigned char>(out, n))) return;
  std::random_device rd;
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(rd());
}

int crockford_value(char c) {
  auto pos = kCrockfordAlphabet.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

}  // namespace

std::string new_time_id() { return new_time_id(std::chrono::system_clock::now()); }

std::string new_time_id(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
  // A time before the epoch counts as 0; cast unchanged, it would become a huge unsigned number.
  auto v = static_cast<std::uint64_t>(ms < 0 ? 0 : ms);
  std::string id(26, '0');
  // Filled from the right, five bits a character: 1000 ms puts symbol 31 at id[8] and symbol 8 at
  // id[9].
  for (int i = 9; i >= 0; --i) {
    id[static_cast<std::size_t>(i)] = kCrockfordAlphabet[v & 31];
    v >>= 5;
  }
  std::array<unsigned char, 16> r{};
  id_random_bytes(r.data(), r.size());
  // 256 is a multiple of 32, so the mask favours no symbol. Ids of the same millisecond have no
  // set order.
  for (std::size_t i = 0; i < 16; ++i) id[10 + i] = kCrockfordAlphabet[r[i] & 31];
  return id;
}

bool is_time_id(std::string_view text) {
  if (text.size() != 26) return false;
  for (char c : text)
    if (crockford_value(c) < 0) return false;
  return true;
}

std::optional<std::int64_t> time_id_millis(std::string_view text) {
  if (!is_time_id(text)) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 10; ++i) v = (v << 5) | static_cast<std::uint64_t>(crockford_value(text[i]));
  return static_cast<std::int64_t>(v);  // 50 bits always fit
}

std::string new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  id_random_bytes(b.data(), b.size());
  // The version goes in the high half of byte 6 (0xAB becomes 0x4B), the variant in the top two
  // bits of byte 8 (0xFF becomes 0xBF).
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  const std::string hex = hex_lower(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !text::is_hex_digit(text[i])) return false;
  }
  return true;
}

bool is_uuid_v4(std::string_view text) {
  // Counting the dashes, byte 6 starts at text[14] and byte 8 at text[19].
  if (!is_uuid(text) || text[14] != '4') return false;
  char v = text[19];
  return v == '8' || v == '9' || v == 'a' || v == 'b' || v == 'A' || v == 'B';
}

// Dots may stand inside, as in "a.b", but not first, so "." and ".." fail.
bool is_safe_id(std::string_view text) {
  if (text.empty() || text.size() > 128 || text.front() == '.') return false;
  for (char c : text) {
    bool okc = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.';
    if (!okc) return false;
  }
  return true;
}

}  // namespace quelby::core
