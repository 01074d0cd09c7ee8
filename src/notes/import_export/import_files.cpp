/*
 * Turns a file the user picked into a note, or into Base64 for the front end. Both file routes go
 * through read_import_file_or, which does the one bounded read and words its faults with the
 * caller's texts. The text route then checks UTF-8, drops a byte-order mark, derives a title and
 * hands the lot to notes_create_note. Converted Markdown reads no file and goes to the store
 * directly. No state is kept between calls.
 */
#include "notes/import_export/import_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/base64.h"
#include "core/text.h"
#include "notes/store/note_ops.h"

namespace quelby::notes {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kImportTitleChars = 120;
constexpr std::string_view kTextTooLarge = "That file is too large to import (the limit is 10 MB of text).";
constexpr std::string_view kNotPlainText =
    "That file isn't plain text. Only Markdown and text files can be imported for now.";
constexpr std::string_view kBytesTooLarge = "That file is too large to import (the limit is 10 MB).";
constexpr std::string_view kBytesUnreadable = "Couldn't read the selected file.";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Closes the descriptor on each early return of read_import_file. Copying is deleted because two
// owners would close the same number twice, and a negative number (a failed open) is left alone.
class ImportFd {
public:
  explicit ImportFd(int fd) : fd_(fd) {}
  ~ImportFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ImportFd(const ImportFd&) = delete;
  ImportFd& operator=(const ImportFd&) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

std::string import_title_cut(std::string_view text) {
  return std::string(core::text::truncate_chars(text, kImportTitleChars));
}

core::Error import_error(std::string_view text) { return core::Error(core::ErrorKind::Invalid, std::string(text)); }

}  // namespace

std::expected<std::string, ImportReadFault> read_import_file(const fs::path& path, std::uint64_t limit) {
  // A NUL would cut the path short of what the user picked.
  if (path.native().find('\0') != std::string::npos) return std::unexpected(ImportReadFault::Open);
  struct stat st {};
  // Runs before the open so that a missing path is reported as Open and a folder or device is
  // refused without being opened. A file that exists but may not be read passes here and fails at
  // the open, which makes it Read.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(ImportReadFault::Open);
  if (!S_ISREG(st.st_mode)) return std::unexpected(ImportReadFault::Read);
  if (static_cast<std::uint64_t>(st.st_size) > limit) return std::unexpected(ImportReadFault::TooLarge);
  // Non-blocking: a pipe put in the file's place cannot hold the open.
  ImportFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(ImportReadFault::Read);
  // The path may name something else by now, so type and size are taken again from the descriptor
  // that is read.
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return std::unexpected(ImportReadFault::Read);
  // The one byte above the limit tells a file of exactly the limit from a longer one: at 10485760
  // the buffer may reach 10485761, and got > limit holds only once that last byte is filled.
  const std::size_t cap = static_cast<std::size_t>(limit) + 1;
  std::string out;
  // The spare byte lets a file of the stated size end without growing the buffer: 100 bytes get a
  // buffer of 101, the first read can take 100 and the next returns 0.
  out.resize(std::min<std::size_t>(cap, static_cast<std::size_t>(opened.st_size) + 1));
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() >= cap) break;
      // Needed when the file holds more than its metadata said. A stated size of 0 starts at 1
      // byte, then grows to 4098 and 12292, never past cap.
      out.resize(std::min(cap, out.size() * 2 + 4096));
    }
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ImportReadFault::Read);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return std::unexpected(ImportReadFault::TooLarge);
  out.resize(got);
  return out;
}

core::Result<std::string> read_import_file_or(std::string_view path, const ImportReadTexts& texts) {
  auto bytes = read_import_file(fs::path(std::string(path)));
  if (bytes) return std::move(*bytes);
  switch (bytes.error()) {
    case ImportReadFault::Open:
      return std::unexpected(import_error(std::string(kCouldNotOpenFile) + std::string(path)));
    case ImportReadFault::TooLarge:
      return std::unexpected(import_error(texts.too_large));
    case ImportReadFault::Read:
      break;
  }
  return std::unexpected(import_error(texts.unreadable));
}

