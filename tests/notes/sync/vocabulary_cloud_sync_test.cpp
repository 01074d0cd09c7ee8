// The dictionary cycle against the fake cloud service, over a real
// settings.json and vocab_sync_state.json in a temporary folder.
#include "notes/sync/vocabulary_cloud_sync.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/fake_cloud.h"
#include "host/keyring.h"
#include "settings/settings_store.h"
#include "support/store_reports.h"
#include "support/test_support.h"

namespace quelby::notes {
namespace {

using settings::AppSettings;
using test::Behaviour;
using test::FakeResponse;

// The cycle's clock stands at this second, so a stamp given during a cycle is known in advance.
// The other stamps used below lie far before it.
constexpr std::uint64_t kVocabNow = 1'750'000'000;  // 2025-06-15T15:06:40Z

std::string vocab_iso(std::uint64_t secs) { return unix_secs_to_iso8601(secs); }

// The count is JSON so that a row can carry a number or null. deleted_at is always present, and
// null means the row is live.
nlohmann::json vocab_row(std::string id, std::string kind, std::string key, std::string value, nlohmann::json count,
                   std::uint64_t updated, std::optional<std::uint64_t> deleted = std::nullopt) {
  return {{"client_id", id},          {"kind", kind},
          {"key_text", key},          {"value_text", value},
          {"count", count},           {"updated_at", vocab_iso(updated)},
          {"deleted_at", deleted ? nlohmann::json(vocab_iso(*deleted)) : nlohmann::json(nullptr)}};
}

// Each test sets the word lists through a real store, runs whole cycles, and then checks three
// places: the settings on disk, the sync state file, and the requests the fake cloud recorded.
class VocabSyncTest : public ::testing::Test {
protected:
  // The store is made here, after the member that points the settings folder at the temporary one.
  // Filler words are entries to synchronise like the others, so they are cleared and the counts
  // cover only what a test sets itself.
  VocabSyncTest() {
    cloud.add_session("ada@example.com", "tok-1");
    settings::SettingsStoreOptions o;
    o.keyring = std::make_shared<host::MemoryKeyring>();
    store = std::make_unique<settings::SettingsStore>(std::move(o));
    set_lists([](AppSettings& s) { s.filler_words.clear(); });
  }

  CloudSyncEndpoint endpoint() const { return {*core::HttpClient::create(), cloud.base_url(), "tok-1"}; }
  // Gives the cycle the folder of its state file and the fixed clock.
  VocabSyncOptions options() const {
    return {dir.path(), [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kVocabNow)); }};
  }
  core::Result<VocabSyncResult> run(std::string_view cursor) {
    return vocabulary_cloud_sync(*store, endpoint(), cursor, options());
  }
  // Changes a snapshot and saves it whole, so the settings that fn leaves alone keep their values.
  template <class Fn>
  void set_lists(Fn fn) {
    AppSettings s = store->settings_snapshot();
    fn(s);
    ASSERT_TRUE(store->save_settings(s));
  }
  // settings.json as a fresh store reads it.
  AppSettings stored() const {
    // A second store is built on purpose: the fixture's own would answer from memory and not show
    // what reached the disk.
    settings::SettingsStoreOptions o;
    o.keyring = std::make_shared<host::MemoryKeyring>();
    return settings::SettingsStore(std::move(o)).settings_snapshot();
  }
  std::filesystem::path state_path() const { return dir.path() / "vocab_sync_state.json"; }
  nlohmann::json state_json() const { return nlohmann::json::parse(test::read_file(state_path())); }
  void write_state(const nlohmann::json& state) const { test::write_file(state_path(), state.dump(2)); }
  // Counts over the whole test, and only cycles that had something to push add a call: pushed(1)
  // is the second push, not always the second cycle. A missing call gives null.
  nlohmann::json pushed(std::size_t call = 0) const {
    auto calls = cloud.calls("POST", "/api/vocabulary");
    if (calls.size() <= call) return nullptr;
    return nlohmann::json::parse(calls[call].body);
  }
  // The targets of all cycles so far, as sent: percent-encoded, so "vocab:b c" ends in
  // vocab%3Ab%20c.
  std::vector<std::string> deleted_targets() const {
    std::vector<std::string> out;
    for (const auto& c : cloud.calls("DELETE", "/api/vocabulary/")) out.push_back(c.raw.target);
    return out;
  }

