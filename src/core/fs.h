#pragma once
// File helpers: atomic replacement of a file, bounded reads, and path joins
// that keep outside input inside a base folder.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.h"

namespace quelby::core {

// Next value of the process-wide counter used in temporary file names.
std::uint64_t next_temp_counter();

// One text per file however it is named (relative, "..", links): the
// absolute, normalised path, for keying per-file locks.
std::string path_key(const std::filesystem::path& path);

// "<file name>.tmp.<pid>.<counter>" beside `target`.
std::filesystem::path temp_sibling(const std::filesystem::path& target);

// The temporaries a killed run left, cleared by each store when it loads.
// Removes the files "<prefix><pid>.<counter>" in `dir` whose writer is gone:
// its process has ended, or the process now holding that id (this one
// included) started after the file was last written. A file a running
// writer may still be filling stays. Answers how many went; a folder that
// cannot be listed is left alone.
std::size_t remove_stale_temporaries(const std::filesystem::path& dir, std::string_view prefix);
// The same for a temporary with a fixed name ("boards.json.tmp"): removed
// when it was last written before this process started, so only an earlier
// run can have left it. True when it went.
bool remove_stale_temporary(const std::filesystem::path& temp);

// Files and folders of the program's own folders are the user's alone.
// Creates `dir` and every missing parent with mode 0700 (what exists is left
// as it is); as std::filesystem::create_directories: true when it created
// the last one, `ec` set on failure.
bool create_private_dirs(const std::filesystem::path& dir, std::error_code& ec);
// The same, each folder it makes synced into its parent (as the atomic writer
// syncs a file's folder after its rename): a power cut cannot take the new
// folder, and with it what is written into it afterwards.
bool create_private_dirs_durably(const std::filesystem::path& dir, std::error_code& ec);
// Opens (creating it 0600 when missing) a file for writing or appending:
// O_CREAT and O_CLOEXEC are added to `flags`, and a file an earlier version
// left readable by others is narrowed to the owner. -1 with errno set on
// failure.
int open_private_file(const std::filesystem::path& path, int flags);
// Reads exactly `size` bytes at offset `at` of an open file, through
// interruptions and short reads: 0, or the errno of the failure (EIO when
// the file ends first).
int pread_all(int fd, char* out, std::size_t size, std::uint64_t at);
// Takes the group's and others' access away from a file that exists (a copy
// set aside by renaming keeps the mode it had). Errors are ignored.
void narrow_to_owner(const std::filesystem::path& path);

// Writes a file by way of a temporary file that is renamed over the target
// on commit(). Until then the target is untouched; a writer destroyed without
// a successful commit() removes its temporary file.
// Who may read the new file: only the user, from the moment the temporary
// exists (every file of the program's own folders); or, for a file the user
// asked for in a place of their choosing (an export), as the file it
// replaces, and the umask's default for a new one.
enum class FileAccess { OwnerOnly, KeepTarget };

// How a failure reads: "cannot replace /a/b: Permission denied" (Described),
// or the system's text followed by " (os error N)" (OsCode), the form the
// settings files report.
enum class FileErrorText { Described, OsCode };

struct AtomicWriteOptions {
  FileAccess access = FileAccess::OwnerOnly;
  // In the target's folder; empty: temp_sibling(target).
  std::filesystem::path temp_path;
  FileErrorText errors = FileErrorText::Described;
  // A file already at temp_path: false refuses the write and leaves it;
  // true replaces it (names that only a dead run of this program can have
  // left behind).
  bool replace_existing_temp = false;
  // What forces an open file or folder to disk: the temporary before the
  // rename, then its folder. Empty: fsync. A seam for tests that check the
  // order; answers 0 or -1 with errno set, as fsync does.
  std::function<int(int fd, const std::filesystem::path& what)> sync = nullptr;
};

class AtomicFileWriter {
public:
  static Result<AtomicFileWriter> open(const std::filesystem::path& target, const AtomicWriteOptions& options);
  // Opens temp_sibling(target).
  static Result<AtomicFileWriter> open(const std::filesystem::path& target,
                                       FileAccess access = FileAccess::OwnerOnly);
  // Opens the given temporary path; it must be in the target's folder so the
  // rename cannot cross file systems.
  static Result<AtomicFileWriter> open(const std::filesystem::path& target,
                                       const std::filesystem::path& temp_path,
                                       FileAccess access = FileAccess::OwnerOnly);