// Split by hand because std::filesystem takes "\" for an ordinary character on POSIX.
// "C:\docs\.\a.md\" leaves "C:", "docs" and "a.md", so the answer is "a.md". The result is a view
// into `path` and lives no longer than it.
std::optional<std::string_view> import_path_file_name(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  const std::string_view last = parts.back();
  // "C:" alone, or "C:\": a drive, not a file.
  const bool drive = parts.size() == 1 && path.starts_with(last) && last.size() == 2 && last[1] == ':' &&
                     ((last[0] >= 'A' && last[0] <= 'Z') || (last[0] >= 'a' && last[0] <= 'z'));
  // "C:\a.txt" has two parts, and "/C:" does not begin with its part, so both of these still give
  // a name.
  if (drive) return std::nullopt;
  return last;
}

std::string_view strip_byte_order_mark(std::string_view text) {
  return text.starts_with(kByteOrderMark) ? text.substr(kByteOrderMark.size()) : text;
}

std::string note_title_for_import(std::string_view raw_text, std::string_view path) {
  const std::string_view text = strip_byte_order_mark(raw_text);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = core::text::trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    if (line.starts_with('#')) {
      // For a line such as "###" find_first_not_of returns npos, and substr would throw on that;
      // std::min turns it into an empty heading, which then counts as marks only.
      const std::string_view heading =
          core::text::trim(line.substr(std::min(line.size(), line.find_first_not_of('#'))));
      // A line of "#" signs and white space alone ("# #") is no heading.
      bool only_marks = true;
      for (std::size_t pos = 0; pos < heading.size() && only_marks;) {
        const char32_t c = core::text::next_char(heading, pos);
        only_marks = c == U'#' || core::text::is_space(c);
      }
      if (!only_marks) return import_title_cut(heading);
    }
    break;  // only the first non-blank line can be a heading
  }
  if (auto name = import_path_file_name(path)) {
    const auto dot = name->rfind('.');
    // Only the last extension goes: "a.tar.gz" gives "a.tar". A name like ".plan" is kept whole,
    // since cutting at its first character would leave nothing.
    const std::string_view stem = (dot == std::string_view::npos || dot == 0) ? *name : name->substr(0, dot);
    const std::string_view trimmed = core::text::trim(stem);
    if (!trimmed.empty()) return import_title_cut(trimmed);
  }
  return std::string(kImportedNoteTitle);
}

core::Result<Note> import_note_from_file(const NotesFile& file, std::string_view path, std::string_view notebook_id) {
  auto bytes = read_import_file_or(path, {kTextTooLarge, kNotPlainText});
  if (!bytes) return std::unexpected(bytes.error());
  // Checked before the store is called, so a binary file leaves no note behind.
  if (!core::text::is_valid_utf8(*bytes)) return std::unexpected(import_error(kNotPlainText));
  // A view into `bytes`, which must therefore outlive the call below.
  const std::string_view text = strip_byte_order_mark(*bytes);
  return notes_create_note(file, notebook_id, note_title_for_import(text, path), text, NoteSource::Manual, {});
}

// Only a blank title is replaced; unlike a title taken from a file, a long one is not cut here.
core::Result<Note> import_converted_note(const NotesFile& file, std::string_view notebook_id, std::string_view title,
                                         std::string_view markdown) {
  std::string_view trimmed = core::text::trim(title);
  if (trimmed.empty()) trimmed = kImportedNoteTitle;
  return notes_create_note(file, notebook_id, trimmed, markdown, NoteSource::Manual, {});
}

// No UTF-8 check here: the bytes may be of any kind, as the front end converts them.
core::Result<ImportBytes> read_import_bytes(std::string_view path) {
  auto bytes = read_import_file_or(path, {kBytesTooLarge, kBytesUnreadable});
  if (!bytes) return std::unexpected(bytes.error());
  ImportBytes out;
  out.base64 = core::base64_encode(*bytes);
  const auto name = import_path_file_name(path);
  out.filename = name ? std::string(*name) : "import";
  if (name) {
    const auto dot = name->rfind('.');
    // "Report.PDF" gives "pdf"; "notes." and ".env" both give an empty extension.
    if (dot != std::string_view::npos && dot != 0) out.ext = core::text::to_lower(name->substr(dot + 1)).value_or("");
  }
  return out;
}

}  // namespace quelby::notes