  // The order of these members matters. The folder must exist before the variable that names it,
  // and it is destroyed last, after the store and the cloud.
  test::TempDir dir;
  test::ScopedEnvVar config{"QUELBY_CONFIG_DIR", dir.path().string()};
  test::FakeCloud cloud;
  std::unique_ptr<settings::SettingsStore> store;
};

TEST_F(VocabSyncTest, FirstCyclePushesEveryEntryAndWritesTheListsSorted) {
  set_lists([](AppSettings& s) {
    // A key of spaces alone makes no entry: it is neither pushed nor written back.
    s.custom_dictionary = {{"Zed", "zed!"}, {"  ", "blank"}, {"alpha", "Alpha"}};
    s.filler_words = {"um"};
    // An id is the kind and the trimmed, lower-case key, so "Foo" and " foo  " are both vocab:foo.
    // The later one stands, with its spaces.
    s.user_vocabulary = {"Foo", " foo  ", "Bar"};
    // "Gone" is also dismissed below. Both entries are pushed, but the written suggestions no
    // longer hold the word.
    s.word_suggestions = {{"kubectl", 3, settings::SuggestionSource::Corrected}, {"Gone", 1}};
    s.dismissed_suggestions = {"gone"};
    s.snippets = {{"sig", "Best, Ada"}};
  });
  auto out = run("");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->cursor, "1970-01-01T00:00:00Z");
  EXPECT_EQ(out->pulled, 0u);
  EXPECT_EQ(out->deleted, 0u);
  EXPECT_EQ(cloud.calls("GET", "/api/vocabulary").at(0).raw.target, "/api/vocabulary?since=1970-01-01T00%3A00%3A00Z");

  const auto post = cloud.calls("POST", "/api/vocabulary").at(0);
  EXPECT_FALSE(post.gzipped);
  EXPECT_EQ(post.raw.header("Content-Type"), "application/json");
  const auto body = pushed();
  // Two dictionary entries without the blank one, one filler, two vocabulary words after the merge
  // of "foo", two suggestions, one dismissed word and one snippet.
  ASSERT_EQ(body["entries"].size(), 9u);
  EXPECT_EQ(out->pushed, 9u);
  EXPECT_EQ(body["entries"][0].dump(),
            R"({"client_id":"dictionary:alpha","count":null,"key_text":"alpha","kind":"dictionary",)"
            R"("updated_at":"2025-06-15T15:06:40Z","value_text":"Alpha"})");
  std::vector<std::string> ids;
  for (const auto& e : body["entries"]) ids.push_back(e["client_id"]);
  // Sorted by id, which the indexes used below rely on: 6 is suggestion:kubectl and 8 is
  // vocab:foo.
  EXPECT_EQ(ids, (std::vector<std::string>{"dictionary:alpha", "dictionary:zed", "dismissed:gone", "filler:um",
                                           "snippet:sig", "suggestion:gone", "suggestion:kubectl", "vocab:bar",
                                           "vocab:foo"}));
  EXPECT_EQ(body["entries"][6]["count"], 3);
  EXPECT_EQ(body["entries"][8]["key_text"], " foo  ");

  const AppSettings s = stored();
  // The lists follow the ids, so "alpha" comes before "Zed", although a capital letter would sort
  // first by its code.
  EXPECT_EQ(s.custom_dictionary, (std::vector<settings::DictionaryEntry>{{"alpha", "Alpha"}, {"Zed", "zed!"}}));
  EXPECT_EQ(s.user_vocabulary, (std::vector<std::string>{"Bar", " foo  "}));
  // Suggestions are stored as mined; a dismissed word leaves them.
  EXPECT_EQ(s.word_suggestions,
            (std::vector<settings::WordSuggestion>{{"kubectl", 3, settings::SuggestionSource::Mined}}));
  EXPECT_EQ(s.dismissed_suggestions, std::vector<std::string>{"gone"});
  EXPECT_EQ(s.snippets, (std::vector<settings::Snippet>{{"sig", "Best, Ada"}}));

  // Compared as text, since parsing would lose the order of the fields and the indentation.
  const std::string state = test::read_file(state_path());
  EXPECT_TRUE(state.starts_with(
      "{\n  \"dictionary:alpha\": {\n    \"updated_at\": \"2025-06-15T15:06:40Z\",\n    \"deleted_at\": null,\n"
      "    \"sig\": \"Alpha|\"\n  },"))
      << state;
  // A signature is the value, a bar and the count: "Alpha|" has no count, "|3" has no value, and a
  // plain vocabulary word has neither and gives "|". The key's spelling is not part of it.
  EXPECT_EQ(state_json()["suggestion:kubectl"]["sig"], "|3");
  EXPECT_EQ(state_json()["vocab:bar"]["sig"], "|");
}

