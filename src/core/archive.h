#pragma once
// Archive helpers over libarchive and libbz2.
#include <filesystem>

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

}  // namespace quelby::core
