/*
 * Unpacks archives through libarchive, decompresses single bzip2 files and builds zip files in
 * memory. Extraction reads the archive twice: the first pass judges every entry, and only if all
 * are accepted does a second, fresh reader feed the disk writer. The bzip2 path streams through
 * fixed buffers into an atomic writer and commits only after a complete stream. The zip writer
 * keeps its libarchive handle and output buffer together in one heap object, and must be finished
 * before its bytes are taken.
 */
#include "core/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <bzlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/fs.h"

namespace quelby::core {

namespace fs = std::filesystem;

namespace {

// Readers and disk or zip writers have separate free functions in libarchive, so each owning
// pointer type carries its own deleter and every early return releases the handle.
struct ReadCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<struct archive, ReadCloser>;
using Writer = std::unique_ptr<struct archive, WriteCloser>;

// The library's text may be null, and it belongs to the handle, so it is copied into a string
// before the handle can be freed.
std::string lib_error(struct archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown error";
}

// Both extraction passes open the archive here, so they recognise exactly the same formats. The
// returned reader stands before the first entry.
Result<Reader> open_reader(const fs::path& file, ArchiveKind kind) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return fail(ErrorKind::NotFound, fmt::format("no such archive: {}", file.string()));
  Reader a(archive_read_new());
  if (!a) return fail(ErrorKind::Internal, "cannot create an archive reader");
  // Named formats and filters only: the "all" filters may run outside programs.
  if (kind == ArchiveKind::Zip) {
    // The central directory, not the local headers, says what the zip holds.
    archive_read_support_format_zip_seekable(a.get());
  } else {
    // Without a fixed kind the format is detected from the content. The filters undo the
    // compression around a tar, so tar.gz, tar.bz2 and tar.xz need no branch of their own.
    archive_read_support_format_zip(a.get());
    archive_read_support_format_tar(a.get());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_filter_bzip2(a.get());
    archive_read_support_filter_xz(a.get());
  }
  if (archive_read_open_filename(a.get(), file.c_str(), 1 << 16) != ARCHIVE_OK)
    return fail(ErrorKind::Parse, fmt::format("cannot read archive {}: {}", file.string(), lib_error(a.get())));
  return a;
}

// The name in the current locale comes first; it can be null when the stored name does not
// convert, and then the UTF-8 form is tried. An entry with neither yields an empty path.
std::string entry_path(struct archive_entry* e) {
  if (const char* p = archive_entry_pathname(e)) return p;
  if (const char* p = archive_entry_pathname_utf8(e)) return p;
  return {};
}

// Components of a relative archive path, split at '/' and '\\', "." dropped.
std::vector<std::string> components(std::string_view p) {
  // Empty parts vanish too, so "./a//b\c" gives a, b, c, and "a/" gives just a. A ".." is kept as
  // an ordinary part; refusing it is left to the callers' other checks.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view part = p.substr(start, end - start);
    if (!part.empty() && part != ".") out.emplace_back(part);
    // When no separator is left, end equals the size, so start becomes size + 1 and the loop
    // stops. An empty path therefore runs once and yields no parts.
    start = end + 1;
  }
  return out;
}

// Rebuilds the first n parts with '/' between them. Using this one spelling as the key lets
// "./a/b" and "a\b" match the same recorded link.
std::string joined(const std::vector<std::string>& parts, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out.push_back('/');
    out += parts[i];
  }
  return out;
}

// True when `target`, read from the folder holding `entry`, stays inside the
// extraction folder.
bool link_stays_inside(const std::vector<std::string>& entry, std::string_view target) {
  if (target.empty() || target.front() == '/' || target.front() == '\\') return false;
  // A second character of ':' marks a drive-letter path such as "C:x", which is refused along with
  // the absolute forms above.
  if (target.size() >= 2 && target[1] == ':') return false;
  // Depth counts the folders between the extraction folder and the one holding the link. For
  // a/b/link it starts at 2, so "../../c" goes 1, 0, 1 and passes, while a third ".." arrives at 0
  // and is refused.
  std::size_t depth = entry.empty() ? 0 : entry.size() - 1;
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t end = target.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = target.size();
    std::string_view part = target.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (depth == 0) return false;
      --depth;
    } else {
      ++depth;
    }
  }
  return true;
}