  AtomicFileWriter(AtomicFileWriter&&) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&&) noexcept;
  ~AtomicFileWriter();

  Status write(std::string_view bytes);
  // fsync the data, rename over the target, fsync the folder.
  Status commit();
  // Removes the temporary file; the target stays as it was.
  void abandon();

  const std::filesystem::path& temp_path() const;
  const std::filesystem::path& target() const;

private:
  struct State;
  explicit AtomicFileWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Syncs a folder's entries to disk (after a create or a rename in it); best
// effort, failures are ignored. Empty: the current folder. `sync` as in
// AtomicWriteOptions.
void fsync_folder(const std::filesystem::path& folder,
                  const std::function<int(int, const std::filesystem::path&)>& sync = {});

// Replaces `path` with `bytes` atomically (temp sibling, fsync, rename, folder
// fsync). On failure the temp file is gone and the old file is untouched.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         FileAccess access = FileAccess::OwnerOnly);
// Same with a caller-chosen temporary name in the target's folder.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         const std::filesystem::path& temp_path);
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         const AtomicWriteOptions& options);

inline constexpr std::size_t kDefaultMaxReadBytes = std::size_t{256} << 20;  // 256 MiB

// The largest store file the program writes and reads back: what this
// computer's memory allows (a quarter of it, from 256 MiB up to 4 GiB),
// decided once per process. Every store reader reads up to it and no store
// writer writes past it.
std::size_t store_max_bytes();
// A size as the user reads it, in decimal units ("70.3 MB", "2.1 GB").
std::string size_text(std::uintmax_t bytes);

// The whole file. NotFound when there is no such file; TooLarge past
// `max_bytes`; Io for everything else (permission, a folder, read error).
Result<std::string> read_file(const std::filesystem::path& path,
                              std::size_t max_bytes = kDefaultMaxReadBytes);

// True when the file-system metadata of `path` (following links) can be
// read; any error (not found, access denied, a dangling link) is false.
bool entry_exists(const std::filesystem::path& path);
// The same, and the entry (after links) is a regular file: not a folder.
bool regular_file_exists(const std::filesystem::path& path);

// Removes `path` (a folder with its contents), ignoring every error: for
// leftovers whose removal is a courtesy.
void remove_quietly(const std::filesystem::path& path);

// The path as valid UTF-8 text, for messages and replies.
std::string path_text(const std::filesystem::path& path);

// What tells one version of a file on disk from another: device, inode,
// size and the modification and change times.
struct FileStamp {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
// nullopt when the entry cannot be queried (missing, no access).
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// The system's text for an errno value.
std::string errno_text(int err);

// `base` joined with a relative path that came from outside (an archive, the
// front end, the cloud). Both '/' and '\\' separate components; "." parts are
// dropped, as are empty parts ("a//b"). Refused (Invalid): empty text, NUL
// bytes, absolute paths or drive letters, ".." components, and text that
// names no component at all. The check is on the text: links on disk are the
// caller's to judge (archive extraction checks its own).
Result<std::filesystem::path> safe_join(const std::filesystem::path& base,
                                        std::string_view relative);

// `base` / `id` where `id` must be exactly one plain component: not empty,
// not "." or "..", no '/', '\\' or NUL.
Result<std::filesystem::path> join_id(const std::filesystem::path& base, std::string_view id);

// Whether Windows opens `name` as a device, whatever extension follows: CON,
// PRN, AUX, NUL, CONIN$, CONOUT$, COM0-COM9 and LPT0-LPT9 (also with the
// superscript digits 1-3), in any case, blanks before the extension ignored.
bool windows_device_name(std::string_view name);

// `name` as a file name Windows can create (the target program runs there):
// a device name gets "-1" after its base ("con.md" -> "con-1.md"), and a
// name ending in a dot or a blank gets "-1" at its end. Others unchanged.
std::string windows_safe_file_name(std::string_view name);

}  // namespace quelby::core
