/*
 * Exercises the notes file on a real disk: loading, changing and saving through NotesFile, and the
 * repair and link passes that a load runs over the store. Many tests write the bytes directly with
 * the fixture's write_disk, load, and then look at both the returned store and the file. The rule
 * behind the file tests is that notes already on disk are never lost: what cannot be read is moved
 * aside or left alone, and a change that cannot be saved is refused. The link and section tests at
 * the end mostly work on plain values in memory.
 */
#include "notes/store/notes_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "notes/store/note_ops.h"
#include "notes/store/notes_json.h"
#include "notes_fixture.h"
#include "support/store_reports.h"

namespace quelby::notes {
namespace {

using testing::NotesFixture;

// The empty default content means a note without links. Both dates are "1", well before the
// fixture's clock, so a change stamped by that clock stands out.
Note store_note(std::string id, std::string notebook, std::string title, std::string content = "") {
  Note n;
  n.id = std::move(id);
  n.notebook_id = std::move(notebook);
  n.title = std::move(title);
  n.content = std::move(content);
  n.created_at = n.updated_at = "1";
  return n;
}

// Saving moves a new file into place, which gives the path another inode, so an unchanged number
// shows that nothing was written. A path that cannot be looked up gives 0.
ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The copies are found by the start of their names, so the tests do not depend on what follows the
// dash.
std::vector<std::filesystem::path> corrupt_copies(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with("notes.json.corrupt-")) out.push_back(e.path());
  return out;
}

TEST(NotesStoreFile, MissingFileLoadsEmptyAndCreatesNothing) {
  NotesFixture fx;
  EXPECT_EQ(fx.file().load(), NotesStore{});
  EXPECT_FALSE(std::filesystem::exists(fx.path()));
}

TEST(NotesStoreFile, TheFileIsTheOwnersOnly) {
  NotesFixture fx;
  // The return type has to be spelled out: a lambda that returns true would otherwise yield a
  // plain bool and not a Result. The note is left blank because only the mode of the file matters.
  ASSERT_TRUE(fx.file().update([](NotesStore& s) -> core::Result<bool> {
    s.notes.push_back(Note{});
    return true;
  }));
  EXPECT_EQ(std::filesystem::status(fx.path()).permissions(), std::filesystem::perms(0600));
}

TEST(NotesStoreFile, UnreadableFileIsSetAsideNeverOverwritten) {
  // The three texts fail in different ways: JSON cut short, bytes that are not UTF-8, and
  // well-formed JSON that lacks the required notes key. The last shows that a missing list is
  // treated as damage, not as an empty store.
  const std::string damaged[] = {"{\"notebooks\":[],\"notes\":[", "\xff\xfe garbage", "{\"notebooks\":[]}"};
  for (const auto& text : damaged) {
    // A new fixture for each text keeps the folders apart, so exactly one copy is expected each
    // time.
    NotesFixture fx;
    fx.write_disk(text);
    // The load itself moves the file aside; no change to the notes is needed for that.
    EXPECT_TRUE(fx.file().load().notes.empty());
    auto copies = corrupt_copies(fx.dir().path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(*core::read_file(copies[0]), text);
    // The next change starts a fresh file beside the kept copy.
    ASSERT_TRUE(notes_create_note(fx.file(), "default", "New", "", NoteSource::Manual, {}));
    EXPECT_EQ(fx.file().load().notes.size(), 1u);
    // The save that followed must not have touched the copy, which may be the only record of the
    // user's notes.
    EXPECT_EQ(*core::read_file(copies[0]), text);
  }
}

TEST(NotesStoreFile, RefusesToSaveWhenTheUnreadableFileCannotBeMoved) {
  // A file that is not a notes store where it cannot be renamed: a folder
  // without write access, or (for root, whom permissions do not stop) a
  // read-only file system.
  NotesFixture fx;
  std::filesystem::path path = fx.path();
  bool root = ::geteuid() == 0;
  if (root) {
    // For root the test leaves the fixture's folder and uses a path that exists, does not parse as
    // notes and cannot be renamed.
    path = "/proc/version";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "no /proc";
  } else {
    // The file has to be written before write access is taken from the folder, since an atomic
    // write creates a new file there.
    fx.write_disk("not json");
    std::filesystem::permissions(fx.dir().path(),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  }
  const std::string before = *core::read_file(path);
  // A handle of its own is needed because the path may be outside the fixture. Loading still
  // answers with an empty store; the refusal comes only when something is to be saved.
  NotesFile file(path);
  EXPECT_TRUE(file.load().notes.empty());
  auto created = notes_create_note(file, "default", "New", "", NoteSource::Manual, {});
  // Access is given back before the first ASSERT, because a failing ASSERT leaves the test at once
  // and the folder could then not be cleaned up.
  if (!root) std::filesystem::permissions(fx.dir().path(), std::filesystem::perms::owner_all);
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().message.find("not saving over it"), std::string::npos) << created.error().message;
  EXPECT_EQ(*core::read_file(path), before);
}

TEST(NotesStoreFile, AFileThatCannotBeOpenedIsNeitherSetAsideNorWrittenOver) {
  NotesFixture fx;
  NotesStore good;
  good.notebooks.push_back({"default", "Notes", "1", "1", std::nullopt});
  good.notes.push_back(store_note("keep", "default", "Kept"));
  // Written behind the store's back, so the first look below must read it.
  fx.write_disk(notes_store_to_json(good));
  const std::string before = fx.disk();
  // The lambda answers with a number that tells which expectation failed: 1 for a note created, 2
  // for an error without the system's reason, 3 for a save that went through, 0 when they all
  // held.
  const int result = test::run_where_unreadable(fx.dir().path(), fx.path(), [&] {
    (void)fx.file().load();
    auto created = notes_create_note(fx.file(), "default", "New", "", NoteSource::Manual, {});
    if (created) return 1;
    if (created.error().message.find("Permission denied") == std::string::npos) return 2;
    // A direct save is tried as well, since it replaces the whole store and does not depend on
    // having read the old one.
    if (fx.file().save(NotesStore{})) return 3;
    return 0;
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(fx.disk(), before);
  // Failing to open a file says nothing about its content, so it must not be treated as damaged
  // and renamed.
  EXPECT_TRUE(corrupt_copies(fx.dir().path()).empty());
  // With descriptors back, the store is the file as it was.
  EXPECT_EQ(fx.file().load().notes.size(), 1u);
}

// What a store's reader cannot read it must not write: a change that would
// pass the limit is refused and the store stays as the file holds it; a file
// past the limit is kept where it is, told once, and never written over.
TEST(NotesStoreFile, NoSaveWritesPastWhatTheReaderReadsAndALargerFileIsKept) {
  NotesFixture fx;
  // The recorder is set up before the file is first used, so that no report can come before it.
  test::SetAsideRecorder recorder(fx.dir().path());
  NotesFileOptions narrow;
  // The first note fits within 4096 bytes. The second cannot, as its content alone is 8192.
  narrow.max_bytes = 4096;
  const NotesFile file(fx.path(), narrow);
  ASSERT_TRUE(notes_create_note(file, "default", "Kept", "short", NoteSource::Manual, {}));
  const std::string before = fx.disk();
  auto grown = notes_create_note(file, "default", "Long", std::string(8192, 'x'), NoteSource::Manual, {});
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().kind, core::ErrorKind::TooLarge);
  EXPECT_NE(grown.error().message.find("notes.json would be "), std::string::npos) << grown.error().message;
  EXPECT_EQ(fx.disk(), before);
  EXPECT_EQ(file.load().notes.size(), 1u);  // the refused note is not held in memory either

  // Refusing a change that grew too large is the caller's error and not a fault of the stored
  // file, so nothing is reported about the file.
  EXPECT_TRUE(recorder.about("notes.json").empty());

  // That file read with a smaller limit: too large, kept, told once.
  test::TempDir other;
  test::SetAsideRecorder other_recorder(other.path());
  test::write_file(other / "notes.json", before);
  NotesFileOptions narrower;
  // The same bytes are valid notes but longer than 64, so size is the only reason this handle has
  // to turn them away.
  narrower.max_bytes = 64;
  const NotesFile small(other / "notes.json", narrower);
  EXPECT_TRUE(small.load().notes.empty());
  EXPECT_FALSE(notes_create_note(small, "default", "Lost?", "", NoteSource::Manual, {}));
  EXPECT_FALSE(small.save(NotesStore{}));
  EXPECT_EQ(test::read_file(other / "notes.json"), before);
  EXPECT_TRUE(corrupt_copies(other.path()).empty());
  // A load, a change and a save have each met the file by now, and together they may cause just
  // one report.
  const auto told = other_recorder.about("notes.json");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].outcome, core::StoreSetAside::Outcome::TooLarge);
}

TEST(NotesStoreFile, TheFirstLoadRemovesTemporariesOfAKilledRun) {
  NotesFixture fx;
  fx.write_disk(notes_store_to_json(NotesStore{}));
  // The name of a temporary holds the process id of its writer. One whose process is gone can be
  // removed, but one with this process's id may belong to a write still under way.
  const auto stale = fx.dir() / ("notes.json.tmp." + std::to_string(test::dead_pid()) + ".4");
  const auto own = fx.dir() / ("notes.json.tmp." + std::to_string(::getpid()) + ".9");
  test::write_file(stale, "{\"notes\":[");
  test::write_file(own, "{\"notes\":[");
  (void)fx.file().load();
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(own));
}

