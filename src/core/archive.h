#pragma once
// Archive helpers over libarchive and libbz2.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/fs.h"
#include "core/result.h"

namespace quelby::core {

enum class ArchiveKind { Any, Zip };

// Extracts a zip, tar, tar.gz, tar.bz2 or tar.xz file into `dest` (created
// when missing). Every entry is checked before anything is written: a path
// that is absolute or holds "..", a link that points outside `dest`, or an
// entry that is not a file, folder or link refuses the whole archive
// (Invalid, naming the entry), as does an encrypted entry. Unreadable
// archives (for Zip: anything but a zip with a readable central directory)
// are Parse errors.
Status extract_archive(const std::filesystem::path& archive, const std::filesystem::path& dest,
                       ArchiveKind kind = ArchiveKind::Any);

struct ArchiveOptions {
  ArchiveKind kind = ArchiveKind::Any;
  // Refuse the whole archive when it holds a symbolic or hard link entry,
  // for contents that never need one.
  bool refuse_links = false;
};
Status extract_archive(const std::filesystem::path& archive, const std::filesystem::path& dest,
                       const ArchiveOptions& options);

// Decompresses a single .bz2 file (one or more streams) into `target`,
// written atomically: on any failure the old target is untouched.
Status decompress_bz2_file(const std::filesystem::path& source,
                           const std::filesystem::path& target);

// A zip archive written entry by entry in memory: after finish(),
// take_bytes() answers it. Entry names are UTF-8, marked as such (flag bit
// 11) where they are not plain ASCII. Every entry is a regular file (mode 0644),
// Deflate-compressed at `deflate_level`, dated 1980-01-01 00:00:00 (DOS date
// 0x0021, time 0), neither encrypted nor aligned.
class ZipWriter {
public:
  static Result<ZipWriter> create_in_memory(int deflate_level = 6);

  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();

  // `name` is the entry's path inside the archive ("a/b.txt").
  Status add_file(std::string_view name, std::string_view bytes);
  // Writes the central directory.
  Status finish();
  // The finished archive.
  std::string take_bytes();

private:
  struct State;
  explicit ZipWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quelby::core
