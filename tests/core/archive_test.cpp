/*
 * Builds archives with make_archive, unpacks them with extract_archive and inspects what is on
 * disk afterwards; bzip2 files go through decompress_bz2_file in the same way. The success tests
 * compare contents and link targets. The failure tests check the error kind and that the disk is
 * as it was: no entry extracted, no file outside the destination, no old target changed. Each case
 * works in its own TempDir, so leftovers of one cannot affect the next.
 */
#include "core/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <bzlib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/archive_builder.h"
#include "support/test_support.h"

using namespace quelby::core;
namespace fs = std::filesystem;
using quelby::test::TempDir;

namespace {

using Format = quelby::test::ArchiveFormat;
using Entry = quelby::test::ArchiveEntry;
using quelby::test::make_archive;

// Lists everything below root as sorted relative paths, since directory iteration has no fixed
// order. The iterator throws when root does not exist, so the emptiness checks below also need the
// destination folder to be there after a refusal.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Compresses data into one complete bzip2 stream; appending two results gives a multi-stream file.
std::string bz2(const std::string& data) {
  // bzip2 may enlarge its input, by at most 1% plus 600 bytes. For 300,000 bytes this reserves
  // 303,600, and for 13 bytes it reserves 613.
  std::string out(data.size() + data.size() / 100 + 600, '\0');
  // Goes in as the buffer's capacity and comes back as the compressed size, which the resize below
  // relies on.
  unsigned len = static_cast<unsigned>(out.size());
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                                     static_cast<unsigned>(data.size()), 9, 0, 0),
            BZ_OK);
  out.resize(len);
  return out;
}

}  // namespace