TEST(NotesStoreFile, SaveIsAtomicAgainstKill) {
  NotesFixture fx;
  NotesStore big;
  // Two thousand notes of 2048 bytes make a file of over four megabytes, so a write lasts long
  // enough for the parent to see the temporary file.
  for (int i = 0; i < 2000; ++i)
    big.notes.push_back(store_note(std::to_string(i), "default", "T", std::string(2048, 'x')));
  NotesStore small;
  small.notebooks.push_back({"default", "Notes", "1", "1", std::nullopt});
  small.notes.push_back(store_note("keep", "default", "Kept"));
  // The small store is in place before the fork, so there is a known good file to fall back on
  // from the start.
  ASSERT_TRUE(fx.file().save(small));
  const std::string before = fx.disk();

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    NotesFile own(fx.path());
    // The child saves without end and never returns into the test framework; only the kill stops
    // it. Repeating gives the parent many chances to catch a write.
    for (;;) (void)own.save(big);
  }
  // Kill it while a temporary file is being written.
  bool writing = test::eventually([&] {
    for (const auto& e : std::filesystem::directory_iterator(fx.dir().path()))
      if (e.path().filename().string().starts_with("notes.json.tmp")) return true;
    return false;
  });
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // This check comes after the child has been killed and waited for, so a failure here does not
  // leave it running.
  ASSERT_TRUE(writing);
  std::string after = fx.disk();
  // Both outcomes are right. The child may have finished one or more saves before the kill, so the
  // large store is as valid as the small one; only a mixture of the two or a cut text is not.
  EXPECT_TRUE(after == before || after == notes_store_to_json(big)) << "a half-written file";
  EXPECT_TRUE(notes_store_from_json(after));
}

