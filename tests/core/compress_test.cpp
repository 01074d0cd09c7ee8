/*
 * Checks gzip and brotli by compressing generated data and decompressing it again, then by feeding
 * the decompressors input that is cut, altered or extended. The limit tests treat the maximum as
 * the number of decompressed bytes, with the exact size still allowed. Going over it is TooLarge,
 * while damaged input is Parse, so callers can tell the two apart. A final test fixes the gzip
 * header byte by byte.
 */
#include "core/compress.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace quelby::core;

namespace {

std::string sample_bytes(std::size_t n) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(42);
  std::string s;
  // Half random, half repetitive, so both stored and compressed blocks occur.
  for (std::size_t i = 0; i < n; ++i)
    s.push_back(i % 2048 < 1024 ? static_cast<char>(rng()) : static_cast<char>('a' + i % 7));
  return s;
}

// `printf 'hello\n' | gzip -9n`
const std::string kGzipHello = std::string(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xe7\x02\x00\x20\x30\x3a\x36\x06\x00"
    "\x00\x00",
    26);

}  // namespace

TEST(Gzip, RoundTripsAndReadsOtherTools) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{70'000}, std::size_t{1'500'000}}) {
    std::string data = sample_bytes(n);
    auto z = gzip_compress(data);
    ASSERT_TRUE(z);
    // Even empty input yields a header and trailer, so the first byte exists for n = 0 as well.
    EXPECT_EQ(static_cast<unsigned char>((*z)[0]), 0x1f);
    auto back = gzip_decompress(*z);
    ASSERT_TRUE(back) << n << ": " << back.error().message;
    EXPECT_EQ(*back, data);
  }
  std::string text(100'000, 'r');
  // -1 is zlib's own default level, 1 the fastest and 9 the smallest.
  for (int level : {-1, 1, 9}) {
    auto z = gzip_compress(text, level);
    ASSERT_TRUE(z);
    // 100,000 equal bytes must shrink below 2,000, which shows that the data was compressed and
    // not merely stored.
    EXPECT_LT(z->size(), text.size() / 50) << level;
    EXPECT_EQ(*gzip_decompress(*z), text);
  }
  auto hello = gzip_decompress(kGzipHello);
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, "hello\n");
  auto two = gzip_decompress(kGzipHello + kGzipHello);  // concatenated members
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, "hello\nhello\n");
}

TEST(Gzip, OutputLimit) {
  std::string data(100'000, 'z');
  auto z = gzip_compress(data);
  ASSERT_TRUE(z);
  EXPECT_TRUE(gzip_decompress(*z, data.size()));
  // 100,000 bytes fit a limit of 100,000 and fail at 99,999.
  auto r = gzip_decompress(*z, data.size() - 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::TooLarge);
}

TEST(Gzip, TruncatedCorruptOrTrailingIsParseError) {
  std::string data = sample_bytes(50'000);
  std::string z = *gzip_compress(data);
  std::vector<std::pair<std::string, std::string>> bad = {
      {"empty", ""},
      {"not gzip", "plain text, no header"},
      {"trailing garbage", z + "xyz"},
  };
  // The cuts fall at different parts of the format: 10 bytes are a bare header, and removing 4
  // takes away the length field but leaves the checksum whole.
  for (std::size_t cut : {std::size_t{1}, std::size_t{10}, z.size() / 2, z.size() - 4, z.size() - 1})
    bad.emplace_back("cut at " + std::to_string(cut), z.substr(0, cut));
  std::string flipped = z;
  // A gzip file ends in four CRC bytes and four length bytes, so the sixth byte from the end is
  // the third of the CRC. The data itself still decodes, and only the checksum comparison can
  // notice.
  flipped[flipped.size() - 6] ^= 0x55;  // inside the CRC trailer
  bad.emplace_back("bad crc", flipped);
  std::string body = z;
  body[z.size() / 3] ^= 0xFF;
  bad.emplace_back("corrupt body", body);
  for (const auto& [name, input] : bad) {
    auto r = gzip_decompress(input);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, ErrorKind::Parse) << name << ": " << r.error().message;
  }
}

TEST(Brotli, RoundTripLimitAndBadInput) {
  for (std::size_t n : {std::size_t{0}, std::size_t{5}, std::size_t{300'000}}) {
    std::string data = sample_bytes(n);
    // The lowest quality tried is 1; 11 is brotli's highest.
    for (int q : {1, 11}) {
      auto c = brotli_compress(data, q);
      ASSERT_TRUE(c);
      auto back = brotli_decompress(*c);
      ASSERT_TRUE(back) << back.error().message;
      EXPECT_EQ(*back, data);
    }
  }
  std::string data(200'000, 'q');
  std::string c = *brotli_compress(data);
  EXPECT_TRUE(brotli_decompress(c, data.size()));
  auto big = brotli_decompress(c, data.size() - 1);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, ErrorKind::TooLarge);

  std::string rich = *brotli_compress(sample_bytes(100'000));
  // A stream that ends early, a complete one with bytes after it, and bytes that are no valid
  // stream must all be refused rather than returned in part.
  for (const std::string& input : {rich.substr(0, rich.size() / 2), rich + "extra", std::string("\xff\xff\xff\xff", 4)}) {
    auto r = brotli_decompress(input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Parse) << r.error().message;
  }
}

TEST(Gzip, FixedHeaderOption) {
  const std::string text = sample_bytes(4096);
  // The third argument becomes the last byte of the ten-byte header. The byte before it, 0x04, is
  // how gzip marks the fastest level.
  auto fixed = gzip_compress(text, 1, std::uint8_t{0xFF});
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->substr(0, 10), std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x04\xFF", 10));
  EXPECT_EQ(*gzip_decompress(*fixed), text);
  // Without the option zlib's own header stays (its OS byte is the build's).
  auto plain = gzip_compress(text, 1);
  ASSERT_TRUE(plain);
  // Byte 9 is left out of the comparison. The bytes before and after it must match, so the option
  // changes that one byte and leaves the compressed data alone.
  EXPECT_EQ(plain->substr(0, 9), fixed->substr(0, 9));
  EXPECT_EQ(plain->substr(10), fixed->substr(10));
}
