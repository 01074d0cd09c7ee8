// Every road by which a pending deletion may leave the store, for the notes
// and notebooks and for the dictation history: it leaves only once the cloud
// confirmed every delete of the cycle, and never while the pull still
// brings its record live from a cursor held back.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "fakes/fake_cloud.h"
#include "notes/sync/notes_cloud_sync.h"
#include "notes/sync/transcriptions_cloud_sync.h"
#include "settings/history_store.h"
#include "../store/notes_fixture.h"

namespace quelby::notes {
namespace {

using test::Behaviour;
using test::FakeCloud;
using test::FakeResponse;

struct Reply {
  std::string method, path;
  FakeResponse answer;
};

nlohmann::json pulled_deletion(const std::string& id) {
  return {{"client_id", id}, {"title", "t"}, {"content", "c"}, {"updated_at", "2023-11-14T22:13:20Z"},
          {"deleted_at", "2023-11-14T22:20:00Z"}};
}

TEST(NotesTombstoneRoads, ATombstoneGoesOnlyWhenEveryDeleteWasDoneAndNoPullBringsItBack) {
  // Eleven pulled deletions of 21 live notes trip the pull guard, which
  // holds the cursor: the next pull asks for the same rows again.
  nlohmann::json tripping = nlohmann::json::array();
  for (int i = 0; i < 11; ++i) tripping.push_back(pulled_deletion("live" + std::to_string(i)));
  nlohmann::json tripping_and_back = tripping;
  tripping_and_back.push_back({{"client_id", "n-dead"}, {"title", "t"}, {"content", "still here"},
                               {"updated_at", "2023-11-14T22:30:00Z"}});
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    std::vector<std::string> kept;
  };
  const std::vector<std::string> both = {"n-dead", "nb-dead"};
  const std::vector<Case> cases = {
      {"everything done", {}, {}},
      {"the notes bulk delete refused", {{"POST", "/api/notes/delete", FakeResponse::json("{}", 500)}}, both},
      {"the notebooks bulk delete unanswered",
       {{"POST", "/api/folders/delete", FakeResponse::of(Behaviour::Drop)}},
       both},
      {"a per-id delete refused after a bulk 404",
       {{"POST", "/api/notes/delete", FakeResponse::json("{}", 404)},
        {"DELETE", "/api/notes/", FakeResponse::json("{}", 500)}},
       both},
      {"a per-id delete answered 404 after a bulk 404",
       {{"POST", "/api/notes/delete", FakeResponse::json("{}", 404)},
        {"DELETE", "/api/notes/", FakeResponse::json("{}", 404)}},
       {}},
      {"the held-back pull brings the note live",
       {{"GET", "/api/notes", FakeResponse::json(tripping_and_back.dump())}},
       {"n-dead"}},
      {"the held-back pull without it", {{"GET", "/api/notes", FakeResponse::json(tripping.dump())}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::NotesFixture fx;
    NotesStore s;
    s.notebooks = {{"default", "Notes", "1", "1", std::nullopt}};
    for (int i = 0; i < 21; ++i) {
      Note n;
      n.id = "live" + std::to_string(i);
      n.notebook_id = "default";
      n.created_at = n.updated_at = "1";
      s.notes.push_back(n);
    }
    s.tombstones = {{"n-dead", "note", "5", true}, {"nb-dead", "notebook", "5", true}};
    ASSERT_TRUE(fx.file().save(s));
    FakeCloud cloud;
    cloud.add_session("ada@example.com", "tok-1");
    for (const auto& r : c.replies) {
      cloud.queue_reply(r.method, r.path, r.answer);
      // The client sends a request once more when its connection closed
      // before any answer: unanswered means unanswered both times.
      if (r.answer.behaviour == Behaviour::Drop) cloud.queue_reply(r.method, r.path, r.answer);
    }
    auto out = notes_cloud_sync(fx.file(), {*core::HttpClient::create(), cloud.base_url(), "tok-1"}, "1700000000");
    ASSERT_TRUE(out) << out.error().message;
    // Both deletes go out, whatever the first one got.
    EXPECT_FALSE(cloud.calls("POST", "/api/notes/delete").empty());
    EXPECT_FALSE(cloud.calls("POST", "/api/folders/delete").empty());
    std::vector<std::string> kept;
    for (const auto& t : fx.file().load().tombstones) kept.push_back(t.id);
    EXPECT_EQ(kept, c.kept);
  }
}

settings::HistoryEntry said(std::string id) {
  settings::HistoryEntry e;
  e.id = std::move(id);
  e.timestamp = "1700000000";
  e.raw_text = e.processed_text = "said " + e.id;
  e.mode = "dictation";
  e.model_name = "whisper";
  e.language = "en";
  return e;
}

// Clearing the history remembers every entry as a deletion (one each, an
// entry deleted before included), and each stays until its DELETE is
// confirmed.
TEST(HistoryTombstoneRoads, ClearingTheHistoryLeavesOneTombstonePerEntryUntilEachIsConfirmed) {
  test::TempDir dir;
  ASSERT_TRUE(settings::history_store_save(dir.path(), {said("a"), said("b"), said("c")}));
  ASSERT_TRUE(settings::history_remove_entries(dir.path(), [](const settings::HistoryEntry& e) { return e.id == "b"; }));
  ASSERT_TRUE(settings::clear_history(dir.path()));
  const auto tombstone_ids = [&] {
    std::vector<std::string> ids;
    auto file = settings::history_file_from_text(test::read_file(settings::history_file_path(dir.path())));
    EXPECT_TRUE(file);
    if (file) {
      EXPECT_TRUE(file->entries.empty());
      for (const auto& t : file->tombstones) ids.push_back(t.id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  ASSERT_EQ(tombstone_ids(), (std::vector<std::string>{"a", "b", "c"}));

  FakeCloud cloud;
  cloud.add_session("ada@example.com", "tok-1");
  // One refused, one unavailable, one confirmed.
  std::map<std::string, FakeResponse> answers = {{"a", FakeResponse::json("{}", 500)},
                                                 {"b", FakeResponse::json("{}", 503)},
                                                 {"c", FakeResponse::json("{}", 200)}};
  cloud.route_prefix("DELETE", "/api/transcriptions/", [&](const test::CloudRequest& r) {
    const std::string id = r.raw.path.substr(r.raw.path.rfind('/') + 1);
    return answers.at(id);
  });
  const CloudSyncEndpoint to{*core::HttpClient::create(), cloud.base_url(), "tok-1"};
  ASSERT_TRUE(transcriptions_cloud_sync(dir.path(), to, "1700000000"));
  EXPECT_EQ(tombstone_ids(), (std::vector<std::string>{"a", "b"}));
  answers = {{"a", FakeResponse::json("{}", 404)}, {"b", FakeResponse::json("{}", 200)}};
  ASSERT_TRUE(transcriptions_cloud_sync(dir.path(), to, "1700000000"));
  EXPECT_TRUE(tombstone_ids().empty());
}

}  // namespace
}  // namespace quelby::notes