TEST(NotesStoreFile, ConcurrentChangesAreNotLost) {
  NotesFixture fx;
  constexpr int kThreads = 4, kEach = 25;
  {
    // The inner scope ends the life of the threads, and a jthread joins when destroyed, so the
    // counting below starts after the last change.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // Odd threads use their own handle and even ones the fixture's. Each change reads, adds
        // and writes, so with separate locks two threads could start from the same store and one
        // note would vanish.
        NotesFile same(fx.path());  // a second handle on the file shares its lock
        for (int i = 0; i < kEach; ++i)
          ASSERT_TRUE(notes_create_note(t % 2 ? same : fx.file(), "default", "n", "", NoteSource::Manual, {}));
      });
  }
  EXPECT_EQ(fx.file().load().notes.size(), static_cast<std::size_t>(kThreads * kEach));
  // The file is read on its own as well, since the count above may come from memory. Both must
  // hold 4 x 25 = 100 notes.
  auto disk = notes_store_from_json(fx.disk());
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->notes.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(NotesStoreFile, ReadVersionMovesOnlyWithReadsOfAChangedFile) {
  NotesFixture fx;
  // Even a missing file has a version other than 0, and asking again does not move it.
  const auto missing = fx.file().read_version();
  EXPECT_NE(missing, 0u);
  EXPECT_EQ(fx.file().read_version(), missing);
  ASSERT_TRUE(notes_create_note(fx.file(), "default", "First", "", NoteSource::Manual, {}));
  ASSERT_TRUE(fx.file().update([](NotesStore& s) -> core::Result<bool> {
    s.notes.at(0).title = "Second";
    return true;
  }));
  const auto own = fx.file().read_version();
  EXPECT_EQ(own, missing);  // this process's saves
  auto store = notes_store_from_json(fx.disk());
  store->notes[0].title = "Changed outside";
  fx.write_disk(notes_store_to_json(*store));
  // A new handle picks up the outside change, and the fixture's older handle then reports the same
  // number. The version therefore belongs to the file and not to one handle.
  const auto outside = NotesFile(fx.path()).read_version();
  EXPECT_NE(outside, own);
  EXPECT_EQ(fx.file().read_version(), outside);
  // A file that cannot be parsed is set aside, which is no read of notes.
  fx.write_disk("{ not json");
  EXPECT_EQ(fx.file().read_version(), outside);
}

