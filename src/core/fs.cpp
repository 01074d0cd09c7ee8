/*
 * Replaces files by filling a temporary, syncing it, renaming it over the target and syncing the
 * folder, so a reader finds either the old content or the new. Temporary names carry the process
 * id and a process-wide counter; the cleanup reads the id back from the name and weighs the file's
 * time against process start times to decide whether a writer may still be at work. The remaining
 * helpers make owner-only files and folders, read with a byte limit, and turn outside text into
 * paths or file names by checking the text alone.
 */
#include "core/fs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"

namespace quelby::core {

namespace fs = std::filesystem;

namespace {

Error io_error(std::string_view what, const fs::path& path, int err) {
  return Error(ErrorKind::Io, fmt::format("{} {}: {}", what, path.string(), errno_text(err)));
}

Error file_error(FileErrorText form, std::string_view what, const fs::path& path, int err) {
  // This form leaves out both `what` and the path, so a caller that needs them in the message has
  // to add them.
  if (form == FileErrorText::OsCode) return Error(ErrorKind::Io, fmt::format("{} (os error {})", errno_text(err), err));
  return io_error(what, path, err);
}

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

int sync_with(const std::function<int(int, const fs::path&)>& sync, int fd, const fs::path& what) {
  return sync ? sync(fd, what) : ::fsync(fd);
}

}  // namespace

// Best effort: a folder that cannot be synced does not undo a rename that
// already happened.
void fsync_folder(const fs::path& folder, const std::function<int(int, const fs::path&)>& sync) {
  // commit() passes the target's parent_path(), which is empty for a bare file name; opening an
  // empty path would fail, so "." stands in.
  const fs::path dir = folder.empty() ? fs::path(".") : folder;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)sync_with(sync, fd, dir);
  ::close(fd);
}

std::uint64_t next_temp_counter() {
  static std::atomic<std::uint64_t> counter{0};
  // Relaxed order is enough because only the uniqueness of the number matters, not the order of
  // other memory. The first value is 1.
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::string path_key(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) abs = path;
  // weakly_canonical resolves links in the part of the path that exists and normalises the rest,
  // so a file that is not there yet has a key too. When it fails, the key is normalised as text
  // only and links stay unresolved.
  std::filesystem::path canon = std::filesystem::weakly_canonical(abs, ec);
  return (ec ? abs.lexically_normal() : canon).string();
}

fs::path temp_sibling(const fs::path& target) {
  fs::path name = target.filename();
  // Process 42 writing "a.json" gets "a.json.tmp.42.1" first. The id separates running processes
  // and the counter separates writers within one; temp_owner parses this same tail, so the two
  // formats must change together.
  name += fmt::format(".tmp.{}.{}", static_cast<long>(::getpid()), next_temp_counter());
  return target.parent_path() / name;
}

namespace {

// "<pid>.<counter>", both decimal: the pid, or 0 for any other text.
long temp_owner(std::string_view rest) {
  const auto dot = rest.find('.');
  // Both numbers must be present, and the id may have at most nine digits, so it cannot overflow
  // even a 32-bit long. "123.7" has its dot at 3 and gives 123; ".7" and "123." give 0.
  if (dot == 0 || dot == std::string_view::npos || dot + 1 == rest.size() || dot > 9) return 0;
  long pid = 0;
  for (char c : rest.substr(0, dot)) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  for (char c : rest.substr(dot + 1))
    if (c < '0' || c > '9') return 0;
  return pid;
}

}  // namespace

