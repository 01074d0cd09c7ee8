/*
 * Tests the file helpers against a real file system: atomic replacement, private permissions,
 * removal of stale temporaries, bounded reads, and the joining and renaming of paths. The atomic
 * write tests share one pattern: start from an old file, make a step fail or watch it, then check
 * the target's contents and list the folder for leftovers. Some tests change state of the whole
 * process, namely the umask, the file size limit and a signal handler, and put it back before they
 * end. Path tests use tables of input and expected result, and most of those touch no files.
 */
#include "core/fs.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "support/test_support.h"

using namespace quelby::core;
namespace fs = std::filesystem;
using quelby::test::TempDir;

namespace {

// Sorted names of the direct children, so that comparing with an exact list catches any leftover
// temporary.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Caps the size of files this process may write; writes past it fail with
// EFBIG instead of raising SIGXFSZ.
class FileSizeCap {
public:
  explicit FileSizeCap(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    // The default action of SIGXFSZ ends the process; ignoring it turns the same event into a
    // failed write that the code under test can report.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit cap = old_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // one again without special rights.
    cap.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &cap);
  }
  ~FileSizeCap() {
    // The limit goes back first. In the other order a write in between could meet the cap with the
    // signal no longer ignored.
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

private:
  // The limit and handler found at construction. The cap applies to the whole process, so an
  // instance should live only around the write it is meant to affect.
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

}  // namespace

TEST(AtomicWrite, ReplacesAndLeavesNoTempFile) {
  TempDir dir;
  auto target = dir / "store.json";
  ASSERT_TRUE(write_file_atomic(target, "first"));
  ASSERT_TRUE(write_file_atomic(target, "second"));
  EXPECT_EQ(quelby::test::read_file(target), "second");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"store.json"});
}

TEST(AtomicWrite, TempNameIsSiblingWithPidAndRisingCounter) {
  auto a = temp_sibling("/x/y/settings.json");
  auto b = temp_sibling("/x/y/settings.json");
  EXPECT_EQ(a.parent_path(), fs::path("/x/y"));
  // The process id in the name lets a later cleanup ask whether the writer is still running, and
  // the counter keeps two writes of one process apart.
  std::string prefix = "settings.json.tmp." + std::to_string(::getpid()) + ".";
  ASSERT_EQ(a.filename().string().rfind(prefix, 0), 0u) << a;
  // Compared as numbers, because as text "10" would sort before "9".
  EXPECT_LT(std::stoull(a.filename().string().substr(prefix.size())),
            std::stoull(b.filename().string().substr(prefix.size())));
}

TEST(AtomicWrite, OldFileSurvivesAWriteThatFailsHalfway) {
  TempDir dir;
  auto target = dir / "notes.json";
  ASSERT_TRUE(write_file_atomic(target, "old content"));
  // Declared outside the block so that the result is examined after the cap is lifted; the test's
  // own output and reads then run under normal limits.
  Status st;
  {
    FileSizeCap cap(64);
    // 4096 bytes against a cap of 64: the temporary can take the first 64 bytes and then the write
    // fails, as on a full disk.
    st = write_file_atomic(target, std::string(4096, 'x'));
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::Io);
  EXPECT_EQ(quelby::test::read_file(target), "old content");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"notes.json"});
}

TEST(AtomicWrite, FailedRenameOntoFolderRemovesTemp) {
  TempDir dir;
  // A file cannot be renamed over a folder, so this write fails at a late step, when the temporary
  // may already exist and has to be removed.
  auto target = dir / "board";
  fs::create_directory(target);
  quelby::test::write_file(target / "keep.txt", "kept");
  auto st = write_file_atomic(target, "bytes");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::Io);
  EXPECT_EQ(quelby::test::read_file(target / "keep.txt"), "kept");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"board"});
}

