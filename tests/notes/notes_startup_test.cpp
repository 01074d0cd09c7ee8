#include "notes/notes_startup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <stop_token>
#include <thread>

#include "core/fs.h"

#include "host/shell.h"
#include "notes/store/notes_json.h"
#include "notes/store/notes_store.h"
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
  Note live = old;
  live.id = "live";
  live.deleted_at.reset();
  s.notebooks.push_back({"default", "Notes", "1", "1", std::nullopt});
  s.notes = {old, live};
  ASSERT_TRUE(notes_file().save(s));
  auto removed = notes_purge_old_trash(30);
  ::unsetenv("QUELBY_CONFIG_DIR");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1u);
  auto disk = notes_store_from_json(*core::read_file(dir / "notes.json"));
  ASSERT_TRUE(disk);
  ASSERT_EQ(disk->notes.size(), 1u);
  EXPECT_EQ(disk->notes[0].id, "live");
}

}  // namespace
}  // namespace quelby::notes