// Digits alone are seconds and become a time: 86400 is the second day of 1970. Other text passes
// unchanged, "+86400" included, whose plus goes out as %2B because a bare one in a query may be
// read as a space. With nothing pulled, the cursor returned is the since value.
TEST_F(VocabSyncTest, CursorForms) {
  struct Case {
    std::string cursor, since, query;
  };
  for (const Case& c : std::vector<Case>{{"86400", "1970-01-02T00:00:00Z", "1970-01-02T00%3A00%3A00Z"},
                                         {"+86400", "+86400", "%2B86400"},
                                         {"2025-01-01T00:00:00Z", "2025-01-01T00:00:00Z", "2025-01-01T00%3A00%3A00Z"}}) {
    auto out = run(c.cursor);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(cloud.calls("GET", "/api/vocabulary").back().raw.target, "/api/vocabulary?since=" + c.query);
    EXPECT_EQ(out->cursor, c.since);
  }
}

TEST_F(VocabSyncTest, UnchangedEntriesAreNotPushedAgainAndNothingIsRewritten) {
  set_lists([](AppSettings& s) { s.user_vocabulary = {"Foo"}; });
  ASSERT_TRUE(run(""));
  const std::string state_before = test::read_file(state_path());
  // Case and spaces changed only: same id and signature.
  set_lists([](AppSettings& s) { s.user_vocabulary = {"  FOO "}; });
  // One second past the stamp of the first cycle, so the entry's time gives no reason to push it
  // either.
  auto out = run(vocab_iso(kVocabNow + 1));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->pushed, 0u);
  EXPECT_EQ(cloud.calls("POST", "/api/vocabulary").size(), 1u);
  EXPECT_EQ(test::read_file(state_path()), state_before);
  // The new spelling stays in the settings although nothing was sent for it.
  EXPECT_EQ(stored().user_vocabulary, std::vector<std::string>{"  FOO "});
  // As synchronised, it is what the cloud holds: not sent back even from a
  // cursor of its own second. A cycle from the start sends it again.
  out = run(vocab_iso(kVocabNow));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->pushed, 0u);
  out = run("");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->pushed, 1u);
}

TEST_F(VocabSyncTest, AChangedValueGetsANewStampAndIsPushed) {
  // A change made here is found by comparing the entry's signature with the one in the state.
  // "new|" differs from "old|", so the snippet is stamped with the present; "|" equals "|", so the
  // word keeps its stamp of 100, which lies before the cursor at 1000.
  write_state({{"snippet:sig", {{"updated_at", vocab_iso(100)}, {"deleted_at", nullptr}, {"sig", "old|"}}},
               {"vocab:foo", {{"updated_at", vocab_iso(100)}, {"deleted_at", nullptr}, {"sig", "|"}}}});
  set_lists([](AppSettings& s) {
    s.snippets = {{"sig", "new"}};
    s.user_vocabulary = {"foo"};
  });
  auto out = run(vocab_iso(1000));
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_EQ(pushed()["entries"].size(), 1u);
  EXPECT_EQ(pushed()["entries"][0]["client_id"], "snippet:sig");
  EXPECT_EQ(pushed()["entries"][0]["updated_at"], vocab_iso(kVocabNow));
  EXPECT_EQ(state_json()["snippet:sig"]["sig"], "new|");
  EXPECT_EQ(state_json()["vocab:foo"]["updated_at"], vocab_iso(100));
}