TEST(AtomicWrite, CallerChosenTempName) {
  TempDir dir;
  auto target = dir / "settings.json";
  ASSERT_TRUE(write_file_atomic(target, "v1"));
  // An existing file under the chosen temp name is never clobbered.
  quelby::test::write_file(dir / "settings.tmp.1.1", "someone else's");
  // The caller picks the temporary's name here, and a file already there counts as someone else's:
  // the write fails and touches neither file.
  auto clash = write_file_atomic(target, "v2", dir / "settings.tmp.1.1");
  ASSERT_FALSE(clash);
  EXPECT_EQ(quelby::test::read_file(dir / "settings.tmp.1.1"), "someone else's");
  EXPECT_EQ(quelby::test::read_file(target), "v1");

  ASSERT_TRUE(write_file_atomic(target, "v3", dir / "settings.tmp.1.2"));
  EXPECT_EQ(quelby::test::read_file(target), "v3");
  EXPECT_FALSE(fs::exists(dir / "settings.tmp.1.2"));
}

TEST(AtomicWrite, OptionsReplaceALeftTempAndReportInTheSystemsForm) {
  TempDir dir;
  auto target = dir / "settings.json";
  ASSERT_TRUE(write_file_atomic(target, "v1"));
  quelby::test::write_file(dir / "settings.tmp.7.0", "left by a dead run");
  AtomicWriteOptions o;
  o.temp_path = dir / "settings.tmp.7.0";
  // Allows what the plain call refuses: an existing file under the temporary's name is replaced.
  // This suits a caller who knows that the name is its own.
  o.replace_existing_temp = true;
  ASSERT_TRUE(write_file_atomic(target, "v2", o));
  EXPECT_EQ(quelby::test::read_file(target), "v2");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});

  // A rename onto a folder fails; the text is the system's with its code.
  fs::create_directory(dir / "taken");
  quelby::test::write_file(dir / "taken" / "inside", "x");
  o.temp_path = dir / "taken.tmp.7.1";
  // Selects messages that end in the system's code, in the form "(os error N)". The checks below
  // also require that the target's path is absent from the text.
  o.errors = FileErrorText::OsCode;
  auto st = write_file_atomic(dir / "taken", "v3", o);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.ends_with(")")) << st.error().message;
  EXPECT_NE(st.error().message.find(" (os error "), std::string::npos) << st.error().message;
  EXPECT_EQ(st.error().message.find((dir / "taken").string()), std::string::npos) << st.error().message;
  EXPECT_FALSE(fs::exists(dir / "taken.tmp.7.1"));
}

TEST(AtomicWrite, ByDefaultOnlyTheUserMayReadWhatIsWritten) {
  TempDir dir;
  const auto owner_rw = fs::perms::owner_read | fs::perms::owner_write;
  // The umask belongs to the whole process and varies between environments, so it is fixed here
  // and restored at the end.
  const mode_t old_mask = ::umask(022);
  auto target = dir / "secret.json";
  ASSERT_TRUE(write_file_atomic(target, "a"));
  // With a umask of 022 an ordinary new file would get 0644, so 0600 has to come from the write
  // itself.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, owner_rw);
  // An export the user asked for keeps the umask's default.
  auto exported = dir / "export.md";
  ASSERT_TRUE(write_file_atomic(exported, "a", FileAccess::KeepTarget));
  // There is no earlier file to copy permissions from, so the umask decides: 0666 without 022 is
  // 0644.
  EXPECT_EQ(fs::status(exported).permissions() & fs::perms::all, owner_rw | fs::perms::group_read | fs::perms::others_read);
  ::umask(old_mask);
}

