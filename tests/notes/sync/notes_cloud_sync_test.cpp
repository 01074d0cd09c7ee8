/*
 * Checks one notes sync cycle at a time from both ends: the requests a fake cloud receives and the
 * store file the cycle leaves on disk. A test saves a starting store, may script the cloud's
 * answers, runs a cycle from a cursor, then compares the outcome, the recorded calls and the
 * reloaded store. The store file is shared by the cycles of one test, so what one cycle writes is
 * where the next begins; the cursor is not carried over and is passed by hand. Edits made from
 * inside request handlers stand for the user's saves while a cycle is under way.
 */
#include "notes/sync/notes_cloud_sync.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/fake_cloud.h"
#include "../store/notes_fixture.h"
#include "support/log_capture.h"

namespace quelby::notes {
namespace {

using test::Behaviour;
using test::FakeCloud;
using test::FakeResponse;

// The id is repeated in the title and content, so a check can tell whose text survived a merge.
// Times are Unix seconds in decimal, as the store holds them, while the cloud's rows carry ISO
// 8601 text. The title is built from n.id because the parameter has been moved from by then.
Note note_at(std::string id, std::string notebook, std::uint64_t updated) {
  Note n;
  n.id = std::move(id);
  n.notebook_id = std::move(notebook);
  n.title = "title " + n.id;
  n.content = "content " + n.id;
  n.created_at = std::to_string(updated);
  n.updated_at = std::to_string(updated);
  return n;
}

// Created and updated get the same time; a test that needs a deleted notebook sets deleted_at
// afterwards.
Notebook notebook_named(std::string id, std::string name, std::uint64_t updated) {
  return Notebook{std::move(id), std::move(name), std::to_string(updated), std::to_string(updated), std::nullopt};
}

class NotesSyncTest : public ::testing::Test {
protected:
  // The token has to be the one endpoint() sends.
  NotesSyncTest() { cloud.add_session("ada@example.com", "tok-1"); }
  CloudSyncEndpoint endpoint() const { return {*core::HttpClient::create(), cloud.base_url(), "tok-1"}; }
  // Saves the whole store, what it notes of the cloud included. A test that goes on after a cycle
  // must therefore start from stored(), or the next cycle would find no cloud_versions and send
  // the records again.
  void seed(const NotesStore& store) { ASSERT_TRUE(notes_store_save(fx.file(), store)); }
  NotesStore stored() const { return notes_store_load(fx.file()); }
  core::Result<NotesSyncOutcome> run(std::string_view cursor) { return notes_cloud_sync(fx.file(), endpoint(), cursor); }
  // The body of one push, counted from 0 over all the cycles of the test so far; null when fewer
  // pushes were made.
  nlohmann::json pushed(const std::string& path, std::size_t call = 0) const {
    auto calls = cloud.calls("POST", path);
    if (calls.size() <= call) return nullptr;
    return nlohmann::json::parse(calls[call].body);
  }

