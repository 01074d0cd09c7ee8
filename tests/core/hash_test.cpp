/*
 * Checks SHA-256 hashing and the constant-time string comparison. Fixed digests pin the one-shot
 * hash first; the streamed and file results are then compared with that one-shot result, so they
 * are only as good as the fixed digests.
 */
#include "core/hash.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

using namespace quelby::core;
using quelby::test::TempDir;

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string(1'000'000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(sha256_hex(std::string("a\0b", 3)), sha256_hex(std::string("a\0b", 3)));
  // The explicit length keeps the NUL inside the string. A hash that stopped at the NUL would see
  // just "a" and the two digests would be equal.
  EXPECT_NE(sha256_hex(std::string("a\0b", 3)), sha256_hex("a"));
}

TEST(Sha256, StreamedFileAndPiecesMatchOneShot) {
  TempDir dir;
  std::string data;
  // Without the i / 13 term the bytes would repeat every 256, and a block read twice or out of
  // order could go unnoticed.
  for (int i = 0; i < 300'000; ++i) data.push_back(static_cast<char>(i * 7 + i / 13));
  quelby::test::write_file(dir / "model.bin", data);
  const std::string want = sha256_hex(data);

  auto file = sha256_file_hex(dir / "model.bin");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, want);

  Sha256 h;
  // Piece sizes run 1, 4, 13, 40, 121 and so on, wrapping below 70'002, so the cuts fall at uneven
  // offsets. substr shortens the last piece to what is left.
  for (std::size_t pos = 0, step = 1; pos < data.size(); pos += step, step = step * 3 % 70'001 + 1)
    h.update(std::string_view(data).substr(pos, step));
  EXPECT_EQ(h.finish_hex(), want);
  h.update("abc");  // starts over after finish
  EXPECT_EQ(h.finish_hex(), sha256_hex("abc"));

  auto missing = sha256_file_hex(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  // A folder exists, so it must be told apart from a missing file: Io, not NotFound.
  auto folder = sha256_file_hex(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, ErrorKind::Io);
}

// A prefix is tried in both orders, and one pair differs only after a NUL, which a C-string
// comparison would miss.
TEST(ConstantTimeEqual, Table) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"token", "token", true},
      {"token", "tokeN", false},
      {"token", "token2", false},
      {"token2", "token", false},
      {"", "x", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}