TEST_F(VocabSyncTest, MergesPulledRows) {
  const std::uint64_t S = 1'000'000;  // synchronised stamp of the local entries
  // Each live signature matches the list set below except that of snippet:survives, whose value
  // has changed since and which is therefore stamped now. The three filler tombstones have no list
  // entry and are not yet confirmed.
  write_state({
      {"suggestion:more-here", {{"updated_at", vocab_iso(S)}, {"deleted_at", nullptr}, {"sig", "|5"}}},
      {"suggestion:more-there", {{"updated_at", vocab_iso(S)}, {"deleted_at", nullptr}, {"sig", "|3"}}},
      {"dictionary:tie", {{"updated_at", vocab_iso(S)}, {"deleted_at", nullptr}, {"sig", "mine|"}}},
      {"dictionary:older-there", {{"updated_at", vocab_iso(S)}, {"deleted_at", nullptr}, {"sig", "mine|"}}},
      {"vocab:dies", {{"updated_at", vocab_iso(S)}, {"deleted_at", nullptr}, {"sig", "|"}}},
      {"vocab:yields", {{"updated_at", vocab_iso(S)}, {"deleted_at", nullptr}, {"sig", "|"}}},
      {"snippet:survives", {{"updated_at", vocab_iso(S)}, {"deleted_at", nullptr}, {"sig", "old|"}}},
      {"filler:tomb", {{"updated_at", vocab_iso(S)}, {"deleted_at", vocab_iso(S)}, {"sig", ""}}},
      {"filler:tomb-loses", {{"updated_at", vocab_iso(S)}, {"deleted_at", vocab_iso(S)}, {"sig", ""}}},
      {"filler:tomb-confirmed", {{"updated_at", vocab_iso(S)}, {"deleted_at", vocab_iso(S)}, {"sig", ""}}},
  });
  set_lists([](AppSettings& s) {
    s.word_suggestions = {{"more-here", 5}, {"more-there", 3}};
    s.custom_dictionary = {{"tie", "mine"}, {"older-there", "mine"}};
    s.user_vocabulary = {"dies", "yields"};
    s.snippets = {{"survives", "changed here"}};
  });
  // For suggestions the higher count wins whatever the stamps: 5 stays against 3, and 9 replaces
  // 3. For other live entries the later stamp wins and a tie goes to the cloud: "theirs" is taken
  // at S and refused at S-1. The dictation history settles a tie the other way.
  nlohmann::json rows = nlohmann::json::array({
      vocab_row("suggestion:more-here", "suggestion", "more-here", "", 3, S + 50),
      vocab_row("suggestion:more-there", "suggestion", "more-there", "", 9, S + 50),
      vocab_row("dictionary:tie", "dictionary", "tie", "theirs", nullptr, S),
      vocab_row("dictionary:older-there", "dictionary", "older-there", "theirs", nullptr, S - 1),
      vocab_row("vocab:dies", "vocab", "dies", "", nullptr, S, S + 1),
      // Deletions stamped before the version synchronised here (by a clock
      // behind the one that stamped it): the entry as synchronised yields;
      // one changed here since (stamped now) stands.
      vocab_row("vocab:yields", "vocab", "yields", "", nullptr, S, S - 1),
      vocab_row("snippet:survives", "snippet", "survives", "old", nullptr, S, S - 1),
      vocab_row("filler:tomb", "filler", "tomb", "", nullptr, S),
      vocab_row("filler:tomb-loses", "filler", "tomb-loses", "", nullptr, S + 1),
      vocab_row("filler:tomb-confirmed", "filler", "tomb-confirmed", "", nullptr, S - 5, S - 5),
      vocab_row("vocab:new", "vocab", "New", "", nullptr, S + 7),
      vocab_row("weird:thing", "weird", "thing", "", nullptr, S + 8),
      vocab_row("no-colon", "vocab", "Odd", "", nullptr, S + 9),
  });
  // A row may also be an array, read by position: id, kind, key, value, count, updated_at,
  // server_updated_at, deleted_at.
  rows.push_back(nlohmann::json::array({"vocab:array", "vocab", "Array", "", nullptr, vocab_iso(S), vocab_iso(S + 600), nullptr}));
  cloud.set_reply("GET", "/api/vocabulary", FakeResponse::json(rows.dump()));

  // The cursor lies before S, so the stamps of the synchronised entries alone would not keep them
  // from being pushed.
  auto out = run(vocab_iso(S - 100));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->cursor, vocab_iso(S + 600));  // the array row's server_updated_at
  // more-there (count), tie (value), dies, yields, tomb-loses, new, weird, no-colon, array.
  EXPECT_EQ(out->pulled, 9u);
  // The tombstone that ties with a live row wins and is sent.
  EXPECT_EQ(deleted_targets(), std::vector<std::string>{"/api/vocabulary/filler%3Atomb"});
  EXPECT_EQ(out->deleted, 1u);

  std::map<std::string, nlohmann::json> sent;
  const auto body = pushed();
  // Keyed by id, so the checks do not depend on the order of the push.
  for (const auto& e : body["entries"]) sent[e["client_id"]] = e;
  EXPECT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent["suggestion:more-here"]["count"], 5);
  // The count kept here goes out with the row's stamp, S+50, and not with the older S it had
  // before the merge.
  EXPECT_EQ(sent["suggestion:more-here"]["updated_at"], vocab_iso(S + 50));
  EXPECT_EQ(sent["dictionary:older-there"]["value_text"], "mine");
  EXPECT_EQ(sent["snippet:survives"]["value_text"], "changed here");
  // Stamped now, far after the pulled deletion at S-1, so the changed snippet outlives it.
  EXPECT_EQ(sent["snippet:survives"]["updated_at"], vocab_iso(kVocabNow));

  const AppSettings s = stored();
  EXPECT_EQ(s.word_suggestions, (std::vector<settings::WordSuggestion>{{"more-here", 5}, {"more-there", 9}}));
  EXPECT_EQ(s.custom_dictionary,
            (std::vector<settings::DictionaryEntry>{{"older-there", "mine"}, {"tie", "theirs"}}));
  // In id order: the odd row's id sorts first.
  EXPECT_EQ(s.user_vocabulary, (std::vector<std::string>{"Odd", "Array", "New"}));
  EXPECT_EQ(s.snippets, (std::vector<settings::Snippet>{{"survives", "changed here"}}));
  // A live row at S+1 beats the tombstone at S and brings "tomb-loses" back. "tomb" ties at S and
  // stays deleted.
  EXPECT_EQ(s.filler_words, std::vector<std::string>{"tomb-loses"});

  const auto state = state_json();
  // Deletions the cloud holds (confirmed by their DELETE, pulled, or both)
  // are kept as tombstones and never sent again: an entry added here again
  // is then stamped after them.
  EXPECT_EQ(state["vocab:dies"]["deleted_at"], vocab_iso(S + 1));
  EXPECT_EQ(state["vocab:dies"]["confirmed"], true);
  EXPECT_EQ(state["filler:tomb"]["confirmed"], true);
  // The pulled deletion, S-5, is older than the tombstone here, yet it proves that the cloud holds
  // one. That confirms the tombstone without a DELETE.
  EXPECT_EQ(state["filler:tomb-confirmed"]["confirmed"], true);
  EXPECT_EQ(state["suggestion:more-there"]["updated_at"], vocab_iso(S + 50));
  EXPECT_EQ(state["suggestion:more-there"]["sig"], "|9");
  // No list can hold an unknown kind, so the row lives only in the state.
  EXPECT_EQ(state["weird:thing"]["sig"], "|");
  EXPECT_TRUE(state.contains("no-colon"));

  // Next cycle: the unknown kind and the odd id are local deletions (the
  // deletions the cloud holds are not sent again),
  // and the odd entry is pushed under its rebuilt id.
  cloud.set_reply("GET", "/api/vocabulary", FakeResponse::json("[]"));
  // An id that is live in the state and missing from the lists reads as removed here. That is so
  // for weird:thing, and for no-colon, whose word "Odd" now counts under the id built from its
  // kind and key.
  auto next = run(out->cursor);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(deleted_targets(), (std::vector<std::string>{"/api/vocabulary/filler%3Atomb", "/api/vocabulary/no-colon",
                                                          "/api/vocabulary/weird%3Athing"}));
  ASSERT_EQ(pushed(1)["entries"].size(), 1u);
  EXPECT_EQ(pushed(1)["entries"][0]["client_id"], "vocab:odd");
}