  testing::NotesFixture fx;
  FakeCloud cloud;
};

// Four notes and notebooks are live and two are deleted without a tombstone. The deleted ones,
// "gone" and "n3", must not appear among the pushed rows.
TEST_F(NotesSyncTest, FirstCyclePushesEveryLiveRecord) {
  NotesStore s;
  s.notebooks = {notebook_named("default", "Notes", 100), notebook_named("unfiled", "Unfiled", 200)};
  s.notebooks.push_back(notebook_named("gone", "Gone", 300));
  s.notebooks.back().deleted_at = "400";
  s.notes = {note_at("n1", "default", 1'700'000'000), note_at("n2", "unfiled", 1'700'000'100)};
  s.notes[0].is_todo = true;
  s.notes[0].todo_due = "2026-03-01T09:30:00Z";
  s.notes[0].lead_times = std::vector<std::uint32_t>{15, 30};
  s.notes.push_back(note_at("n3", "default", 5));
  s.notes.back().deleted_at = "6";
  seed(s);

  auto out = run("");
  ASSERT_TRUE(out) << out.error().message;
  // An empty cursor is asked for as 1970, and as no row comes back to move it on, it is also what
  // the outcome returns.
  EXPECT_EQ(out->cursor, "1970-01-01T00:00:00Z");
  EXPECT_EQ(out->notebooks_pushed, 2u);
  EXPECT_EQ(out->notes_pushed, 2u);
  EXPECT_FALSE(out->clobber_guard_tripped);
  EXPECT_EQ(cloud.calls("GET", "/api/folders").at(0).raw.target, "/api/folders?since=1970-01-01T00%3A00%3A00Z");
  EXPECT_EQ(cloud.calls("GET", "/api/notes").at(0).raw.target, "/api/notes?since=1970-01-01T00%3A00%3A00Z");
  // The stored 100 and 200 seconds become 00:01:40 and 00:03:20. Comparing whole texts works
  // because the JSON library writes an object's keys in sorted order.
  EXPECT_EQ(pushed("/api/folders").dump(),
            R"({"folders":[{"client_id":"default","name":"Notes","updated_at":"1970-01-01T00:01:40Z"},)"
            R"({"client_id":"unfiled","name":"Unfiled","updated_at":"1970-01-01T00:03:20Z"}]})");
  const auto notes = pushed("/api/notes");
  ASSERT_EQ(notes["notes"].size(), 2u);
  // A note in the notebook "default" goes out with a null folder, the one in "unfiled" with that
  // id. The pull does the reverse and reads null as "default".
  EXPECT_EQ(notes["notes"][0].dump(),
            R"({"client_id":"n1","content":"content n1","folder_client_id":null,"metadata":{"is_todo":true,)"
            R"("lead_fired":[],"lead_times":[15,30],"reminder_at":null,"reminder_fired":false,"todo_completed":null,)"
            R"("todo_due":"2026-03-01T09:30:00Z","todo_due_fired":false},"title":"title n1",)"
            R"("updated_at":"2023-11-14T22:13:20Z"})");
  EXPECT_EQ(notes["notes"][1]["folder_client_id"], "unfiled");
  // Nothing pulled and no tombstones: the records are left as they were; the
  // store notes what the cloud now holds, so a later cycle sends nothing
  // again, and only what changed here after that.
  NotesStore after = stored();
  // One version for each of the two notebooks and two notes that were pushed, none for the deleted
  // ones. They are cleared before the comparison because the seeded store had none, so the rest
  // must match exactly.
  EXPECT_EQ(after.cloud_versions.size(), 4u);
  after.cloud_versions.clear();
  s.cloud_versions.clear();
  EXPECT_EQ(after, s);
  // The live records are all stamped later than cursor 1, so stamps alone would send them again.
  // What holds them back is that the cloud is noted to have them as they are.
  auto again = run("1");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->notes_pushed + again->notebooks_pushed, 0u);
  EXPECT_EQ(cloud.calls("POST", "/api/notes").size(), 1u);
  NotesStore edited = stored();
  // Only the content changes and updated_at stays, so the cycle has to notice the edit by what the
  // record holds, not by a newer time.
  edited.notes[1].content = "edited";
  seed(edited);
  again = run("1");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->notes_pushed, 1u);
  // Call 1 is this third cycle's push, as the second cycle posted no notes.
  EXPECT_EQ(pushed("/api/notes", 1)["notes"][0]["client_id"], "n2");
  // A cycle from the start (a sign-in, maybe to another account) knows
  // nothing of what that cloud holds: every live record goes.
  again = run("");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->notes_pushed, 2u);
  EXPECT_EQ(again->notebooks_pushed, 2u);
}