namespace {

using WallClock = std::chrono::system_clock;

// When this process began, taken while the program is loaded: a file last
// written before it cannot be one of this run's.
const WallClock::time_point kProcessStart = WallClock::now();

std::optional<WallClock::time_point> modified_at(const fs::path& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a link is not a regular file here and the cleanup leaves
  // it in place.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The start of another running process, from /proc (to a second or so).
std::optional<WallClock::time_point> process_started(long pid) {
  auto stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat", 4096);
  auto boot = read_file("/proc/stat", std::size_t{1} << 20);
  if (!stat || !boot) return std::nullopt;
  // The command name may hold spaces and parentheses: fields count from the last ')'.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  unsigned long long ticks = 0;
  // Fields 1 and 2, the id and the name, lie before the ')', so counting starts at 3. Each turn
  // skips blanks and drops one field until 22, the start time in clock ticks since boot. If the
  // text ends earlier, ticks stays 0 and the boot time itself is the answer.
  for (int field = 3; field <= 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const auto end = rest.find(' ');
    if (field == 22) {
      const std::string_view v = rest.substr(0, end);
      if (v.empty()) return std::nullopt;
      for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        ticks = ticks * 10 + static_cast<unsigned>(c - '0');
      }
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // The leading newline ties the match to the start of a line. The pattern is 7 characters long,
  // so at + 7 is where the number begins.
  const auto at = boot->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  const long long btime = std::atoll(boot->c_str() + at + 7);
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (btime <= 0 || hz <= 0) return std::nullopt;
  // Boot time plus ticks turned into milliseconds: 12345 ticks at 100 per second are 123450 ms.
  // Multiplying before dividing keeps the fraction of a second.
  return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
      std::chrono::seconds(btime) + std::chrono::milliseconds(ticks * 1000 / static_cast<unsigned long long>(hz))));
}

// Whether the process `pid` can still be writing a file last changed at `written`.
bool writer_may_live(long pid, WallClock::time_point written) {
  // An earlier run can have had the same id as this one. Its files are older than this process's
  // start, while a file written since then may be in use by a writer here.
  if (pid == static_cast<long>(::getpid())) return written >= kProcessStart;
  // Signal 0 delivers nothing and only tests whether the process exists. Only ESRCH proves it
  // gone; EPERM, for example, means it runs under another user, so the check goes on.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  // The id may have gone to a later process; /proc's start time is coarse,
  // so only a clear gap counts.
  auto started = process_started(pid);
  // An unknown start time counts as alive, which keeps the file. For a file written at second 100,
  // a process started at 101 may be its writer, but one started at 103 is a later holder of the
  // id.
  return !started || *started <= written + std::chrono::seconds(2);
}

bool unlink_stale(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return false;
  log::info("quelby_lib::fs", "[Quelby] removed {}, left by an earlier run", path.filename().string());
  return true;
}

}  // namespace

std::size_t remove_stale_temporaries(const fs::path& dir, std::string_view prefix) {
  std::error_code ec;
  fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec);
  if (ec) return 0;
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    // With the prefix "a.json.tmp." the name "a.json.tmp.123.7" leaves "123.7", hence id 123.
    // Names with any other tail give 0 and are passed over.
    const long pid = temp_owner(std::string_view(name).substr(prefix.size()));
    if (pid <= 0) continue;
    const auto written = modified_at(it->path());
    if (!written || writer_may_live(pid, *written)) continue;
    if (unlink_stale(it->path())) ++removed;
  }
  return removed;
}

bool remove_stale_temporary(const fs::path& temp) {
  const auto written = modified_at(temp);
  // A time equal to the process start keeps the file, since this run could have written it.
  if (!written || *written >= kProcessStart) return false;
  return unlink_stale(temp);
}

namespace {

// Works from the top down by recursing into the parent first. False with `ec` clear means the
// folder was already there or `dir` is empty, so callers must look at `ec` to tell that from a
// failure.
bool make_private_dirs(const fs::path& dir, std::error_code& ec, bool durable) {
  ec.clear();
  if (dir.empty()) return false;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return false;
    ec = std::make_error_code(std::errc::not_a_directory);
    return false;
  }
  const fs::path parent = dir.parent_path();
  // The root is its own parent_path(), so the comparison ends the recursion there; a relative path
  // ends it with an empty parent.
  if (!parent.empty() && parent != dir) {
    make_private_dirs(parent, ec, durable);
    if (ec) return false;
  }
  if (::mkdir(dir.c_str(), 0700) == 0) {
    if (durable) fsync_folder(parent);
    return true;
  }
  // Saved at once, because the stat below may overwrite errno.
  const int err = errno;
  // Another thread or process may have made the folder between the first stat and the mkdir. That
  // counts as already there, not as a failure.
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
  ec = std::error_code(err, std::system_category());
  return false;
}

}  // namespace

bool create_private_dirs(const fs::path& dir, std::error_code& ec) { return make_private_dirs(dir, ec, false); }

bool create_private_dirs_durably(const fs::path& dir, std::error_code& ec) { return make_private_dirs(dir, ec, true); }

int open_private_file(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fd;
  struct stat st {};
  // The mode given to open applies only to a file it creates, so an existing one is checked here.
  // Only a regular file owned by the effective user is changed: 0644 becomes 0600. A device or
  // someone else's file keeps its mode.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    ::fchmod(fd, st.st_mode & 0700);
  return fd;
}