// Removals are held back when they are at least five and at least half of the synchronised
// entries. Four of four go out, being too few; five of ten are held; five of eleven go out, being
// less than half.
TEST_F(VocabSyncTest, TheGuardHoldsBackMassDeletions) {
  struct Case {
    int synced;
    int removed;
    bool trips;
  };
  for (const Case c : {Case{4, 4, false}, Case{10, 5, true}, Case{11, 5, false}}) {
    // The words are removed only by being absent from the list, with no tombstone written
    // beforehand. Their stamps of 100 lie before the cursor at 200, so none of the words that stay
    // is due for a push.
    nlohmann::json state = nlohmann::json::object();
    std::vector<std::string> kept;
    for (int i = 0; i < c.synced; ++i) {
      const std::string word = "w" + std::to_string(10 + i);
      state["vocab:" + word] = {{"updated_at", vocab_iso(100)}, {"deleted_at", nullptr}, {"sig", "|"}};
      if (i >= c.removed) kept.push_back(word);
    }
    write_state(state);
    set_lists([&](AppSettings& s) { s.user_vocabulary = kept; });
    // The cloud remembers the requests of the earlier cases, so only the difference belongs to
    // this one.
    const std::size_t before = cloud.calls("DELETE", "/api/vocabulary/").size();
    auto out = run(vocab_iso(200));
    ASSERT_TRUE(out) << out.error().message;
    const std::size_t sent = cloud.calls("DELETE", "/api/vocabulary/").size() - before;
    EXPECT_EQ(sent, c.trips ? 0u : static_cast<std::size_t>(c.removed)) << c.synced << "/" << c.removed;
    // Sent, the removed ids stay as confirmed tombstones; held, they are forgotten.
    EXPECT_EQ(state_json().size(), c.trips ? kept.size() : static_cast<std::size_t>(c.synced))
        << c.synced << "/" << c.removed;
  }
}