TEST_F(NotesSyncTest, MergesPulledRows) {
  // Offsets from S decide each case. A local stamp after S counts as changed here since the last
  // cycle, one before it as unchanged. "changed-both" (S + 50) loses to S + 100 and leaves a
  // revision; "changed-cloud" (S - 50) loses to the same stamp and leaves none; "newer-here" (S +
  // 90) beats S + 20 and is pushed.
  const std::uint64_t S = 1'700'000'000;  // the cursor's time
  NotesStore s;
  s.notebooks = {notebook_named("default", "Notes", 1), notebook_named("work", "Work", 1)};
  s.notes = {note_at("changed-both", "work", S + 50), note_at("changed-cloud", "work", S - 50),
             note_at("same-second", "work", S + 10), note_at("newer-here", "work", S + 90),
             note_at("dies", "work", S - 10)};
  // Seeded so that the revision kept of the losing text can be checked for the note's tags and for
  // its parent.
  s.notes[0].tags = {"t"};
  s.notes[0].current_revision = "rev-0";
  seed(s);
  const auto iso = [](std::uint64_t secs) { return unix_secs_to_iso8601(secs); };
  nlohmann::json folders = nlohmann::json::array({
      {{"client_id", "work"}, {"name", "Work 2"}, {"updated_at", iso(S + 5)}},
      {{"client_id", "new-nb"}, {"name", "New"}, {"updated_at", iso(S + 7)}, {"server_updated_at", iso(S + 400)}},
      {{"client_id", "ghost"}, {"name", "x"}, {"updated_at", iso(S)}, {"deleted_at", iso(S)}},
  });
  nlohmann::json notes = nlohmann::json::array({
      {{"client_id", "changed-both"}, {"title", "cloud"}, {"content", "cloud text"}, {"folder_client_id", nullptr},
       {"updated_at", iso(S + 100)}},
      {{"client_id", "changed-cloud"}, {"title", "cloud2"}, {"content", "c2"}, {"folder_client_id", "default"},
       {"updated_at", iso(S + 100)}, {"metadata", {{"todo_due", 5}, {"lead_times", {15, -5, 60.5, 30}}}}},
      {{"client_id", "same-second"}, {"title", "no"}, {"content", "no"}, {"updated_at", iso(S + 10)}},
      {{"client_id", "newer-here"}, {"title", "no"}, {"content", "no"}, {"updated_at", iso(S + 20)}},
      {{"client_id", "dies"}, {"title", "x"}, {"content", "x"}, {"updated_at", iso(S)}, {"deleted_at", iso(S + 1)}},
      {{"client_id", "brand-new"}, {"title", "fresh"}, {"content", "f"}, {"folder_client_id", nullptr},
       {"updated_at", iso(S + 30)}, {"metadata", "not an object"}},
      {{"client_id", "in-missing-nb"}, {"title", "m"}, {"content", "m"}, {"folder_client_id", "nowhere"},
       {"updated_at", iso(S + 30)}},
  });
  cloud.set_reply("GET", "/api/folders", FakeResponse::json(folders.dump()));
  cloud.set_reply("GET", "/api/notes", FakeResponse::json(notes.dump()));

  auto out = run(std::to_string(S));
  ASSERT_TRUE(out) << out.error().message;
  // The greatest stamp in the two answers, the server_updated_at of "new-nb". That row's own
  // updated_at is only S + 7, which is the time its notebook gets below.
  EXPECT_EQ(out->cursor, iso(S + 400));
  EXPECT_EQ(out->notebooks_pulled, 2u);  // renamed and new; the unknown deletion is not counted
  // Seven rows came and the one for "newer-here" lost to the local copy. The deletion of "dies"
  // counts as pulled, since that note was known here.
  EXPECT_EQ(out->notes_pulled, 6u);

  const NotesStore after = stored();
  // Records a failure and returns an empty note when the id is not there, so the remaining checks
  // still run and report.
  auto find = [&](const std::string& id) {
    for (const auto& n : after.notes) {
      if (n.id == id) return n;
    }
    ADD_FAILURE() << id;
    return Note{};
  };
  const Note both = find("changed-both");
  EXPECT_EQ(both.title, "cloud");
  EXPECT_EQ(both.notebook_id, "default");  // a newer null is the default notebook
  EXPECT_EQ(both.updated_at, std::to_string(S + 100));
  // The merge replaces the text but leaves this as it was, even though a revision whose parent is
  // "rev-0" has been added.
  EXPECT_EQ(both.current_revision, "rev-0");
  // Only where both sides changed and the pulled row won: here and in the same second.
  std::vector<std::string> revised;
  for (const auto& r : after.revisions) revised.push_back(r.note_id);
  ASSERT_EQ(revised, (std::vector<std::string>{"changed-both", "same-second"}));
  const NoteRevision& rev = after.revisions[0];
  EXPECT_EQ(rev.note_id, "changed-both");
  EXPECT_EQ(rev.title, "title changed-both");
  EXPECT_EQ(rev.tags, std::vector<std::string>{"t"});
  EXPECT_EQ(rev.parent_revision_id, "rev-0");
  // The time of the replaced text, not the time of the merge or of the winning row.
  EXPECT_EQ(rev.timestamp, std::to_string(S + 50));
  EXPECT_EQ(rev.source.kind, RevisionSource::Kind::SyncMerge);
  EXPECT_EQ(rev.revision_id.size(), 36u);

  const Note cloud_only = find("changed-cloud");
  EXPECT_EQ(cloud_only.notebook_id, "default");
  // A due time that is a number is dropped instead of failing the row. Lead times are filtered one
  // by one: of 15, -5, 60.5 and 30, the negative and the fractional one go.
  EXPECT_EQ(cloud_only.todo_due, std::nullopt);
  EXPECT_EQ(cloud_only.lead_times, (std::vector<std::uint32_t>{15, 30}));
  // The same second: the greater row wins, here the pulled one.
  EXPECT_EQ(find("same-second").title, "no");
  EXPECT_EQ(find("newer-here").title, "title newer-here");
  // A deletion time is kept as the cloud's ISO text, unlike updated_at, which is turned into
  // decimal seconds. Code reading deleted_at has to expect both forms.
  EXPECT_EQ(find("dies").deleted_at, iso(S + 1));
  const Note fresh = find("brand-new");
  EXPECT_EQ(fresh.notebook_id, "default");
  // The row has no creation time, so its updated_at serves. Its metadata is not an object and is
  // ignored, which leaves the defaults checked next.
  EXPECT_EQ(fresh.created_at, std::to_string(S + 30));
  EXPECT_EQ(fresh.source, NoteSource::Manual);
  EXPECT_FALSE(fresh.is_todo);
  // The repair gave the note its notebook.
  EXPECT_TRUE(std::any_of(after.notebooks.begin(), after.notebooks.end(),
                          [](const Notebook& b) { return b.id == "nowhere" && b.live(); }));
  const auto nb = std::find_if(after.notebooks.begin(), after.notebooks.end(),
                               [](const Notebook& b) { return b.id == "new-nb"; });
  ASSERT_NE(nb, after.notebooks.end());
  EXPECT_EQ(nb->created_at, std::to_string(S + 7));
  // "work" is renamed in its place, as S + 5 is later than its local stamp of 1.
  EXPECT_EQ(after.notebooks[1].name, "Work 2");

  // Pushed: what the cloud does not hold as it is here (changed here, or
  // never exchanged: "default", made before this computer noted what the
  // cloud holds) and what beat a pulled row; never a row this cycle took
  // from the pull.
  const auto pushed_notes = pushed("/api/notes");
  std::vector<std::string> ids;
  for (const auto& row : pushed_notes["notes"]) ids.push_back(row["client_id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"newer-here"}));
  std::vector<std::string> books;
  const auto pushed_books = pushed("/api/folders");
  for (const auto& row : pushed_books["folders"]) books.push_back(row["client_id"]);
  EXPECT_EQ(books, (std::vector<std::string>{"default", "nowhere"}));
  // The repair's "nowhere" has no version of its own: it goes out as of
  // 1970, never over a name given on another computer.
  EXPECT_EQ(pushed_books["folders"][1]["updated_at"], iso(0));
}

// The guard holds back the deletes but does not fail the cycle. The tombstones must stay, or the
// deletions would never reach the cloud.
TEST_F(NotesSyncTest, GuardKeepsTombstonesAndSkipsDeletes) {
  test::LogCapture logs;
  NotesStore s;
  s.notebooks = {notebook_named("default", "Notes", 1)};
  // Ten tombstones against twenty live notes is exactly half, which still trips the guard. Against
  // twenty-one, further down, it is just under half and the deletes go out.
  for (int i = 0; i < 20; ++i) s.notes.push_back(note_at("live" + std::to_string(i), "default", 1));
  for (int i = 0; i < 10; ++i) s.tombstones.push_back({"dead" + std::to_string(i), "note", "5"});
  seed(s);
  auto out = run("1700000000");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->clobber_guard_tripped);
  EXPECT_TRUE(cloud.calls("POST", "/api/notes/delete").empty());
  EXPECT_EQ(stored().tombstones.size(), 10u);
  EXPECT_EQ(logs.count("[sync] clobber-storm guard tripped: 10 pending tombstones vs 20 active notes — skipping "
                       "deletes this cycle"),
            1u);
  // One more live note and the deletes go out.
  ASSERT_TRUE(fx.file().update([](NotesStore& st) -> core::Result<bool> {
    st.notes.push_back(note_at("live20", "default", 1));
    return true;
  }));
  out = run("1700000000");
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->clobber_guard_tripped);
  EXPECT_EQ(cloud.calls("POST", "/api/notes/delete").size(), 1u);
  EXPECT_TRUE(stored().tombstones.empty());
}