TEST(PrivateFiles, FoldersAre0700AndOpenedFiles0600) {
  TempDir dir;
  const mode_t old_mask = ::umask(022);
  std::error_code ec;
  // The return value says whether a folder was created and ec says whether something failed. False
  // with a clear ec, as further down, means that the folder was already there.
  EXPECT_TRUE(create_private_dirs(dir / "a" / "b" / "c", ec));
  EXPECT_FALSE(ec) << ec.message();
  // The intermediate folders matter as much as the last one; under this umask they would otherwise
  // be 0755.
  for (const auto& p : {dir / "a", dir / "a" / "b", dir / "a" / "b" / "c"})
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
  // What is there stays as it is; a file in the way is an error.
  fs::permissions(dir / "a", fs::perms::owner_all | fs::perms::group_read, fs::perm_options::replace);
  EXPECT_FALSE(create_private_dirs(dir / "a" / "b", ec));
  EXPECT_FALSE(ec);
  EXPECT_EQ(fs::status(dir / "a").permissions() & fs::perms::all, fs::perms::owner_all | fs::perms::group_read);
  quelby::test::write_file(dir / "file", "x");
  // A regular file cannot contain a folder, so here false comes with ec set.
  EXPECT_FALSE(create_private_dirs(dir / "file" / "d", ec));
  EXPECT_TRUE(ec);

  const auto log = dir / "debug.log";
  // The file does not exist yet and O_CREAT is not among the flags, so open_private_file has to
  // add the creation itself.
  int fd = open_private_file(log, O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A file an older version left readable to others is narrowed when opened.
  fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read, fs::perm_options::replace);
  // The mode given to open applies only to new files, so an existing 0604 file reaches 0600 only
  // through a separate change of permissions.
  fd = open_private_file(log, O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ::umask(old_mask);
}

TEST(StaleTemporaries, AnIdTakenByALaterProcessNoLongerGuardsTheFile) {
  TempDir dir;
  // A running process that started after the file was last written.
  ProcessOptions po;
  po.argv = {"/bin/sleep", "30"};
  // The child has to stay alive through both cleanup calls below. Once it had ended, its id would
  // no longer protect the file, and the comparison of times would not be tested.
  auto child = Process::spawn(po);
  ASSERT_TRUE(child) << child.error().message;
  const auto mine = dir / ("x.json.tmp." + std::to_string(child->pid()) + ".1");
  quelby::test::write_file(mine, "half");
  // The file was written after the child started, so the child could be its writer and the file
  // must stay.
  EXPECT_EQ(remove_stale_temporaries(dir.path(), "x.json.tmp."), 0u) << "its writer may be running";
  // An hour back puts the last write before the child's start. A process cannot have written a
  // file before it existed, so the id must have been reused and the file is stale.
  fs::last_write_time(mine, fs::last_write_time(mine) - std::chrono::hours(1));
  EXPECT_EQ(remove_stale_temporaries(dir.path(), "x.json.tmp."), 1u);
  EXPECT_FALSE(fs::exists(mine));
  (void)child->kill_group(std::chrono::milliseconds(0));
  // A fixed name: removed only when it predates this process.
  const auto fixed = dir / "boards.json.tmp";
  quelby::test::write_file(fixed, "half");
  // This name holds no process id, so the only clue is age. A file written during this run may
  // still be in use and is kept.
  EXPECT_FALSE(remove_stale_temporary(fixed));
  fs::last_write_time(fixed, fs::last_write_time(fixed) - std::chrono::hours(1));
  EXPECT_TRUE(remove_stale_temporary(fixed));
  EXPECT_FALSE(fs::exists(fixed));
}

TEST(AtomicWrite, StreamingWriterAbandonedLeavesTargetAlone) {
  TempDir dir;
  auto target = dir / "model.bin";
  quelby::test::write_file(target, "old");
  {
    auto w = AtomicFileWriter::open(target);
    ASSERT_TRUE(w);
    // The bytes go to the temporary; the target changes only on commit, which is never called
    // here.
    ASSERT_TRUE(w->write("partial"));
    EXPECT_TRUE(fs::exists(w->temp_path()));
  }  // destroyed without commit
  EXPECT_EQ(quelby::test::read_file(target), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"model.bin"});
}

TEST(AtomicWrite, ConcurrentWritersNeverTearTheFile) {
  TempDir dir;
  auto target = dir / "shared.txt";
  std::vector<std::string> bodies;
  // Six bodies of 20,000 equal letters, 'a' to 'f'. A mixture of two writers would contain two
  // different letters, or have the wrong length, and match none of them.
  for (char c = 'a'; c < 'a' + 6; ++c) bodies.emplace_back(20000, c);
  {
    // The threads hold references into bodies, which is complete before the first one starts and
    // outlives them. They are joined at the end of this block, before the file is read.
    std::vector<std::jthread> threads;
    for (const auto& b : bodies)
      threads.emplace_back([&target, &b] {
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_file_atomic(target, b));
      });
  }
  std::string final_text = quelby::test::read_file(target);
  // Which writer comes last is open, so any one whole body is accepted.
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), final_text), bodies.end());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"shared.txt"});
}