Error refused(std::string_view entry, std::string_view why) {
  return Error(ErrorKind::Invalid, fmt::format("refusing archive entry \"{}\": {}", entry, why));
}

// First pass: every entry is judged before anything reaches the disk.
Status check_entries(const fs::path& archive, const fs::path& dest, const ArchiveOptions& options) {
  // This reader is used up by the pass, because libarchive only moves forward through the entries.
  // The caller opens another one to extract.
  auto reader = open_reader(archive, options.kind);
  if (!reader) return fail(reader.error());
  struct archive* a = reader->get();
  std::unordered_set<std::string> links;  // symbolic-link entries seen so far
  struct archive_entry* e = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    // Libarchive's codes grow more negative with severity, so only results worse than a warning
    // stop the pass; a warning still delivers a usable entry.
    if (rc < ARCHIVE_WARN)
      return fail(ErrorKind::Parse, fmt::format("cannot read archive {}: {}", archive.string(), lib_error(a)));
    std::string path = entry_path(e);
    if (archive_entry_is_encrypted(e)) return fail(refused(path, "encrypted"));
    auto type = archive_entry_filetype(e);
    // A hard link is recognised by its target name rather than by its file type, which is why it
    // is tested beside the type in the checks below.
    const char* hard = archive_entry_hardlink(e);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK && !hard)
      return fail(refused(path, "not a file, folder or link"));
    if (options.refuse_links && (type == AE_IFLNK || hard)) return fail(refused(path, "links are not allowed here"));
    auto parts = components(path);
    if (parts.empty() && type == AE_IFDIR) continue;  // "./": the folder itself
    if (auto j = safe_join(dest, path); !j) return fail(refused(path, j.error().message));
    // Only the parents are tested here: for a/b/c these are "a" and "a/b". Writing below a link
    // from the same archive would land wherever that link points.
    for (std::size_t n = 1; n < parts.size(); ++n)
      if (links.count(joined(parts, n))) return fail(refused(path, "goes through a link"));
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(e);
      if (!target || !link_stays_inside(parts, target))
        return fail(refused(path, "link points outside the folder"));
      // Recorded only after the target was accepted, so later entries can be compared with it.
      links.insert(joined(parts, parts.size()));
    }
    if (hard) {
      if (auto j = safe_join(dest, hard); !j) return fail(refused(path, j.error().message));
      auto target_parts = components(hard);
      // Unlike the parent test above, this one includes the full path (n up to the size), because
      // the hard link's target must not itself be a recorded symbolic link.
      for (std::size_t n = 1; n <= target_parts.size(); ++n)
        if (links.count(joined(target_parts, n))) return fail(refused(path, "hard link to a link"));
    }
  }
  return ok();
}

}  // namespace

Status extract_archive(const fs::path& archive, const fs::path& dest, ArchiveKind kind) {
  return extract_archive(archive, dest, ArchiveOptions{kind, false});
}

