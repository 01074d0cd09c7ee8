/*
 * Checks signature verification of a file on disk and the extraction of zip archives. Keys,
 * signatures and archives are made on the spot by the test helpers, and each test works in its own
 * temporary folder. Each rejection is set beside an accepted case, so a function that refused
 * everything would fail too.
 */
#include "core/minisign.h"

#include <gtest/gtest.h>

#include "core/archive.h"
#include "support/release_signing.h"
#include "support/test_support.h"

namespace quelby::core {
namespace {

TEST(Minisign, AcceptsOnlyTheKeysOwnSignatureOfTheFile) {
  test::TempDir tmp;
  test::ReleaseKey key, other;
  const std::string body = "the release archive";
  test::write_file(tmp / "a.zip", body);
  const std::string sig = key.sign(body);
  EXPECT_TRUE(minisign_verify_file(key.public_key(), sig, tmp / "a.zip").has_value());
  // Both texts may come base64-wrapped once more.
  EXPECT_TRUE(minisign_verify_file(test::base64_of(key.public_key()), test::base64_of(sig), tmp / "a.zip").has_value());

  std::string tampered_comment = sig;
  // Eleven is the length of "timestamp:0", so just the digit changes. The file's own signature
  // stays intact, which leaves the comment as the only thing that can cause the refusal.
  tampered_comment.replace(tampered_comment.find("timestamp:0"), 11, "timestamp:1");
  // Each row departs from the accepted combination in one input only: the file, the key or the
  // signature text.
  const struct {
    const char* name;
    std::string key;
    std::string sig;
    std::string file;
  } bad[] = {
      {"altered file", key.public_key(), sig, body + "!"},
      {"another key", other.public_key(), sig, body},
      {"another key's signature", key.public_key(), other.sign(body), body},
      {"altered trusted comment", key.public_key(), tampered_comment, body},
      {"no signature", key.public_key(), "", body},
      {"no key", "", sig, body},
      {"garbage signature", key.public_key(), "untrusted comment: x\n!!!\ntrusted comment: y\n!!!\n", body},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    // Overwritten for each row, so the file always matches the row under test.
    test::write_file(tmp / "b.zip", b.file);
    EXPECT_FALSE(minisign_verify_file(b.key, b.sig, tmp / "b.zip").has_value());
  }
  EXPECT_FALSE(minisign_verify_file(key.public_key(), sig, tmp / "missing.zip").has_value());
}

TEST(ArchiveZipOnly, RefusesOtherFormatsAndEncryptedEntries) {
  test::TempDir tmp;
  test::write_file(tmp / "good.zip", test::make_zip({{"dir/a.txt", "a"}}));
  EXPECT_TRUE(extract_archive(tmp / "good.zip", tmp / "out", ArchiveKind::Zip).has_value());
  EXPECT_EQ(test::read_file(tmp / "out" / "dir" / "a.txt"), "a");
  test::write_file(tmp / "enc.zip", test::make_zip({{"a.txt", "a"}}, true));
  // Each attempt extracts into its own folder, so the check for a.txt below cannot be met by a
  // file from an earlier one.
  auto enc = extract_archive(tmp / "enc.zip", tmp / "out2", ArchiveKind::Zip);
  ASSERT_FALSE(enc.has_value());
  EXPECT_EQ(enc.error().kind, ErrorKind::Invalid);
  EXPECT_FALSE(std::filesystem::exists(tmp / "out2" / "a.txt"));
  test::write_file(tmp / "text.zip", "plain text");
  auto text = extract_archive(tmp / "text.zip", tmp / "out3", ArchiveKind::Zip);
  ASSERT_FALSE(text.has_value());
  // Content that is not a zip is a Parse error, while a readable zip with an encrypted entry is
  // Invalid. Callers can tell the two apart.
  EXPECT_EQ(text.error().kind, ErrorKind::Parse);
}

}  // namespace
}  // namespace quelby::core
