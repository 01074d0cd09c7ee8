/*
 * Writes a list of entries to an archive file through libarchive: format and filter are chosen,
 * the file is opened, then each entry goes out as a header, followed by its bytes if it is a
 * regular file. Failures are recorded as non-fatal gtest failures, so the calling test keeps
 * running after one.
 */
#include "fakes/archive_builder.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

namespace quelby::test {

void make_archive(const std::filesystem::path& out, ArchiveFormat format, const std::vector<ArchiveEntry>& entries) {
  struct archive* a = archive_write_new();
  if (format == ArchiveFormat::Zip)
    archive_write_set_format_zip(a);
  else
    archive_write_set_format_pax_restricted(a);
  // Compression is a filter over the tar stream, set apart from the format and before the file is
  // opened; plain Tar and Zip get none.
  if (format == ArchiveFormat::TarGz) archive_write_add_filter_gzip(a);
  if (format == ArchiveFormat::TarBz2) archive_write_add_filter_bzip2(a);
  if (archive_write_open_filename(a, out.c_str()) != ARCHIVE_OK) {
    ADD_FAILURE() << "cannot write " << out;
    archive_write_free(a);
    return;
  }
  for (const auto& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.path.c_str());
    switch (e.kind) {
      case ArchiveEntry::File:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_perm(ae, 0644);
        // The size is part of the header, so it must be known before any data is written.
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::Dir:
        archive_entry_set_filetype(ae, AE_IFDIR);
        archive_entry_set_perm(ae, 0755);
        break;
      case ArchiveEntry::Symlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_perm(ae, 0777);
        archive_entry_set_symlink(ae, e.content.c_str());
        break;
      case ArchiveEntry::Hardlink:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_perm(ae, 0644);
        archive_entry_set_hardlink(ae, e.content.c_str());
        break;
      case ArchiveEntry::CharDevice:
        archive_entry_set_filetype(ae, AE_IFCHR);
        archive_entry_set_perm(ae, 0644);
        archive_entry_set_rdev(ae, 0x0103);
        break;
    }
    EXPECT_EQ(archive_write_header(a, ae), ARCHIVE_OK) << e.path;
    // For links the content is the target, which the header already carries.
    if (e.kind == ArchiveEntry::File && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace quelby::test