TEST(Archive, ExtractsEveryFormat) {
  const std::vector<Entry> entries = {
      {Entry::Dir, "model/", ""},
      {Entry::File, "model/weights.onnx", std::string(100'000, 'w')},
      {Entry::File, "model/nested/vocab.txt", "a\nb\n"},
      {Entry::File, "./top.txt", "top"},
      {Entry::Symlink, "model/current", "weights.onnx"},
      {Entry::Symlink, "model/nested/up", "../weights.onnx"},
  };
  for (auto [format, ext] : {std::pair{Format::Zip, ".zip"}, std::pair{Format::Tar, ".tar"},
                             std::pair{Format::TarGz, ".tar.gz"}, std::pair{Format::TarBz2, ".tar.bz2"}}) {
    TempDir dir;
    auto file = dir / (std::string("a") + ext);
    make_archive(file, format, entries);
    // The destination does not exist yet, so extraction has to create it.
    auto dest = dir / "out";
    auto st = extract_archive(file, dest);
    ASSERT_TRUE(st) << ext << ": " << st.error().message;
    EXPECT_EQ(quelby::test::read_file(dest / "model/weights.onnx"), std::string(100'000, 'w')) << ext;
    EXPECT_EQ(quelby::test::read_file(dest / "model/nested/vocab.txt"), "a\nb\n") << ext;
    EXPECT_EQ(quelby::test::read_file(dest / "top.txt"), "top") << ext;
    // Compares the stored target text, so a link must keep its relative form and not be rewritten
    // to an absolute path.
    EXPECT_EQ(fs::read_symlink(dest / "model/current"), "weights.onnx") << ext;
    // Reads through the link: from model/nested, "../weights.onnx" leads to model/weights.onnx. A
    // ".." in a link target is accepted as long as it stays inside the destination.
    EXPECT_EQ(quelby::test::read_file(dest / "model/nested/up"), std::string(100'000, 'w')) << ext;
  }
}

// One bad entry must fail the whole archive before anything is extracted. Most cases put ok.txt in
// front, so an extractor that checks entries only as it writes them would leave that file behind
// and be caught.
TEST(Archive, HostileEntriesRefuseTheWholeArchive) {
  struct Case {
    std::string name;
    Format format;
    std::vector<Entry> entries;
  };
  // In the inner-link case, a/b/l with target "../../evil" resolves to dest/evil, which is inside.
  // The hard link h would carry the same target at the top of dest, where it resolves two levels
  // up, so a link's target has to be judged from where it ends up.
  const std::vector<Case> cases = {
      {"dot-dot", Format::Tar, {{Entry::File, "ok.txt", "fine"}, {Entry::File, "../evil", "pwned"}}},
      {"nested dot-dot", Format::TarGz, {{Entry::File, "ok.txt", "fine"}, {Entry::File, "a/../../evil", "pwned"}}},
      {"zip dot-dot", Format::Zip, {{Entry::File, "ok.txt", "fine"}, {Entry::File, "../evil", "pwned"}}},
      {"backslash dot-dot", Format::Zip, {{Entry::File, "ok.txt", "fine"}, {Entry::File, "..\\evil", "pwned"}}},
      {"absolute", Format::Tar, {{Entry::File, "ok.txt", "fine"}, {Entry::File, "/tmp/quelby-evil-abs", "pwned"}}},
      {"link outside", Format::Tar, {{Entry::File, "ok.txt", "fine"}, {Entry::Symlink, "link", "../evil"}}},
      {"link absolute", Format::Tar, {{Entry::File, "ok.txt", "fine"}, {Entry::Symlink, "etc", "/etc"}}},
      {"deep link outside", Format::Zip, {{Entry::File, "ok.txt", "fine"}, {Entry::Symlink, "a/b/l", "../../../evil"}}},
      {"write through link", Format::Tar,
       {{Entry::File, "ok.txt", "fine"}, {Entry::Dir, "sub/", ""}, {Entry::Symlink, "link", "sub"},
        {Entry::File, "link/evil", "pwned"}}},
      {"hard link outside", Format::Tar, {{Entry::File, "ok.txt", "fine"}, {Entry::Hardlink, "h", "../evil"}}},
      // The link is harmless where it stands; a hard link to it becomes a
      // link at the top, where the same target escapes.
      {"hard link to an inner link", Format::Tar,
       {{Entry::File, "ok.txt", "fine"}, {Entry::Symlink, "a/b/l", "../../evil"}, {Entry::Hardlink, "h", "a/b/l"}}},
      {"device", Format::Tar, {{Entry::File, "ok.txt", "fine"}, {Entry::CharDevice, "null", ""}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto file = dir / "hostile.archive";
    make_archive(file, c.format, c.entries);
    // Only the parent is made here. With dest two levels below the TempDir, an escape by one level
    // lands at out/evil and one by two levels at evil, and both places are checked below.
    fs::create_directory(dir / "out");
    auto st = extract_archive(file, dir / "out" / "dest");
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().kind, ErrorKind::Invalid) << c.name << ": " << st.error().message;
    EXPECT_NE(st.error().message.find("refusing archive entry"), std::string::npos) << st.error().message;
    // Nothing was written: not even the harmless entry before the bad one.
    EXPECT_TRUE(tree(dir / "out" / "dest").empty()) << c.name;
    EXPECT_FALSE(fs::exists(dir / "out" / "evil")) << c.name;
    EXPECT_FALSE(fs::exists(dir / "evil")) << c.name;
  }
  // The absolute entry names a fixed path outside any TempDir, so it is checked once after the
  // loop. A file left there by something else would fail this too.
  EXPECT_FALSE(fs::exists("/tmp/quelby-evil-abs"));
}

TEST(Archive, LinksCanBeRefusedAltogether) {
  // Harmless links by the default rules, refused when the caller allows none.
  const std::vector<std::vector<Entry>> cases = {
      {{Entry::File, "m/a.txt", "a"}, {Entry::Symlink, "m/b.txt", "a.txt"}},
      {{Entry::File, "m/a.txt", "a"}, {Entry::Hardlink, "m/b.txt", "m/a.txt"}},
      {{Entry::Symlink, "m/sub", "."}, {Entry::File, "m/sub/c.txt", "c"}},
  };
  for (const auto& entries : cases) {
    TempDir dir;
    auto file = dir / "links.tar.bz2";
    make_archive(file, Format::TarBz2, entries);
    // The second field, true, forbids links of both kinds; extraction without options accepts
    // relative symlinks that stay inside.
    auto st = extract_archive(file, dir / "out", ArchiveOptions{ArchiveKind::Any, true});
    // The second entry's path labels the case, so each case needs at least two entries.
    ASSERT_FALSE(st) << entries[1].path;
    EXPECT_EQ(st.error().kind, ErrorKind::Invalid);
    EXPECT_NE(st.error().message.find("refusing archive entry"), std::string::npos) << st.error().message;
    EXPECT_TRUE(tree(dir / "out").empty());
  }
  TempDir dir;
  // The same option with no link in the archive must still extract, which ties the refusal above
  // to the links and not to the option or the format.
  make_archive(dir / "plain.tar.bz2", Format::TarBz2, {{Entry::Dir, "m/", ""}, {Entry::File, "m/a.txt", "a"}});
  ASSERT_TRUE(extract_archive(dir / "plain.tar.bz2", dir / "out", ArchiveOptions{ArchiveKind::Any, true}));
  EXPECT_EQ(quelby::test::read_file(dir / "out" / "m" / "a.txt"), "a");
}

TEST(Archive, ExistingLinkInDestinationIsNotFollowed) {
  TempDir dir;
  fs::create_directories(dir / "dest");
  fs::create_directories(dir / "elsewhere");
  // Here the link is already on disk and the archive contains none, so checking entries against
  // each other is not enough. Following dest/models would put x.bin into elsewhere.
  fs::create_directory_symlink(dir / "elsewhere", dir / "dest" / "models");
  auto file = dir / "a.tar";
  make_archive(file, Format::Tar, {{Entry::File, "models/x.bin", "data"}});
  EXPECT_FALSE(extract_archive(file, dir / "dest"));
  EXPECT_FALSE(fs::exists(dir / "elsewhere" / "x.bin"));
}

TEST(Archive, UnreadableArchives) {
  TempDir dir;
  // A file that is not there is NotFound, while one that exists but cannot be decoded is Parse, as
  // in the two cases below.
  auto missing = extract_archive(dir / "none.zip", dir / "out");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);

  quelby::test::write_file(dir / "junk.zip", std::string(5000, '\x07'));
  auto junk = extract_archive(dir / "junk.zip", dir / "out");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().kind, ErrorKind::Parse) << junk.error().message;

  make_archive(dir / "full.tar.gz", Format::TarGz, {{Entry::File, "big", std::string(200'000, 'x')}});
  std::string bytes = quelby::test::read_file(dir / "full.tar.gz");
  // The front half keeps the gzip header, so this file starts like a proper archive and fails
  // because its stream ends early.
  quelby::test::write_file(dir / "cut.tar.gz", bytes.substr(0, bytes.size() / 2));
  auto cut = extract_archive(dir / "cut.tar.gz", dir / "out2");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, ErrorKind::Parse) << cut.error().message;
}

TEST(Bz2File, DecompressesSingleAndMultiStream) {
  TempDir dir;
  std::string a(300'000, 'a'), b = "second stream";
  // Overwrites every seventh byte with the low eight bits of its index: position 7 gets 7 and
  // position 259 gets 3. The long run of 'a' is broken up and zero bytes occur, so the contents
  // cannot be handled as a C string.
  for (std::size_t i = 0; i < a.size(); i += 7) a[i] = static_cast<char>(i);
  quelby::test::write_file(dir / "one.bz2", bz2(a));
  ASSERT_TRUE(decompress_bz2_file(dir / "one.bz2", dir / "one.bin"));
  EXPECT_EQ(quelby::test::read_file(dir / "one.bin"), a);

  // A bzip2 file may hold several streams in a row. A reader that stops at the first end marker
  // would return 300,000 bytes here instead of 300,013.
  quelby::test::write_file(dir / "two.bz2", bz2(a) + bz2(b));
  ASSERT_TRUE(decompress_bz2_file(dir / "two.bz2", dir / "two.bin"));
  EXPECT_EQ(quelby::test::read_file(dir / "two.bin"), a + b);
}

TEST(Bz2File, BadInputLeavesOldTargetUntouched) {
  TempDir dir;
  // Cutting three bytes off this stream removes only part of its closing checksum. All the data
  // could be decoded by then, yet the file must still be refused, so the target may be replaced
  // only after the stream has ended properly.
  std::string good = bz2(std::string(100'000, 'm'));
  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"truncated", good.substr(0, good.size() / 2)},
      {"no end marker", good.substr(0, good.size() - 3)},
      {"not bzip2", "this is not compressed"},
      {"empty", ""},
      {"trailing garbage", good + "garbage!"},
  };
  for (const auto& c : cases) {
    // Written anew for each case, so damage done by one case shows up under its own name.
    quelby::test::write_file(dir / "target.bin", "previous model");
    quelby::test::write_file(dir / "in.bz2", c.bytes);
    auto st = decompress_bz2_file(dir / "in.bz2", dir / "target.bin");
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().kind, ErrorKind::Parse) << c.name << ": " << st.error().message;
    EXPECT_EQ(quelby::test::read_file(dir / "target.bin"), "previous model") << c.name;
    // The exact listing also proves that no temporary output file stays behind after a failure.
    EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"in.bz2", "target.bin"})) << c.name;
  }
  auto missing = decompress_bz2_file(dir / "absent.bz2", dir / "target.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}
