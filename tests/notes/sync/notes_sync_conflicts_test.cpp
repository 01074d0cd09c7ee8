// Two computers of one account on one cloud that keeps its rows: the
// changes that used to be lost (deletions, renames, moves, same-second
// edits, a store set aside, a cloud that deletes everything).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include <nlohmann/json.hpp>

#include "fakes/fake_cloud.h"
#include "notes/store/note_ops.h"
#include "notes/store/notebook_ops.h"
#include "notes/sync/notes_cloud_sync.h"
#include "../store/notes_fixture.h"

namespace quelby::notes {
namespace {

using test::FakeCloud;
using test::FakeResponse;

// Unix seconds for 2023-11-14T22:13:20Z, where each shared clock starts. The "+ n" times in the
// comments below are seconds after it.
constexpr std::int64_t kStart = 1'700'000'000;

// One computer: its notes.json (on the shared clock) and its stored cursor.
struct Computer {
  // The lambda copies the shared pointer, so the file keeps the clock alive and sees each step the
  // test makes in it. Both computers given one pointer agree on the second.
  explicit Computer(std::shared_ptr<std::atomic<std::int64_t>> clock)
      : file(dir / "notes.json", NotesFileOptions{[clock] {
               return Clock::time_point(std::chrono::seconds(clock->load()));
             }}) {}
  // Declared before `file`, whose path is built from it: members are constructed in declaration
  // order, whatever the initializer list says.
  test::TempDir dir;
  NotesFile file;
  std::string cursor;

  // Reads the store afresh on each call and returns it by value, so a store kept in a local does
  // not show later changes.
  NotesStore store() const { return file.load(); }
  // Finds trashed notes too; null means the id is not in the store at all. The pointer points into
  // `s`, so with a temporary, as in `b.note(b.store(), x)->live()`, it lasts just to the end of
  // that expression. To keep it longer, hold the store in a local first.
  const Note* note(const NotesStore& s, const std::string& id) const {
    for (const auto& n : s.notes)
      if (n.id == id) return &n;
    return nullptr;
  }
};

class NotesTwoComputersTest : public ::testing::Test {
protected:
  NotesTwoComputersTest() {
    cloud.add_session("ada@example.com", "tok-1");
    // The init-capture copies the pointer instead of capturing `this`. The cloud stamps its rows
    // by the same clock as the computers, so their times can be compared.
    cloud.keep_records([clock = clock] { return Clock::time_point(std::chrono::seconds(clock->load())); });
  }
  CloudSyncEndpoint endpoint() const { return {*core::HttpClient::create(), cloud.base_url(), "tok-1"}; }
  // One cycle, a second after whatever came before, so two cycles in a row do not share a second.
  // A failed cycle leaves the cursor where it was and returns an empty outcome. EXPECT is used
  // because gtest's ASSERT macros need a function returning void.
  NotesSyncOutcome sync(Computer& c) {
    clock->fetch_add(1);
    auto out = notes_cloud_sync(c.file, endpoint(), c.cursor);
    EXPECT_TRUE(out) << out.error().message;
    if (!out) return {};
    c.cursor = out->cursor;
    return *out;
  }
  std::string create(Computer& c, const std::string& title) {
    auto made = notes_create_note(c.file, "default", title, "text of " + title, NoteSource::Manual, {});
    EXPECT_TRUE(made) << made.error().message;
    return made ? made->id : std::string();
  }
  // A note A made and trashed, the deletion in the cloud and pulled by B.
  std::string trashed_on_both(const std::string& title) {
    // Leaves the clock 4 seconds on: the first two cycles run at + 1 and + 2, the deletion is made
    // at + 2, and the last two cycles carry it at + 3 and + 4.
    const std::string x = create(a, title);
    sync(a);
    sync(b);
    EXPECT_TRUE(notes_delete_note(a.file, x));
    sync(a);
    sync(b);
    EXPECT_FALSE(b.note(b.store(), x)->live());
    return x;
  }
  // Does not move the clock, so two edits in a row fall in the same second. A failed ASSERT leaves
  // this helper, not the test that called it.
  void edit(Computer& c, const std::string& id, const std::string& content) {
    auto n = notes_update_note(c.file, id, std::nullopt, content, std::nullopt, RevisionSource::of(RevisionSource::Kind::UserEdit));
    ASSERT_TRUE(n) << n.error().message;
  }