TEST_F(VocabSyncTest, UnconfirmedDeletesStayForTheNextCycle) {
  // The deletions were made at 150, before the cursor at 200, and still go out: here a tombstone
  // is due until it is confirmed, whatever the cursor. The dictation history holds its cursor back
  // instead.
  write_state({{"vocab:a", {{"updated_at", vocab_iso(100)}, {"deleted_at", vocab_iso(150)}, {"sig", ""}}},
               {"vocab:b c", {{"updated_at", vocab_iso(100)}, {"deleted_at", vocab_iso(150)}, {"sig", ""}}},
               {"vocab:d", {{"updated_at", vocab_iso(100)}, {"deleted_at", vocab_iso(150)}, {"sig", ""}}}});
  // The requests go out in id order, so the 500 answers "vocab:a", the 404 "vocab:b c" and the
  // dropped connection "vocab:d".
  cloud.queue_reply("DELETE", "/api/vocabulary/", FakeResponse::json("{}", 500));
  cloud.queue_reply("DELETE", "/api/vocabulary/", FakeResponse::json("{}", 404));
  // Never answered (the client's own retry on a fresh connection included).
  cloud.set_reply("DELETE", "/api/vocabulary/", FakeResponse::of(Behaviour::Drop));
  auto out = run(vocab_iso(200));
  ASSERT_TRUE(out) << out.error().message;
  const auto targets = deleted_targets();
  // At least three and not exactly three, because the client's own retry can record the last
  // target again.
  ASSERT_GE(targets.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(targets.begin(), targets.begin() + 3),
            (std::vector<std::string>{"/api/vocabulary/vocab%3Aa", "/api/vocabulary/vocab%3Ab%20c",
                                      "/api/vocabulary/vocab%3Ad"}));
  // A 404 counts as done, since the entry is already gone from the cloud. The refused and the
  // unanswered delete are not counted and fail neither the cycle nor each other.
  EXPECT_EQ(out->deleted, 1u);
  const auto state = state_json();
  EXPECT_FALSE(state["vocab:a"].contains("confirmed"));
  EXPECT_EQ(state["vocab:b c"]["confirmed"], true);
  EXPECT_FALSE(state["vocab:d"].contains("confirmed"));
}