Status extract_archive(const fs::path& archive, const fs::path& dest, const ArchiveOptions& options) {
  const ArchiveKind kind = options.kind;
  std::error_code ec;
  // The folder has to exist before it can be made canonical, so creation comes first.
  create_private_dirs(dest, ec);
  if (ec) return fail(ErrorKind::Io, fmt::format("cannot create {}: {}", dest.string(), ec.message()));
  // A canonical folder has no links of its own, so the secure-link check
  // below only judges what the archive adds.
  fs::path root = fs::canonical(dest, ec);
  if (ec) return fail(ErrorKind::Io, fmt::format("cannot open {}: {}", dest.string(), ec.message()));

  // The check joins against the same canonical root as the extraction below, so both passes
  // resolve a name to the same place. Nothing but the destination folder has been created if it
  // refuses.
  if (auto c = check_entries(archive, root, options); !c) return c;

  auto reader = open_reader(archive, kind);
  if (!reader) return fail(reader.error());
  struct archive* a = reader->get();
  Writer w(archive_write_disk_new());
  if (!w) return fail(ErrorKind::Internal, "cannot create an archive writer");
  // Entries are rewritten to absolute paths under `root`, so the
  // no-absolute-paths flag cannot apply; the first pass refused those.
  archive_write_disk_set_options(w.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                              ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  struct archive_entry* e = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN)
      return fail(ErrorKind::Parse, fmt::format("cannot read archive {}: {}", archive.string(), lib_error(a)));
    std::string path = entry_path(e);
    // Names such as "./" have no parts and stand for the root, which already exists; skipping them
    // also keeps the root from being given an entry's mode or time.
    if (components(path).empty()) continue;
    auto out = safe_join(root, path);
    if (!out) return fail(refused(path, out.error().message));
    // The disk writer would resolve a relative name against the process's working directory, so it
    // gets the full path under root.
    archive_entry_set_pathname(e, out->c_str());
    if (const char* hard = archive_entry_hardlink(e)) {
      auto target = safe_join(root, hard);
      if (!target) return fail(refused(path, target.error().message));
      // The hard link's target is another name inside the archive and needs the same rewrite, or
      // it would be looked up from the working directory.
      archive_entry_set_hardlink(e, target->c_str());
    }
    // Only the user may read what is unpacked into the program's folders;
    // a program keeps its owner's execute bit.
    const bool folder = archive_entry_filetype(e) == AE_IFDIR;
    // For files, 0755 becomes 0700, while 0644 and 0444 both become 0600. Folders get 0700
    // whatever the archive says, since their owner must be able to enter and fill them.
    archive_entry_set_perm(e, folder ? 0700 : ((archive_entry_perm(e) & 0700) | 0600));
    if (archive_write_header(w.get(), e) < ARCHIVE_WARN)
      return fail(ErrorKind::Io, fmt::format("cannot extract \"{}\": {}", path, lib_error(w.get())));
    // Sizes can be unknown (streamed zip entries), so always drain the data.
    {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        int r = archive_read_data_block(a, &buf, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN)
          return fail(ErrorKind::Parse, fmt::format("cannot read \"{}\" from {}: {}", path,
                                                    archive.string(), lib_error(a)));
        // Each block is written at the offset the reader reported, so gaps in a sparse entry keep
        // their place.
        if (archive_write_data_block(w.get(), buf, size, offset) < ARCHIVE_WARN)
          return fail(ErrorKind::Io, fmt::format("cannot write \"{}\": {}", path, lib_error(w.get())));
      }
    }
    if (archive_write_finish_entry(w.get()) < ARCHIVE_WARN)
      return fail(ErrorKind::Io, fmt::format("cannot finish \"{}\": {}", path, lib_error(w.get())));
  }
  // Closing explicitly matters because the disk writer postpones some folder attributes, such as
  // times, until now; freeing the handle alone would lose the error.
  if (archive_write_close(w.get()) < ARCHIVE_WARN)
    return fail(ErrorKind::Io, fmt::format("cannot finish extracting {}: {}", archive.string(), lib_error(w.get())));
  // Folders the archive only implies are made with the umask's mode.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // is_directory follows links, so the symlink test is needed to leave a link's target alone.
    if (it->is_directory(ec) && !it->is_symlink(ec)) narrow_to_owner(it->path());
  }
  return ok();
}