  // Must stay above `a` and `b`, which copy the pointer while they are constructed.
  std::shared_ptr<std::atomic<std::int64_t>> clock = std::make_shared<std::atomic<std::int64_t>>(kStart);
  FakeCloud cloud;
  Computer a{clock};
  Computer b{clock};
};

// B's edit is in the cloud before A empties its trash. A must end without the note and B with it
// in the trash; the last cycle on A shows that it is not pulled back. The second pass runs on the
// same computers, with the first pass's note still on B.
TEST_F(NotesTwoComputersTest, EmptyingTheTrashWinsOverAnEditMadeElsewhere) {
  for (bool purge_one : {false, true}) {
    SCOPED_TRACE(purge_one ? "purge" : "empty trash");
    const std::string x = create(a, purge_one ? "purged" : "emptied");
    sync(a);
    sync(b);
    ASSERT_TRUE(notes_delete_note(a.file, x));
    // Makes B's edit 5 seconds newer than the trashing, so a plain "latest change wins" would
    // bring the note back.
    clock->fetch_add(5);
    edit(b, x, "edited on b after a trashed it");
    sync(b);
    if (purge_one) ASSERT_TRUE(notes_purge_note(a.file, x));
    else ASSERT_TRUE(notes_empty_trash(a.file));
    sync(a);
    sync(b);
    sync(a);
    EXPECT_EQ(a.note(a.store(), x), nullptr);
    const NotesStore on_b = b.store();
    ASSERT_NE(b.note(on_b, x), nullptr);
    EXPECT_FALSE(b.note(on_b, x)->live());
    EXPECT_TRUE(a.store().tombstones.empty());
  }
}

// A's cycle meets B's newer text while its own deletion is still unsent. The note stays in the
// trash with its own text, and B's words are kept beside it.
TEST_F(NotesTwoComputersTest, ATrashedNoteKeepsThePulledTextAsARevision) {
  const std::string x = create(a, "kept");
  sync(a);
  sync(b);
  ASSERT_TRUE(notes_delete_note(a.file, x));
  clock->fetch_add(5);
  edit(b, x, "b's words");
  sync(b);
  sync(a);
  const NotesStore on_a = a.store();
  ASSERT_NE(a.note(on_a, x), nullptr);
  EXPECT_FALSE(a.note(on_a, x)->live());
  EXPECT_EQ(a.note(on_a, x)->content, "text of kept");
  // Counted, not just looked for: storing the pulled text twice would fail here.
  ASSERT_EQ(std::count_if(on_a.revisions.begin(), on_a.revisions.end(),
                          [](const NoteRevision& r) { return r.content == "b's words"; }),
            1);
  // b gets the deletion.
  sync(b);
  EXPECT_FALSE(b.note(b.store(), x)->live());
}

// A's first cycle after the rename comes before B has sent it, when A still holds "Proj". The
// later rounds take the new name to A and check that nothing turns it back on B.
TEST_F(NotesTwoComputersTest, ANotebookRenameIsNotRevertedByAnOlderRow) {
  auto book = notes_create_notebook(a.file, "Proj");
  ASSERT_TRUE(book);
  sync(a);
  sync(b);
  clock->fetch_add(5);
  ASSERT_TRUE(notes_rename_notebook(b.file, book->id, "Proj C"));
  sync(a);  // a pushes nothing it did not change
  sync(b);
  sync(a);
  sync(b);
  for (Computer* c : {&a, &b}) {
    const NotesStore s = c->store();
    auto it = std::find_if(s.notebooks.begin(), s.notebooks.end(), [&](const Notebook& nb) { return nb.id == book->id; });
    ASSERT_NE(it, s.notebooks.end());
    EXPECT_EQ(it->name, "Proj C");
  }
}

TEST_F(NotesTwoComputersTest, AMoveIntoTheDefaultNotebookReachesTheOtherComputer) {
  auto book = notes_create_notebook(a.file, "Work");
  ASSERT_TRUE(book);
  const std::string x = create(a, "moved");
  ASSERT_TRUE(notes_move_note(a.file, x, book->id));
  sync(a);
  sync(b);
  // Without this check the test could pass on a B that had the note in "default" all along.
  ASSERT_EQ(b.note(b.store(), x)->notebook_id, book->id);
  clock->fetch_add(5);
  ASSERT_TRUE(notes_move_note(a.file, x, "default"));
  sync(a);
  sync(b);
  EXPECT_EQ(b.note(b.store(), x)->notebook_id, "default");
}

// Both edits fall at + 7: two cycles, then 5 seconds. Time cannot settle which is newer, and the
// test leaves the winner open; it asks just that both computers agree.
TEST_F(NotesTwoComputersTest, SameSecondEditsEndTheSameOnBoth) {
  const std::string x = create(a, "twice");
  sync(a);
  sync(b);
  clock->fetch_add(5);
  edit(a, x, "alpha");
  edit(b, x, "beta");
  // Several rounds, so that each side both sends its text and sees the other's, and an endless
  // swap of the two would show.
  for (int i = 0; i < 3; ++i) {
    sync(a);
    sync(b);
  }
  const std::string on_a = a.note(a.store(), x)->content;
  EXPECT_EQ(on_a, b.note(b.store(), x)->content);
  // The words that lost stay as a revision where they were written.
  const Computer& loser = on_a == "alpha" ? b : a;
  const std::string lost = on_a == "alpha" ? "beta" : "alpha";
  const NotesStore s = loser.store();
  EXPECT_TRUE(std::any_of(s.revisions.begin(), s.revisions.end(), [&](const NoteRevision& r) { return r.content == lost; }));
}

// The deletion was made at + 2 and the restore comes at + 9. A's second cycle is the risky one:
// taking the pulled deletion as news would trash the note again.
TEST_F(NotesTwoComputersTest, ARestoreAfterTheDeletionReachedTheCloudStands) {
  const std::string x = trashed_on_both("back");
  clock->fetch_add(5);
  ASSERT_TRUE(notes_restore_note(a.file, x));  // on the computer that deleted it
  sync(a);
  sync(a);  // pulls the cloud's record of its own deletion
  sync(b);
  EXPECT_TRUE(a.note(a.store(), x)->live());
  EXPECT_TRUE(b.note(b.store(), x)->live());
}

// B makes its first note into "Notes" before it has pulled A's rename of
// that notebook: one notebook, named as A named it.
TEST_F(NotesTwoComputersTest, TheDefaultNotebookKeepsARenameMadeElsewhere) {
  // A's rename is made at + 6 and B's notebook at + 12, so choosing the later of the two by time
  // would lose "Inbox".
  create(a, "first on a");
  sync(a);
  clock->fetch_add(5);
  ASSERT_TRUE(notes_rename_notebook(a.file, "default", "Inbox"));
  sync(a);
  clock->fetch_add(5);
  create(b, "first on b");  // B makes its own "default" now
  for (int i = 0; i < 2; ++i) {
    sync(b);
    sync(a);
  }
  for (Computer* c : {&a, &b}) {
    const NotesStore s = c->store();
    std::vector<std::pair<std::string, std::string>> books;
    for (const auto& nb : s.notebooks) books.emplace_back(nb.id, nb.name);
    // Compares the whole list, deleted notebooks included, so a second notebook under another id
    // fails as well as a wrong name.
    EXPECT_EQ(books, (std::vector<std::pair<std::string, std::string>>{{"default", "Inbox"}}));
  }
}

// Each computer makes the notebook before either has synced, A one second ahead of B, so neither
// can find the other's. They must still end with one live notebook.
TEST_F(NotesTwoComputersTest, QuickSavesOnTwoComputersMakeOneDictationsNotebook) {
  for (Computer* c : {&a, &b}) {
    auto book = notes_notebook_named_or_new(c->file, "Dictations");
    ASSERT_TRUE(book) << book.error().message;
    ASSERT_TRUE(notes_create_note(c->file, *book, "said", "words", NoteSource::Dictation, {}));
    clock->fetch_add(1);
  }
  sync(a);
  sync(b);
  sync(a);
  for (Computer* c : {&a, &b}) {
    const NotesStore s = c->store();
    EXPECT_EQ(std::count_if(s.notebooks.begin(), s.notebooks.end(),
                            [](const Notebook& nb) { return nb.live() && nb.name == "Dictations"; }),
              1);
    // Takes the last notebook in the list as the shared one. The count is 2 just when the notes of
    // both computers point to its id, so a note left under a dropped notebook fails.
    EXPECT_EQ(std::count_if(s.notes.begin(), s.notes.end(),
                            [&](const Note& n) { return n.notebook_id == s.notebooks.back().id; }),
              2);
  }
}

// A edits the note in its trash after B restored it: the restore wins, and
// A's edit goes out with it.
TEST_F(NotesTwoComputersTest, AnEditInTheTrashAfterARestoreElsewhereEndsLiveOnBoth) {
  // B restores at + 9 and A edits at + 15 without having pulled that, so the newest change comes
  // from a copy that is still in the trash. Its text must win, but not its trashed state.
  const std::string x = trashed_on_both("binned");
  clock->fetch_add(5);
  ASSERT_TRUE(notes_restore_note(b.file, x));
  sync(b);
  clock->fetch_add(5);
  edit(a, x, "edited in a's trash");
  for (int i = 0; i < 2; ++i) {
    sync(a);
    sync(b);
  }
  for (Computer* c : {&a, &b}) {
    const NotesStore held = c->store();
    const Note* n = c->note(held, x);
    ASSERT_NE(n, nullptr);
    EXPECT_TRUE(n->live());
    EXPECT_EQ(n->content, "edited in a's trash");
  }
}

TEST(NotesPullGuard, AMassDeletionFromTheCloudIsHeldBack) {
  struct Case {
    int live, deleted;
    bool held;
  };
  // The rows stand on both sides of two limits. 10 of 12 is held but 9 of 12 is not, though that
  // is three quarters; 10 of 20, exactly half, is held but 10 of 21 is not.
  for (const Case& c : {Case{12, 10, true}, Case{12, 9, false}, Case{21, 10, false}, Case{20, 10, true}}) {
    SCOPED_TRACE(::testing::Message() << c.deleted << " of " << c.live);
    auto clock = std::make_shared<std::atomic<std::int64_t>>(kStart);
    FakeCloud cloud;
    cloud.add_session("ada@example.com", "tok-1");
    cloud.keep_records([clock] { return Clock::time_point(std::chrono::seconds(clock->load())); });
    const CloudSyncEndpoint to{*core::HttpClient::create(), cloud.base_url(), "tok-1"};
    Computer a{clock}, b{clock};
    std::vector<std::string> ids;
    for (int i = 0; i < c.live; ++i) {
      ids.push_back(notes_create_note(a.file, "default", "n" + std::to_string(i), "", NoteSource::Manual, {})->id);
    }
    // Calls the sync directly with an empty cursor, so A sends its notes and B then pulls them
    // all.
    auto first = notes_cloud_sync(a.file, to, "");
    ASSERT_TRUE(first);
    auto pulled = notes_cloud_sync(b.file, to, "");
    ASSERT_TRUE(pulled);
    // Another computer, or a cloud gone wrong, deletes many at once.
    clock->fetch_add(5);
    // The first `c.deleted` ids, in the order the notes were made.
    nlohmann::json body = {{"ids", std::vector<std::string>(ids.begin(), ids.begin() + c.deleted)}};
    core::HttpRequest del;
    // Sent by hand, past both computers: B has no deletion of its own to send and learns of these
    // from its pull alone.
    del.method = "POST";
    del.url = cloud.base_url() + "/api/notes/delete";
    del.headers.set("Authorization", "Bearer tok-1");
    del.body = body.dump();
    ASSERT_TRUE(to.client.send(del));
    clock->fetch_add(5);
    auto out = notes_cloud_sync(b.file, to, pulled->cursor);
    ASSERT_TRUE(out) << out.error().message;
    const NotesStore s = b.store();
    const auto live = std::count_if(s.notes.begin(), s.notes.end(), [](const Note& n) { return n.live(); });
    if (c.held) {
      EXPECT_EQ(live, c.live);
      // The unmoved cursor makes the next cycle ask for the same deletions; moving it on would
      // skip them for good.
      EXPECT_EQ(out->cursor, pulled->cursor);  // asked for again
      EXPECT_EQ(out->guard_trips,
                (std::vector<GuardTrip>{{"notes", GuardSide::Pull, std::size_t(c.deleted), std::size_t(c.live)}}));
      // A cycle from an empty cursor (a sign-in) forgets what the cloud held
      // and would push every live note: the held ones stay out, so the
      // deletion made elsewhere stands in the cloud until the user answers.
      clock->fetch_add(5);
      auto afresh = notes_cloud_sync(b.file, to, "");
      ASSERT_TRUE(afresh) << afresh.error().message;
      EXPECT_EQ(afresh->notes_pushed, 0u);
      std::size_t deleted_in_cloud = 0;
      for (const auto& text : cloud.kept_rows("ada@example.com", "notes")) {
        // A row without "deleted_at" reads as null here and so counts as live.
        if (!nlohmann::json::parse(text).value("deleted_at", nlohmann::json()).is_null()) ++deleted_in_cloud;
      }
      EXPECT_EQ(deleted_in_cloud, std::size_t(c.deleted));
    } else {
      EXPECT_EQ(live, c.live - c.deleted);
      EXPECT_NE(out->cursor, pulled->cursor);
      EXPECT_TRUE(out->guard_trips.empty());
    }
  }
}

TEST(NotesSetAsideStore, PullsEverythingBackPushesOnlyItsOwnAndDeletesNothing) {
  testing::NotesFixture fx;
  FakeCloud cloud;
  cloud.add_session("ada@example.com", "tok-1");
  const CloudSyncEndpoint to{*core::HttpClient::create(), cloud.base_url(), "tok-1"};
  // JSON cut off in the middle of an array, so it cannot be parsed.
  fx.write_disk("{\"notebooks\": [], \"notes\": [");
  EXPECT_TRUE(fx.file().load().notes.empty());  // set aside, started anew
  fx.advance(10);
  auto mine = notes_create_note(fx.file(), "default", "made since", "", NoteSource::Manual, {});
  auto doomed = notes_create_note(fx.file(), "default", "deleted since", "", NoteSource::Manual, {});
  ASSERT_TRUE(mine && doomed);
  ASSERT_TRUE(notes_delete_note(fx.file(), doomed->id));
  // A fixed reply: both cycles below get this same row.
  cloud.set_reply("GET", "/api/notes", FakeResponse::json(R"([{"client_id":"from-before","title":"old","content":"o",)"
                                                          R"("updated_at":"2023-11-14T22:13:20Z"}])"));

  // The cursor passed in lies far ahead, yet the request must ask from 1970: after a reset the
  // stored cursor no longer says what this store holds.
  auto out = notes_cloud_sync(fx.file(), to, "2030-01-01T00:00:00Z");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(cloud.calls("GET", "/api/notes").at(0).raw.target, "/api/notes?since=1970-01-01T00%3A00%3A00Z");
  // The deletion made since the reset is held over, not dropped: its tombstone is still in the
  // store after this cycle.
  EXPECT_TRUE(cloud.calls("POST", "/api/notes/delete").empty());
  const auto pushed = nlohmann::json::parse(cloud.calls("POST", "/api/notes").at(0).body)["notes"];
  // Neither the row just pulled nor the deleted note goes out.
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0]["client_id"], mine->id);
  NotesStore after = fx.file().load();
  // The cycle clears the reset mark, which is what lets the next one run as usual.
  EXPECT_FALSE(after.sync_reset_at);
  EXPECT_TRUE(std::any_of(after.notes.begin(), after.notes.end(), [](const Note& n) { return n.id == "from-before"; }));
  ASSERT_EQ(after.tombstones.size(), 1u);