TEST(ReadFile, TellsCasesApart) {
  TempDir dir;
  quelby::test::write_file(dir / "a.txt", "hello");
  fs::create_directory(dir / "folder");

  auto good = read_file(dir / "a.txt");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, "hello");

  // NotFound is kept for a name that is missing. A folder, or a path that runs through a regular
  // file, exists in the wrong form and is Io.
  struct Case {
    fs::path path;
    std::size_t max;
    ErrorKind kind;
  } cases[] = {
      {dir / "missing.txt", 100, ErrorKind::NotFound},
      {dir / "folder", 100, ErrorKind::Io},
      {dir / "a.txt" / "below-a-file", 100, ErrorKind::Io},
      {dir / "a.txt", 4, ErrorKind::TooLarge},
  };
  for (const auto& c : cases) {
    auto r = read_file(c.path, c.max);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind, c.kind) << c.path << ": " << r.error().message;
  }
  EXPECT_TRUE(read_file(dir / "a.txt", 5));  // exactly at the limit
}

TEST(ReadFile, LimitHoldsForFilesWithoutASize) {
  // /proc files report size 0; the limit must still apply while reading.
  auto r = read_file("/proc/self/maps", 16);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::TooLarge);
}

// Besides paths that climb out, it refuses those that name the base itself, such as "a/..", "."
// and "//", since the result must be something below the base. Backslashes and drive letters are
// handled on every platform, so a name made on Windows cannot slip through elsewhere.
TEST(SafeJoin, RefusesEscapes) {
  const char* bad[] = {
      "",        "..",          "../evil",      "a/../../evil", "a/..",      "/etc/passwd",
      "\\evil",  "..\\evil",    "a\\..\\..\\b", "C:\\Windows",  "c:evil",    "./../x",
      ".",       "./",          "//",           "a/./../..",
  };
  for (const char* b : bad) {
    auto r = safe_join("/base", b);
    // The result is printed only if there is one; on refusal an empty text is shown.
    EXPECT_FALSE(r) << '"' << b << "\" gave " << (r ? r->string() : "");
    if (!r) { EXPECT_EQ(r.error().kind, ErrorKind::Invalid); }
  }
  // Built from a std::string because a plain literal would end at the zero byte. System calls
  // would also stop there and see only "a", so what is checked and what is opened would differ.
  std::string nul = std::string("a") + '\0' + "/../../etc";
  EXPECT_FALSE(safe_join("/base", nul));
}

// Empty and "." parts are dropped and backslashes become separators. ".." is special only as a
// whole part, so "..name" and "dots.." are ordinary names.
TEST(SafeJoin, JoinsInsideBase) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a.txt", "/base/a.txt"},
      {"sub/dir/file", "/base/sub/dir/file"},
      {"./x", "/base/x"},
      {"a//b", "/base/a/b"},
      {"win\\style\\path.txt", "/base/win/style/path.txt"},
      {"..name", "/base/..name"},
      {"dots..", "/base/dots.."},
  };
  for (const auto& c : cases) {
    auto r = safe_join("/base", c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message;
    EXPECT_EQ(*r, fs::path(c.out)) << c.in;
  }
}

// Stricter than safe_join: an id may not contain a separator at all, so "a/b" is refused here
// although safe_join accepts that form.
TEST(JoinId, OnlyOnePlainComponent) {
  EXPECT_EQ(*join_id("/m", "01JABCDEF"), fs::path("/m/01JABCDEF"));
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "/abs", std::string("a\0b", 3)})
    EXPECT_FALSE(join_id("/m", bad)) << bad;
}

// The part before the first dot is compared with the device names without regard to case or
// trailing spaces, and a match gets "-1" in front of that dot. A name that still ends in a dot or
// space gets "-1" at its end. So "con." first becomes "con-1." and then "con-1.-1", while "aux "
// needs just one suffix.
TEST(WindowsSafeFileName, DevicesAndTrailingDotsGetASuffix) {
  // The bytes C2 B3 are a superscript three in UTF-8, which counts as a port digit after "com"; C2
  // B4 is another character and does not. "com10" and "lpt" lack the single digit, and "a.con" has
  // the device name after the dot.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"con", "con-1"},           {"CON.md", "CON-1.md"},         {"Nul.tar.gz", "Nul-1.tar.gz"},
      {"aux ", "aux -1"},         {"prn .txt", "prn -1.txt"},     {"com0", "com0-1"},
      {"LPT9.x", "LPT9-1.x"},     {"conin$", "conin$-1"},         {"com\xC2\xB3", "com\xC2\xB3-1"},
      {"name.", "name.-1"},       {"name ", "name -1"},           {"con.", "con-1.-1"},
      {"console.md", "console.md"}, {"com10", "com10"},           {"lpt", "lpt"},
      {"a.con", "a.con"},         {"com\xC2\xB4", "com\xC2\xB4"}, {"", ""},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(windows_safe_file_name(name), safe) << name;
}