TEST(NotesStoreFile, SeesChangesMadeByAnotherWriter) {
  NotesFixture fx;
  ASSERT_TRUE(notes_create_note(fx.file(), "default", "First", "", NoteSource::Manual, {}));
  auto store = notes_store_from_json(fx.disk());
  store->notes[0].title = "Changed outside";
  // Writing past the NotesFile stands in for another program, so the next load has to notice the
  // change on disk and not answer from memory.
  fx.write_disk(notes_store_to_json(*store));
  EXPECT_EQ(fx.file().load().notes.at(0).title, "Changed outside");
}

TEST(NotesStoreRepair, GivesLiveNotesANotebook) {
  NotesFixture fx;
  NotesStore s;
  // This notebook is trashed, yet note 5 in it is live. The repair has to bring it back, because a
  // live note must not sit in a trashed notebook.
  s.notebooks.push_back({"zz-trashed", "", "1", "1", "5"});
  // Both tombstones have the same id but different kinds. Bringing the notebook back may drop only
  // the notebook's.
  s.tombstones = {{"zz-trashed", "notebook", "5"}, {"zz-trashed", "note", "5"}};
  // Note 1 has a blank id and goes to default. Notes 2 and 4 share a missing notebook, which must
  // be made once. The notebook id _plans of note 6 gets no notebook, as the expected list shows.
  s.notes = {store_note("1", " \t", "blank id"), store_note("2", "bbbbbbbbbbbb", "a"),
             store_note("3", "aaaaaaaaaaaa", "b"), store_note("4", "bbbbbbbbbbbb", "c"),
             store_note("5", "zz-trashed", "d"), store_note("6", "_plans", "plan")};
  // A trashed note does not call for a notebook, so its missing one is not made.
  Note gone = store_note("7", "missing-for-trashed", "e");
  gone.deleted_at = "3";
  s.notes.push_back(gone);
  fx.write_disk(notes_store_to_json(s));
  // The clock is set before the load because the repair runs in it, and 1234 is what the revived
  // notebook must carry as updated_at.
  fx.set_time(1234);

  NotesStore loaded = fx.file().load();
  std::vector<std::pair<std::string, std::string>> books;
  for (const auto& b : loaded.notebooks) books.emplace_back(b.id, b.name);
  // The existing notebook keeps its place, and the made ones follow in order of id: a comes before
  // b although note 2, which needs b, is listed first. Names take eight characters of the id, so
  // zz-trashed gives zz-trash.
  EXPECT_EQ(books, (std::vector<std::pair<std::string, std::string>>{{"zz-trashed", "Recovered zz-trash"},
                                                                     {"aaaaaaaaaaaa", "Recovered aaaaaaaa"},
                                                                     {"bbbbbbbbbbbb", "Recovered bbbbbbbb"},
                                                                     {"default", "Notes"}}));
  // The trashed one comes back as a change of this computer's; the ones made
  // on demand carry no version of their own.
  for (const auto& b : loaded.notebooks) {
    EXPECT_TRUE(b.live());
    EXPECT_EQ(b.updated_at, b.id == "zz-trashed" ? "1234" : "0") << b.id;
  }
  EXPECT_EQ(loaded.notes[0].notebook_id, "default");
  EXPECT_EQ(loaded.tombstones, (std::vector<Tombstone>{{"zz-trashed", "note", "5"}}));
  // The repair is also saved during the load, so the file and the returned store agree.
  EXPECT_EQ(notes_store_from_json(fx.disk()).value(), loaded);
}

