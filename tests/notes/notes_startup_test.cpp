/*
 * Checks two pieces of the notes start-up on real files in temporary folders: the purge of notes
 * long in the trash, and the follower that turns saved changes into wakes of the notes sync. The
 * purge finds its store through QUELBY_CONFIG_DIR, while the follower's test hands the same
 * NotesFile to each change. No sync worker runs; the test reads the wake channel itself right
 * after a change, so a wake must be queued by the time the change returns.
 */
#include "notes/notes_startup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/fs.h"

#include "fakes/fake_cloud.h"
#include "host/shell.h"
#include "notes/notes_state.h"
#include "notes/store/note_ops.h"
#include "notes/store/notebook_ops.h"
#include "notes/store/notes_json.h"
#include "notes/store/notes_store.h"
#include "notes/sync/notes_cloud_sync.h"
#include "support/test_support.h"

namespace quelby::notes {
namespace {

TEST(NotesRetention, PurgesTheConfigFoldersStore) {
  test::TempDir dir;
  ::setenv("QUELBY_CONFIG_DIR", dir.path().c_str(), 1);
  NotesStore s;
  Note old;
  old.id = "old";
  old.notebook_id = "default";
  old.created_at = old.updated_at = "1";
  old.deleted_at = "1";
  // The copy differs from the old note only in its id and in not being trashed, so its equally old
  // dates must not get it removed.
  Note live = old;
  live.id = "live";
  live.deleted_at.reset();
  s.notebooks.push_back({"default", "Notes", "1", "1", std::nullopt});
  s.notes = {old, live};
  ASSERT_TRUE(notes_file().save(s));
  auto removed = notes_purge_old_trash(30);
  ::unsetenv("QUELBY_CONFIG_DIR");
  // Asserted only after the variable is cleared, since a failed ASSERT returns from the test at
  // once.
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1u);
  auto disk = notes_store_from_json(*core::read_file(dir / "notes.json"));
  ASSERT_TRUE(disk);
  ASSERT_EQ(disk->notes.size(), 1u);
  EXPECT_EQ(disk->notes[0].id, "live");
}

// Every change saved to notes.json wakes the notes sync, whichever road
// made it; the sync's own merge and this computer's reminder flags do not.
TEST(NotesFollower, EveryChangeOfTheStoreWakesTheNotesSync) {
  test::TempDir dir;
  const NotesFile file(dir / "notes.json");
  auto state = std::make_shared<NotesState>();
  auto wake = core::make_wake_channel();
  state->notes_sync_wake.put(wake.sender);
  notes_follow_changes(state, file);
  // Empties the channel and tells whether anything was in it, so several wakes count as one and
  // the next change starts from an empty channel.
  const auto woken = [&] {
    bool any = false;
    while (wake.receiver->try_recv()) any = true;
    return any;
  };
  auto first = notes_create_note(file, "default", "first", "", NoteSource::Manual, {});
  ASSERT_TRUE(first);
  ASSERT_TRUE(woken());
  const std::string id = first->id;
  std::string book;
  struct Case {
    std::string name;
    std::function<bool()> change;
  };
  // The order matters: the first case fills book, which later ones read through the reference, and
  // the note must be trashed before it can be restored.
  const std::vector<Case> cases = {
      {"create notebook", [&] { auto b = notes_create_notebook(file, "Work"); book = b ? b->id : ""; return b.has_value(); }},
      {"rename notebook", [&] { return notes_rename_notebook(file, book, "Office").has_value(); }},
      {"move note", [&] { return notes_move_note(file, id, book).has_value(); }},
      {"edit note", [&] { return notes_update_note(file, id, "t2", std::nullopt, std::nullopt, RevisionSource::user_edit()).has_value(); }},
      {"set to-do", [&] { return notes_set_todo(file, id, true).has_value(); }},
      {"trash note", [&] { return notes_delete_note(file, id).has_value(); }},
      {"restore note", [&] { return notes_restore_note(file, id).has_value(); }},
      {"delete notebook", [&] { return notes_delete_notebook(file, book).has_value(); }},
      {"empty trash", [&] { return notes_empty_trash(file).has_value(); }},
      {"quick-save notebook", [&] { return notes_notebook_named_or_new(file, "Dictations").has_value(); }},
      {"purge note", [&] {
         // Making the note wakes the sync too; that wake is drained so that only the purge can
         // satisfy the check.
         auto n = notes_create_note(file, "default", "doomed", "", NoteSource::Manual, {});
         (void)woken();
         return n && notes_purge_note(file, n->id).has_value();
       }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.change()) << c.name;
    EXPECT_TRUE(woken()) << c.name;
  }
  // A change nobody is told of.
  ASSERT_TRUE(notes_create_note(file, "default", "kept", "", NoteSource::Manual, {}));
  (void)woken();
  ASSERT_TRUE(file.update([](NotesStore& s) -> core::Result<bool> {
    s.notes.at(0).reminder_fired = true;
    return true;
  }, NotesFile::Tell::Nobody));
  EXPECT_FALSE(woken());
  // The sync's own merge of a pulled note.
  test::FakeCloud cloud;
  cloud.add_session("ada@example.com", "tok");
  cloud.set_reply("GET", "/api/notes",
                  test::FakeResponse::json(R"([{"client_id":"pulled","title":"p","content":"p",)"
                                           R"("updated_at":"2024-01-01T00:00:00Z"}])"));
  auto out = notes_cloud_sync(file, {*core::HttpClient::create(), cloud.base_url(), "tok"}, "");
  ASSERT_TRUE(out) << out.error().message;
  // One note was really pulled, so the silence checked next is not that of a sync with nothing to
  // merge.
  ASSERT_EQ(out->notes_pulled, 1u);
  EXPECT_FALSE(woken());
  // Once the state is gone, nobody hears.
  state.reset();
  // Saving itself must still work when the follower's state is no longer there.
  ASSERT_TRUE(notes_create_note(file, "default", "after", "", NoteSource::Manual, {}));
}

}  // namespace
}  // namespace quelby::notes