TEST_F(VocabSyncTest, PullOutcomes) {
  // Out of order on purpose: a finished cycle writes the lists sorted, so unchanged settings show
  // that nothing was written.
  set_lists([](AppSettings& s) { s.user_vocabulary = {"b", "a"}; });
  const std::string settings_before = test::read_file(dir.path() / "settings.json");
  struct Case {
    FakeResponse answer;
    std::string error;  // empty: success with nothing done
  };
  // A 404 on the pull ends the cycle as a success with nothing done, while the dictation history
  // treats it as a failure. The decoding errors cover a body that is no array, a stamp that is a
  // number, a repeated key, an array row that is too short, and text after the end of the JSON.
  const std::vector<Case> cases = {
      {FakeResponse::json("{}", 404), ""},
      {FakeResponse::json(R"({"error":"session_expired"})", 401), "session_expired"},
      {FakeResponse::json("{}", 500), "pull vocabulary failed: 500 Internal Server Error"},
      {FakeResponse::json("{}", 599), "pull vocabulary failed: 599 <unknown status code>"},
      {FakeResponse::of(Behaviour::Drop), "cloud_unreachable"},
      {FakeResponse::json(R"({"rows":[]})"), "error decoding response body"},
      {FakeResponse::json(R"([{"client_id":"vocab:x","kind":"vocab","updated_at":5}])"), "error decoding response body"},
      {FakeResponse::json(R"([{"client_id":"vocab:x","kind":"vocab","kind":"x","updated_at":"z"}])"),
       "error decoding response body"},
      {FakeResponse::json(R"([["vocab:x","vocab"]])"), "error decoding response body"},
      {FakeResponse::json(R"([] [])"), "error decoding response body"},
  };
  for (const auto& c : cases) {
    cloud.set_reply("GET", "/api/vocabulary", c.answer);
    auto out = run("86400");
    if (c.error.empty()) {
      ASSERT_TRUE(out) << out.error().message;
      // Even then the cursor comes back in its ISO form and not as the digits passed in.
      EXPECT_EQ(out->cursor, "1970-01-02T00:00:00Z");
      EXPECT_EQ(out->pulled + out->pushed + out->deleted, 0u);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message, c.error);
    }
    // Two entries are waiting to be sent, so a push would show here if the cycle went on after the
    // pull.
    EXPECT_TRUE(cloud.calls("POST", "/api/vocabulary").empty()) << c.error;
    EXPECT_FALSE(std::filesystem::exists(state_path())) << c.error;
    EXPECT_EQ(test::read_file(dir.path() / "settings.json"), settings_before) << c.error;
  }
}

TEST_F(VocabSyncTest, PushOutcomes) {
  set_lists([](AppSettings& s) { s.user_vocabulary = {"b", "a"}; });
  const std::string settings_before = test::read_file(dir.path() / "settings.json");
  // An expired session and an unreachable cloud end the cycle before the state or the settings are
  // written, although the pull has succeeded.
  for (const auto& [answer, error] : std::vector<std::pair<FakeResponse, std::string>>{
           {FakeResponse::json(R"({"error":"session_expired"})", 401), "session_expired"},
           {FakeResponse::of(Behaviour::Drop), "cloud_unreachable"}}) {
    cloud.set_reply("POST", "/api/vocabulary", answer);
    auto out = run("");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, error);
    EXPECT_FALSE(std::filesystem::exists(state_path()));
    EXPECT_EQ(test::read_file(dir.path() / "settings.json"), settings_before);
  }
  // Any other status: the cycle goes on, nothing counted as pushed.
  cloud.set_reply("POST", "/api/vocabulary", FakeResponse::json("{}", 500));
  auto out = run("");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->pushed, 0u);
  EXPECT_EQ(stored().user_vocabulary, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(std::filesystem::exists(state_path()));
  // The refused entries are still to send, also from a cursor past their stamps.
  cloud.set_reply("POST", "/api/vocabulary", FakeResponse::json("{}"));
  // This cursor lies 100 seconds past the stamps of both entries, so their time would not make
  // them due. They go out because no push of them was accepted.
  out = run(vocab_iso(kVocabNow + 100));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->pushed, 2u);
}