// Unlike a failed push, a failed delete lets the cycle succeed. Tombstones are kept or dropped
// together: the note deletes were accepted here, yet all three stay because the notebook's was
// not.
TEST_F(NotesSyncTest, TombstonesStayUnlessEveryDeleteWasDone) {
  NotesStore s;
  s.notebooks = {notebook_named("default", "Notes", 1)};
  s.tombstones = {{"n-dead", "note", "5"}, {"nb-dead", "notebook", "6"}, {"n2", "note", "7"}};
  seed(s);
  cloud.queue_reply("POST", "/api/folders/delete", FakeResponse::json("{}", 500));
  ASSERT_TRUE(run("1700000000"));
  // The ids are split by kind and keep the order of the tombstones. Three tombstones against no
  // live note do not trip the guard, so it does not go by proportion alone.
  EXPECT_EQ(cloud.calls("POST", "/api/notes/delete").at(0).body, R"({"ids":["n-dead","n2"]})");
  EXPECT_EQ(cloud.calls("POST", "/api/folders/delete").at(0).body, R"({"ids":["nb-dead"]})");
  EXPECT_EQ(stored().tombstones.size(), 3u);

  // Confirmed now; a tombstone made while the requests run is kept.
  cloud.route("POST", "/api/folders/delete", [&](const test::CloudRequest&) {
    EXPECT_TRUE(fx.file().update([](NotesStore& st) -> core::Result<bool> {
      st.tombstones.push_back({"late", "note", "9"});
      return true;
    }));
    return FakeResponse::json("{}");
  });
  ASSERT_TRUE(run("1700000000"));
  EXPECT_EQ(stored().tombstones, (std::vector<Tombstone>{{"late", "note", "9"}}));
}