TEST(NotesStoreRepair, NameUsesCharactersNotBytes) {
  EXPECT_EQ(repair_notebook_name("default"), "Notes");
  // Ten letters of two bytes each are cut to eight letters, or 16 bytes. Counting bytes would
  // leave only four letters, or half a letter with an odd limit.
  EXPECT_EQ(repair_notebook_name("éééééééééé"), "Recovered éééééééé");
  EXPECT_EQ(repair_notebook_name("ab"), "Recovered ab");
}

TEST(NotesStoreLoad, RewritesOnlyWhenTheLinkPassChangedSomething) {
  NotesFixture fx;
  NotesStore s;
  s.notebooks.push_back({"default", "Notes", "1", "1", std::nullopt});
  // Both notes are written with empty lists, so the link to Beta shows up only if the load works
  // it out.
  s.notes = {store_note("a", "default", "Alpha", "see [[Beta]]"), store_note("b", "default", "Beta")};
  fx.write_disk(notes_store_to_json(s));
  NotesStore first = fx.file().load();
  EXPECT_EQ(first.notes[0].outgoing_links, std::vector<std::string>{"b"});
  EXPECT_NE(fx.disk().find("\"outgoing_links\": [\n        \"b\""), std::string::npos);

  // A link that resolves to nothing the lists can hold (a self-link) leaves
  // both lists empty: loading again must not write the file every time.
  s.notes = {store_note("a", "default", "Alpha", "me: [[alpha]]")};
  fx.write_disk(notes_store_to_json(s));
  const ino_t written = inode_of(fx.path());
  NotesFile fresh(fx.path());
  (void)fresh.load();
  EXPECT_EQ(inode_of(fx.path()), written);
}

// Outgoing entries are note ids, while unresolved ones are the titles as written in the text.
struct LinkCase {
  const char* content;
  std::vector<std::string> outgoing;
  std::vector<std::string> unresolved;
};

TEST(NotesStoreLinks, ResolvesWikiLinks) {
  // Anything after a bar or a hash is dropped before the title is looked up, and blanks around it
  // are trimmed. A target is listed once however often it occurs, and case does not matter. A
  // blank target or one's own title gives no entry. Gone exists but is trashed, so it stays
  // unresolved. Of three opening brackets the first two open the link and the third becomes part
  // of the title.
  const LinkCase cases[] = {
      {"[[project plan|the plan]] and [[PROJECT PLAN#risks]]", {"plan"}, {}},
      {"[[ Alpha ]] then [[alpha]]", {"alpha"}, {}},
      {"[[Me]] [[   ]] [[#h]]", {}, {}},
      {"[[Gone]] [[Nobody|x]]", {}, {"Gone", "Nobody"}},
      {"[[Spans\nlines]] [[a]b]]", {}, {}},
      {"[[[Alpha]]]", {}, {"[Alpha"}},
      {"[[Ünïcode]] [[ÜNÏCODE]]", {"uni"}, {}},
      {"[[Alpha|x]y]] [[Alpha]]", {"alpha"}, {}},
      // A title that lower-cases into other bytes (the Kelvin sign) or
      // another length (dotted capital I).
      {"[[kiwi]] [[i\u0307stanbul]]", {"kelvin", "istanbul"}, {}},
      {"[[Alph]] [[Alphas]]", {}, {"Alph", "Alphas"}},
  };
  for (const auto& c : cases) {
    // The linking note comes first, at index 0. Two live notes share the title Alpha apart from
    // case; the earlier one wins, so the id alpha2 is never expected.
    std::vector<Note> notes = {store_note("me", "d", "Me", c.content), store_note("plan", "d", "Project Plan"),
                               store_note("alpha", "d", "Alpha"), store_note("alpha2", "d", "ALPHA"),
                               store_note("uni", "d", "ünïcode"), store_note("kelvin", "d", "\u212Aiwi"),
                               store_note("istanbul", "d", "\u0130STANBUL"), store_note("gone", "d", "Gone")};
    // This marks the last note, Gone, as trashed, so it has to stay at the end of the list.
    notes.back().deleted_at = "1";
    notes_store_reindex_titles(notes);
    EXPECT_EQ(notes[0].outgoing_links, c.outgoing) << c.content;
    EXPECT_EQ(notes[0].unresolved_links, c.unresolved) << c.content;
  }
}