int pread_all(int fd, char* out, std::size_t size, std::uint64_t at) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, off_t(at));
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means the file ended before `size` was reached. On any failure the front of `out`
    // may already be filled. pread takes its own offset, so the descriptor's position does not
    // move.
    if (n <= 0) return n < 0 ? errno : EIO;
    out += n;
    at += std::uint64_t(n);
    size -= std::size_t(n);
  }
  return 0;
}

void narrow_to_owner(const fs::path& path) {
  struct stat st {};
  // Both calls follow links, so it is the linked file that is narrowed: 0640 becomes 0600.
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
  ::chmod(path.c_str(), st.st_mode & 0700);
}

// ---- AtomicFileWriter ------------------------------------------------------

struct AtomicFileWriter::State {
  fs::path target;
  fs::path temp;
  int fd = -1;
  bool done = false;  // committed or abandoned
  FileErrorText errors = FileErrorText::Described;
  std::function<int(int, const fs::path&)> sync;

  Error error(std::string_view what, const fs::path& path, int err) const { return file_error(errors, what, path, err); }

  // Once `done` is set the temporary name is no longer this writer's, and a file found there must
  // not be unlinked.
  ~State() {
    if (!done) {
      close_quietly(fd);
      ::unlink(temp.c_str());
    }
  }
};

AtomicFileWriter::AtomicFileWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here because deleting a State needs its full definition. Assigning over a writer that
// is still open destroys its State and so removes its temporary.
AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&&) noexcept = default;
AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&&) noexcept = default;
AtomicFileWriter::~AtomicFileWriter() = default;

Result<AtomicFileWriter> AtomicFileWriter::open(const fs::path& target, FileAccess access) {
  return open(target, AtomicWriteOptions{access, {}, FileErrorText::Described, false});
}

Result<AtomicFileWriter> AtomicFileWriter::open(const fs::path& target, const fs::path& temp_path,
                                                FileAccess access) {
  // The options form reads an empty temp_path as a request for a sibling name, so an empty path
  // given explicitly has to be refused before it gets there.
  if (temp_path.empty()) return fail(ErrorKind::Invalid, "empty file path");
  return open(target, AtomicWriteOptions{access, temp_path, FileErrorText::Described, false});
}

Result<AtomicFileWriter> AtomicFileWriter::open(const fs::path& target, const AtomicWriteOptions& options) {
  if (target.empty()) return fail(ErrorKind::Invalid, "empty file path");
  const fs::path temp_path = options.temp_path.empty() ? temp_sibling(target) : options.temp_path;
  // With replace_existing_temp set, an equal name would make the open below unlink the target
  // before any new content exists.
  if (temp_path == target) return fail(ErrorKind::Invalid, "temporary file must differ from the target");
  const bool owner_only = options.access == FileAccess::OwnerOnly;
  // A private file never exists with a wider mode, not even as its
  // temporary; O_EXCL also keeps a link planted at the name from being
  // followed. Replacing a file at the name removes it (a link itself, never
  // what it points to) and creates afresh.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  const mode_t mode = owner_only ? 0600 : 0666;
  int fd = ::open(temp_path.c_str(), flags, mode);
  // One retry only. If someone takes the name between the unlink and the second open, O_EXCL fails
  // again and that error is reported.
  if (fd < 0 && errno == EEXIST && options.replace_existing_temp && ::unlink(temp_path.c_str()) == 0) {
    fd = ::open(temp_path.c_str(), flags, mode);
  }
  if (fd < 0) return fail(file_error(options.errors, "cannot create", temp_path, errno));
  // Otherwise keep the permissions of the file being replaced (a 0600 file stays 0600).
  struct stat st {};
  // This runs on the open descriptor before any content is written. fchmod ignores the umask, so
  // the target's mode is copied exactly; without a target, 0666 less the umask stands.
  if (!owner_only && ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    ::fchmod(fd, st.st_mode & 07777);
  }
  // Only now is the temporary ours to remove.
  auto state = std::make_unique<State>();
  state->target = target;
  state->temp = temp_path;
  state->errors = options.errors;
  state->sync = options.sync;
  state->fd = fd;
  return AtomicFileWriter(std::move(state));
}