TEST(AtomicWrite, OwnerOnlyNarrowsEvenAWiderFileItReplaces) {
  TempDir dir;
  const fs::path target = dir / "private";
  quelby::test::write_file(target, "old");
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::replace);
  // The replaced file was 0644. Copying its mode to the new one would keep the contents readable
  // to others, so OwnerOnly must ignore it.
  ASSERT_TRUE(write_file_atomic(target, "new", FileAccess::OwnerOnly));
  EXPECT_EQ(quelby::test::read_file(target), "new");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // An export keeps what the replaced file had.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                  fs::perm_options::replace);
  // KeepTarget carries over the 0640 of the file being replaced. The umask matters only when there
  // is no such file.
  ASSERT_TRUE(write_file_atomic(target, "again", FileAccess::KeepTarget));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// What a crash or a power cut can leave depends on the order: the new bytes
// reach the disk before the name points at them, and the folder's new entry
// after. The seam sees each sync with the file system as it is then.
TEST(AtomicWrite, TheTemporaryReachesTheDiskBeforeTheRenameAndTheFolderAfter) {
  TempDir dir;
  auto target = dir / "notes.json";
  quelby::test::write_file(target, "old");
  struct Seen {
    fs::path what;
    std::string synced_bytes;  // what the descriptor holds at its sync
    std::string target_bytes;  // what the target's name gives then
  };
  std::vector<Seen> seen;
  AtomicWriteOptions o;
  // Takes the place of the writer's sync step and records the state at each call. It gets the open
  // descriptor and the path it belongs to.
  o.sync = [&](int fd, const fs::path& what) {
    // Reading the target by name shows whether the rename has happened yet: "old" before it, the
    // new text after.
    Seen s{what, {}, quelby::test::read_file(target)};
    struct stat st {};
    // The seam is also called for the folder, which cannot be read as a file; synced_bytes stays
    // empty for it.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) s.synced_bytes = quelby::test::read_file(what);
    seen.push_back(std::move(s));
    // Does the real sync and passes its result on, since a failure reported here would end the
    // write.
    return ::fsync(fd);
  };
  ASSERT_TRUE(write_file_atomic(target, "new and whole", o));
  // Must stop the test when it fails, because the lines below index both elements.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].what, target);
  EXPECT_EQ(seen[0].what.parent_path(), target.parent_path());
  EXPECT_EQ(seen[0].synced_bytes, "new and whole") << "the temporary was synced before it was complete";
  EXPECT_EQ(seen[0].target_bytes, "old") << "the rename came before the temporary was on disk";
  // The rename changes the folder's entry and not the file, so it is the folder that needs the
  // second sync.
  EXPECT_EQ(seen[1].what, target.parent_path());
  EXPECT_EQ(seen[1].target_bytes, "new and whole") << "the folder was synced before the rename";
  EXPECT_EQ(quelby::test::read_file(target), "new and whole");
}

// A sync that fails (a full or failing disk) leaves the old file as it was,
// and says so.
TEST(AtomicWrite, AFailedSyncKeepsTheOldFileAndReportsIt) {
  TempDir dir;
  auto target = dir / "boards.json";
  quelby::test::write_file(target, "old");
  AtomicWriteOptions o;
  // Behaves like a failing fsync: it returns -1 and leaves the reason in errno.
  o.sync = [](int, const fs::path&) {
    errno = EIO;
    return -1;
  };
  auto r = write_file_atomic(target, "new", o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("cannot flush"), std::string::npos) << r.error().message;
  // The first sync is the temporary's and comes before the rename, so the failure is met while the
  // target's name still points at the old bytes.
  EXPECT_EQ(quelby::test::read_file(target), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"boards.json"});
}