Status decompress_bz2_file(const fs::path& source, const fs::path& target) {
  int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return fail(ErrorKind::NotFound, fmt::format("no such file: {}", source.string()));
    return fail(ErrorKind::Io, fmt::format("cannot open {}: {}", source.string(), std::system_category().message(err)));
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};

  // Opened after the source, so a missing source never starts a replacement of the target. Every
  // return before the commit at the end leaves the old target in place.
  auto writer = AtomicFileWriter::open(target);
  if (!writer) return fail(writer.error());

  bz_stream bz{};
  if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) return fail(ErrorKind::Internal, "cannot start bzip2 decompression");
  // Releases the decoder on every return. The flag is cleared while no decoder exists, between two
  // streams, so a failed restart does not end it twice.
  struct BzEnd {
    bz_stream* s;
    bool active = true;
    ~BzEnd() {
      if (active) BZ2_bzDecompressEnd(s);
    }
  } ender{&bz};

  auto corrupt = [&](std::string_view why) {
    return fail(ErrorKind::Parse, fmt::format("cannot decompress {}: {}", source.string(), why));
  };
  std::vector<char> in(1 << 16), out(1 << 16);
  bool any_input = false;
  bool stream_ended = false;
  for (;;) {
    if (bz.avail_in == 0) {
      ssize_t n = ::read(fd, in.data(), in.size());
      if (n < 0) {
        int err = errno;
        if (err == EINTR) continue;
        return fail(ErrorKind::Io, fmt::format("cannot read {}: {}", source.string(), std::system_category().message(err)));
      }
      // End of input is judged after the loop: right after a finished stream it is success,
      // otherwise the remaining output is drained first.
      if (n == 0) break;
      any_input = true;
      bz.next_in = in.data();
      bz.avail_in = static_cast<unsigned>(n);
    }
    if (stream_ended && bz.avail_in < 3) {
      // The next stream's magic may straddle two reads.
      std::memmove(in.data(), bz.next_in, bz.avail_in);
      ssize_t n = ::read(fd, in.data() + bz.avail_in, in.size() - bz.avail_in);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        return fail(ErrorKind::Io, fmt::format("cannot read {}: {}", source.string(), std::system_category().message(err)));
      }
      bz.next_in = in.data();
      bz.avail_in += static_cast<unsigned>(n);
    }
    if (stream_ended) {
      // Another stream may follow (parallel bzip2 writes several).
      if (bz.avail_in < 3 || bz.next_in[0] != 'B' || bz.next_in[1] != 'Z' || bz.next_in[2] != 'h')
        return corrupt("unexpected data after the compressed stream");
      // The old decoder must be ended before the struct is zeroed, since zeroing drops the pointer
      // to its memory. The unread input position is saved and put back so the next stream starts
      // at its own header.
      BZ2_bzDecompressEnd(&bz);
      ender.active = false;
      char* keep_in = bz.next_in;
      unsigned keep_avail = bz.avail_in;
      bz = bz_stream{};
      if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) return fail(ErrorKind::Internal, "cannot start bzip2 decompression");
      ender.active = true;
      bz.next_in = keep_in;
      bz.avail_in = keep_avail;
      stream_ended = false;
    }
    bz.next_out = out.data();
    bz.avail_out = static_cast<unsigned>(out.size());
    int rc = BZ2_bzDecompress(&bz);
    if (rc != BZ_OK && rc != BZ_STREAM_END) return corrupt(rc == BZ_DATA_ERROR_MAGIC ? "not bzip2 data" : "corrupt data");
    // The decoder lowers avail_out by what it produced: with a 65536-byte buffer and 60000 left,
    // 5536 bytes are written.
    std::size_t got = out.size() - bz.avail_out;
    if (got > 0)
      if (auto wr = writer->write(std::string_view(out.data(), got)); !wr) return wr;
    if (rc == BZ_STREAM_END) stream_ended = true;
  }
  if (!any_input) return corrupt("the file is empty");
  if (!stream_ended) {
    // Output may still be pending with all input consumed.
    for (;;) {
      bz.next_out = out.data();
      bz.avail_out = static_cast<unsigned>(out.size());
      int rc = BZ2_bzDecompress(&bz);
      if (rc != BZ_OK && rc != BZ_STREAM_END) return corrupt("corrupt data");
      std::size_t got = out.size() - bz.avail_out;
      if (got > 0)
        if (auto wr = writer->write(std::string_view(out.data(), got)); !wr) return wr;
      if (rc == BZ_STREAM_END) {
        stream_ended = true;
        break;
      }
      // No output and no end of stream means the decoder needs input that does not exist. Stopping
      // here avoids an endless loop and leads to the truncation error.
      if (got == 0) break;
    }
  }
  if (!stream_ended) return corrupt("the data is truncated");
  return writer->commit();
}

// ---- zip writing -----------------------------------------------------------