// The final save must merge into the store as it is by then. Writing back the copy read at the
// start would undo the user's edit.
TEST_F(NotesSyncTest, EditsSavedDuringTheCycleAreKept) {
  NotesStore s;
  s.notebooks = {notebook_named("default", "Notes", 1)};
  s.notes = {note_at("n1", "default", 1'700'000'000)};
  seed(s);
  // Gives the cycle a note of its own to add, so the test covers both changes landing in the same
  // file.
  cloud.set_reply("GET", "/api/notes",
                  FakeResponse::json(R"([{"client_id":"pulled","title":"p","content":"p","updated_at":"2024-01-01T00:00:00Z"}])"));
  // The edit lands when n1 has already been read for the push but the cycle has not finished.
  cloud.route("POST", "/api/notes", [&](const test::CloudRequest&) {
    EXPECT_TRUE(fx.file().update([](NotesStore& st) -> core::Result<bool> {
      st.notes[0].content = "edited meanwhile";
      return true;
    }));
    return FakeResponse::json("{}");
  });
  ASSERT_TRUE(run(""));
  const NotesStore after = stored();
  ASSERT_EQ(after.notes.size(), 2u);
  EXPECT_EQ(after.notes[0].content, "edited meanwhile");
  EXPECT_EQ(after.notes[1].id, "pulled");
}

// Whichever request fails, the pulled note is not added, the tombstone is not dropped and nothing
// is noted as sent, so the next cycle can start over from the same state.
TEST_F(NotesSyncTest, AFailedCycleChangesNothing) {
  NotesStore s;
  s.notebooks = {notebook_named("default", "Notes", 1)};
  s.notes = {note_at("n1", "default", 1'700'000'000)};
  s.tombstones = {{"gone", "note", "3"}};
  seed(s);
  const std::string before = fx.disk();
  // A valid new note, so a cycle that saved its pull before the push had succeeded would change
  // the file and be caught.
  const std::string pulled =
      R"([{"client_id":"new","title":"t","content":"c","updated_at":"2024-01-01T00:00:00Z"}])";
  struct Case {
    std::string method, path;
    FakeResponse answer;
    std::string error;
  };
  // Other failed pushes name the step and the status, but 401 and a dropped connection give fixed
  // words of their own. One unreadable row is enough to fail the whole cycle.
  for (const Case& c : std::vector<Case>{
           {"POST", "/api/notes", FakeResponse::json("{}", 500), "push notes failed: 500 Internal Server Error"},
           {"POST", "/api/notes", FakeResponse::json("{}", 413), "push notes failed: 413 Payload Too Large"},
           {"POST", "/api/notes", FakeResponse::json("{}", 401), "session_expired"},
           {"POST", "/api/folders", FakeResponse::json("{}", 400), "push folders failed: 400 Bad Request"},
           {"GET", "/api/notes", FakeResponse::json(R"([{"client_id":"x","title":"t","updated_at":"z"}])"),
            "error decoding response body"},
           {"GET", "/api/notes", FakeResponse::json(R"([{"client_id":"x","title":"t","content":"c","updated_at":"z",)"
                                                    R"("server_updated_at":null}])"),
            "error decoding response body"},
           {"GET", "/api/folders", FakeResponse::json(R"([{"client_id":"x","updated_at":"z"}])"),
            "error decoding response body"},
           {"GET", "/api/folders", FakeResponse::of(Behaviour::Drop), "cloud_unreachable"},
       }) {
    cloud.set_reply("GET", "/api/notes", FakeResponse::json(pulled));
    // The queued answer is used before the standing one, so a case for GET /api/notes replaces the
    // good pull set just above.
    cloud.queue_reply(c.method, c.path, c.answer);
    // With a single 500 queued, the second try would get the standing answer and the cycle would
    // not fail.
    if (c.answer.status >= 500) cloud.queue_reply(c.method, c.path, c.answer);  // and its plain retry
    auto out = run("");
    ASSERT_FALSE(out) << c.error;
    EXPECT_EQ(out.error().message, c.error);
    EXPECT_EQ(fx.disk(), before) << c.error;
    cloud.set_reply("POST", c.path, FakeResponse::json("{}"));
    // Puts back an empty folder list for the next case.
    cloud.set_reply("GET", "/api/folders", FakeResponse::json("[]"));
  }
}

}  // namespace
}  // namespace quelby::notes