  // From now on an ordinary cycle: the stored cursor, and the deletion goes out.
  ASSERT_TRUE(notes_cloud_sync(fx.file(), to, out->cursor));
  // The cursor is now the "updated_at" of the pulled row, with its colons percent-encoded.
  EXPECT_EQ(cloud.calls("GET", "/api/notes").at(1).raw.target, "/api/notes?since=2023-11-14T22%3A13%3A20Z");
  ASSERT_EQ(cloud.calls("POST", "/api/notes/delete").size(), 1u);
  EXPECT_TRUE(fx.file().load().tombstones.empty());
}

// The reply is whole, valid JSON, but the server closes partway through sending it. The error must
// be the client's own text, and no notes file may be written.
TEST(NotesPullBody, ABodyCutShortFailsWithTheClientsTextNotUnreachable) {
  testing::NotesFixture fx;
  FakeCloud cloud;
  cloud.add_session("ada@example.com", "tok-1");
  const CloudSyncEndpoint to{*core::HttpClient::create(), cloud.base_url(), "tok-1"};
  test::Route cut = test::Route::answer(FakeResponse::json(R"([{"client_id":"x","title":"t","content":"c",)"
                                                           R"("updated_at":"2024-01-01T00:00:00Z"}])"));
  cut.behaviour = test::Behaviour::CloseMidBody;
  cloud.server().on("GET", "/api/notes", cut);
  auto out = notes_cloud_sync(fx.file(), to, "");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "the connection closed before the whole response arrived");
  EXPECT_FALSE(std::filesystem::exists(fx.path()));
}

// The head came, then nothing until the client's time ran out: no answer,
// whatever had arrived.
TEST(NotesPullBody, APullThatStallsAfterItsHeadIsUnreachable) {
  testing::NotesFixture fx;
  FakeCloud cloud;
  cloud.add_session("ada@example.com", "tok-1");
  core::HttpClientOptions quick;
  // Bounds the whole request, so the test waits about this long and not the hour set as the pause
  // between chunks.
  quick.total_timeout = std::chrono::milliseconds(300);
  const CloudSyncEndpoint to{*core::HttpClient::create(quick), cloud.base_url(), "tok-1"};
  test::Route stalled = test::Route::answer(FakeResponse::json("[]"));
  stalled.chunk_size = 1;  // "[", then nothing
  stalled.chunk_pause = std::chrono::hours(1);
  cloud.server().on("GET", "/api/notes", stalled);
  auto out = notes_cloud_sync(fx.file(), to, "");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "cloud_unreachable");
  // A failed pull leaves the disk as it was: not even an empty store is created.
  EXPECT_FALSE(std::filesystem::exists(fx.path()));
}

}  // namespace
}  // namespace quelby::notes