Status AtomicFileWriter::write(std::string_view bytes) {
  // state_ is null in a writer that was moved from; `done` is set by a commit or an abandon.
  if (!state_ || state_->done) return fail(ErrorKind::Internal, "write after commit");
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  // write(2) may take fewer bytes than asked, so the loop advances by what was taken. On an error
  // the writer stays open with part of the content in the temporary, so the caller must drop or
  // abandon it instead of committing.
  while (left > 0) {
    ssize_t n = ::write(state_->fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(state_->error("cannot write", state_->temp, errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return ok();
}

Status AtomicFileWriter::commit() {
  if (!state_ || state_->done) return fail(ErrorKind::Internal, "commit twice");
  State& s = *state_;
  // The data must reach the disk before the rename. In the other order a power cut could leave the
  // target's name on a file whose content was never stored.
  if (sync_with(s.sync, s.fd, s.temp) != 0) {
    // The error is built before abandon(), whose close and unlink can overwrite errno. The two
    // failures below keep the same order.
    Error e = s.error("cannot flush", s.temp, errno);
    abandon();
    return fail(std::move(e));
  }
  // The field becomes -1 before the close, so neither abandon() nor the destructor closes the
  // number again; by then another thread may have been given it for a different file.
  int fd = std::exchange(s.fd, -1);
  if (::close(fd) != 0) {
    Error e = s.error("cannot close", s.temp, errno);
    abandon();
    return fail(std::move(e));
  }
  if (::rename(s.temp.c_str(), s.target.c_str()) != 0) {
    Error e = s.error("cannot replace", s.target, errno);
    abandon();
    return fail(std::move(e));
  }
  // From here the new file is in place, so a failed folder sync does not turn the commit into an
  // error.
  s.done = true;
  fsync_folder(s.target.parent_path(), s.sync);
  return ok();
}

void AtomicFileWriter::abandon() {
  // Does nothing after a commit or an earlier abandon, so the target is never touched from here.
  if (!state_ || state_->done) return;
  close_quietly(std::exchange(state_->fd, -1));
  ::unlink(state_->temp.c_str());
  state_->done = true;
}

// Both accessors still work after a commit or an abandon, but not on a writer that was moved from,
// whose state_ is null.
const fs::path& AtomicFileWriter::temp_path() const { return state_->temp; }
const fs::path& AtomicFileWriter::target() const { return state_->target; }

Status write_file_atomic(const fs::path& path, std::string_view bytes, FileAccess access) {
  return write_file_atomic(path, bytes, AtomicWriteOptions{access, {}, FileErrorText::Described, false});
}

Status write_file_atomic(const fs::path& path, std::string_view bytes, const fs::path& temp_path) {
  if (temp_path.empty()) return fail(ErrorKind::Invalid, "empty file path");
  return write_file_atomic(path, bytes,
                           AtomicWriteOptions{FileAccess::OwnerOnly, temp_path, FileErrorText::Described, false});
}

Status write_file_atomic(const fs::path& path, std::string_view bytes, const AtomicWriteOptions& options) {
  auto writer = AtomicFileWriter::open(path, options);
  if (!writer) return fail(writer.error());
  // An early return destroys the writer, and with it the temporary.
  if (auto w = writer->write(bytes); !w) return w;
  return writer->commit();
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Times become single nanosecond counts: 5 s and 7 ns give 5000000007. The change time also
  // moves when a file is rewritten at the same size and its modification time is set back.
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

bool regular_file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::status(path, ec).type() == fs::file_type::regular && !ec;
}

// ---- store sizes -----------------------------------------------------------

std::size_t store_max_bytes() {
  static const std::size_t limit = [] {
    constexpr std::uintmax_t kLeast = std::uintmax_t{256} << 20;
    constexpr std::uintmax_t kMost = std::uintmax_t{4} << 30;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return static_cast<std::size_t>(kLeast);
    // Dividing before multiplying keeps the product small. 8 GiB in 4096-byte pages is 2097152
    // pages; a quarter is 524288, which makes 2 GiB and lies within the limits.
    const std::uintmax_t quarter = static_cast<std::uintmax_t>(pages) / 4 * static_cast<std::uintmax_t>(page);
    return static_cast<std::size_t>(std::clamp(quarter, kLeast, kMost));
  }();
  return limit;
}

std::string size_text(std::uintmax_t bytes) {
  if (bytes < 1000) return fmt::format("{} bytes", bytes);
  constexpr std::array<std::string_view, 4> kUnits{"kB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1000;
  std::size_t unit = 0;
  // From 999.95 on, one decimal would round to "1000.0", so the value moves up a unit: 999950
  // bytes read "1.0 MB", while 999949 read "999.9 kB". Past the last unit the number simply grows.
  while (value >= 999.95 && unit + 1 < kUnits.size()) {
    value /= 1000;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

// ---- read_file -------------------------------------------------------------

Result<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return fail(ErrorKind::NotFound, fmt::format("no such file: {}", path.string()));
    return fail(io_error("cannot open", path, err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error e = io_error("cannot read", path, errno);
    ::close(fd);
    return fail(std::move(e));
  }
  // Opening a folder read-only succeeds, so it has to be caught here to get a clear message.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(ErrorKind::Io, fmt::format("cannot read {}: it is a folder", path.string()));
  }
  auto too_large = [&] {
    return fail(ErrorKind::TooLarge,
                fmt::format("file {} is larger than {} bytes", path.string(), max_bytes));
  };
  // Refuses by the reported size before reading anything. Files under /proc report 0 and pass, so
  // the count in the loop below is what bounds them.
  if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return too_large();
  }
  std::string out;
  if (S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = io_error("cannot read", path, errno);
      ::close(fd);
      return fail(std::move(e));
    }
    if (n == 0) break;
    // The size can change between fstat and here (or be unknown).
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return too_large();
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// ---- joins -----------------------------------------------------------------

namespace {

bool has_drive_prefix(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' &&
         ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

}  // namespace

Result<fs::path> safe_join(const fs::path& base, std::string_view relative) {
  if (relative.empty()) return fail(ErrorKind::Invalid, "empty path");
  if (relative.find('\0') != std::string_view::npos)
    return fail(ErrorKind::Invalid, "path contains a NUL byte");
  if (relative.front() == '/' || relative.front() == '\\')
    return fail(ErrorKind::Invalid, fmt::format("absolute path refused: {}", relative));
  if (has_drive_prefix(relative))
    return fail(ErrorKind::Invalid, fmt::format("absolute path refused: {}", relative));

  fs::path out = base;
  bool any = false;
  std::size_t start = 0;
  // `<=` allows a last empty part after a trailing separator; `start` then becomes size + 1 and
  // the loop ends. "a//./b" yields "a", "", "." and "b", which gives base/a/b.
  while (start <= relative.size()) {
    std::size_t end = relative.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    // Refused wherever it stands, so "a/../b" fails although it would end up inside the base.
    if (part == "..")
      return fail(ErrorKind::Invalid, fmt::format("path leaves its folder: {}", relative));
    // Appending an absolute path would replace `out` altogether; a part holds no separator, so it
    // can only extend it.
    out /= fs::path(std::string(part));
    any = true;
  }
  if (!any) return fail(ErrorKind::Invalid, fmt::format("path names no file: {}", relative));
  return out;
}

Result<fs::path> join_id(const fs::path& base, std::string_view id) {
  if (id.empty()) return fail(ErrorKind::Invalid, "empty id");
  // The explicit length 3 makes the NUL one of the characters searched for; without it the set
  // would end before the NUL.
  if (id == "." || id == ".." || id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return fail(ErrorKind::Invalid, "id is not a plain name");
  return base / fs::path(std::string(id));
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string errno_text(int err) { return std::system_category().message(err); }

std::string path_text(const std::filesystem::path& path) { return text::to_valid_utf8(path.string()); }

bool windows_device_name(std::string_view name) {
  // The base ends at the first dot, not the last, so "con.tar.md" is judged by "con".
  const std::string_view base = text::trim_end(name.substr(0, name.find('.')));
  std::string upper(base);
  // Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 characters stay intact
  // for the comparison below.
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (upper == device) return true;
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
  const std::string_view digit = std::string_view(upper).substr(3);
  // Exactly one digit may follow: "COM1" matches, while "COM" and "COM10" do not.
  if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
  // Windows counts the Latin-1 superscripts as digits here.
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

std::string windows_safe_file_name(std::string_view name) {
  std::string out(name);
  if (windows_device_name(out)) {
    std::size_t base = out.find('.');
    if (base == std::string::npos) base = out.size();
    out.insert(base, "-1");
  }
  // Checked after the insertion, so both rules can apply to one name: "con." becomes "con-1." and
  // then "con-1.-1".
  if (!out.empty() && (out.back() == '.' || out.back() == ' ')) out += "-1";
  return out;
}

}  // namespace quelby::core