// With no link left in any text, every live note's lists empty out.
TEST(NotesStoreLinks, ListsOfTextsWithoutLinksAreCleared) {
  // The brackets in the second text have spaces between them and so do not open a link.
  std::vector<Note> notes = {store_note("a", "d", "A", "plain"), store_note("b", "d", "B", "[ [A] ]")};
  notes[0].outgoing_links = {"b"};
  notes[1].unresolved_links = {"A"};
  // The result tells whether a list changed. Clearing the old entries counts as a change; the
  // second pass below finds nothing to do and returns false, which is what spares the file a
  // rewrite.
  EXPECT_TRUE(notes_store_reindex_titles(notes));
  EXPECT_TRUE(notes[0].outgoing_links.empty());
  EXPECT_TRUE(notes[1].unresolved_links.empty());
  EXPECT_FALSE(notes_store_reindex_titles(notes));
}

TEST(NotesStoreLinks, TrashedNotesKeepTheirListsAndCyclesAreFine) {
  std::vector<Note> notes = {store_note("a", "d", "A", "[[B]]"), store_note("b", "d", "B", "[[A]]"),
                             store_note("t", "d", "T", "[[A]]")};
  notes[2].deleted_at = "1";
  // The text links to A, so a pass over this note would replace the stale entry. That the entry
  // remains shows that trashed notes are skipped.
  notes[2].unresolved_links = {"stale"};
  EXPECT_TRUE(notes_store_reindex_titles(notes));
  EXPECT_EQ(notes[0].outgoing_links, std::vector<std::string>{"b"});
  EXPECT_EQ(notes[1].outgoing_links, std::vector<std::string>{"a"});
  EXPECT_EQ(notes[2].unresolved_links, std::vector<std::string>{"stale"});
  EXPECT_FALSE(notes_store_reindex_titles(notes));
}

TEST(NotesStoreLinks, ScanStaysLinearOnHostileText) {
  // Each of these would take a backtracking or naive scan quadratic time.
  const std::string texts[] = {std::string(1 << 21, '['), [] {
                                 std::string s;
                                 while (s.size() < (1 << 21)) s += "[[a#";
                                 return s;
                               }(),
                               [] {
                                 std::string s;
                                 while (s.size() < (1 << 21)) s += "[[a|b";
                                 return s;
                               }(),
                               [] {
                                 std::string s;
                                 while (s.size() < (1 << 21)) s += "[](attachment:";
                                 return s;
                               }()};
  // Both scanners run over each text, and since no link is ever closed, both must find nothing.
  for (const auto& t : texts) {
    EXPECT_TRUE(wiki_link_targets(t).empty());
    EXPECT_TRUE(attachment_links(t).empty());
  }
}

TEST(NotesStoreLinks, AttachmentLinksAreFoundAsWritten) {
  // The third link has a space in its id and the fourth has no id, so neither counts. An empty
  // label is accepted.
  auto links = attachment_links(
      "[Plan](attachment:3f2a) [](attachment:../../x) [bad](attachment:a b) [x](attachment:)");
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].label, "Plan");
  EXPECT_EQ(links[0].attachment_id, "3f2a");
  EXPECT_EQ(links[1].label, "");
  EXPECT_EQ(links[1].attachment_id, "../../x");  // an id to look up, never a path
}