struct ZipWriter::State {
  std::string memory;
  // Last, so it is freed first: freeing an unfinished archive still writes
  // through write_cb into `memory`.
  Writer archive;
  std::time_t mtime = 0;

  static la_ssize_t write_cb(struct archive*, void* self, const void* buf, std::size_t n) {
    // Libarchive hands back the pointer given at open, which is the State itself. Reporting fewer
    // bytes than n would make it call again for the rest.
    static_cast<State*>(self)->memory.append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  }

  Error error(std::string_view what) const {
    return Error(ErrorKind::Io, fmt::format("{}: {}", what, lib_error(archive.get())));
  }
};

namespace {

// 1980-01-01 00:00:00 in local time: the writer turns a time into its DOS
// date and time through the local zone, so this gives date 0x0021, time 0.
std::time_t zip_epoch_local() {
  std::tm tm{};
  tm.tm_year = 80;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  // A negative value lets mktime decide whether daylight saving applied on that date, so the local
  // hour stays at midnight.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

}  // namespace

// These members are defined here because State is complete only in this file. A moved-from writer
// holds no State, so it may only be destroyed or assigned to.
ZipWriter::ZipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

Result<ZipWriter> ZipWriter::create_in_memory(int deflate_level) {
  auto state = std::make_unique<State>();
  state->mtime = zip_epoch_local();
  state->archive.reset(archive_write_new());
  struct archive* a = state->archive.get();
  if (!a) return fail(ErrorKind::Internal, "cannot create an archive writer");
  const std::string level = fmt::format("{}", deflate_level);
  if (archive_write_set_format_zip(a) != ARCHIVE_OK ||
      archive_write_set_format_option(a, "zip", "compression", "deflate") != ARCHIVE_OK ||
      archive_write_set_format_option(a, "zip", "compression-level", level.c_str()) != ARCHIVE_OK ||
      // Names are UTF-8 and say so (the language-encoding flag): without it
      // readers take them as code page 437.
      archive_write_set_format_option(a, "zip", "hdrcharset", "UTF-8") != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK) {
    return fail(state->error("cannot set up the zip writer"));
  }
  // The callback keeps the raw State pointer. State lives on the heap, so moving the ZipWriter
  // leaves that address valid. The setting of 1 for the last block above prevents padding after
  // the zip's end.
  if (archive_write_open2(a, state.get(), nullptr, &State::write_cb, nullptr, nullptr) != ARCHIVE_OK)
    return fail(state->error("cannot write the archive"));
  return ZipWriter(std::move(state));
}

Status ZipWriter::add_file(std::string_view name, std::string_view bytes) {
  State& s = *state_;
  std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), &archive_entry_free);
  const std::string path(name);
  archive_entry_set_pathname_utf8(e.get(), path.c_str());
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), 0644);
  // The size is declared before the header is written, and the data that follows must match it.
  archive_entry_set_size(e.get(), static_cast<la_int64_t>(bytes.size()));
  archive_entry_set_mtime(e.get(), s.mtime, 0);
  if (archive_write_header(s.archive.get(), e.get()) != ARCHIVE_OK) return fail(s.error(path));
  std::size_t done = 0;
  while (done < bytes.size()) {
    la_ssize_t n = archive_write_data(s.archive.get(), bytes.data() + done, bytes.size() - done);
    // A write may accept only part of the data, so the loop advances by n. Treating zero as
    // failure keeps it from spinning; an empty file skips the loop entirely.
    if (n <= 0) return fail(s.error(path));
    done += static_cast<std::size_t>(n);
  }
  if (archive_write_finish_entry(s.archive.get()) != ARCHIVE_OK) return fail(s.error(path));
  return {};
}

Status ZipWriter::finish() {
  State& s = *state_;
  // Closing also flushes what libarchive still buffers, so the memory is incomplete until this has
  // succeeded.
  if (archive_write_close(s.archive.get()) != ARCHIVE_OK) return fail(s.error("cannot finish the archive"));
  return {};
}

// Moves the buffer out, so it is meant to be called once, after a successful finish().
std::string ZipWriter::take_bytes() { return std::move(state_->memory); }

}  // namespace quelby::core
