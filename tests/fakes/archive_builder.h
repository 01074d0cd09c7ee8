#pragma once
// Archives written with libarchive's writer, the way other tools make them,
// for tests of unpacking and of downloads that unpack.
#include <filesystem>
#include <string>
#include <vector>

namespace quelby::test {

enum class ArchiveFormat { Zip, Tar, TarGz, TarBz2 };

struct ArchiveEntry {
  enum Kind { File, Dir, Symlink, Hardlink, CharDevice } kind = File;
  std::string path;
  std::string content;  // file content, or link target
};

// Writes the entries in order; a failure fails the calling test.
void make_archive(const std::filesystem::path& out, ArchiveFormat format, const std::vector<ArchiveEntry>& entries);

}  // namespace quelby::test