TEST_F(VocabSyncTest, SettingsChangedDuringTheRequestsAreKept) {
  set_lists([](AppSettings& s) { s.user_vocabulary = {"mine"}; });
  // While the pull is answered, something else saves the settings.
  cloud.route("GET", "/api/vocabulary", [this](const test::CloudRequest&) {
    AppSettings s = store->settings_snapshot();
    s.history_limit = 77;
    EXPECT_TRUE(store->save_settings(s));
    return FakeResponse::json(nlohmann::json::array({vocab_row("vocab:theirs", "vocab", "theirs", "", nullptr, 5)}).dump());
  });
  auto out = run("");
  ASSERT_TRUE(out) << out.error().message;
  const AppSettings s = stored();
  EXPECT_EQ(s.history_limit, 77u);
  EXPECT_EQ(s.user_vocabulary, (std::vector<std::string>{"mine", "theirs"}));
}

TEST_F(VocabSyncTest, AnUnusableStateFileIsAnEmptyStateAndIsKeptAside) {
  set_lists([](AppSettings& s) { s.user_vocabulary = {"a"}; });
  // The repeated key makes the file unreadable. The state only helps to tell what has changed, so
  // the cycle can go on without it: "a" counts as new, is stamped now and is pushed. An unreadable
  // history.json stops its cycle instead.
  test::write_file(state_path(), R"({"vocab:a":{"updated_at":"x","updated_at":"y"}})");
  auto out = run("");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->pushed, 1u);
  EXPECT_EQ(state_json()["vocab:a"]["updated_at"], vocab_iso(kVocabNow));
  std::size_t aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().starts_with("vocab_sync_state.json.corrupt-")) ++aside;
  }
  EXPECT_EQ(aside, 1u);
}

// The edits noted for sync cannot be read: the cycle that finds it keeps the
// file aside and tells it, then runs as with no edits noted.
TEST_F(VocabSyncTest, AnUnreadableEditsFileIsKeptAsideAndToldByTheCycleThatFindsIt) {
  set_lists([](AppSettings& s) { s.user_vocabulary = {"a"}; });
  const auto edits = dir.path() / "vocab_edits.json";
  // One text is cut off in the middle, the other is complete but nested to kCrashDepth. Both must
  // be refused in the same way.
  for (const std::string& text : {std::string(R"({"vocab:a": {"at": )"),
                                  R"({"vocab:a": )" + test::nested_arrays(test::kCrashDepth) + "}"}) {
    SCOPED_TRACE(text.substr(0, 30));
    // The copy from the round before is removed, so that exactly one is expected in each round.
    for (const auto& p : test::aside_files(dir.path(), "vocab_edits.json")) std::filesystem::remove(p);
    // Made anew for each text and before the cycle runs, so it holds the reports of this round
    // only.
    test::SetAsideRecorder told(dir.path());
    test::write_file(edits, text);
    auto out = run("");
    ASSERT_TRUE(out) << out.error().message;
    const auto aside = test::aside_files(dir.path(), "vocab_edits.json");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(test::read_file(aside[0]), text);
    const auto reports = told.about("vocab_edits.json");
    ASSERT_EQ(reports.size(), 1u);
    // The report must name the very copy found in the folder, since that is where the text can be
    // recovered.
    EXPECT_EQ(reports[0].copy, aside[0]);
  }
}

TEST_F(VocabSyncTest, StateEntriesMayBeArrays) {
  // An array entry is read by position, as updated_at, deleted_at and sig, and the later fields
  // may be left out. Both stamps lie before the cursor at 200, so only a changed signature can
  // make an entry due.
  write_state({{"vocab:a", {vocab_iso(100)}}, {"vocab:b", {vocab_iso(100), nullptr, "|"}}});
  set_lists([](AppSettings& s) { s.user_vocabulary = {"a", "b"}; });
  auto out = run(vocab_iso(200));
  ASSERT_TRUE(out) << out.error().message;
  // a's state had no signature: changed, stamped now and pushed; b is as synchronised.
  ASSERT_EQ(pushed()["entries"].size(), 1u);
  EXPECT_EQ(pushed()["entries"][0]["client_id"], "vocab:a");
}

}  // namespace
}  // namespace quelby::notes
