// The notes sync thread's pass: the signed-in account's cycle, its cursor
// stored, an expired session announced.
#include "notes/notes_sync.h"

#include <gtest/gtest.h>

#include "fakes/fake_cloud.h"
#include "host/shell.h"
#include "notes/notes_state.h"
#include "notes/store/notes_store.h"
#include "settings/settings_update.h"
#include "signed_in_app.h"
#include "support/test_support.h"

namespace quelby::notes {
namespace {

using test::FakeResponse;

// Member order matters: config_ takes its path from dir_, so dir_ must be declared before it.
// Destruction runs the other way, so signed_in_ is gone before the variable, the directory and the
// cloud.
class NotesSyncPassTest : public ::testing::Test {
protected:
  // The ASSERT macros here keep a test body from running on a half-built app: gtest skips the body
  // after a fatal failure in SetUp.
  void SetUp() override {
    ASSERT_TRUE(signed_in_.start(
        cloud_, [](settings::AppSettings& s) { s.notes_sync_enabled = true; },
        [](host::ShellBuilder& b) { b.manage(std::make_shared<NotesState>()); }));
    NotesStore s;
    s.notebooks.push_back({"default", "Notes", "1", "1", std::nullopt});
    ASSERT_TRUE(notes_file().save(s));
  }

  test::FakeCloud cloud_;
  test::TempDir dir_;
  test::ScopedEnvVar config_{"QUELBY_CONFIG_DIR", dir_.path().string()};
  test::SignedInApp signed_in_;
};

TEST_F(NotesSyncPassTest, StoresTheAdvancedCursor) {
  // The note's own updated_at is a day older than its server_updated_at, so the cursor expected
  // below shows which of the two moves it.
  cloud_.set_reply("GET", "/api/notes",
                   FakeResponse::json(R"([{"client_id":"n1","title":"t","content":"c","updated_at":"2025-01-01T00:00:00Z",)"
                                      R"("server_updated_at":"2025-01-02T00:00:00Z"}])"));
  ASSERT_TRUE(notes_sync_pass(signed_in_.handle()));
  EXPECT_EQ(signed_in_.store->settings_snapshot().notes_last_sync_at, "2025-01-02T00:00:00Z");
  EXPECT_EQ(notes_file().load().notes.size(), 1u);
  EXPECT_EQ(cloud_.calls("GET", "/api/folders").at(0).raw.header("Authorization"), "Bearer tok-1");
  // The next pass pulls from there.
  ASSERT_TRUE(notes_sync_pass(signed_in_.handle()));
  // Call 0 is the first pass's request, call 1 the second's. The cursor travels percent-encoded:
  // each colon of 00:00:00 becomes %3A.
  EXPECT_EQ(cloud_.calls("GET", "/api/notes").at(1).raw.target, "/api/notes?since=2025-01-02T00%3A00%3A00Z");
}

TEST_F(NotesSyncPassTest, FailuresKeepTheCursorAndAnExpiredSessionIsAnnounced) {
  cloud_.set_reply("GET", "/api/folders", FakeResponse::json("{}", 503));
  auto failed = notes_sync_pass(signed_in_.handle());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "pull folders failed: 503 Service Unavailable");
  cloud_.set_reply("GET", "/api/folders", FakeResponse::json("{}", 401));
  EXPECT_TRUE(notes_sync_pass(signed_in_.handle()));  // nothing a retry could mend
  // The count is polled, since the announcement may come after the pass has returned.
  EXPECT_TRUE(test::eventually([&] { return signed_in_.expired.load() == 1; }));
  // Neither the 503 pass nor the 401 pass stored a cursor, though the second one returned success.
  EXPECT_EQ(signed_in_.store->settings_snapshot().notes_last_sync_at, "");
  // Notes sync off: no request.
  cloud_.server().clear_requests();
  // The requests were cleared before this change, so the zero below covers both the switch and the
  // pass after it.
  ASSERT_TRUE(settings::update(*signed_in_.state, *signed_in_.store, [](settings::AppSettings& s) { s.notes_sync_enabled = false; }));
  EXPECT_TRUE(notes_sync_pass(signed_in_.handle()));
  EXPECT_EQ(cloud_.server().request_count(), 0u);
}

}  // namespace
}  // namespace quelby::notes