TEST(NotesStoreFile, HugeNoteAndPathCharactersRoundTrip) {
  NotesFixture fx;
  std::string ten_mb(10 << 20, 'a');
  // The link stands behind ten megabytes of plain text, so it is found only if the scan reaches
  // the very end.
  ten_mb += "[[../etc/passwd]]";
  auto note = notes_create_note(fx.file(), "default", "..\\/..:*?<>|", ten_mb, NoteSource::Manual, {});
  ASSERT_TRUE(note);
  // The target is merely a title that no note has, so its dots and slashes are kept as written.
  EXPECT_EQ(note->unresolved_links, std::vector<std::string>{"../etc/passwd"});
  auto again = notes_store_from_json(fx.disk());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->notes.at(0).content, ten_mb);
  EXPECT_EQ(again->notes.at(0).title, "..\\/..:*?<>|");
}

TEST(NotesStoreFile, IllFormedTextFromACallerStillSavesAReadableFile) {
  NotesFixture fx;
  ASSERT_TRUE(notes_create_note(fx.file(), "default", "ok", "keep me", NoteSource::Manual, {}));
  // The title, the content and the tag are each ill-formed in their own way. The reader refuses
  // invalid UTF-8, so writing these bytes as they are would make the whole file unreadable, the
  // first note included.
  ASSERT_TRUE(notes_create_note(fx.file(), "default", "bad \xC3", "\xff\xfe", NoteSource::Manual, {"\x80"}));
  auto disk = notes_store_from_json(fx.disk());
  ASSERT_TRUE(disk) << disk.error().message;
  EXPECT_EQ(disk->notes.at(0).content, "keep me");
  // Neither byte can begin a character, so each becomes a replacement character of its own, three
  // bytes long.
  EXPECT_EQ(disk->notes.at(1).content, "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(NotesFile(fx.path()).load().notes.size(), 2u);
}

TEST(NotesStoreFile, DuplicateIdsAreKept) {
  NotesFixture fx;
  NotesStore s;
  s.notebooks.push_back({"default", "Notes", "1", "1", std::nullopt});
  // Two notes with one id can arrive from a file, and loading must not drop either. An update by
  // id changes the first match and leaves the second alone.
  s.notes = {store_note("same", "default", "One"), store_note("same", "default", "Two")};
  fx.write_disk(notes_store_to_json(s));
  ASSERT_TRUE(notes_update_note(fx.file(), "same", std::string("Uno"), std::nullopt, std::nullopt,
                                RevisionSource::user_edit()));
  auto disk = notes_store_from_json(fx.disk());
  ASSERT_EQ(disk->notes.size(), 2u);
  EXPECT_EQ(disk->notes[0].title, "Uno");
  EXPECT_EQ(disk->notes[1].title, "Two");
}

TEST(NotesSections, HeadingsAndEnds) {
  EXPECT_EQ(notes_section_heading("summary"), "## Summary");
  // The key is matched exactly, so a capital letter already makes it unknown.
  EXPECT_EQ(notes_section_heading("Summary"), std::nullopt);
  // The search starts at from and gives the offset of the next section heading, or the length of
  // the text if there is none. A heading must begin its line and fill it, so "## Notes more" and
  // "a ## Summary" do not count, while a single hash and a carriage return at the end are
  // accepted. In the last text the first heading takes 11 bytes and the body 5, so a search from
  // 11 ends at 16, while one from 0 stops on the heading it starts at.
  struct Case {
    std::string text;
    std::size_t from, end;
  } cases[] = {
      {"no headings here", 0, 16},
      {"a\n## Notes more\nb", 0, 17},
      {"a\n## Notes", 0, 2},
      {"a ## Summary\n", 0, 13},
      {"x\n# Notes\r\n## Summary\n", 0, 2},
      {"## Summary\nbody\n## Action Items\n", 0, 0},
      {"## Summary\nbody\n## Action Items\n", 11, 16},
  };
  for (const auto& c : cases) EXPECT_EQ(notes_section_end(c.text, c.from), c.end) << c.text;
}

}  // namespace
}  // namespace quelby::notes
